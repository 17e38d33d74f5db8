/*
 * Turns packets into plain values of stream, time, size and payload checksum, so that what a
 * demuxer's reader delivers can be compared with a bare reading of the container. Both paths end
 * in Describe: one reads a fresh handle in file order, the other pulls samples from a reader until
 * it returns null. The sequence checks return gtest results that carry the first deviation as
 * text. The seek check moves one reader from target to target and holds each reading against a
 * reference list. The remaining helpers build the demuxers, clips and stream indices that tests
 * start from.
 */
#include "DemuxTestSupport.h"

#include <limits>

#include <algorithm>
#include <ostream>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/crc.h>
}

#include "base/string/WStrToStr.h"
#include "video/composition/EditableMedia.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace vff::test {

std::ostream& operator<<(std::ostream& out, Packet_t const& packet) {
    // The hex flag stays set on a stream, so without std::dec the caller's next integers would
    // print in hex too.
    return out << "{stream " << packet.stream << ", t " << packet.time << ", " << packet.size << " B, crc "
               << std::hex << packet.crc << std::dec << "}";
}

std::vector<Packet_t> ContainerPackets(std::string const& location, video::ffmpeg::AVFormatContextOptions_t options) {
    video::ffmpeg::AVFormatContextHandle_t handle(location, std::move(options));
    std::vector<Packet_t> packets;
    for (;;) {
        int result = 0;
        auto packet = video::ffmpeg::EncodedPacket_t::Read(&handle.FormatContext(), result);
        if (result == AVERROR_EOF) break;
        // Only end of file ends the list; any other failed read adds no packet and the loop reads
        // on.
        if (result < 0) continue;
        packets.push_back(Describe(packet.get()));
    }
    return packets;
}

std::vector<Packet_t> OfStream(std::vector<Packet_t> const& packets, int stream) {
    std::vector<Packet_t> selected;
    for (auto const& packet : packets) {
        if (packet.stream == stream) selected.push_back(packet);
    }
    return selected;
}

Packet_t Describe(video::EncodedSampleIntf_t const* sample) {
    AVPacket const* packet = video::ffmpeg::PacketOf(sample);
    // The default value has stream -1, which no container stream has, so an empty sample cannot
    // pass for a real packet.
    if (!packet) return Packet_t{};
    // Stays 0 for a packet without payload.
    std::uint32_t crc = 0;
    if (packet->data && packet->size > 0) {
        crc = av_crc(av_crc_get_table(AV_CRC_32_IEEE), 0, packet->data, static_cast<std::size_t>(packet->size));
    }
    return Packet_t{packet->stream_index, sample->TimeStamp(), packet->size, crc};
}

::testing::AssertionResult SameSequence(std::vector<Packet_t> const& got, std::vector<Packet_t> const& expected) {
    // The four-iterator form stops at the end of the shorter list, so a missing tail counts as a
    // difference. With 3 packets got and 5 expected, the first 3 equal, it stops at 3 and only the
    // expected packet is printed.
    auto mismatch = std::mismatch(got.begin(), got.end(), expected.begin(), expected.end());
    if (mismatch.first == got.end() && mismatch.second == expected.end()) return ::testing::AssertionSuccess();
    auto at = mismatch.first - got.begin();
    auto failure = ::testing::AssertionFailure();
    failure << "got " << got.size() << " packets, expected " << expected.size() << "; first difference at " << at;
    if (mismatch.first != got.end()) failure << ": got " << *mismatch.first;
    if (mismatch.second != expected.end()) failure << ", expected " << *mismatch.second;
    return failure;
}

std::vector<Packet_t> ReadAll(video::EncodedSampleReaderIntf_t& reader) {
    return ReadUpTo(reader, std::numeric_limits<std::size_t>::max());
}

std::vector<Packet_t> ReadUpTo(video::EncodedSampleReaderIntf_t& reader, std::size_t count) {
    std::vector<Packet_t> packets;
    // The count is tested before the read, so the reader is not moved past the last packet asked
    // for.
    while (packets.size() < count) {
        auto sample = reader.NextPacket();
        if (!sample) break;
        packets.push_back(Describe(sample.get()));
    }
    return packets;
}

::testing::AssertionResult ReadsOnAsInOrder(std::vector<Packet_t> const& got,
                                            std::vector<Packet_t> const& inOrder, double target) {
    constexpr std::size_t kMostHeaders = 3;  // Vorbis' three, Opus' and FLAC's fewer
    // Must come first, since the search below reads got[0].
    if (got.empty()) return ::testing::AssertionFailure() << "nothing after the seek to " << target;
    // The length of the run of `inOrder` that got[from...] follows, where it begins.
    auto runFrom = [&](std::size_t from, std::size_t searchFrom, std::size_t& length) {
        // Only the first match at or after searchFrom is followed. Without a match the length
        // stays 0 and the returned index is inOrder.size().
        auto const first =
            std::find(inOrder.begin() + static_cast<std::ptrdiff_t>(searchFrom), inOrder.end(), got[from]);
        length = 0;
        while (first != inOrder.end() && from + length < got.size() &&
               first + static_cast<std::ptrdiff_t>(length) != inOrder.end() &&
               got[from + length] == first[static_cast<std::ptrdiff_t>(length)])
            ++length;
        return static_cast<std::size_t>(first - inOrder.begin());
    };
    std::size_t length = 0;
    std::size_t const at = runFrom(0, 0, length);
    std::size_t run = 0;  // where in `got` the run of timed packets begins
    // A short first run may be headers, so the rest is looked up further on. If got is H0 H1 H2 p5
    // p6 and inOrder is H0 H1 H2 p0 to p9, the first run has length 3, the second starts at index
    // 8 with length 2, and 3 + 2 covers all 5, so run becomes 3. If the sum falls short, run stays
    // 0 and the break is reported below.
    if (length > 0 && length < got.size() && length <= kMostHeaders) {
        std::size_t rest = 0;
        runFrom(length, at + length, rest);
        if (length + rest == got.size()) run = length;
    }
    if (length == 0)
        return ::testing::AssertionFailure()
               << "after the seek to " << target << " " << got[0] << " is none of the stream's";
    if (run == 0 && length < got.size())
        return ::testing::AssertionFailure() << "after the seek to " << target << " the run breaks off at "
                                             << length << ": " << got[length];
    // Judged on the first packet after the headers, with a microsecond of slack for rounding. Only
    // a late start fails; how far before the target the run begins is not limited.
    if (got[run].time > target + 1e-6)
        return ::testing::AssertionFailure()
               << "after the seek to " << target << " the run starts late: " << got[run];
    return ::testing::AssertionSuccess();
}

void ExpectSeeksReadOnAsInOrder(video::EncodedSampleReaderIntf_t& reader,
                                std::vector<Packet_t> const& inOrder, std::vector<double> const& targets,
                                std::size_t reads) {
    for (double target : targets) {
        reader.Seek(target);
        std::vector<Packet_t> got;
        while (got.size() < reads) {
            auto packet = reader.NextPacket();
            if (!packet) break;
            got.push_back(Describe(packet.get()));
        }
        if (target == 0.0) {
            // Keeps the end iterator inside inOrder when the stream holds fewer packets than were
            // asked for.
            std::size_t const first = std::min(reads, inOrder.size());
            EXPECT_TRUE(
                SameSequence(got, {inOrder.begin(), inOrder.begin() + static_cast<std::ptrdiff_t>(first)}));
        }
        EXPECT_TRUE(ReadsOnAsInOrder(got, inOrder, target));
    }
}

std::shared_ptr<video::ffmpeg::Demuxer_t> DemuxerOn(std::string const& location,
                                                    video::ffmpeg::AVFormatContextOptions_t options) {
    return std::make_shared<video::ffmpeg::Demuxer_t>(base::string::StrToWStr(location), std::move(options));
}

std::shared_ptr<video::EditableMediaIntf_t> ClipOf(std::string const& location) {
    // The handle goes to the metadata provider only; the clip is built from the metadata and is
    // not given the handle.
    auto handle = std::make_shared<video::ffmpeg::AVFormatContextHandle_t>(location,
                                                                            video::ffmpeg::AVFormatContextOptions_t{});
    return std::make_shared<video::EditableMedia_t>(video::ffmpeg::RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata());
}

int StreamOfKind(std::string const& location, int mediaType) {
    video::ffmpeg::AVFormatContextHandle_t handle(location, {});
    AVFormatContext& context = handle.FormatContext();
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        if (context.streams[i]->codecpar->codec_type == mediaType) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace vff::test
