// EncodedPacket_t and MediaEncodedPacket_t on real containers, a real decoder and a real muxer.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace {

using video::ffmpeg::AVFormatContextHandle_t;
using video::ffmpeg::AVFormatContextOptions_t;
using video::ffmpeg::EncodedPacket_t;
using video::ffmpeg::MediaEncodedPacket_t;

// Every packet of a file, read through EncodedPacket_t::Read, until the end.
struct ReadAll {
    // Opens the file and reads until the first negative result, which is kept in lastResult. Any
    // read error ends the loop like the end of the file does, so a test that cares must check for
    // AVERROR_EOF.
    explicit ReadAll(std::string const& name)
        : handle(vff::test::MediaPath(name), AVFormatContextOptions_t{}) {
        AVFormatContext* context = &handle.FormatContext();
        for (;;) {
            // Read hands back a packet even when it fails; that one goes into last, apart from the
            // real ones.
            auto packet = EncodedPacket_t::Read(context, lastResult);
            if (lastResult < 0) {
                last = std::move(packet);
                break;
            }
            packets.push_back(std::move(packet));
        }
    }
    // Looks up each packet's stream in the still open context and keeps the times of the wanted
    // media type.
    std::vector<double> Times(AVMediaType type) {
        std::vector<double> times;
        for (auto const& p : packets) {
            if (handle.FormatContext().streams[p->EncodedPacket()->stream_index]->codecpar->codec_type ==
                type)
                times.push_back(p->TimeStamp());
        }
        // Packets arrive in decoding order, where presentation times can jump back and forth.
        // Sorting lets two files be compared index by index.
        std::sort(times.begin(), times.end());
        return times;
    }
    AVFormatContextHandle_t handle;
    std::vector<std::unique_ptr<EncodedPacket_t>> packets;
    std::unique_ptr<EncodedPacket_t> last;
    int lastResult = 0;
};

TEST(EncodedPacket, ContainerStartIsTakenOffSoTsAndMp4ShareOneTimeLine) {
    // The same packets in a container that starts at 0 and in one that starts late. offset2.mp4
    // starts at 1.979 s: its AAC priming packet (-21 ms) counts towards the start there, so its
    // video lies 21 ms later than in the file it was copied from.
    struct Pair {
        char const* atZero;
        char const* late;
        // Allowed difference per packet in seconds; 0.025 leaves room for the 21 ms shift
        // described above.
        double tolerance;
    } const pairs[] = {{"video_only.mp4", "video_only.ts", 1e-3},
                       {"mpeg2_mp2.mp4", "mpeg2_mp2.ts", 1e-3},
                       {"h264_aac.mp4", "offset2.mp4", 0.025}};
    for (Pair const& pair : pairs) {
        ReadAll atZero(pair.atZero), late(pair.late);
        // Makes sure the late file really starts late, beyond 1.3 s (start_time counts in units of
        // 1 / AV_TIME_BASE). Otherwise the comparison would pass without any start being taken
        // off.
        EXPECT_GT(late.handle.FormatContext().start_time, AV_TIME_BASE * 13 / 10) << pair.late;
        std::vector<double> a = atZero.Times(AVMEDIA_TYPE_VIDEO), b = late.Times(AVMEDIA_TYPE_VIDEO);
        ASSERT_EQ(a.size(), b.size()) << pair.late;
        ASSERT_FALSE(a.empty());
        // With the start removed the first picture lies near zero; with it left in, the time would
        // be above one second.
        EXPECT_LT(std::abs(b.front()), 0.03) << pair.late;
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_NEAR(a[i], b[i], pair.tolerance) << pair.late << " packet " << i;
        }
    }
}

TEST(EncodedPacket, TimesArePtsAndDurationInSecondsOfTheStreamTimeBase) {
    ReadAll file("mpeg4_tb100.mp4");
    // The factor 0.01 used below holds only for a time base with this denominator.
    ASSERT_EQ(file.handle.FormatContext().streams[0]->time_base.den, 100);
    bool seen = false;
    for (auto const& p : file.packets) {
        AVPacket const& raw = *p->EncodedPacket();
        EXPECT_DOUBLE_EQ(p->TimeStamp(), 0.01 * static_cast<double>(raw.pts));
        EXPECT_DOUBLE_EQ(p->Duration(), 0.04);
        // One packet checked against a literal: 252 ticks of 1/100 s are 2.52 s. The flag makes
        // the test fail if no packet has that pts, so the check cannot be skipped unnoticed.
        if (raw.pts == 252) {
            seen = true;
            EXPECT_DOUBLE_EQ(p->TimeStamp(), 2.52);
        }
    }
    EXPECT_TRUE(seen);
}

TEST(EncodedPacket, MissingPtsFallsBackToDts) {
    ReadAll file("mpeg4_bf.avi");
    AVRational tb = file.handle.FormatContext().streams[0]->time_base;
    int withoutPts = 0;
    for (auto const& p : file.packets) {
        AVPacket const& raw = *p->EncodedPacket();
        ASSERT_TRUE(p->HasTimeStamp());
        // AV_NOPTS_VALUE is the smallest 64-bit integer, so converting it as if it were a time
        // would give a huge negative number. The bounds here and below would catch that.
        EXPECT_TRUE(std::isfinite(p->TimeStamp()));
        EXPECT_GE(p->TimeStamp(), 0.0);
        EXPECT_LE(p->TimeStamp(), 2.1);
        if (raw.pts == AV_NOPTS_VALUE) {
            ++withoutPts;
            EXPECT_DOUBLE_EQ(p->TimeStamp(), av_q2d(tb) * static_cast<double>(raw.dts));
        }
    }
    // Without at least one such packet the fallback would go untested and the loop would still
    // pass.
    EXPECT_GT(withoutPts, 0);
}

TEST(EncodedPacket, EndOfFileGivesEofAndAnEmptyPacketWithZeroTimes) {
    ReadAll file("h264_aac.mp4");
    EXPECT_EQ(file.lastResult, AVERROR_EOF);
    // The end is reported through the result code; the packet itself is not null, so callers may
    // look at it without a check.
    ASSERT_TRUE(file.last);
    EXPECT_EQ(file.last->TimeStamp(), 0.0);
    EXPECT_EQ(file.last->Duration(), 0.0);
    EXPECT_EQ(file.last->EncodedPacket()->data, nullptr);
    EXPECT_EQ(file.last->EncodedPacket()->size, 0);
    EXPECT_EQ(video::ffmpeg::PacketOf(file.last.get()), file.last->EncodedPacket());
}

TEST(EncodedPacket, ReadIntoOnePacketTimeAfterTimeGivesWhatNewPacketsGive) {
    // offset2.mp4 starts late: every reuse must move its packet onto the file's time line again.
    for (char const* name : {"h264_aac.mp4", "offset2.mp4"}) {
        ReadAll fresh(name);
        // A second handle on the same file has its own read position, so the reused packet walks
        // through the same sequence from the start.
        AVFormatContextHandle_t handle(vff::test::MediaPath(name), AVFormatContextOptions_t{});
        // The odd times of 7.0 would show up in the comparison if a read failed to overwrite them.
        EncodedPacket_t reused(7.0, 7.0);
        for (auto const& expected : fresh.packets) {
            ASSERT_GE(EncodedPacket_t::Read(&handle.FormatContext(), reused), 0) << name;
            AVPacket const& a = *expected->EncodedPacket();
            AVPacket const& b = *reused.EncodedPacket();
            ASSERT_EQ(b.stream_index, a.stream_index) << name;
            // Raw timestamps are compared too, not just the seconds: shifting a reused packet
            // twice, or not at all, would make them differ in the file that starts late.
            EXPECT_EQ(b.pts, a.pts) << name;
            EXPECT_EQ(b.dts, a.dts) << name;
            EXPECT_EQ(b.flags, a.flags) << name;
            EXPECT_EQ(b.side_data_elems, a.side_data_elems) << name;
            ASSERT_EQ(b.size, a.size) << name;
            EXPECT_EQ(std::memcmp(b.data, a.data, static_cast<std::size_t>(a.size)), 0) << name;
            EXPECT_DOUBLE_EQ(reused.TimeStamp(), expected->TimeStamp()) << name;
            EXPECT_DOUBLE_EQ(reused.Duration(), expected->Duration()) << name;
        }
        EXPECT_EQ(EncodedPacket_t::Read(&handle.FormatContext(), reused), AVERROR_EOF) << name;
        // A failed read must also clear the packet, or the last packet's times and payload would
        // look like one more packet.
        EXPECT_EQ(reused.TimeStamp(), 0.0) << name;
        EXPECT_EQ(reused.Duration(), 0.0) << name;
        EXPECT_EQ(reused.EncodedPacket()->data, nullptr) << name;
        EXPECT_EQ(reused.EncodedPacket()->size, 0) << name;
    }
}

TEST(EncodedPacket, MadeAfterOthersWereDestroyedItIsAsBlankAsAFreshFfmpegPacket) {
    // Packets with payloads, side data and flags, destroyed on this thread: the packets made
    // next reuse what they leave, and must not show any of it.
    {
        ReadAll file("h264_aac.mp4");
        // At least as many packets must have died as are made below, so that each new one could be
        // built from a leftover.
        ASSERT_GT(file.packets.size(), 100u);
        for (auto const& p : file.packets) {
            // Side data and an unusual flag are put on every packet, so that an incomplete reset
            // leaves a visible trace.
            ASSERT_NE(av_packet_new_side_data(p->EncodedPacket(), AV_PKT_DATA_NEW_EXTRADATA, 16), nullptr);
            p->EncodedPacket()->flags |= AV_PKT_FLAG_DISCARD;
        }
    }
    // The reference for the fields whose blank value is not plainly zero, such as pts, dts and
    // pos; FFmpeg itself supplies the expected values.
    AVPacket* blank = av_packet_alloc();
    ASSERT_NE(blank, nullptr);
    std::vector<std::unique_ptr<EncodedPacket_t>> made;
    for (int i = 0; i < 100; ++i) {
        // All 100 packets stay alive in the vector, so each iteration needs another one and cannot
        // just get the same packet back.
        made.push_back(std::make_unique<EncodedPacket_t>(1.5, 0.5));
        AVPacket const& raw = *made.back()->EncodedPacket();
        EXPECT_EQ(raw.buf, nullptr) << i;
        EXPECT_EQ(raw.data, nullptr) << i;
        EXPECT_EQ(raw.size, 0) << i;
        EXPECT_EQ(raw.side_data, nullptr) << i;
        EXPECT_EQ(raw.side_data_elems, 0) << i;
        EXPECT_EQ(raw.flags, blank->flags) << i;
        EXPECT_EQ(raw.pts, blank->pts) << i;
        EXPECT_EQ(raw.dts, blank->dts) << i;
        EXPECT_EQ(raw.pos, blank->pos) << i;
        EXPECT_EQ(raw.duration, blank->duration) << i;
        EXPECT_EQ(raw.stream_index, blank->stream_index) << i;
        EXPECT_EQ(raw.opaque_ref, nullptr) << i;
        EXPECT_EQ(made.back()->TimeStamp(), 1.5) << i;
        EXPECT_EQ(made.back()->Duration(), 0.5) << i;
    }
    av_packet_free(&blank);
}

TEST(EncodedPacket, DefaultPacketDrainsADecoder) {
    ReadAll file("h264_aac.mp4");
    AVStream const& stream = *file.handle.FormatContext().streams[0];
    AVCodecContext* decoder = avcodec_alloc_context3(nullptr);
    ASSERT_GE(avcodec_parameters_to_context(decoder, stream.codecpar), 0);
    ASSERT_GE(avcodec_open2(decoder, avcodec_find_decoder(stream.codecpar->codec_id), nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    int packets = 0, frames = 0;
    // Takes out every frame that is ready. Running it after each packet keeps the decoder's output
    // from filling up, which would make the next send return EAGAIN and not 0.
    auto receive = [&] {
        while (avcodec_receive_frame(decoder, frame) == 0) ++frames;
    };
    for (auto const& p : file.packets) {
        if (p->EncodedPacket()->stream_index != 0) continue;
        ++packets;
        ASSERT_EQ(avcodec_send_packet(decoder, p->EncodedPacket()), 0);
        receive();
    }
    // A packet with null data and size 0 tells the decoder that the input has ended, so it
    // releases the frames it still holds back for reordering.
    EncodedPacket_t drain;
    EXPECT_EQ(avcodec_send_packet(decoder, drain.EncodedPacket()), 0);
    receive();
    // EOF shows that the decoder entered draining and is empty; without the drain packet it would
    // answer EAGAIN, asking for more input.
    EXPECT_EQ(avcodec_receive_frame(decoder, frame), AVERROR_EOF);
    EXPECT_EQ(frames, packets);
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
}

// A host-owned buffer that counts its locks.
class HostBuffer : public video::MediaBufferLockIntf_t {
public:
    // The reported length is separate from the bytes, so a test can let the host report something
    // impossible such as a negative size.
    HostBuffer(std::vector<unsigned char> bytes, int length, bool throwOnUnlock = false)
        : bytes_(std::move(bytes)), length_(length), throwOnUnlock_(throwOnUnlock) {}
    void Lock(unsigned char** data, int* length) override {
        ++locks;
        *data = bytes_.data();
        *length = length_;
    }
    void Unlock() override {
        ++unlocks;
        // Counted before the throw, so a failing unlock is still seen as an attempt.
        if (throwOnUnlock_) throw std::runtime_error("host unlock failed");
    }
    std::vector<unsigned char> const& Bytes() const { return bytes_; }
    int locks = 0;
    int unlocks = 0;

private:
    std::vector<unsigned char> bytes_;
    int length_;
    bool throwOnUnlock_;
};

TEST(MediaEncodedPacket, LocksOnceUnlocksOnceOnLastReferenceAndNeverFrees) {
    struct Case {
        bool keyFrame;
        // A length of -5 must give an empty packet with null data: a negative size must not reach
        // FFmpeg. The key flag is set all the same.
        int length;  // as the host reports it
        int flags;
        int size;
        bool throwOnUnlock;
    } const cases[] = {{false, 6, 0, 6, false},
                       {true, 6, AV_PKT_FLAG_KEY, 6, false},
                       {true, -5, AV_PKT_FLAG_KEY, 0, false},
                       {false, 6, 0, 6, true}};
    std::vector<unsigned char> const bytes{1, 2, 3, 4, 5, 6};
    for (Case const& c : cases) {
        vff::test::LogCapture log;
        auto buffer = std::make_shared<HostBuffer>(bytes, c.length, c.throwOnUnlock);
        auto packet = std::make_shared<MediaEncodedPacket_t>(buffer, 1.5, 0.04, c.keyFrame);
        // A second owner through the interface type; the buffer has to stay locked until this one
        // is gone too.
        std::shared_ptr<video::EncodedSampleIntf_t> second = packet;
        AVPacket* raw = video::ffmpeg::PacketOf(second.get());
        ASSERT_EQ(raw, packet->EncodedPacket());
        EXPECT_EQ(raw->flags, c.flags);
        EXPECT_EQ(raw->size, c.size);
        // The packet points straight into the host's memory, without a copy, which is why the lock
        // must last as long as the packet.
        EXPECT_EQ(raw->data, c.size ? buffer->Bytes().data() : nullptr);
        EXPECT_EQ(second->TimeStamp(), 1.5);
        EXPECT_EQ(buffer->locks, 1);
        packet.reset();
        EXPECT_EQ(buffer->unlocks, 0);
        second.reset();
        EXPECT_EQ(buffer->unlocks, 1);
        EXPECT_EQ(buffer->Bytes(), bytes);
        // The unlock runs while the packet is destroyed, where an escaping exception would end the
        // program. It is therefore caught and leaves one error line.
        EXPECT_EQ(log.Count("Unlock", base::system::LogLevel::Error), c.throwOnUnlock ? 1 : 0);
    }
}

TEST(MediaEncodedPacket, WrittenByTheMuxerIsCopiedAndTheHostBufferStaysIntact) {
    std::string path = vff::test::OutputDir("MediaEncodedPacketMux") + "/out.bin";
    AVFormatContext* output = nullptr;
    // The raw data muxer writes payloads without header or framing, so the file can be compared
    // with the bytes directly.
    ASSERT_GE(avformat_alloc_output_context2(&output, nullptr, "data", path.c_str()), 0);
    AVFormatContextHandle_t handle(output);
    AVStream* stream = avformat_new_stream(output, nullptr);
    stream->codecpar->codec_type = AVMEDIA_TYPE_DATA;
    stream->time_base = {1, 1000};
    ASSERT_GE(avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE), 0);
    ASSERT_GE(avformat_write_header(output, nullptr), 0);

    std::vector<unsigned char> const bytes{9, 8, 7, 6, 5, 4, 3, 2};
    auto buffer = std::make_shared<HostBuffer>(bytes, static_cast<int>(bytes.size()));
    {
        MediaEncodedPacket_t packet(buffer, 0.0, 0.0, true);
        AVPacket* raw = packet.EncodedPacket();
        raw->stream_index = 0;
        // The muxer orders packets by dts, and this packet was made from a host buffer and not
        // read from a file, so the test sets its stream and timestamps itself.
        raw->pts = raw->dts = 0;
        // The memory belongs to the host and has no AVBufferRef, so the muxer cannot take a
        // reference and copies the payload for its queue.
        ASSERT_GE(av_interleaved_write_frame(output, raw), 0);
        EXPECT_EQ(buffer->unlocks, 0);
    }
    // The packet's scope has ended, so the host may reuse its buffer from here on. The trailer is
    // written after this point on purpose: anything still queued must not depend on the host's
    // memory.
    EXPECT_EQ(buffer->unlocks, 1);
    EXPECT_EQ(buffer->Bytes(), bytes);
    ASSERT_GE(av_write_trailer(output), 0);
    // The output is still open when the file is read back, so bytes waiting in the I/O buffer have
    // to be pushed out first.
    avio_flush(output->pb);
    std::ifstream in(path, std::ios::binary);
    std::vector<unsigned char> written{std::istreambuf_iterator<char>(in), {}};
    EXPECT_EQ(written, bytes);
}

}  // namespace
