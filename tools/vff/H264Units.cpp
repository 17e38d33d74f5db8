/*
 * Walks the bytes of an access unit to list its unit types, then judges from the first slice in
 * that list. The stream's extradata picks the walk: by length fields or by start codes.
 */
#include "H264Units.h"

extern "C" {
#include <libavcodec/codec_par.h>
}

namespace vff {
namespace {

constexpr int kIdrSlice = 5;
constexpr int kFirstSlice = 1;  // types 1 to 5 carry a picture's slices

int TypeOf(std::uint8_t header) { return header & 0x1f; }

// The avcC record: version 1, then profile, compatibility, level, and the length size in the
// low two bits of the fifth byte.
int LengthSize(AVCodecParameters const& stream) {
    // 0 sends NalUnitTypes to the start-code scan.
    if (stream.extradata_size < 7 || stream.extradata[0] != 1) return 0;
    return (stream.extradata[4] & 3) + 1;
}

std::vector<int> LengthPrefixed(std::uint8_t const* data, std::size_t size, int lengthSize) {
    std::vector<int> types;
    std::size_t at = 0;
    // At least one byte must follow the length field. `at` never passes `size`, so the subtraction
    // cannot wrap.
    while (size - at > static_cast<std::size_t>(lengthSize)) {
        std::size_t length = 0;
        // Big-endian: 00 00 01 2C gives 300.
        for (int i = 0; i < lengthSize; ++i) length = length << 8 | data[at + i];
        at += lengthSize;
        if (length == 0 || length > size - at) break;
        types.push_back(TypeOf(data[at]));
        at += length;
    }
    return types;
}

std::vector<int> AnnexB(std::uint8_t const* data, std::size_t size) {
    std::vector<int> types;
    // A four-byte start code, 00 00 00 01, matches from its second zero.
    for (std::size_t at = 0; at + 3 < size; ++at)
        if (data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1) {
            types.push_back(TypeOf(data[at + 3]));
            at += 3;
        }
    return types;
}

}  // namespace

std::vector<int> NalUnitTypes(std::uint8_t const* data, std::size_t size, AVCodecParameters const& stream) {
    if (!data || size == 0) return {};
    int const lengthSize = LengthSize(stream);
    return lengthSize > 0 ? LengthPrefixed(data, size, lengthSize) : AnnexB(data, size);
}

bool BeginsWithIdrPicture(std::uint8_t const* data, std::size_t size, AVCodecParameters const& stream) {
    // Units ahead of the first slice are passed over: 7, 8, 5 gives true, 7, 8, 1 false.
    for (int type : NalUnitTypes(data, size, stream))
        if (type >= kFirstSlice && type <= kIdrSlice) return type == kIdrSlice;
    return false;
}

}  // namespace vff
