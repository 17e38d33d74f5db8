// EditableMedia_t as the back end sees it: every constructor argument comes back from the
// accessor of its slot through EditableMediaIntf_t, and the transform descriptions are told
// apart by type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "video/VideoException.h"
#include "video/composition/EditableMedia.h"
#include "video/composition/TransformMetadata.h"

namespace {

using base::containers::optional;
using base::graphics::Size_t;

// A host's description of a file; the clip needs only its path and duration.
class FileStub_t : public video::FileMetadataIntf_t {
public:
    FileStub_t(std::wstring path, double duration) : path_(std::move(path)), duration_(duration) {}
    double Duration() const override { return duration_; }
    std::wstring Path() const override { return path_; }
    std::string ContainerFormat() const override { return "mp4"; }
    double StartTime() const override { return 0.0; }
    optional<video::VideoMetadataIntf_t const&> VideoMetadata() const override { return {}; }
    optional<video::AudioMetadataIntf_t const&> AudioMetadata() const override { return {}; }
    std::unique_ptr<video::FileMetadataIntf_t> Clone() const override {
        return std::make_unique<FileStub_t>(*this);
    }

private:
    std::wstring path_;
    double duration_;
};

struct ClipCase {
    double start, end, speed, volume;
    optional<double> fadeOut, fadeIn;
    optional<Size_t> frameSize;
    double duration;  // expected Duration()
};

class EditableMediaTest : public testing::TestWithParam<ClipCase> {};

TEST_P(EditableMediaTest, ArgumentsComeBackFromTheirSlots) {
    ClipCase const& c = GetParam();
    std::shared_ptr<video::CompositionIntf_t> node = std::make_shared<video::EditableMedia_t>(
        std::make_unique<FileStub_t>(L"/media/clip.mp4", 60.0), c.start, c.end, c.speed, c.volume, c.fadeOut,
        c.fadeIn, c.frameSize);
    // The back end finds the clip behind a composition node by a run-time type test.
    auto clip = std::dynamic_pointer_cast<video::EditableMediaIntf_t>(node);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->File().Path(), L"/media/clip.mp4");
    EXPECT_EQ(clip->StartTime(), c.start);
    EXPECT_EQ(clip->EndTime(), c.end);
    EXPECT_EQ(std::isnan(clip->PlaybackSpeedAdjustment()), std::isnan(c.speed));
    if (!std::isnan(c.speed)) {
        EXPECT_EQ(clip->PlaybackSpeedAdjustment(), c.speed);
    }
    EXPECT_EQ(clip->Volume(), c.volume);
    EXPECT_EQ(clip->VideoFrameSize(), c.frameSize);
    EXPECT_EQ(clip->AudioFadeOut(), c.fadeOut);
    EXPECT_EQ(clip->AudioFadeIn(), c.fadeIn);
    EXPECT_DOUBLE_EQ(node->Duration(), c.duration);
    EXPECT_FALSE(node->MixingStrategy());
    EXPECT_TRUE(node->Transforms().empty());
    EXPECT_TRUE(node->Children().empty());
    EXPECT_TRUE(clip->Extensions().Empty());
}

INSTANTIATE_TEST_SUITE_P(
    Clips, EditableMediaTest,
    testing::Values(ClipCase{1.0, 2.5, 1.0, 0.75, 0.25, 0.5, Size_t{320, 240}, 1.5},
                    // Distinct values in every slot: a swapped pair of accessors cannot pass.
                    ClipCase{10.0, 30.0, 2.0, 0.5, 3.0, 1.5, {}, 10.0},
                    ClipCase{0.0, 4.0, 0.5, 0.0, {}, {}, Size_t{1920, 1080}, 8.0},
                    // A speed that is not finite and positive: the range's own length, never infinite.
                    ClipCase{5.0, 25.0, 0.0, 1.0, {}, 2.0, {}, 20.0},
                    ClipCase{5.0, 25.0, -1.0, 1.0, {}, {}, {}, 20.0},
                    ClipCase{5.0, 25.0, std::numeric_limits<double>::quiet_NaN(), 1.0, {}, {}, {}, 20.0}));

TEST(EditableMediaTest, WholeFileClip) {
    video::EditableMedia_t clip(std::make_unique<FileStub_t>(L"/media/whole.mkv", 4.04));
    video::EditableMediaIntf_t const& media = clip;
    EXPECT_EQ(media.StartTime(), 0.0);
    EXPECT_EQ(media.EndTime(), 4.04);
    EXPECT_EQ(media.PlaybackSpeedAdjustment(), 1.0);
    EXPECT_EQ(media.Volume(), 1.0);
    EXPECT_FALSE(media.AudioFadeOut());
    EXPECT_FALSE(media.AudioFadeIn());
    EXPECT_FALSE(media.VideoFrameSize());
    EXPECT_DOUBLE_EQ(media.Duration(), 4.04);
}

TEST(EditableMediaTest, RefusesAnEmptyFile) {
    EXPECT_THROW(video::EditableMedia_t(std::unique_ptr<video::FileMetadataIntf_t>()),
                 video::VideoException_t);
    EXPECT_THROW(video::EditableMedia_t(nullptr, 0, 1, 1, 1, {}, {}, {}), video::VideoException_t);
}

TEST(EditableMediaTest, MutableSlotsKeepWhatIsSet) {
    auto clip = std::make_shared<video::EditableMedia_t>(std::make_unique<FileStub_t>(L"a.wav", 2.0));
    video::EditableMediaIntf_t& media = *clip;
    media.AudioFadeOut(0.75);
    media.AudioFadeIn(0.25);
    EXPECT_EQ(media.AudioFadeOut(), optional<double>(0.75));
    EXPECT_EQ(media.AudioFadeIn(), optional<double>(0.25));
    media.Extensions().Set(L"camera", L"front");
    video::EditableMediaIntf_t const& constMedia = media;
    ASSERT_NE(constMedia.Extensions().Find(L"camera"), nullptr);
    EXPECT_EQ(*constMedia.Extensions().Find(L"camera"), L"front");

    auto child = std::make_shared<video::EditableMedia_t>(std::make_unique<FileStub_t>(L"b.wav", 1.0));
    media.AddChild(child);
    media.AddChild(child);
    ASSERT_EQ(media.Children().size(), 2u);
    EXPECT_EQ(media.Children().front(), child);
}

// Kept in order and told apart by type; a fade's length is the first data member after the
// virtual table, where the audio transform factory reads it.
TEST(TransformMetadataTest, KindsAndFadeLengths) {
    video::EditableMedia_t clip(std::make_unique<FileStub_t>(L"c.mp4", 3.0));
    auto& transforms = static_cast<video::CompositionIntf_t&>(clip).Transforms();
    transforms.push_back(std::make_unique<video::AudioFadeInMetadata_t>(0.5));
    transforms.push_back(std::make_unique<video::PreEncodingTransformMetadata_t>());
    transforms.push_back(std::make_unique<video::AudioFadeOutMetadata_t>(1.25));
    ASSERT_EQ(clip.Transforms().size(), 3u);

    auto* fadeIn = dynamic_cast<video::AudioFadeInMetadata_t*>(transforms[0].get());
    auto* fadeOut = dynamic_cast<video::AudioFadeOutMetadata_t*>(transforms[2].get());
    ASSERT_TRUE(fadeIn && fadeOut);
    EXPECT_TRUE(dynamic_cast<video::PreEncodingTransformMetadata_t*>(transforms[1].get()));
    EXPECT_FALSE(dynamic_cast<video::AudioFadeOutMetadata_t*>(transforms[0].get()));
    EXPECT_EQ(fadeIn->Length(), 0.5);
    EXPECT_EQ(fadeOut->Length(), 1.25);
    for (auto const* fade : {static_cast<video::TransformMetadataIntf_t const*>(fadeIn),
                             static_cast<video::TransformMetadataIntf_t const*>(fadeOut)}) {
        double first = 0;
        std::memcpy(&first, reinterpret_cast<char const*>(fade) + sizeof(void*), sizeof first);
        EXPECT_EQ(first, fade == fadeIn ? 0.5 : 1.25);
    }
}

}  // namespace
