// The NAL units of one H.264 access unit as a container stores it, read without decoding: the
// join checks that every segment begins with an IDR picture, which a packet's key flag alone
// does not promise (a container also flags recovery points and open-GOP I pictures as key).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVCodecParameters;

namespace vff {

// The nal_unit_type of each unit in order. Length-prefixed units (MP4, QuickTime, Matroska:
// the stream's avcC record says how many bytes a length takes) or, without such a record,
// Annex B start codes (MPEG-TS). A length that runs past the data ends the list there.
std::vector<int> NalUnitTypes(std::uint8_t const* data, std::size_t size, AVCodecParameters const& stream);

// True when the access unit's first picture slice is an IDR slice (nal_unit_type 5).
bool BeginsWithIdrPicture(std::uint8_t const* data, std::size_t size, AVCodecParameters const& stream);

}  // namespace vff
