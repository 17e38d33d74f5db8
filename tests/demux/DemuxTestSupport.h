// Helpers of the demuxing tests: the packets a container holds (read with a bare loop), the
// packets a reader delivers, and clips of a file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "video/Composition.h"
#include "video/StreamReader.h"
#include "video/ffmpeg/AVFormatContextOptions.h"
#include "video/ffmpeg/Demuxer.h"

namespace vff::test {

// One packet as a test compares it.
struct Packet_t {
    int stream = -1;
    double time = 0.0;
    int size = 0;
    std::uint32_t crc = 0;  // of the payload: the bytes, not only their count
    friend bool operator==(Packet_t const&, Packet_t const&) = default;
};
std::ostream& operator<<(std::ostream& out, Packet_t const& packet);

// Every packet of the container in file order, read by EncodedPacket_t::Read on a fresh handle.
std::vector<Packet_t> ContainerPackets(std::string const& location,
                                       video::ffmpeg::AVFormatContextOptions_t options = {});
// The packets of one stream, in order.
std::vector<Packet_t> OfStream(std::vector<Packet_t> const& packets, int stream);
// The packet behind a delivered sample (stream -1 for an empty or foreign one).
Packet_t Describe(video::EncodedSampleIntf_t const* sample);
// Equal sequences, or a failure naming the lengths and the first difference.
::testing::AssertionResult SameSequence(std::vector<Packet_t> const& got, std::vector<Packet_t> const& expected);
// Reads until the reader's end.
std::vector<Packet_t> ReadAll(video::EncodedSampleReaderIntf_t& reader);
// What a reader delivered after its seek to `target`: a run of the packets of a reading in order
// that starts at or before the target, after a few header packets of that reading (a landing in
// a later link of a chained Ogg hands its headers on first), or a failure naming where it breaks
// off.
::testing::AssertionResult ReadsOnAsInOrder(std::vector<Packet_t> const& got,
                                            std::vector<Packet_t> const& inOrder, double target);

// Seeks the reader to each target in turn and checks the `reads` packets after each as above
// (after a seek to 0 s: the first packets of the reading in order exactly).
void ExpectSeeksReadOnAsInOrder(video::EncodedSampleReaderIntf_t& reader,
                                std::vector<Packet_t> const& inOrder, std::vector<double> const& targets,
                                std::size_t reads);
// Reads `count` packets, fewer where the reader ends before.
std::vector<Packet_t> ReadUpTo(video::EncodedSampleReaderIntf_t& reader, std::size_t count);

std::shared_ptr<video::ffmpeg::Demuxer_t> DemuxerOn(std::string const& location,
                                                    video::ffmpeg::AVFormatContextOptions_t options = {});
// A whole-file clip of the file at `location`.
std::shared_ptr<video::EditableMediaIntf_t> ClipOf(std::string const& location);

// Index of the container's first stream of the kind (FFmpeg's AVMEDIA_TYPE_*), or -1.
int StreamOfKind(std::string const& location, int mediaType);

}  // namespace vff::test
