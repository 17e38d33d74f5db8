// The pipeline core's queue and transforms: chain order and flush hand-on, the fader's gain
// table over every sample layout, the spatial decoder's matrix and time stamps.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>

extern "C" {
#include <libavutil/frame.h>
}

#include "Fakes.h"
#include "video/VideoException.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/FrameAllocationStrategy.h"
#include "video/metadata/MediaDescriptions.h"
#include "video/pipeline/AbstractTransform.h"
#include "video/pipeline/CompositeTransform.h"
#include "video/pipeline/SamplePipeline.h"
#include "video/pipeline/SoundFader.h"
#include "video/pipeline/SpatialAudioTransform.h"

namespace {

using vff::test::FakeAudioBlock;
using vff::test::FakeAudioMetadata;
using video::AudioFormat_t;

// A sample that records the transforms it went through.
class TaggedSample : public vff::test::FakeFrame {
public:
    using FakeFrame::FakeFrame;
    // Tags in the order in which the transforms saw the sample: "AB" means A had it before B.
    std::string path;
};

// Appends its tag to each sample; when `holding`, keeps samples until its Flush or the end of
// the input (an empty sample) releases them.
class TagTransform : public video::AbstractTransform_t {
public:
    TagTransform(char tag, bool holding = false) : tag_(tag), holding_(holding) {}
    // Samples must be TaggedSamples, as the cast below is unchecked. The empty marker is counted
    // but not pushed on, so a later member can hear of the end only from the chain itself.
    void ProcessSample(std::shared_ptr<video::MediaSampleIntf_t> const& sample) override {
        if (!sample) {
            ++ends;
            Release();
            return;
        }
        // The tag is added on arrival, not on release, so a sample that is still held already
        // carries it.
        static_cast<TaggedSample&>(*sample).path += tag_;
        if (holding_)
            held_.push_back(sample);
        else
            Pipeline().Push(sample);
    }
    void Flush() override {
        ++flushes;
        // The base class goes first, so nothing it does to the queue can touch the samples that
        // Release() pushes afterwards.
        AbstractTransform_t::Flush();
        Release();
    }
    int flushes = 0;
    int ends = 0;

private:
    // Pushes the held samples in arrival order and forgets them, so a second call, such as a flush
    // after the end of the input, pushes nothing twice.
    void Release() {
        for (auto const& sample : held_) Pipeline().Push(sample);
        held_.clear();
    }

    char tag_;
    bool holding_;
    std::vector<std::shared_ptr<video::MediaSampleIntf_t>> held_;
};

TEST(SamplePipeline, FirstInFirstOutAndClear) {
    video::SamplePipeline_t queue;
    // An empty queue answers with an empty pointer rather than waiting or throwing.
    EXPECT_FALSE(queue.NextSample());
    auto a = std::make_shared<TaggedSample>(1), b = std::make_shared<TaggedSample>(2);
    queue.Push(a);
    queue.Push(b);
    EXPECT_EQ(queue.NextSample(), a);
    // The same sample goes in again behind b, so b must come out next, and Clear() then has one
    // sample left to drop.
    queue.Push(a);
    EXPECT_EQ(queue.NextSample(), b);
    queue.Clear();
    EXPECT_FALSE(queue.NextSample());
}

TEST(CompositeTransform, PassesSamplesThroughMembersInAppendOrder) {
    video::CompositeTransform_t chain;
    auto first = std::make_shared<TaggedSample>(1);
    chain.ProcessSample(first);  // an empty chain passes samples unchanged
    EXPECT_EQ(chain.NextSample(), first);

    // The members join a chain that has already carried a sample, and the order of these calls is
    // the order of the tags expected below.
    for (char tag : {'A', 'B', 'C'}) chain.Append(std::make_unique<TagTransform>(tag));
    auto second = std::make_shared<TaggedSample>(2);
    chain.ProcessSample(second);
    auto out = chain.NextSample();
    ASSERT_EQ(out, second);
    EXPECT_EQ(second->path, "ABC");
    // One sample in gives exactly one out; no member's queue leaks a second copy.
    EXPECT_FALSE(chain.NextSample());
}

TEST(CompositeTransform, TheEndOfInputReachesEveryMemberAfterWhatTheOneBeforeHeld) {
    video::CompositeTransform_t chain;
    auto first = std::make_unique<TagTransform>('A', /*holding=*/true);
    auto second = std::make_unique<TagTransform>('B', /*holding=*/true);
    // The raw pointers are taken before the moves below empty the unique_ptrs. They stay usable
    // because the chain now owns the members and lives until the end of the test.
    TagTransform* members[] = {first.get(), second.get()};
    chain.Append(std::move(first));
    chain.Append(std::move(second));
    auto held = std::make_shared<TaggedSample>(1);
    // A keeps the sample, so its path is "A" here and B has not seen it yet.
    chain.ProcessSample(held);
    // A releases the sample on the marker, B tags and holds it, and only B's own marker lets it
    // out. If B heard of the end first, the sample would stay stuck in B and the next call would
    // return nothing.
    chain.ProcessSample(nullptr);
    EXPECT_EQ(chain.NextSample(), held);  // B had it from A before it heard of the end
    EXPECT_EQ(held->path, "AB");
    for (auto* member : members) EXPECT_EQ(member->ends, 1);
    EXPECT_FALSE(chain.NextSample());

    video::CompositeTransform_t empty;
    // Were the marker queued, NextSample() would return that empty pointer first and the
    // comparison with `held` would fail.
    empty.ProcessSample(nullptr);
    empty.ProcessSample(held);
    EXPECT_EQ(empty.NextSample(), held) << "an empty marker queues nothing";
}

TEST(CompositeTransform, FlushReachesEveryMemberAndHandsOnWhatEachReleases) {
    video::CompositeTransform_t chain;
    auto holder = std::make_unique<TagTransform>('A', /*holding=*/true);
    auto middle = std::make_unique<TagTransform>('B');
    auto last = std::make_unique<TagTransform>('C');
    // Plain pointers for reading the counters later; ownership passes to the chain in the three
    // calls below.
    std::array<TagTransform*, 3> const all{holder.get(), middle.get(), last.get()};
    chain.Append(std::move(holder));
    chain.Append(std::move(middle));
    chain.Append(std::move(last));

    auto held = std::make_shared<TaggedSample>(1);
    chain.ProcessSample(held);
    EXPECT_FALSE(chain.NextSample());  // still inside the first member

    // A puts the held sample into its own queue during its flush, so the chain has to fetch it
    // from there and run it through B and C. Flushing the members without that step would leave
    // the path at "A".
    chain.Flush();
    for (auto* member : all) EXPECT_EQ(member->flushes, 1);
    EXPECT_EQ(chain.NextSample(), held);  // released by A, then carried through B and C
    EXPECT_EQ(held->path, "ABC");
    EXPECT_FALSE(chain.NextSample());
}

// ---- SoundFader_t ---------------------------------------------------------------------------

struct FadeCase {
    // Used as the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores.
    char const* name;
    video::SoundFader_t::FadeDirection_t direction;
    double start, end;  // fade range, seconds
    // Sample i lies at blockTime + i / 1000, so a block at 1.995 has its sample 5 at exactly 2.0.
    double blockTime;   // time stamp of a 10-sample block at 1000 Hz
    // Samples 4 and 5 are neighbours, so a fade edge that falls between them or on sample 5 shows
    // up.
    double gains[4];    // expected gain of samples 0, 4, 5 and 9
};

// GoogleTest finds this by argument-dependent lookup and prints the name in its messages instead
// of the raw bytes of the struct.
void PrintTo(FadeCase const& c, std::ostream* os) { *os << c.name; }

class SoundFaderTable : public testing::TestWithParam<FadeCase> {};

// Runs one row of the table over nine sample formats, interleaved and planar, with a new fader and
// block for each.
TEST_P(SoundFaderTable, AppliesTheGainRampToEveryChannelOfEveryLayout) {
    FadeCase const& c = GetParam();
    // At 1000 Hz the samples are 1 ms apart, so in a one-second fade the gain changes by 0.001 per
    // sample and the expected values can be read off the time.
    int const rate = 1000, samples = 10, checked[4] = {0, 4, 5, 9};
    for (AudioFormat_t format :
         {AudioFormat_t::U8, AudioFormat_t::S16, AudioFormat_t::S32, AudioFormat_t::Float,
          AudioFormat_t::Double, AudioFormat_t::U8Planar, AudioFormat_t::S16Planar,
          AudioFormat_t::FloatPlanar, AudioFormat_t::DoublePlanar}) {
        // Names the format in a failure message, since all formats share one test.
        SCOPED_TRACE(static_cast<int>(format));
        video::SoundFader_t fader(std::make_unique<FakeAudioMetadata>(format, 2, rate), c.start, c.end,
                                  c.direction);
        auto block = std::make_shared<FakeAudioBlock>(format, 2, samples);
        for (int i = 0; i < samples; ++i) {
            // The channels differ in size and sign, so a skipped, swapped or doubly scaled channel
            // gives a wrong value.
            block->SetValue(0, i, 0.5);
            block->SetValue(1, i, -0.25);
        }
        // The fader places the block in the fade by this time alone, so it has to be set before
        // the call.
        block->TimeStamp(c.blockTime);
        fader.ProcessSample(block);
        // The same block must come back: the gain is applied in place, not to a copy.
        ASSERT_EQ(fader.NextSample(), block);
        double const step = 1.0 / 64;  // covers the 8-bit quantisation
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(block->Value(0, checked[k]), 0.5 * c.gains[k], step) << "sample " << checked[k];
            EXPECT_NEAR(block->Value(1, checked[k]), -0.25 * c.gains[k], step) << "sample " << checked[k];
        }
        if (c.gains[0] == 0.0) {  // silence is exact, and centred for unsigned 8-bit
            double const silent = block->Value(0, 0);
            EXPECT_EQ(silent, 0.0);
        }
    }
}

using Dir = video::SoundFader_t;
// InInside starts at 1.5 in a fade from 1 to 2, so sample 4 at 1.504 has gain (1.504 - 1) / (2 -
// 1) = 0.504, and the fade-out mirrors it as 0.496. InAcrossEnd reaches 2.0 at sample 5 and stays
// at 1 from there. With start equal to end there is no ramp to divide by: sample 4 at 0.999 is
// still before the step, and sample 5 at 1.000 is already past it.
INSTANTIATE_TEST_SUITE_P(
    Fades, SoundFaderTable,
    testing::Values(FadeCase{"InBefore", Dir::FadeIn, 1.0, 2.0, 0.5, {0, 0, 0, 0}},
                    FadeCase{"InInside", Dir::FadeIn, 1.0, 2.0, 1.5, {0.5, 0.504, 0.505, 0.509}},
                    FadeCase{"InAcrossEnd", Dir::FadeIn, 1.0, 2.0, 1.995, {0.995, 0.999, 1, 1}},
                    FadeCase{"InAfter", Dir::FadeIn, 1.0, 2.0, 2.5, {1, 1, 1, 1}},
                    FadeCase{"OutBefore", Dir::FadeOut, 1.0, 2.0, 0.5, {1, 1, 1, 1}},
                    FadeCase{"OutInside", Dir::FadeOut, 1.0, 2.0, 1.5, {0.5, 0.496, 0.495, 0.491}},
                    FadeCase{"OutAfter", Dir::FadeOut, 1.0, 2.0, 2.5, {0, 0, 0, 0}},
                    FadeCase{"InZeroLengthIsAStep", Dir::FadeIn, 1.0, 1.0, 0.995, {0, 0, 1, 1}},
                    FadeCase{"OutZeroLengthIsAStep", Dir::FadeOut, 1.0, 1.0, 0.995, {1, 1, 0, 0}}),
    [](testing::TestParamInfo<FadeCase> const& info) { return std::string(info.param.name); });

// The format comes from the metadata, not from the block, which is valid S16 here. The constructor
// stands outside EXPECT_THROW, so it must accept the unknown format and leave the refusal to
// ProcessSample().
TEST(SoundFader, RefusesAFormatItCannotRead) {
    video::SoundFader_t fader(std::make_unique<FakeAudioMetadata>(AudioFormat_t::Unknown, 2, 48000), 0.0, 1.0,
                              video::SoundFader_t::FadeIn);
    EXPECT_THROW(fader.ProcessSample(std::make_shared<FakeAudioBlock>(AudioFormat_t::S16, 2, 8)),
                 video::VideoException_t);
}

// ---- SpatialAudioTransform_t ----------------------------------------------------------------

struct SpatialCase {
    char const* name;
    video::SpatialAudio_t field;
    // Which channel carries which component depends on the ordering in `field`.
    double inputs[4];  // the four input channels, constant over the block
    // A layout of 0 names no layout.
    int outputChannels, outputLayout;
    // A mono case uses the first value only; the second is a filler.
    double outputs[2];  // expected first one or two output channels
};

void PrintTo(SpatialCase const& c, std::ostream* os) { *os << c.name; }

class SpatialAudioTable : public testing::TestWithParam<SpatialCase> {};

// A source straight to the left (+90 degrees) carries W = Y; loudspeakers at +-30 degrees hear
// 0.5 * (W + Y sin(+-30)).
TEST_P(SpatialAudioTable, DecodesFirstOrderInputIntoTheOutputLayout) {
    SpatialCase const& c = GetParam();
    // The test keeps its own reference so that it can read the call counter after the transform
    // has used the allocator.
    auto allocator =
        std::make_shared<vff::test::FakeAudioAllocator>(AudioFormat_t::FloatPlanar, c.outputChannels);
    // The two sides differ in format, channel count and sample rate. As 256 samples and the same
    // duration are expected out, the decoder must not resample to the 44100 of the output
    // description.
    video::SpatialAudioTransform_t transform(
        std::make_unique<FakeAudioMetadata>(AudioFormat_t::S16, 4, 48000, 0x107, c.field),
        std::make_unique<FakeAudioMetadata>(AudioFormat_t::FloatPlanar, c.outputChannels, 44100,
                                            c.outputLayout),
        nullptr, nullptr, allocator);
    auto block = std::make_shared<FakeAudioBlock>(AudioFormat_t::S16, 4, 256);
    // Each channel is constant, so every output sample should be equal and checking the first and
    // the last is enough to catch a block that was only partly filled.
    for (int i = 0; i < 256; ++i)
        for (int ch = 0; ch < 4; ++ch) block->SetValue(ch, i, c.inputs[ch]);
    block->TimeStamp(1.25);
    block->Duration(256 / 48000.0);

    transform.ProcessSample(block);
    auto out = std::dynamic_pointer_cast<FakeAudioBlock>(transform.NextSample());
    ASSERT_TRUE(out);
    // One output block is allocated for the one input block.
    EXPECT_EQ(allocator->calls, 1);
    EXPECT_EQ(out->Samples(), 256);
    EXPECT_DOUBLE_EQ(out->TimeStamp(), 1.25);
    EXPECT_DOUBLE_EQ(out->Duration(), 256 / 48000.0);
    // `outputs` has room for two channels, so the loop must stop there even if a row asks for
    // more.
    for (int ch = 0; ch < std::min(c.outputChannels, 2); ++ch)
        for (int i : {0, 255}) EXPECT_NEAR(out->Value(ch, i), c.outputs[ch], 1e-4) << "channel " << ch;
    EXPECT_FALSE(transform.NextSample());
}

// Sets the two properties the table varies; the rest of the description keeps its defaults.
video::SpatialAudio_t Field(video::SpatialAudio_t::Ordering_t ordering,
                            video::SpatialAudio_t::Normalization_t norm) {
    video::SpatialAudio_t field;
    field.ordering = ordering;
    field.normalization = norm;
    return field;
}

using Ord = video::SpatialAudio_t::Ordering_t;
using Norm = video::SpatialAudio_t::Normalization_t;
INSTANTIATE_TEST_SUITE_P(
    Decodes, SpatialAudioTable,
    testing::Values(
        // ACN order is W, Y, Z, X.
        SpatialCase{"AcnSn3dToStereo", Field(Ord::ACN, Norm::SN3D), {0.5, 0.5, 0, 0}, 2, 0x3, {0.375, 0.125}},
        // FuMa order is W, X, Y, Z with W carried 3 dB down.
        SpatialCase{"FumaToStereo",
                    Field(Ord::FuMa, Norm::FuMa),
                    {0.5 / std::sqrt(2.0), 0, 0.5, 0},
                    2,
                    0x3,
                    {0.375, 0.125}},
        // A source in front (W = X) with an unnamed layout: the default stereo layout is used.
        SpatialCase{"FrontToDefaultStereo",
                    Field(Ord::ACN, Norm::SN3D),
                    {0.4, 0, 0, 0.4},
                    2,
                    0,
                    {0.2 + 0.2 * std::cos(M_PI / 6), 0.2 + 0.2 * std::cos(M_PI / 6)}},
        SpatialCase{
            "MonoGetsTheOmniSignal", Field(Ord::ACN, Norm::SN3D), {0.3, 0.5, 0.1, 0.2}, 1, 0x4, {0.3, 0}}),
    [](testing::TestParamInfo<SpatialCase> const& info) { return std::string(info.param.name); });

// The spatial decoder and the fader on the library's own audio frames: 4-channel s16 in, planar
// float stereo out of the allocation strategy, faded in over the block.
TEST(SpatialAudioTransform, RendersAndFadesTheLibrarysFrames) {
    // Only the four-channel description carries a sound field. It uses the default one, which must
    // put Y in the second channel for the expected numbers below to hold.
    auto description = [](video::AudioFormat_t format, int channels, int layout) {
        video::AudioInfo_t info;
        // At this rate the 100 samples last 0.1 s, exactly the length of the fade.
        info.sampleRate = 1000;
        info.channels = channels;
        info.format = format;
        info.bitsPerSample = 8 * vff::test::FakeFormatOf(format).bytes;
        info.channelLayout = layout;
        if (channels == 4) info.spatialAudio = video::SpatialAudio_t{};
        return std::make_unique<video::AudioMetadata_t>(info);
    };
    // The strategy is a temporary that is gone after this statement, so the frame must not depend
    // on it.
    auto input = video::ffmpeg::AudioFrameAllocationStrategy_t(description(AudioFormat_t::S16, 4, 0x107))
                     .AllocateFrame(100);
    // Points into `input`, which keeps owning the frame.
    AVFrame* in = video::ffmpeg::FrameOf(input.get());
    auto* values = reinterpret_cast<std::int16_t*>(in->data[0]);
    for (int i = 0; i < 100; ++i) {
        // Interleaved samples sit in one plane, with channel c of sample i at 4 * i + c; 16384 /
        // 32768 is 0.5.
        values[4 * i + 0] = 16384;  // W = Y = 0.5: a source to the left
        values[4 * i + 1] = 16384;
        values[4 * i + 2] = values[4 * i + 3] = 0;
    }
    // The fader works out its gain from the time stamp, so the decoder must carry this one over to
    // its new frame.
    input->TimeStamp(0.0);
    input->Duration(0.1);

    video::CompositeTransform_t chain;
    // The decoder comes first because the fader is set up for its planar float stereo output, not
    // for the four-channel input.
    chain.Append(std::make_unique<video::SpatialAudioTransform_t>(
        description(AudioFormat_t::S16, 4, 0x107), description(AudioFormat_t::FloatPlanar, 2, 0x3), nullptr,
        nullptr,
        std::make_shared<video::ffmpeg::AudioFrameAllocationStrategy_t>(
            description(AudioFormat_t::FloatPlanar, 2, 0x3))));
    chain.Append(std::make_unique<video::SoundFader_t>(description(AudioFormat_t::FloatPlanar, 2, 0x3), 0.0,
                                                       0.1, video::SoundFader_t::FadeIn));
    chain.ProcessSample(input);
    auto output = chain.NextSample();
    ASSERT_TRUE(output);
    AVFrame const* out = video::ffmpeg::FrameOf(output.get());
    ASSERT_EQ(out->nb_samples, 100);
    // Planar output keeps each channel in its own plane, left in 0 and right in 1.
    auto const* left = reinterpret_cast<float const*>(out->data[0]);
    auto const* right = reinterpret_cast<float const*>(out->data[1]);
    // Sample i lies at i / 1000 s and so has gain i / 100: sample 50 should read 0.1875 on the
    // left and 0.0625 on the right, and sample 99 stops just short of full gain.
    for (int i : {0, 50, 99}) {
        EXPECT_NEAR(left[i], 0.375 * i / 100.0, 1e-4) << i;
        EXPECT_NEAR(right[i], 0.125 * i / 100.0, 1e-4) << i;
    }
    EXPECT_DOUBLE_EQ(output->Duration(), 0.1);
}

}  // namespace
