/*
 * Runs whole exports through the stream writer and judges them by the finished file, read back
 * with ffprobe, libavformat packets and decoded pictures. The order is Open, frames of both kinds
 * merged by time stamp, then FinishWriting; only after that is the file read. Other cases leave
 * this path on purpose: calls before Open or after the finish, outputs that are refused, a disk
 * that is full. The decoded source clip is shared by the tests that need real pictures, the others
 * use synthetic frames.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/string/WStrToStr.h"
#include "export/ExportTestUtil.h"
#include "support/LogCapture.h"
#include "support/TestMedia.h"
#include "video/VideoException.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/ffmpeg/StreamWriterStrategy.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace {

using video::AudioFormat_t;
using video::Quality_t;
using video::ffmpeg::StreamWriterStrategy_t;
using namespace vff::test;
namespace fs = std::filesystem;

// The decoded fixture: 100 pictures of 320x240 at 25 fps with their frame numbers drawn in,
// and 4 s of 48 kHz stereo AAC decoded to 1024-sample planar float blocks.
struct Source {
    std::vector<FramePtr> video = DecodeVideo(MediaPath("h264_aac.mp4"));
    std::vector<FramePtr> audio = DecodeAudio(MediaPath("h264_aac.mp4"));
    // Samples per channel, as nb_samples counts them, so the sum compares directly with
    // ProbeAudioSamples.
    long AudioSamples() const {
        long n = 0;
        for (FramePtr const& frame : audio) n += frame->Frame()->nb_samples;
        return n;
    }
};
// Decoded on the first call and kept for the rest of the run. The const covers the vectors, not
// the frames their pointers lead to: a test that changed a frame would change the input of the
// tests after it.
Source const& Fixture() {
    static Source const source;
    return source;
}

// Hands the frames over in time order, as the host's pipeline does.
void WriteInterleaved(StreamWriterStrategy_t& writer, std::vector<FramePtr> const& video, std::vector<FramePtr> const& audio) {
    // A merge of two sorted lists; v and a are the next frames to hand over. With video at 0 and
    // 0.04 s and audio at 0, 0.0213 and 0.0427 s the order is video, audio, audio, video, audio.
    size_t v = 0, a = 0;
    while (v < video.size() || a < audio.size()) {
        // Video goes first on equal times. The test for exhausted audio has to come first, as it
        // keeps audio[a] from being read past the end; the loop condition then guarantees that a
        // video frame is left.
        bool const takeVideo = a == audio.size() || (v < video.size() && video[v]->TimeStamp() <= audio[a]->TimeStamp());
        if (takeVideo)
            writer.WriteVideoFrame(video[v++]);
        else
            writer.WriteAudioFrame(audio[a++]);
    }
}

// The 25 fps source into a 1/30 export: durations, not frame counts, keep the time line.
video::VideoInfo_t ExportVideo(int width = 320, int height = 240) { return VideoInfo(width, height, {1, 30}, {30, 1}); }

struct QualityCase {
    Quality_t quality;
    char const* rateFactor;  // as x264 writes it: Low and Medium keep x264's default
    char const* subme;       // tells the preset: ultrafast 0, superfast 1, faster 4, medium 7
    // Floor in dB for the worst single picture, so one damaged picture cannot hide in an average.
    double minPsnr;
};

class StreamWriterExport : public testing::TestWithParam<QualityCase> {};

TEST_P(StreamWriterExport, FileReadsBackWithBothStreamsInSyncAndNearTheSource) {
    QualityCase const& c = GetParam();
    Source const& source = Fixture();
    // Stops here if the fixture differs, since the counts, the 4 s length and the picture indices
    // below all rest on 100 pictures.
    ASSERT_EQ(source.video.size(), 100u);
    // The quality is part of the directory name, so the four instances do not write over each
    // other's file.
    std::string const path = OutputDir("StreamWriterExport" + std::to_string(static_cast<int>(c.quality))) + "/out.mp4";
    StreamWriterStrategy_t writer(nullptr);
    writer.Open(Output(path, ExportVideo(), AudioInfo(AudioFormat_t::FloatPlanar)), c.quality);
    // Audio comes first in the file; the checks on streams[0] and streams[1] below rely on this
    // order.
    EXPECT_EQ(writer.AudioStreamIndex(), 0);
    EXPECT_EQ(writer.VideoStreamIndex(), 1);
    WriteInterleaved(writer, source.video, source.audio);
    // The MP4 muxer writes its index with the trailer, so the file cannot be read back before this
    // call has returned.
    writer.FinishWriting();

    std::vector<ProbedStream> const streams = Probe(path);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0].type, "audio");
    EXPECT_EQ(streams[0].codec, "aac");
    EXPECT_EQ(streams[1].type, "video");
    EXPECT_EQ(streams[1].codec, "h264");
    // A source picture lasts 0.04 s, or 1.2 ticks of 1/30 s, so no two pictures share a tick and
    // none may be dropped.
    EXPECT_EQ(streams[1].frames, 100);
    // Allows one AAC frame of 1024 samples either way, since the encoder works in whole frames.
    EXPECT_NEAR(ProbeAudioSamples(path), source.AudioSamples(), 1024);

    // The library's own reading of the file names the same streams.
    auto handle = std::make_shared<video::ffmpeg::AVFormatContextHandle_t>(path, video::ffmpeg::AVFormatContextOptions_t{});
    auto metadata = video::ffmpeg::RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata();
    ASSERT_TRUE(metadata->VideoMetadata() && metadata->AudioMetadata());
    EXPECT_EQ(metadata->AudioMetadata()->StreamIndex(), 0);
    EXPECT_EQ(metadata->VideoMetadata()->StreamIndex(), 1);

    std::vector<ReadPacket> const packets = ReadPackets(path);
    // 100 pictures of 0.04 s make 4 s, or 120 ticks. Giving each picture one tick of the output
    // rate would yield 100 / 30 = 3.33 s, far outside the tolerance of one tick.
    EXPECT_NEAR(StreamSpan(packets, true), 4.0, 1.0 / 30);
    EXPECT_NEAR(StreamSpan(packets, false), StreamSpan(packets, true), 1.0 / 25);
    // Interleaved: reading the file never runs far ahead in one stream.
    double lastAudio = 0.0, lastVideo = 0.0, worst = 0.0;
    // Packets come in file order, so after each one the two values tell how far either stream has
    // been read; worst keeps the widest gap between them. The ternary picks which of the two
    // variables is assigned.
    for (ReadPacket const& packet : packets) {
        (packet.video ? lastVideo : lastAudio) = packet.dts;
        worst = std::max(worst, std::abs(lastVideo - lastAudio));
    }
    EXPECT_LT(worst, 0.5);

    std::vector<Picture> const pictures = DecodePictures(path);
    // Must stop on a mismatch, because the loop indexes the source pictures with the same i.
    ASSERT_EQ(pictures.size(), source.video.size());
    double minPsnr = 99.0;
    for (size_t i = 0; i < pictures.size(); ++i) {
        // The drawn number tells a repeated or swapped picture, which the count alone would miss.
        EXPECT_EQ(DrawnFrameNumber(pictures[i]), static_cast<int>(i));
        minPsnr = std::min(minPsnr, Psnr(pictures[i], LumaOf(*source.video[i])));
    }
    EXPECT_GT(minPsnr, c.minPsnr);

    std::string const options = X264Options(path);
    EXPECT_NE(options.find(std::string("crf=") + c.rateFactor), std::string::npos) << options;
    // The spaces on both sides make the match exact: without the last one, a subme of 1 would also
    // match 10.
    EXPECT_NE(options.find(std::string(" subme=") + c.subme + " "), std::string::npos) << options;
    EXPECT_NE(options.find(" keyint=12 "), std::string::npos) << options;
}

// The floors do not rise with the quality: High is held to 38 dB and Low to 40, although High has
// the lower rate factor. Each floor belongs to its own pair of preset and rate factor.
INSTANTIATE_TEST_SUITE_P(Qualities, StreamWriterExport,
                         testing::Values(QualityCase{Quality_t::Low, "23.0", "0", 40.0},
                                         QualityCase{Quality_t::Medium, "23.0", "1", 40.0},
                                         QualityCase{Quality_t::High, "22.0", "4", 38.0},
                                         QualityCase{Quality_t::Best, "14.0", "7", 45.0}));

// Each container's default audio encoder takes the pipeline's blocks, and the H.264 of formats
// without a global header (MPEG program stream, also the fallback) carries its parameter sets.
TEST(StreamWriterStrategy, EveryContainerOfTheTableDecodes) {
    // format is what Open is told and sampleFormat is how the tone frames are really laid out, so
    // the two must agree in each row.
    struct Case {
        char const* name;
        AudioFormat_t format;
        AVSampleFormat sampleFormat;
        char const* audioCodec;
    } const cases[] = {
        {"out.mkv", AudioFormat_t::FloatPlanar, AV_SAMPLE_FMT_FLTP, "vorbis"},
        {"out.mov", AudioFormat_t::FloatPlanar, AV_SAMPLE_FMT_FLTP, "aac"},
        {"out.ts", AudioFormat_t::S16, AV_SAMPLE_FMT_S16, "mp2"},
        {"out.mpg", AudioFormat_t::S16, AV_SAMPLE_FMT_S16, "mp2"},
        {"out.xyz", AudioFormat_t::S16, AV_SAMPLE_FMT_S16, "mp2"},
    };
    std::string const dir = OutputDir("StreamWriterContainers");
    for (Case const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const path = dir + "/" + c.name;
        StreamWriterStrategy_t writer(nullptr);
        writer.Open(Output(path, VideoInfo(64, 48, {1, 25}, {25, 1}), AudioInfo(c.format)), Quality_t::High);
        // Both streams last one second: 25 pictures of 0.04 s, and 48000 samples cut into 46
        // blocks of 1024 and a last one of 896. MP2 frames hold 1152 samples, so for those
        // containers the blocks must be cut anew before encoding, including the short rest.
        WriteInterleaved(writer, PatternFrames(64, 48, 25, 0.04), ToneFrames(c.sampleFormat, 48000, 2, 48000, 1024));
        writer.FinishWriting();
        std::vector<ProbedStream> const streams = Probe(path);
        ASSERT_EQ(streams.size(), 2u);
        EXPECT_EQ(streams[0].codec, c.audioCodec);
        EXPECT_EQ(streams[1].codec, "h264");
        EXPECT_EQ(streams[1].frames, 25);
        long const samples = ProbeAudioSamples(path);
        // Codec delay and padding shift the count, so 46976 to 50304 samples pass: at most one
        // input block lost, at most two MP2 frames added.
        EXPECT_GE(samples, 48000 - 1024);
        EXPECT_LE(samples, 48000 + 2 * 1152);
    }
}

// A second Open starts from nothing: an export without audio after one with audio has its
// video as stream 0.
TEST(StreamWriterStrategy, ExportWithoutAudioAfterOneWithAudio) {
    std::string const dir = OutputDir("StreamWriterReopen");
    StreamWriterStrategy_t writer(nullptr);
    writer.Open(Output(dir + "/first.mp4", VideoInfo(64, 48, {1, 25}, {25, 1}), AudioInfo(AudioFormat_t::FloatPlanar)),
                Quality_t::Low);
    // 10 pictures of 0.04 s and 19200 samples at 48 kHz both last 0.4 s.
    WriteInterleaved(writer, PatternFrames(64, 48, 10, 0.04), ToneFrames(AV_SAMPLE_FMT_FLTP, 48000, 2, 19200, 1024));
    writer.FinishWriting();

    writer.Open(Output(dir + "/second.mp4", VideoInfo(64, 48, {1, 25}, {25, 1}), {}), Quality_t::Low);
    // Index 0 was the audio stream of the first export and now belongs to the video, so no index
    // may be left over.
    EXPECT_FALSE(writer.AudioStreamIndex());
    EXPECT_EQ(writer.VideoStreamIndex(), 0);
    writer.WriteAudioFrame(ToneFrames(AV_SAMPLE_FMT_FLTP, 48000, 2, 1024, 1024)[0]);  // no audio: ignored
    // Twelve pictures against ten in the first export, so a count carried over would show below.
    for (FramePtr const& frame : PatternFrames(64, 48, 12, 0.04)) writer.WriteVideoFrame(frame);
    writer.FinishWriting();
    std::vector<ProbedStream> const streams = Probe(dir + "/second.mp4");
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].codec, "h264");
    EXPECT_EQ(streams[0].frames, 12);
}

// Container metadata given with the writer's output options is what FFmpeg's demuxers read back
// from the finished file; an entry that cannot be stored is refused before any file exists.
TEST(StreamWriterStrategy, OutputMetadataReadsBack) {
    std::string const dir = OutputDir("StreamWriterMetadata");
    video::ffmpeg::OutputOptions_t const options{{{"comment", "made for the join"}, {"title", "part 2"}}};
    for (char const* name : {"m.mp4", "m.mov", "m.mkv"}) {
        SCOPED_TRACE(name);
        std::string const path = dir + "/" + name;
        StreamWriterStrategy_t writer(nullptr, 0, options);
        writer.Open(Output(path, VideoInfo(64, 48, {1, 25}, {25, 1}), {}), Quality_t::Low);
        for (FramePtr const& frame : PatternFrames(64, 48, 3, 0.04)) writer.WriteVideoFrame(frame);
        writer.FinishWriting();
        AVFormatContext* raw = nullptr;
        ASSERT_EQ(avformat_open_input(&raw, path.c_str(), nullptr, nullptr), 0);
        // Owned at once, so that a failing ASSERT in the loop still closes the input. When the
        // open itself fails, FFmpeg leaves nothing to release.
        video::ffmpeg::InputContextPtr input(raw);
        for (auto const& [key, value] : options.metadata) {
            // Flags of 0 compare keys without regard to case, which matters for containers that
            // store tag names in capitals, as Matroska does.
            AVDictionaryEntry const* entry = av_dict_get(input->metadata, key.c_str(), nullptr, 0);
            ASSERT_NE(entry, nullptr) << key;
            EXPECT_EQ(std::string(entry->value), value);
        }
    }
    // The explicit length of 7 keeps the NUL and the text after it in the string. FFmpeg
    // dictionaries hold C strings, so such a value could only be stored cut short, as "cut". The
    // constructor accepts it; Open refuses.
    StreamWriterStrategy_t writer(nullptr, 0, {{{"comment", std::string("cut\0off", 7)}}});
    EXPECT_THROW(writer.Open(Output(dir + "/nul.mp4", VideoInfo(64, 48, {1, 25}, {25, 1}), {}), Quality_t::Low),
                 video::VideoExportException_t);
    EXPECT_FALSE(fs::exists(dir + "/nul.mp4"));
}

TEST(StreamWriterStrategy, CallOrderAndTheMetadataWriter) {
    std::string const dir = OutputDir("StreamWriterOrder");
    auto metadata = std::make_shared<RecordingMetadataWriter>();
    StreamWriterStrategy_t writer(metadata);
    FramePtr const frame = PatternFrames(64, 48, 1, 0.04)[0];
    EXPECT_THROW(writer.WriteVideoFrame(frame), video::VideoExportException_t);
    EXPECT_THROW(writer.FinishWriting(), video::VideoExportException_t);

    // Refused before any file exists.
    EXPECT_THROW(writer.Open(Output(dir + "/novideo.mp4", {}, AudioInfo(AudioFormat_t::FloatPlanar)), Quality_t::Low),
                 video::VideoExportException_t);
    EXPECT_FALSE(fs::exists(dir + "/novideo.mp4"));
    EXPECT_THROW(writer.Open(nullptr, Quality_t::Low), video::VideoExportException_t);
    // Neither refused Open may leave the writer half open; the valid Open that follows works on
    // the same object.
    EXPECT_THROW(writer.WriteVideoFrame(frame), video::VideoExportException_t);

    std::string const path = dir + "/out.mp4";
    writer.Open(Output(path, VideoInfo(64, 48, {1, 30}, {30, 1}), {}), Quality_t::Low);
    // One call after three Opens: the two refused ones never reached the metadata writer.
    EXPECT_EQ(metadata->setCalls, 1);
    EXPECT_EQ(metadata->describedPath, base::string::StrToWStr(path));
    for (FramePtr const& f : PatternFrames(64, 48, 10, 1.0 / 30)) writer.WriteVideoFrame(f);
    FramePtr const tiny = PatternFrames(64, 48, 1, 1.0 / 1000)[0];
    writer.WriteVideoFrame(tiny);  // falls on the tick of the frame before: dropped, no error
    writer.WriteVideoFrame(tiny);
    writer.FinishWriting();
    ASSERT_EQ(metadata->writtenPaths.size(), 1u);
    EXPECT_EQ(metadata->writtenPaths[0], base::string::StrToWStr(path));
    EXPECT_TRUE(metadata->readableWhenWritten);  // complete and closed
    // The size seen by the metadata writer equals the final size, so nothing was appended to the
    // file after it was called.
    EXPECT_EQ(metadata->sizeWhenWritten, static_cast<long>(fs::file_size(path)));
    // Ten frames take ticks 0 to 9 and the first short frame takes tick 10. It lasts only 0.03 of
    // a tick, so the second one rounds to 10 again and is dropped, which leaves eleven.
    EXPECT_EQ(Probe(path).at(0).frames, 11);

    writer.FinishWriting();  // does nothing
    EXPECT_EQ(metadata->writtenPaths.size(), 1u);
    EXPECT_THROW(writer.WriteVideoFrame(frame), video::StreamWriterStrategyIntf_t::FinishedWritingException_t);
    // The finished state is checked ahead of the frame: this export has no audio stream, and while
    // it was open an audio frame would have been ignored.
    EXPECT_THROW(writer.WriteAudioFrame(frame), video::StreamWriterStrategyIntf_t::FinishedWritingException_t);
}

// A full disk surfaces as the FFmpeg error of the write that met it (the MP4 header is flushed
// at once, MPEG writes on); the output is closed at once and the writer stays failed: no later
// call writes a trailer into the broken file.
TEST(StreamWriterStrategy, FullDiskFailsTheExportAndClosesTheOutput) {
    std::string const dir = OutputDir("StreamWriterFull");
    for (char const* name : {"out.mp4", "out.mpg"}) {
        SCOPED_TRACE(name);
        std::string const path = dir + "/" + name;
        // Linux lets /dev/full be opened but fails writes to it with ENOSPC, so the error comes
        // from writing and not from the open.
        fs::create_symlink("/dev/full", path);
        int const descriptors = OpenDescriptors();
        StreamWriterStrategy_t writer(nullptr);
        int code = 0;
        // One try spans all three steps, since the step that meets the error depends on when the
        // container flushes. If nothing throws, code stays 0 and the check below fails.
        try {
            writer.Open(Output(path, VideoInfo(320, 240, {1, 25}, {25, 1}), {}), Quality_t::Best);
            Source const& source = Fixture();
            WriteInterleaved(writer, source.video, {});
            writer.FinishWriting();
        } catch (video::ffmpeg::FfmpegErrorException_t const& e) {
            code = e.Code();
        }
        EXPECT_EQ(code, AVERROR(ENOSPC));
        // Counted while the writer is still alive, so the descriptor must have been released by
        // the failure itself and not by the destructor.
        EXPECT_EQ(OpenDescriptors(), descriptors);
        EXPECT_THROW(writer.WriteVideoFrame(Fixture().video[0]), video::VideoExportException_t);
        EXPECT_THROW(writer.FinishWriting(), video::VideoExportException_t);
    }
}

TEST(StreamWriterStrategy, UnwritableOutputThrowsAndLeavesNothingOpen) {
    int const descriptors = OpenDescriptors();
    StreamWriterStrategy_t writer(nullptr);
    std::string const path = OutputDir("StreamWriterUnwritable") + "/missing/out.mp4";
    EXPECT_THROW(writer.Open(Output(path, ExportVideo(), AudioInfo(AudioFormat_t::FloatPlanar)), Quality_t::Low),
                 video::ffmpeg::FfmpegErrorException_t);
    // The writer still exists here too, so the failed Open has to clean up after itself.
    EXPECT_EQ(OpenDescriptors(), descriptors);
    EXPECT_THROW(writer.WriteVideoFrame(Fixture().video[0]), video::VideoExportException_t);
}

}  // namespace
