// The clip readers on real files through the real demuxer and decoders. The pictures carry
// their frame number in the top rows and the PCM audio holds its own sample index, so each test
// knows exactly which frames and samples it got.
#include <gtest/gtest.h>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <barrier>
#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "support/LogCapture.h"
#include "support/ReferenceDecode.h"
#include "support/TestMedia.h"
#include "video/ffmpeg/Demuxer.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/StreamReaderStrategy.h"
#include "video/pipeline/SampleReader.h"

namespace {

using video::ffmpeg::Demuxer_t;
using video::ffmpeg::FrameOf;

using Samples = std::vector<std::shared_ptr<video::MediaSampleIntf_t>>;

std::shared_ptr<Demuxer_t> Open(std::string const& name) {
    std::string const path = vff::test::MediaPath(name);
    return std::make_shared<Demuxer_t>(std::wstring(path.begin(), path.end()),
                                       video::ffmpeg::AVFormatContextOptions_t{});
}

std::unique_ptr<video::PrerollableSampleReader_t> VideoClip(std::shared_ptr<Demuxer_t> const& demuxer,
                                                            double start, double end) {
    return std::make_unique<video::PrerollableSampleReader_t>(
        std::make_unique<video::ffmpeg::VideoDemuxerStreamReaderStrategy_t>(demuxer), start, end, "video");
}

std::unique_ptr<video::SampleReader_t> AudioClip(std::shared_ptr<Demuxer_t> const& demuxer, double start,
                                                 double end) {
    return std::make_unique<video::SampleReader_t>(
        std::make_unique<video::ffmpeg::AudioDemuxerStreamReaderStrategy_t>(demuxer), start, end, "");
}

Samples ReadAll(video::SampleSourceIntf_t& source) {
    Samples samples;
    while (auto sample = source.NextSample()) {
        samples.push_back(std::move(sample));
        if (samples.size() > 100000) break;
    }
    return samples;
}

// The number drawn into a picture: bit b is the block x = 20b..20b+19 of the top rows.
int FrameNumber(video::MediaSampleIntf_t const& sample) {
    AVFrame const* frame = FrameOf(&sample);
    int number = 0;
    for (int bit = 0; bit < 16 && 20 * bit + 10 < frame->width; ++bit)
        if (frame->data[0][8 * frame->linesize[0] + 20 * bit + 10] > 128) number |= 1 << bit;
    return number;
}

std::vector<int> FrameNumbers(Samples const& frames) {
    std::vector<int> numbers;
    for (auto const& frame : frames) numbers.push_back(FrameNumber(*frame));
    return numbers;
}

std::vector<int> Range(int first, int last) {
    std::vector<int> range;
    for (int i = first; i <= last; ++i) range.push_back(i);
    return range;
}

// Checks that the 16-bit ramp blocks hold file samples first..first+count-1 (mod 65536) on
// channel 0, back to back from clip time `time`.
testing::AssertionResult HoldsRamp(Samples const& blocks, long first, long count, double time) {
    long n = 0;
    double expected = time;
    for (auto const& block : blocks) {
        AVFrame const* frame = FrameOf(block.get());
        if (std::abs(block->TimeStamp() - expected) > 1e-6)
            return testing::AssertionFailure()
                   << "block at " << block->TimeStamp() << " instead of " << expected;
        expected = block->TimeStamp() + block->Duration();
        int const step = av_sample_fmt_is_planar(static_cast<AVSampleFormat>(frame->format))
                             ? 1
                             : frame->ch_layout.nb_channels;
        auto const* values = reinterpret_cast<std::int16_t const*>(frame->data[0]);
        for (int i = 0; i < frame->nb_samples; ++i, ++n) {
            long const index = (values[i * step] + 32768L) % 65536;
            if (index != (first + n) % 65536)
                return testing::AssertionFailure() << "sample " << n << " holds " << index;
        }
    }
    if (n != count) return testing::AssertionFailure() << n << " samples instead of " << count;
    return testing::AssertionSuccess();
}

struct ClipCase {
    char const* file;
    double videoStart;  // where the first picture lies on the file's time line
    int first, last;    // frames of the clip 1.0 to 2.5 s (the file may end sooner)
};
void PrintTo(ClipCase const& c, std::ostream* os) { *os << c.file; }

class RealVideoClip : public testing::TestWithParam<ClipCase> {};

// The same frames for the same packets whatever the container and its start time (MPEG-TS
// starts at about 1.4 s, and seeks in it land past key frames). Where the video starts a little
// after the audio (the file's time line begins with its earliest stream), the picture showing
// at the clip's start is the one before the frame number the start would suggest; it is
// stamped 0. A clip past the file's end gets every frame the decoder still held.
TEST_P(RealVideoClip, DeliversTheFramesOfTheClipFromZero) {
    ClipCase const& c = GetParam();
    auto reader = VideoClip(Open(c.file), 1.0, 2.5);
    Samples const frames = ReadAll(*reader);
    ASSERT_EQ(FrameNumbers(frames), Range(c.first, c.last));
    EXPECT_NEAR(frames[0]->TimeStamp(), 0.0, 1e-9);
    for (std::size_t i = 1; i < frames.size(); ++i)
        EXPECT_NEAR(frames[i]->TimeStamp(), c.videoStart + 0.04 * (c.first + i) - 1.0, 2e-3) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Containers, RealVideoClip,
    testing::Values(ClipCase{"h264_aac.mp4", 0.0, 25, 62}, ClipCase{"offset2.mp4", 0.022, 24, 61},
                    ClipCase{"mpeg2_mp2.ts", 0.010, 24, 62}, ClipCase{"mpeg2_mp2.mp4", 0.010, 24, 62},
                    ClipCase{"video_only.mp4", 0.0, 25, 49}, ClipCase{"video_only.ts", 0.0, 25, 49}),
    [](testing::TestParamInfo<ClipCase> const& info) {
        std::string name = info.param.file;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

TEST(RealVideoClip, SeekDeliversThePictureAtTheTargetFirst) {
    auto reader = VideoClip(Open("h264_aac.mp4"), 1.0, 2.5);
    reader->Seek(0.4);
    Samples const frames = ReadAll(*reader);
    ASSERT_EQ(FrameNumbers(frames), Range(35, 62));  // decoded from key frame 24, shown from 35
    EXPECT_NEAR(frames[0]->TimeStamp(), 0.40, 1e-3);

    std::mt19937 random(7);
    std::uniform_real_distribution<double> targets(0.0, 1.49);
    for (int i = 0; i < 20; ++i) {
        double const target = targets(random);
        SCOPED_TRACE(target);
        reader->Seek(target);
        auto first = reader->NextSample();
        ASSERT_TRUE(first);
        EXPECT_EQ(FrameNumber(*first), static_cast<int>(std::floor((1.0 + target) * 25 + 1e-6)));
        EXPECT_NEAR(first->TimeStamp(), target, 1e-3);
        auto second = reader->NextSample();
        ASSERT_TRUE(second);
        EXPECT_EQ(FrameNumber(*second), FrameNumber(*first) + 1);
    }
    reader->Seek(0.4);
    EXPECT_EQ(FrameNumbers(ReadAll(*reader)), Range(35, 62)) << "seeking back gives the same frames";
}

TEST(RealVideoClip, PreRollsAcrossALongGroupOfPictures) {
    auto reader = VideoClip(Open("h264_longgop.mp4"), 0.0, 11.0);
    reader->Seek(9.3);  // key frames lie 250 frames apart: decoded from frame 0
    auto first = reader->NextSample();
    ASSERT_TRUE(first);
    EXPECT_EQ(FrameNumber(*first), 232);
    EXPECT_NEAR(first->TimeStamp(), 9.3, 1e-3);
}

TEST(RealAudioClip, CutsTheRampAtTheExactSamples) {
    for (char const* file : {"ramp_s16.wav", "h264_pcm.mov"}) {
        SCOPED_TRACE(file);
        auto reader = AudioClip(Open(file), 1.0, 2.5);
        EXPECT_TRUE(HoldsRamp(ReadAll(*reader), 48000, 72000, 0.0));
        reader->Seek(0.4);
        EXPECT_TRUE(HoldsRamp(ReadAll(*reader), 48000 + 19200, 72000 - 19200, 0.4));
    }
}

// Channel 0 of float audio blocks, joined, and where each block starts.
struct Channel0 {
    std::vector<float> samples;
    std::vector<std::pair<long, double>> blocks;  // first sample, time
    int rate = 0;

    double Time() const { return blocks.empty() ? 0.0 : blocks.front().second; }
    // The sample at `seconds`, counted in the block that holds it.
    long PositionAt(double seconds) const {
        auto block = blocks.begin();
        while (block + 1 != blocks.end() && (block + 1)->second <= seconds + 1e-9) ++block;
        return block == blocks.end() ? 0 : block->first + std::lround((seconds - block->second) * rate);
    }

    void Append(AVFrame const& frame, double frameTime) {
        auto const format = static_cast<AVSampleFormat>(frame.format);
        if (format != AV_SAMPLE_FMT_FLTP && format != AV_SAMPLE_FMT_FLT) {
            ADD_FAILURE() << "not float audio: " << av_get_sample_fmt_name(format);
            return;
        }
        blocks.emplace_back(static_cast<long>(samples.size()), frameTime);
        rate = frame.sample_rate;
        int const step = format == AV_SAMPLE_FMT_FLT ? frame.ch_layout.nb_channels : 1;
        auto const* values = reinterpret_cast<float const*>(frame.data[0]);
        for (int i = 0; i < frame.nb_samples; ++i) samples.push_back(values[i * step]);
    }
};

Channel0 JoinChannel0(Samples const& blocks) {
    Channel0 joined;
    for (auto const& block : blocks) joined.Append(*FrameOf(block.get()), block->TimeStamp());
    return joined;
}

// The file decoded from its start by FFmpeg alone, on the file's time line (the container's
// start shifted to 0, as the library's times are).
Channel0 DecodedFromTheStart(std::string const& path) {
    std::int64_t const start = vff::test::OpenInput(path)->start_time;
    double const shift = start == AV_NOPTS_VALUE ? 0.0 : start / static_cast<double>(AV_TIME_BASE);
    Channel0 joined;
    vff::test::DecodeStream(path, AVMEDIA_TYPE_AUDIO, [&](AVFrame& frame, AVStream const& stream) {
        joined.Append(frame, frame.best_effort_timestamp * av_q2d(stream.time_base) - shift);
        return true;
    });
    return joined;
}

// An audio decoder that starts anew after a seek gives other samples than one that read from
// the start until it has decoded the packets before them (AAC overlaps each frame with the one
// before, Opus asks for 80 ms, MP3 takes longer still). The samples from the target on must be
// those of a decoder that read from the start, up to the -60 dBFS a fresh one may keep.
TEST(RealAudioClip, SeekGivesTheSamplesOfADecoderThatReadFromTheStart) {
    for (char const* file : {"audio_only.m4a", "vp9_opus.mkv", "corpus/mp3_xing.mp3"}) {
        SCOPED_TRACE(file);
        Channel0 const whole = DecodedFromTheStart(vff::test::MediaPath(file));
        ASSERT_GT(whole.rate, 0);
        auto reader = AudioClip(Open(file), 0.0, 10.0);
        for (double target : {0.5, 1.2345}) {
            SCOPED_TRACE(target);
            reader->Seek(target);
            Channel0 const got = JoinChannel0(ReadAll(*reader));
            EXPECT_NEAR(got.Time(), target, 1.0 / whole.rate);
            long const at = whole.PositionAt(target);
            ASSERT_GE(got.samples.size(), 2048u);
            ASSERT_GE(whole.samples.size(), at + 2048u);
            float worst = 0.0f;
            for (long i = 0; i < 2048; ++i) worst = std::max(worst, std::abs(got.samples[i] - whole.samples[at + i]));
            EXPECT_LT(worst, 1e-3f);
        }
    }
}

// Audio that begins after a clip's start (a track that starts 2 s into the file) has no packet
// before its first one to start from: the reader decodes from that packet with a fresh decoder
// and gives, to the bit, what a decoder that read the file from the start gives, its first
// block where the audio begins; so does a seek back to the clip's start after reading elsewhere
// (a flushed AAC decoder gave samples up to 1.5e-3 off there).
TEST(RealAudioClip, StartingBeforeTheAudioGivesTheSamplesFromItsFirstPacket) {
    for (char const* file : {"corpus/audio_late.mp4", "corpus/opus_late.mkv"}) {
        Channel0 const whole = DecodedFromTheStart(vff::test::MediaPath(file));
        ASSERT_GT(whole.Time(), 1.9) << file << ": the audio should start late";
        for (double start : {0.6, 1.9}) {
            SCOPED_TRACE(std::string(file) + " from " + std::to_string(start));
            auto reader = AudioClip(Open(file), start, 10.0);
            Channel0 const fresh = JoinChannel0(ReadAll(*reader));
            reader->Seek(2.5);
            for (int i = 0; i < 5 && reader->NextSample(); ++i) {
            }
            reader->Seek(0.0);
            Channel0 const again = JoinChannel0(ReadAll(*reader));
            for (Channel0 const* got : {&fresh, &again}) {
                EXPECT_NEAR(got->Time(), whole.Time() - start, 0.5 / whole.rate);
                auto const differ = std::mismatch(got->samples.begin(), got->samples.end(), whole.samples.begin(),
                                                  whole.samples.end());
                EXPECT_TRUE(differ.first == got->samples.end() && differ.second == whole.samples.end())
                    << (got == &fresh ? "fresh" : "after a seek back") << ": " << got->samples.size() << " of "
                    << whole.samples.size() << " samples, the first "
                    << differ.first - got->samples.begin() << " the same";
            }
        }
    }
}

// Every byte of every plane of the blocks, and where each block lies.
std::string Pcm(Samples const& blocks) {
    std::string bytes;
    for (auto const& block : blocks) {
        AVFrame const* frame = FrameOf(block.get());
        bytes += std::to_string(block->TimeStamp()) + ":";
        auto const format = static_cast<AVSampleFormat>(frame->format);
        int const planes = av_sample_fmt_is_planar(format) ? frame->ch_layout.nb_channels : 1;
        int const size = av_samples_get_buffer_size(nullptr, frame->ch_layout.nb_channels, frame->nb_samples,
                                                    format, 1) / planes;
        for (int plane = 0; plane < planes; ++plane)
            bytes.append(reinterpret_cast<char const*>(frame->extended_data[plane]), size);
    }
    return bytes;
}

struct ReseekCase {
    char const* file;
    double first, second;  // the targets of the two seeks
};
void PrintTo(ReseekCase const& c, std::ostream* os) { *os << c.file << " " << c.first << " then " << c.second; }

class RealAudioReseek : public testing::TestWithParam<ReseekCase> {};

// What a reader delivers after a seek does not depend on what it decoded before: a reader that
// read a little elsewhere gives, to the byte, what a fresh reader's only seek gives (and what
// the ffmpeg CLI's -ss decode gives, which opens its decoder anew too).
TEST_P(RealAudioReseek, DeliversWhatAFreshReadersSeekDelivers) {
    ReseekCase const param = GetParam();
    auto reader = AudioClip(Open(param.file), 0.0, 10.0);
    reader->Seek(param.first);
    for (int i = 0; i < 5 && reader->NextSample(); ++i) {
    }
    reader->Seek(param.second);
    std::string const reseeked = Pcm(ReadAll(*reader));
    auto fresh = AudioClip(Open(param.file), 0.0, 10.0);
    fresh->Seek(param.second);
    std::string const expected = Pcm(ReadAll(*fresh));
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(reseeked.size(), expected.size());
    auto const differ = std::mismatch(reseeked.begin(), reseeked.end(), expected.begin(), expected.end());
    EXPECT_TRUE(differ.first == reseeked.end() && differ.second == expected.end())
        << "the bytes differ from byte " << differ.first - reseeked.begin();
}

INSTANTIATE_TEST_SUITE_P(Codecs, RealAudioReseek,
                         testing::Values(ReseekCase{"h264_aac.mp4", 0.7, 1.3}, ReseekCase{"h264_aac.mp4", 2.5, 1.3},
                                         ReseekCase{"mpeg2_mp2.ts", 0.7, 1.3}, ReseekCase{"mpeg2_mp2.ts", 2.0, 0.9},
                                         ReseekCase{"corpus/mp3_xing.mp3", 0.7, 1.3},
                                         ReseekCase{"corpus/theora_vorbis.ogv", 0.3, 1.1},
                                         ReseekCase{"vp9_opus.mkv", 0.7, 1.3}));

// A run of bytes overwritten in the middle: what can be decoded arrives in order, what the
// decoders refuse is logged and skipped, and both readers end.
TEST(RealMediaClip, DamagedFileDecodesToTheEnd) {
    vff::test::LogCapture log;
    auto demuxer = Open("damaged.ts");
    for (bool video : {true, false}) {
        SCOPED_TRACE(video ? "video" : "audio");
        std::unique_ptr<video::SampleReader_t> reader;
        if (video)
            reader = VideoClip(demuxer, 0.0, 3.0);
        else
            reader = AudioClip(demuxer, 0.0, 3.0);
        Samples const samples = ReadAll(*reader);
        ASSERT_GT(samples.size(), 10u);
        for (std::size_t i = 1; i < samples.size(); ++i)
            EXPECT_GT(samples[i]->TimeStamp(), samples[i - 1]->TimeStamp()) << i;
        EXPECT_LT(samples.back()->TimeStamp(), 3.0);
    }
}

// The audio and the video reader of one clip share one container and seek it independently
// from two threads: 20 random seeks each, where the other reader's seek may move the container
// away at any moment, still start at the frame or sample of the target; then both seek to the
// clip's start together and each gets every frame or sample of the clip exactly once.
TEST(ReaderConcurrency, AudioAndVideoOfOneClipOnTwoThreads) {
    auto demuxer = Open("h264_pcm.mov");
    auto video = VideoClip(demuxer, 1.0, 2.5);
    auto audio = AudioClip(demuxer, 1.0, 2.5);
    struct First {
        double target;
        long index;  // frame number, or file sample index (mod 65536)
        double time;
    };
    auto seekAround = [](video::SampleReader_t& reader, unsigned seed, auto indexOf) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> targets(0.0, 1.45);
        std::vector<First> firsts;
        for (int i = 0; i < 20; ++i) {
            double const target = targets(random);
            reader.Seek(target);
            auto sample = reader.NextSample();
            firsts.push_back({target, sample ? indexOf(*sample) : -1, sample ? sample->TimeStamp() : -1.0});
        }
        return firsts;
    };
    auto firstSample = [](video::MediaSampleIntf_t const& block) -> long {
        return (reinterpret_cast<std::int16_t const*>(FrameOf(&block)->data[0])[0] + 32768L) % 65536;
    };
    std::barrier together(2);
    std::vector<First> videoFirsts, audioFirsts;
    Samples frames, blocks;
    std::thread videoThread([&] {
        videoFirsts = seekAround(*video, 1, [](auto const& frame) { return long{FrameNumber(frame)}; });
        together.arrive_and_wait();
        video->Seek(0.0);
        frames = ReadAll(*video);
    });
    std::thread audioThread([&] {
        audioFirsts = seekAround(*audio, 2, firstSample);
        together.arrive_and_wait();
        audio->Seek(0.0);
        blocks = ReadAll(*audio);
    });
    videoThread.join();
    audioThread.join();

    for (First const& f : videoFirsts) {
        EXPECT_EQ(f.index, static_cast<long>(std::floor((1.0 + f.target) * 25 + 1e-6))) << f.target;
        EXPECT_NEAR(f.time, f.target, 1e-3) << f.target;
    }
    for (First const& f : audioFirsts) {
        EXPECT_EQ(f.index, (48000 + std::lround(f.target * 48000)) % 65536) << f.target;
        EXPECT_NEAR(f.time, std::lround(f.target * 48000) / 48000.0, 1e-9) << "the exact time of that sample";
    }
    EXPECT_EQ(FrameNumbers(frames), Range(25, 62));
    EXPECT_TRUE(HoldsRamp(blocks, 48000, 72000, 0.0));
}

}  // namespace
