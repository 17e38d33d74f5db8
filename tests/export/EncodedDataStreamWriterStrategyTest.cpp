/*
 * Tests the writer that copies finished H.264 and AAC packets into a container without encoding
 * them again. Access units split from a raw H.264 file are wrapped as host packets, merged with
 * the audio packets of an MP4 fixture by time and passed to a writer opened on a prepared output.
 * After FinishWriting the file is read back and compared with the source in frame counts, decoded
 * pictures, packet times and extradata. Other tests cover the search for parameter sets, the calls
 * the writer refuses, the tick total and a second Open. Order matters throughout: host streams are
 * added first, then comes Open, then the packets, then FinishWriting.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "export/ExportTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/VideoException.h"
#include "video/ffmpeg/EncodedDataStreamWriterStrategy.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/OutputFileConfiguration.h"
#include "video/ffmpeg/impl/FfmpegPtr.h"

namespace {

using video::Quality_t;
using video::ffmpeg::EncodedDataStreamWriterStrategy_t;
using Writer = video::EncodedDataStreamWriterStrategyIntf_t;
using namespace vff::test;
using Bytes = std::vector<std::uint8_t>;

// Compared with the captured log, so it has to follow the writer's wording exactly.
constexpr char kShortLine[] = "ffmpeg::EncodedDataStreamWriterStrategy_t: Frame's duration is shorter than allowed by the encoder's time base.";

// A host buffer handed over through a lock, as the host's encoder does.
class HostBuffer : public video::MediaBufferLockIntf_t {
public:
    explicit HostBuffer(Bytes bytes) : bytes_(std::move(bytes)) {}
    // Hands out a pointer into bytes_ rather than a copy. It stays valid as long as this object
    // lives, so Unlock has nothing to give back.
    void Lock(unsigned char** data, int* length) override {
        *data = bytes_.data();
        *length = static_cast<int>(bytes_.size());
    }
    void Unlock() override {}

private:
    Bytes bytes_;
};

// The time stamp is 0.0 for every packet, because the writer places video by adding up durations.
// A test therefore controls the timing through duration alone.
std::shared_ptr<video::ffmpeg::MediaEncodedPacket_t> HostPacket(Bytes bytes, double duration, bool key = false) {
    return std::make_shared<video::ffmpeg::MediaEncodedPacket_t>(std::make_shared<HostBuffer>(std::move(bytes)), 0.0,
                                                                 duration, key);
}

struct AccessUnit {
    Bytes data;
    bool key;
};

// The access units of a raw Annex B file, as FFmpeg's parser splits them.
std::vector<AccessUnit> AccessUnits(std::string const& path) {
    AVFormatContext* context = nullptr;
    // A file that cannot be opened gives an empty list, which the size assertions in the tests
    // turn into a failure.
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) return {};
    std::vector<AccessUnit> units;
    video::ffmpeg::PacketPtr packet(av_packet_alloc());
    while (av_read_frame(context, packet.get()) >= 0) {
        // The bytes are copied because av_packet_unref below releases the packet's data before the
        // next read.
        units.push_back({Bytes(packet->data, packet->data + packet->size), (packet->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(packet.get());
    }
    avformat_close_input(&context);
    return units;
}

// An output prepared the way a host does it: the container from OpenOutput with the source's
// audio stream added, then the writer on it.
struct Copy {
    // Shared with the writer, so that a test can still look at the container's streams, as the
    // second Open test does.
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> output;
    std::unique_ptr<EncodedDataStreamWriterStrategy_t> writer;
    // The unit in which SourceAudio's packets are stamped, so their ticks need no conversion
    // before they reach the writer.
    AVRational audioTimeBase{1, 48000};

    // With audio the host's stream takes index 0 and the video stream follows at 1; with a null
    // audio the video stream is the only one. In the default time base of 1/30 a unit of 1/30 s
    // lasts exactly one tick.
    Copy(std::string const& path, AVCodecParameters const* audio, video::Rational_t videoTimeBase = {1, 30}) {
        output = video::ffmpeg::OpenOutput(*Output(path, {}, {}));
        if (audio) {
            AVStream* stream = avformat_new_stream(&output->FormatContext(), nullptr);
            avcodec_parameters_copy(stream->codecpar, audio);
            // The tag belongs to the source's container and may not suit the target's. Zero lets
            // the muxer pick its own.
            stream->codecpar->codec_tag = 0;
            stream->time_base = audioTimeBase;
        }
        writer = std::make_unique<EncodedDataStreamWriterStrategy_t>(output);
        // Open has to follow the audio stream, as it settles the video stream's index behind those
        // already there.
        writer->Open(Output(path, VideoInfo(320, 240, videoTimeBase, {30, 1}), {}), Quality_t::Low);
    }
};

// The AAC packets of the fixture, stamped in their stream's time base (1/48000).
struct SourceAudio {
    video::ffmpeg::CodecContextPtr unused;
    // Owned by this object and freed in the destructor. Copy takes its own copy of the contents
    // for the output stream.
    AVCodecParameters* parameters = avcodec_parameters_alloc();
    std::vector<std::shared_ptr<video::ffmpeg::EncodedPacket_t>> packets;

    explicit SourceAudio(std::string const& path) {
        AVFormatContext* context = nullptr;
        avformat_open_input(&context, path.c_str(), nullptr, nullptr);
        avformat_find_stream_info(context, nullptr);
        int const index = av_find_best_stream(context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        avcodec_parameters_copy(parameters, context->streams[index]->codecpar);
        auto packet = std::make_shared<video::ffmpeg::EncodedPacket_t>();
        while (av_read_frame(context, packet->EncodedPacket()) >= 0) {
            if (packet->EncodedPacket()->stream_index == index) {
                // The output has its audio at index 0, whatever index the stream had in the source
                // file.
                packet->EncodedPacket()->stream_index = 0;
                // WriteInOrder merges by this value in seconds. A pts of 1024 becomes about 0.0213
                // s.
                packet->TimeStamp(static_cast<double>(packet->EncodedPacket()->pts) / 48000.0);
                packets.push_back(packet);
                // The list now shares the packet just read, so reading on into it would overwrite
                // a stored entry. A packet of another stream is not stored, and is emptied and
                // used again.
                packet = std::make_shared<video::ffmpeg::EncodedPacket_t>();
            } else {
                av_packet_unref(packet->EncodedPacket());
            }
        }
        avformat_close_input(&context);
    }
    ~SourceAudio() { avcodec_parameters_free(&parameters); }
};

// Writes video units of 1/30 s and the audio packets in time order.
void WriteInOrder(Writer& writer, std::vector<AccessUnit> const& units,
                  std::vector<std::shared_ptr<video::ffmpeg::EncodedPacket_t>> const& audio) {
    size_t v = 0, a = 0;
    while (v < units.size() || a < audio.size()) {
        // Unit v is due at v/30 s and goes first on a tie. With audio at 0, 0.0213 and 0.0427 s
        // the order is video 0, audio 0, audio 1, video 1, audio 2. The check for the end of the
        // audio comes first, since audio[a] must not be read past it; once one list is used up,
        // the rest of the other follows.
        if (a == audio.size() || (v < units.size() && v / 30.0 <= audio[a]->TimeStamp()))
            writer.WriteVideoFrame(HostPacket(units[v].data, 1.0 / 30, units[v].key)), ++v;
        else
            writer.WriteAudioFrame(audio[a++]);
    }
}

// The SPS and PPS an avcC record (MP4, Matroska) holds, back in Annex B form.
Bytes AnnexBFromAvcC(Bytes const& avcc) {
    Bytes out;
    // The first five bytes describe the profile and the length fields. The parameter sets begin
    // with their count at byte 5.
    size_t at = 5;
    for (int set = 0; set < 2 && at < avcc.size(); ++set) {
        // The SPS count shares its byte with reserved bits, so only the low five are used: 0xe1
        // means one SPS. The PPS count takes the whole byte.
        int const count = avcc[at++] & (set == 0 ? 0x1f : 0xff);
        for (int i = 0; i < count && at + 2 <= avcc.size(); ++i) {
            // The length is stored with the high byte first: 0x00 0x19 is 25 bytes.
            size_t const length = (avcc[at] << 8) | avcc[at + 1];
            at += 2;
            // ParameterSets keeps the start codes it finds, so the rebuilt bytes need the same
            // four-byte form to compare equal.
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), avcc.begin() + static_cast<long>(at), avcc.begin() + static_cast<long>(at + length));
            at += length;
        }
    }
    return out;
}

TEST(EncodedDataStreamWriter, IsSpsPpsFrameTypeTable) {
    // The low five bits of the byte behind the start code give the unit's type: 0x67 is 7 (SPS),
    // 0x68 is 8 (PPS), 0x06 is 6 (SEI) and 0x65 is 5 (IDR slice).
    Bytes const sps = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e};
    Bytes const pps = {0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};
    Bytes const sei = {0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80};
    Bytes const idr = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (Bytes const& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    Bytes shortSps = sps, shortPps = pps;
    // Dropping one leading zero turns the start code 00 00 00 01 into 00 00 01 and leaves the unit
    // itself as it was.
    shortSps.erase(shortSps.begin());
    shortPps.erase(shortPps.begin());
    struct Case {
        char const* name;
        Bytes data;
        bool expected;
        // How often the search is expected to log that it ran into the end of the packet. An empty
        // packet gives false without that line.
        int endLines;
    } const cases[] = {
        {"SPS, PPS, IDR", join({sps, pps, idr}), true, 0},
        {"IDR only", idr, false, 0},
        {"IDR, then SPS and PPS", join({idr, sps, pps}), false, 0},
        {"PPS before SPS", join({pps, sps, idr}), false, 0},
        {"SPS, SEI, PPS", join({sps, sei, pps, idr}), true, 0},
        {"3-byte start codes are passed over", join({shortSps, shortPps, idr}), false, 0},
        {"SPS without PPS", join({sei, sps}), false, 1},
        {"5 bytes", Bytes{0, 0, 0, 1, 0x67}, false, 1},
        {"empty", Bytes{}, false, 0},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case keeps the lines of earlier cases out of the count.
        LogCapture log;
        EXPECT_EQ(EncodedDataStreamWriterStrategy_t::IsSpsPpsFrameType(c.data.data(), static_cast<long>(c.data.size())),
                  c.expected);
        EXPECT_EQ(log.Count("IsSpsPpsFrameType - end of packet.", base::system::LogLevel::Error), c.endLines);
    }
    LogCapture log;
    // The packet ends right behind the SPS header byte. The table counts the message without its
    // number; here the number is checked too.
    Bytes const five{0, 0, 0, 1, 0x67};
    EncodedDataStreamWriterStrategy_t::IsSpsPpsFrameType(five.data(), 5);
    EXPECT_EQ(log.Count("IsSpsPpsFrameType - end of packet. 0"), 1);
    // A negative length has to give false, like an empty packet.
    EXPECT_FALSE(EncodedDataStreamWriterStrategy_t::IsSpsPpsFrameType(five.data(), -3));
}

// x264 follows its PPS with a 3-byte start code: the units must end there, not run to the end
// of the packet.
TEST(EncodedDataStreamWriter, ParameterSetsEndAtEitherStartCode) {
    // The SPS fills bytes 0 to 7 and the PPS bytes 8 to 15. The three-byte start code at 16 ends
    // the PPS, so exactly 16 bytes are expected and neither slice is among them.
    Bytes const synthetic = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80,
                             0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x21, 0, 0, 1, 0x65, 0x11};
    Bytes const expected(synthetic.begin(), synthetic.begin() + 16);
    EXPECT_EQ(EncodedDataStreamWriterStrategy_t::ParameterSets(synthetic.data(), static_cast<long>(synthetic.size())), expected);

    std::vector<AccessUnit> const units = AccessUnits(MediaPath("h264_nobf.h264"));
    ASSERT_EQ(units.size(), 90u);
    Bytes const& first = units[0].data;
    Bytes const sets = EncodedDataStreamWriterStrategy_t::ParameterSets(first.data(), static_cast<long>(first.size()));
    EXPECT_EQ(sets.size(), 37u);  // SPS and PPS only; the IDR slice follows behind 00 00 01
    // Stops the test before sets[4] is read from a result that is too short.
    ASSERT_GE(sets.size(), 5u);
    // Byte 4 follows the four-byte start code, and type 7 shows that the result begins with the
    // SPS.
    EXPECT_EQ(sets[4] & 0x1f, 7);
}

// What a container keeps of the stream, which decides the checks that can be made on the file read
// back.
struct CopyCase {
    char const* name;
    bool storesDurations;  // MPEG-TS keeps no packet durations
    bool storesAvcC;       // the extradata as a parameter-set record
};

class EncodedDataCopy : public testing::TestWithParam<CopyCase> {};

// Annex B from x264 without B-frames, with the AAC of the same file alongside: every frame
// arrives bit-exact, each lasting 1/30 s, with the parameter sets as the stream's extradata.
TEST_P(EncodedDataCopy, EveryFrameArrivesWithItsParameterSets) {
    CopyCase const& c = GetParam();
    std::vector<AccessUnit> const units = AccessUnits(MediaPath("h264_nobf.h264"));
    SourceAudio const audio(MediaPath("h264_nobf.mp4"));
    // The case name is also the file's extension, so each case writes its own container format in
    // its own directory.
    std::string const path = OutputDir(std::string("EncodedDataCopy_") + c.name) + "/out." + c.name;
    LogCapture log;
    {
        // The inner scope destroys the writer and its container before the file is read back.
        Copy copy(path, audio.parameters);
        EXPECT_EQ(copy.writer->VideoStreamIndex(), 1);
        WriteInOrder(*copy.writer, units, audio.packets);
        copy.writer->FinishWriting();
    }
    EXPECT_EQ(log.Count("Wrote 90 video frames.", base::system::LogLevel::Warning), 1) << log.Dump();
    EXPECT_EQ(log.Count("Wrote " + std::to_string(audio.packets.size()) + " audio frames.", base::system::LogLevel::Warning), 1);

    std::vector<ProbedStream> const streams = Probe(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].codec, "aac");
    EXPECT_EQ(streams[1].codec, "h264");
    EXPECT_EQ(streams[1].frames, 90);

    std::vector<Picture> const copied = DecodePictures(path);
    std::vector<Picture> const source = DecodePictures(MediaPath("h264_nobf.mp4"));
    ASSERT_EQ(copied.size(), source.size());
    // The units are copied and not encoded again, so every luma byte has to match; a PSNR limit
    // would let damage through.
    for (size_t i = 0; i < copied.size(); ++i) EXPECT_EQ(copied[i].luma, source[i].luma) << "frame " << i;

    std::vector<ReadPacket> const packets = ReadPackets(path);
    long const audioPackets = std::count_if(packets.begin(), packets.end(), [](ReadPacket const& p) { return !p.video; });
    EXPECT_EQ(audioPackets, static_cast<long>(audio.packets.size()));
    for (ReadPacket const& packet : packets) {
        if (c.storesDurations && packet.video) {
            // The tolerance allows for the container's rounding: 1/30 s kept as 33 ms is about
            // 0.0003 s off.
            EXPECT_NEAR(packet.duration, 1.0 / 30, 0.001);
        }
    }
    if (c.storesAvcC) {
        Bytes const& first = units[0].data;
        // The container holds its own record form, so it is turned back into Annex B before it is
        // compared with the sets of the first unit.
        EXPECT_EQ(AnnexBFromAvcC(Extradata(path, true)),
                  EncodedDataStreamWriterStrategy_t::ParameterSets(first.data(), static_cast<long>(first.size())));
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, EncodedDataCopy,
                         testing::Values(CopyCase{"mp4", true, true}, CopyCase{"mkv", true, true}, CopyCase{"ts", false, false}),
                         [](testing::TestParamInfo<CopyCase> const& info) { return std::string(info.param.name); });

// The writer stamps pts = dts from the running total, so it is made for streams without
// B-frames. With them every frame still arrives and decodes, but the presentation times follow
// the decode order: a player showing frames by pts shows them out of order.
TEST(EncodedDataStreamWriter, BFramesKeepTheirDecodeOrderAsPresentationOrder) {
    std::vector<AccessUnit> const units = AccessUnits(MediaPath("h264_bf.h264"));
    ASSERT_EQ(units.size(), 100u);
    std::string const path = OutputDir("EncodedDataBFrames") + "/out.mp4";
    {
        Copy copy(path, nullptr);
        WriteInOrder(*copy.writer, units, {});
        copy.writer->FinishWriting();
    }
    std::vector<Picture> const pictures = DecodePictures(path);
    ASSERT_EQ(pictures.size(), 100u);
    // Counts the neighbours in pts order whose drawn number falls. The numbers 0, 3, 1, 2 would
    // count once, for the step from 3 to 1.
    int outOfOrder = 0;
    std::vector<std::pair<double, int>> byPts;
    for (size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_EQ(DrawnFrameNumber(pictures[i]), static_cast<int>(i));  // the decoder reorders
        byPts.emplace_back(pictures[i].pts, DrawnFrameNumber(pictures[i]));
    }
    // Pairs sort by pts first, so the drawn numbers end up in the order in which a player going by
    // pts would show them.
    std::sort(byPts.begin(), byPts.end());
    for (size_t i = 1; i < byPts.size(); ++i) outOfOrder += byPts[i].second < byPts[i - 1].second;
    EXPECT_GT(outOfOrder, 10);
}

TEST(EncodedDataStreamWriter, FirstVideoPacketMustCarryTheParameterSets) {
    std::vector<AccessUnit> const units = AccessUnits(MediaPath("h264_nobf.h264"));
    std::string const path = OutputDir("EncodedDataNoSps") + "/out.mp4";
    // At 1/90000 a packet lasts 3000 ticks: the test goes by the first packet, not by ticks.
    Copy copy(path, nullptr, {1, 90000});
    // The second unit carries no parameter sets. The refusal must leave the total at 0, so that
    // the first accepted packet still starts at pts 0.
    EXPECT_THROW(copy.writer->WriteVideoFrame(HostPacket(units[1].data, 1.0 / 30)), Writer::SpsPpsNotFoundPacketException_t);
    EXPECT_EQ(copy.writer->TickTotal(), 0);
    for (int i = 0; i < 30; ++i) copy.writer->WriteVideoFrame(HostPacket(units[i].data, 1.0 / 30, units[i].key));
    // 30 packets of 3000 ticks each, which is one second at 1/90000.
    EXPECT_EQ(copy.writer->TickTotal(), 90000);
    copy.writer->FinishWriting();
    std::vector<ReadPacket> const packets = ReadPackets(path);
    ASSERT_EQ(packets.size(), 30u);
    EXPECT_EQ(packets[0].pts, 0.0);
    EXPECT_EQ(Probe(path).at(0).frames, 30);
}

TEST(EncodedDataStreamWriter, RefusesWhatItCannotWrite) {
    std::vector<AccessUnit> const units = AccessUnits(MediaPath("h264_nobf.h264"));
    SourceAudio const audio(MediaPath("h264_nobf.mp4"));
    std::string const dir = OutputDir("EncodedDataRefusals");

    // The writer accepts a null container when it is made and reports it in Open. The catch names
    // the FFmpeg error type, as this case also checks the code.
    try {
        EncodedDataStreamWriterStrategy_t(nullptr).Open(Output(dir + "/a.mp4", VideoInfo(320, 240, {1, 30}, {30, 1}), {}),
                                                        Quality_t::Low);
        FAIL() << "no exception";
    } catch (video::ffmpeg::FfmpegErrorException_t const& e) {
        EXPECT_EQ(e.Code(), -1);
    }
    auto output = video::ffmpeg::OpenOutput(*Output(dir + "/b.mp4", {}, {}));
    // Not opened yet, so writing and finishing are both refused. Open itself then refuses a null
    // description and one without video.
    EncodedDataStreamWriterStrategy_t writer(output);
    EXPECT_THROW(writer.WriteVideoFrame(HostPacket(units[0].data, 1.0 / 30)), video::VideoExportException_t);
    EXPECT_THROW(writer.FinishWriting(), video::VideoExportException_t);
    EXPECT_THROW(writer.Open(nullptr, Quality_t::Low), video::VideoExportException_t);
    EXPECT_THROW(writer.Open(Output(dir + "/b.mp4", {}, {}), Quality_t::Low), video::VideoExportException_t);
    // A format that takes no video, with no video stream added by the host.
    auto audioOnly = video::ffmpeg::OpenOutput(*Output(dir + "/d.wav", {}, {}));
    // The message is checked along with the type, because other refusals in this test throw the
    // same type.
    try {
        EncodedDataStreamWriterStrategy_t(audioOnly).Open(Output(dir + "/d.wav", VideoInfo(320, 240, {1, 30}, {30, 1}), {}),
                                                          Quality_t::Low);
        FAIL() << "no exception";
    } catch (video::VideoExportException_t const& e) {
        EXPECT_EQ(e.Message(), "EncodedDataStreamWriterStrategy_t: the output has no video stream");
    }

    Copy copy(dir + "/c.mp4", audio.parameters);
    EXPECT_THROW(copy.writer->WriteVideoFrame(nullptr), Writer::NullPacketException_t);
    // An audio packet in place of a host packet is treated like a null one: the writer takes video
    // only in the host's packet type.
    EXPECT_THROW(copy.writer->WriteVideoFrame(audio.packets[0]), Writer::NullPacketException_t);
    auto misdirected = std::make_shared<video::ffmpeg::EncodedPacket_t>();
    // A new reference to the same data, so that the stream index can be changed here while the
    // fixture's packet keeps index 0 for its use further down.
    av_packet_ref(misdirected->EncodedPacket(), audio.packets[0]->EncodedPacket());
    misdirected->EncodedPacket()->stream_index = 1;  // the video stream
    EXPECT_THROW(copy.writer->WriteAudioFrame(misdirected), video::VideoExportException_t);
    copy.writer->WriteVideoFrame(HostPacket(units[0].data, 1.0 / 30, true));
    copy.writer->FinishWriting();
    copy.writer->FinishWriting();  // does nothing
    EXPECT_THROW(copy.writer->WriteVideoFrame(HostPacket(units[1].data, 1.0 / 30)), Writer::FinishedWritingException_t);
    EXPECT_THROW(copy.writer->WriteAudioFrame(audio.packets[0]), Writer::FinishedWritingException_t);
    // The container is written: another export needs another container.
    EXPECT_THROW(copy.writer->Open(Output(dir + "/c.mp4", VideoInfo(320, 240, {1, 30}, {30, 1}), {}), Quality_t::Low),
                 video::VideoExportException_t);
}

// A packet too short for one tick still gets one, so the next packet's dts stays above it.
TEST(EncodedDataStreamWriter, PacketsShorterThanATickLastOneTick) {
    std::vector<AccessUnit> const units = AccessUnits(MediaPath("h264_nobf.h264"));
    std::string const path = OutputDir("EncodedDataShort") + "/out.mkv";
    LogCapture log;
    {
        Copy copy(path, nullptr);
        // Packet 3 has no duration. The other nine last one tick each at 1/30, and with the one
        // tick given to packet 3 the total is 10.
        for (int i = 0; i < 10; ++i) copy.writer->WriteVideoFrame(HostPacket(units[i].data, i == 3 ? 0.0 : 1.0 / 30, units[i].key));
        EXPECT_EQ(copy.writer->TickTotal(), 10);
        copy.writer->FinishWriting();
    }
    // One line for the one short packet; durations of exactly one tick must not be reported.
    EXPECT_EQ(log.Count(kShortLine, base::system::LogLevel::Error), 1);
    EXPECT_EQ(Probe(path).at(0).frames, 10);
}

// A second Open before anything was written starts the counts afresh on the same stream.
TEST(EncodedDataStreamWriter, SecondOpenResetsTheCounts) {
    std::vector<AccessUnit> const units = AccessUnits(MediaPath("h264_nobf.h264"));
    SourceAudio const audio(MediaPath("h264_nobf.mp4"));
    std::string const path = OutputDir("EncodedDataReopen") + "/out.mp4";
    LogCapture log;
    {
        Copy copy(path, audio.parameters);
        // Leaves a count behind for the second Open to clear: the log further down must say 40
        // audio frames, not 41.
        copy.writer->WriteAudioFrame(audio.packets[0]);
        EXPECT_THROW(copy.writer->WriteVideoFrame(HostPacket(units[1].data, 1.0 / 30)), Writer::SpsPpsNotFoundPacketException_t);
        copy.writer->Open(Output(path, VideoInfo(320, 240, {1, 30}, {30, 1}), {}), Quality_t::Low);
        // The second Open has to use the existing video stream again. A third stream would also
        // move the index checked below.
        EXPECT_EQ(copy.output->FormatContext().nb_streams, 2u);
        EXPECT_EQ(copy.writer->VideoStreamIndex(), 1);
        WriteInOrder(*copy.writer, std::vector<AccessUnit>(units.begin(), units.begin() + 30),
                     std::vector<std::shared_ptr<video::ffmpeg::EncodedPacket_t>>(audio.packets.begin(), audio.packets.begin() + 40));
        copy.writer->FinishWriting();
    }
    EXPECT_EQ(log.Count("Wrote 30 video frames."), 1);
    EXPECT_EQ(log.Count("Wrote 40 audio frames."), 1);
    std::vector<ReadPacket> const packets = ReadPackets(path);
    EXPECT_EQ(std::count_if(packets.begin(), packets.end(), [](ReadPacket const& p) { return p.video; }), 30);
}

}  // namespace
