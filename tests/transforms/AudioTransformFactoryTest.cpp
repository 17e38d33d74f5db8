// The audio chain a composition node gets: which transforms, in which order, with which
// settings, and what the whole chain does to a clip's audio.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "transforms/TransformTestUtil.h"
#include "video/composition/EditableMedia.h"
#include "video/composition/TransformMetadata.h"
#include "video/ffmpeg/AudioFifo.h"
#include "video/ffmpeg/AudioFilterGraph.h"
#include "video/ffmpeg/AudioTransformFactory.h"
#include "video/pipeline/CompositeTransform.h"
#include "video/pipeline/SoundFader.h"
#include "video/pipeline/SpatialAudioTransform.h"

namespace {

using base::system::LogLevel;
using video::AudioFormat_t;
using video::CompositeTransform_t;
using video::SoundFader_t;
using video::ffmpeg::AudioFilterGraph_t;
using video::ffmpeg::AudioFrameAccumTransform_t;
using video::ffmpeg::AudioTransformFactory_t;
using video::ffmpeg::Frame_t;
using namespace vff::test;

// A composition node that is not a clip.
class Node : public video::CompositionIntf_t {
public:
    double Duration() const override { return 0.0; }
    base::containers::optional<video::MixerMetadataIntf_t const&> MixingStrategy() const override {
        return {};
    }
    Transforms_t& Transforms() override { return transforms_; }
    std::deque<CompositionNode_t> const& Children() const override { return children_; }
    void AddChild(CompositionNode_t child) override { children_.push_back(std::move(child)); }

private:
    Transforms_t transforms_;
    std::deque<CompositionNode_t> children_;
};

enum class Audio { None, Stereo, Mono, Spatial, Invalid };
enum class Kind { Spatial, Graph, FadeIn, FadeOut, Rebatch };

struct Entry {
    enum { FadeIn, FadeOut, PreEncoding } type;
    double length = 0.0;
};

struct Member {
    Kind kind;
    double start = 0.0, end = 0.0;  // fades
};

std::unique_ptr<video::AudioMetadataIntf_t> Target() {
    return AudioDescription(AudioFormat_t::FloatPlanar, 48000, 2, 0x3);
}

AudioTransformFactory_t Factory() { return AudioTransformFactory_t(Target(), nullptr, nullptr); }

std::unique_ptr<video::AudioMetadataIntf_t> SourceAudio(Audio audio) {
    switch (audio) {
        case Audio::None: return nullptr;
        case Audio::Stereo: return AudioDescription(AudioFormat_t::S16, 44100, 2, 0x3);
        case Audio::Mono: return AudioDescription(AudioFormat_t::S16, 44100, 1, 0);
        case Audio::Invalid: return AudioDescription(AudioFormat_t::Unknown, 44100, 2, 0x3);
        case Audio::Spatial: {
            auto info = AudioDescription(AudioFormat_t::S16, 44100, 4, 0x107)->Info();
            info.spatialAudio = video::SpatialAudio_t{};
            return std::make_unique<video::AudioMetadata_t>(info);
        }
    }
    return nullptr;
}

std::shared_ptr<video::CompositionIntf_t> Clip(Audio audio, double start, double end, double speed,
                                               double volume) {
    auto file = std::make_unique<video::FileMetadata_t>(L"clip.wav", nullptr, SourceAudio(audio));
    return std::make_shared<video::EditableMedia_t>(
        std::move(file), start, end, speed, volume, base::containers::optional<double>{},
        base::containers::optional<double>{}, base::containers::optional<base::graphics::Size_t>{});
}

void Attach(video::CompositionIntf_t& node, std::vector<Entry> const& entries) {
    for (auto const& e : entries) {
        if (e.type == Entry::FadeIn)
            node.Transforms().push_back(std::make_unique<video::AudioFadeInMetadata_t>(e.length));
        if (e.type == Entry::FadeOut)
            node.Transforms().push_back(std::make_unique<video::AudioFadeOutMetadata_t>(e.length));
        if (e.type == Entry::PreEncoding)
            node.Transforms().push_back(std::make_unique<video::PreEncodingTransformMetadata_t>());
    }
}

void ExpectMember(video::TransformIntf_t const& transform, Member const& expected) {
    switch (expected.kind) {
        case Kind::Spatial:
            EXPECT_NE(dynamic_cast<video::SpatialAudioTransform_t const*>(&transform), nullptr);
            break;
        case Kind::Graph: EXPECT_NE(dynamic_cast<AudioFilterGraph_t const*>(&transform), nullptr); break;
        case Kind::Rebatch: {
            auto const* accum = dynamic_cast<AudioFrameAccumTransform_t const*>(&transform);
            ASSERT_NE(accum, nullptr);
            EXPECT_EQ(accum->FrameSize(), 1024);
            break;
        }
        case Kind::FadeIn:
        case Kind::FadeOut: {
            auto const* fader = dynamic_cast<SoundFader_t const*>(&transform);
            ASSERT_NE(fader, nullptr);
            EXPECT_EQ(fader->Direction(),
                      expected.kind == Kind::FadeIn ? SoundFader_t::FadeIn : SoundFader_t::FadeOut);
            EXPECT_DOUBLE_EQ(fader->Start(), expected.start);
            EXPECT_DOUBLE_EQ(fader->End(), expected.end);
            break;
        }
    }
}

TEST(AudioTransformFactory, ChainsForEachKindOfNode) {
    struct Row {
        char const* name;
        bool clip;
        Audio audio;
        double start, end, speed, volume;
        std::vector<Entry> entries;
        std::vector<Member> expected;  // empty: no chain at all
    } const rows[] = {
        // clang-format off
        {"stereo clip, nothing attached", true, Audio::Stereo, 0, 10, 1, 1, {}, {{Kind::Graph}}},
        {"muted clip", true, Audio::Stereo, 0, 10, 1, 0.0, {}, {}},
        {"speed 2 with a fade-in", true, Audio::Stereo, 0, 10, 2, 1, {{Entry::FadeIn, 1.5}}, {{Kind::FadeIn, 0, 1.5}}},
        // The fade-out ends at the clip's duration on its own time line, not at its end in the file.
        {"clip 10-20 s, fade-out 2 s", true, Audio::Stereo, 10, 20, 1, 1, {{Entry::FadeOut, 2}},
         {{Kind::Graph}, {Kind::FadeOut, 8, 10}}},
        {"clip 10-20 s at speed 2, fade-out 2 s", true, Audio::Stereo, 10, 20, 2, 1, {{Entry::FadeOut, 2}},
         {{Kind::FadeOut, 3, 5}}},
        // A speed that cannot stretch the clip: the fade-out ends where the clip's silence ends.
        {"speed 0, fade-out 2 s", true, Audio::Stereo, 10, 20, 0, 1, {{Entry::FadeOut, 2}}, {{Kind::FadeOut, 8, 10}}},
        {"speed -1, fade-out 2 s", true, Audio::Stereo, 10, 20, -1, 1, {{Entry::FadeOut, 2}}, {{Kind::FadeOut, 8, 10}}},
        {"speed NaN, fade-out 2 s", true, Audio::Stereo, 10, 20, std::nan(""), 1, {{Entry::FadeOut, 2}},
         {{Kind::FadeOut, 8, 10}}},
        {"speed infinite, fade-out 2 s", true, Audio::Stereo, 10, 20, HUGE_VAL, 1, {{Entry::FadeOut, 2}},
         {{Kind::FadeOut, 8, 10}}},
        {"two fade-ins: the first counts", true, Audio::Stereo, 0, 10, 1, 1, {{Entry::FadeIn, 1}, {Entry::FadeIn, 3}},
         {{Kind::Graph}, {Kind::FadeIn, 0, 1}}},
        {"everything, listed in another order", true, Audio::Stereo, 0, 10, 1, 0.8,
         {{Entry::PreEncoding}, {Entry::FadeOut, 1}, {Entry::FadeIn, 0.5}},
         {{Kind::Graph}, {Kind::FadeIn, 0, 0.5}, {Kind::FadeOut, 9, 10}, {Kind::Rebatch}}},
        {"spatial clip", true, Audio::Spatial, 0, 10, 1, 1, {}, {{Kind::Spatial}, {Kind::Graph}}},
        {"fade of no length", true, Audio::Stereo, 0, 10, 1, 1, {{Entry::FadeIn, 0}}, {{Kind::Graph}}},
        {"invalid source format", true, Audio::Invalid, 0, 10, 1, 1, {}, {}},
        {"clip without audio, with a fade-in", true, Audio::None, 0, 10, 1, 1, {{Entry::FadeIn, 1}}, {{Kind::FadeIn, 0, 1}}},
        {"pre-encoding on a node that is not a clip", false, Audio::None, 0, 0, 1, 1, {{Entry::PreEncoding}},
         {{Kind::Rebatch}}},
        {"fade-out on a node that is not a clip", false, Audio::None, 0, 0, 1, 1, {{Entry::FadeOut, 1}}, {}},
        {"node that is not a clip, nothing attached", false, Audio::None, 0, 0, 1, 1, {}, {}},
        // clang-format on
    };
    auto const factory = Factory();
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        LogCapture log;
        std::shared_ptr<video::CompositionIntf_t> node =
            row.clip ? Clip(row.audio, row.start, row.end, row.speed, row.volume) : std::make_shared<Node>();
        Attach(*node, row.entries);
        auto chain = factory.CreateTransforms(node);
        EXPECT_EQ(log.Count("video::ffmpeg::AudioTransformFactory_t::CreateTransforms no audio meta data!",
                            LogLevel::Error),
                  row.clip && row.audio == Audio::None ? 1 : 0);
        if (row.expected.empty()) {
            EXPECT_EQ(chain, nullptr);
            continue;
        }
        auto const* composite = dynamic_cast<CompositeTransform_t const*>(chain.get());
        ASSERT_NE(composite, nullptr);
        ASSERT_EQ(composite->Count(), row.expected.size());
        for (std::size_t i = 0; i < row.expected.size(); ++i) ExpectMember(composite->At(i), row.expected[i]);
        if (auto const* graph =
                dynamic_cast<AudioFilterGraph_t const*>(&composite->At(row.audio == Audio::Spatial))) {
            EXPECT_DOUBLE_EQ(graph->Volume(), row.volume);
        }
    }
}

// The spatial transform delivers the target's format and layout at the source's rate, which is
// what the filter graph after it is built for.
TEST(AudioTransformFactory, SpatialClipFeedsTheGraphTheTargetFormatAtTheSourceRate) {
    auto chain = Factory().CreateTransforms(Clip(Audio::Spatial, 0, 10, 1, 1));
    auto const& composite = dynamic_cast<CompositeTransform_t const&>(*chain);
    auto const& spatial = dynamic_cast<video::SpatialAudioTransform_t const&>(composite.At(0));
    EXPECT_EQ(spatial.Input().Channels(), 4);
    EXPECT_EQ(spatial.Input().SampleRate(), 44100);
    EXPECT_EQ(spatial.Output().Channels(), 2);
    EXPECT_EQ(spatial.Output().SampleRate(), 48000);
    auto const& graph = dynamic_cast<AudioFilterGraph_t const&>(composite.At(1));
    auto const& input = graph.InputMetadata();
    EXPECT_EQ(input.Format(), AudioFormat_t::FloatPlanar);
    EXPECT_EQ(input.Channels(), 2);
    EXPECT_EQ(input.BitsPerSample(), 32);
    EXPECT_EQ(input.ChannelLayout(), 0x3);
    EXPECT_EQ(input.SampleRate(), 44100);
    EXPECT_TRUE(input.SpatialAudio()) << "other fields are the source's";
    EXPECT_EQ(graph.OutputMetadata().SampleRate(), 48000);
}

// A 10-20 s clip of a 1 kHz tone (44.1 kHz mono) with a 1.5 s fade-in and a 2 s fade-out,
// through the whole chain, measured on the clip's time line (0 to 10 s).
TEST(AudioTransformFactory, WholeChainFadesOnTheClipTimeLine) {
    auto clip = Clip(Audio::Mono, 10, 20, 1, 1);
    Attach(*clip, {{Entry::FadeIn, 1.5}, {Entry::FadeOut, 2}, {Entry::PreEncoding}});
    auto chain = Factory().CreateTransforms(clip);
    ASSERT_NE(chain, nullptr);

    std::vector<double> left;
    double expectedTime = 0.0;
    auto collect = [&] {
        for (auto const& block : Drain(*chain)) {
            AVFrame const& frame = *std::dynamic_pointer_cast<Frame_t>(block)->Frame();
            EXPECT_NEAR(block->TimeStamp(), expectedTime, 1e-9);
            expectedTime += block->Duration();
            auto samples = ChannelSamples(frame, 0);
            left.insert(left.end(), samples.begin(), samples.end());
        }
    };
    constexpr int kBlock = 4410;
    for (int b = 0; b < 100; ++b) {
        chain->ProcessSample(MakeAudio(AV_SAMPLE_FMT_S16, 1, 44100, kBlock, b * 0.1, [b](int, int i) {
            return 0.5 * std::sin(2 * M_PI * 1000.0 * (b * kBlock + i) / 44100.0);
        }));
        collect();
    }
    chain->ProcessSample(nullptr);  // end of the clip's input
    collect();

    EXPECT_NEAR(static_cast<double>(left.size()), 480000.0, 2.0) << "no tail lost";
    auto rmsAt = [&](double t) {
        return Rms(left, static_cast<std::size_t>(t * 48000) - 480,
                   static_cast<std::size_t>(t * 48000) + 480);
    };
    double const full = rmsAt(5.0);
    EXPECT_GT(full, 0.2);
    EXPECT_LT(rmsAt(0.02), 0.05 * full);
    EXPECT_NEAR(rmsAt(0.75) / full, 0.5, 0.1);
    EXPECT_NEAR(rmsAt(1.6) / full, 1.0, 0.05);
    EXPECT_NEAR(rmsAt(7.5) / full, 1.0, 0.05);
    EXPECT_NEAR(rmsAt(9.0) / full, 0.5, 0.1);
    EXPECT_LT(rmsAt(9.95) / full, 0.0316);
}

}  // namespace
