/*
 * Builds the chain of audio transforms for one node of a composition. The order is fixed: spatial
 * audio and the filter graph bring a clip's samples to the target format, then come fade-in and
 * fade-out, and regrouping into encoder frames is last. Each Append method decides for itself
 * whether its step applies and returns whether it added one. A clip that gets no conversion may
 * still get fades and regrouping.
 */
#include "video/ffmpeg/AudioTransformFactory.h"

#include "base/system/Log.h"
#include "video/composition/TransformMetadata.h"
#include "video/ffmpeg/AudioFifo.h"
#include "video/ffmpeg/AudioFilterGraph.h"
#include "video/ffmpeg/FrameAllocationStrategy.h"
#include "video/ffmpeg/impl/ClipLength.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"
#include "video/pipeline/CompositeTransform.h"
#include "video/pipeline/SoundFader.h"
#include "video/pipeline/SpatialAudioTransform.h"

namespace video::ffmpeg {

using base::system::Log;
using base::system::LogLevel;

namespace {

// Samples per channel in each full frame that the regrouping step emits.
constexpr int kEncoderFrameSize = 1024;

// The first transform description of type T in the node's list, or null.
template <typename T>
T const* FirstOf(CompositionIntf_t& composition) {
    // A second description of the same type is ignored. The pointer is borrowed from the
    // composition's entry, so it must not outlive it.
    for (auto const& entry : composition.Transforms())
        if (auto const* match = dynamic_cast<T const*>(entry.get())) return match;
    return nullptr;
}

}  // namespace

AudioTransformFactory_t::AudioTransformFactory_t(
    std::unique_ptr<AudioMetadataIntf_t> target,
    std::shared_ptr<graphics::ogl::CameraPositioningIntf_t> camera,
    std::shared_ptr<ImageStabilizationProviderIntf_t> stabilization)
    : target_(std::move(target)), camera_(std::move(camera)), stabilization_(std::move(stabilization)) {}

AudioTransformFactory_t::~AudioTransformFactory_t() = default;

std::unique_ptr<TransformIntf_t> AudioTransformFactory_t::CreateTransforms(
    std::shared_ptr<CompositionIntf_t> const& composition) const {
    if (!composition) return {};
    auto chain = std::make_unique<CompositeTransform_t>();
    auto clip = std::dynamic_pointer_cast<EditableMediaIntf_t>(composition);
    bool appended = clip && AppendClipAudio(*chain, *clip);
    // The |= form runs each step whatever the earlier ones returned; a short-circuiting || would
    // skip the rest after the first success.
    appended |= AppendFadeIn(*chain, *composition);
    appended |= AppendFadeOut(*chain, *composition, clip.get());
    appended |= AppendRebatching(*chain, *composition);
    // A node that needs no transform gives null rather than an empty chain, so callers must check.
    if (!appended) return {};
    return chain;
}

// Spatial audio and the filter graph, for a clip played unchanged that is not muted.
bool AudioTransformFactory_t::AppendClipAudio(CompositeTransform_t& chain,
                                              EditableMediaIntf_t const& clip) const {
    auto audio = clip.File().AudioMetadata();
    if (!audio) {
        Log(LogLevel::Error, "video::ffmpeg::AudioTransformFactory_t::CreateTransforms no audio meta data!");
        return false;
    }
    // These three tests match the ones that make AudioSampleReaderFactory_t::Reader choose
    // silence. Change them together, or silence would go through the clip's conversion, or a
    // clip's samples would miss it.
    if (!IsValidAudioFormat(audio->Format())) return false;
    if (clip.Volume() == 0.0) return false;
    if (clip.PlaybackSpeedAdjustment() != 1.0) return false;

    // Describes what the next transform in the chain receives, and is updated when the spatial
    // step changes it.
    AudioInfo_t source = ToAudioInfo(*audio);
    if (audio->SpatialAudio()) {
        // The spatial transform delivers the target's format and layout at the source's rate.
        AudioInfo_t intermediate = source;
        // The sample rate is deliberately not set here: a 4-channel source at 44100 Hz with a
        // stereo target at 48000 Hz gives stereo at 44100 Hz, and the filter graph is left to
        // reach the target.
        intermediate.format = target_->Format();
        intermediate.channels = target_->Channels();
        intermediate.bitsPerSample = target_->BitsPerSample();
        intermediate.channelLayout = target_->ChannelLayout();
        auto allocator =
            std::make_shared<AudioFrameAllocationStrategy_t>(std::make_unique<AudioMetadata_t>(intermediate));
        chain.Append(std::make_unique<SpatialAudioTransform_t>(
            std::make_unique<AudioMetadata_t>(source), target_->Clone(), camera_, stabilization_, allocator));
        // Without this the filter graph would be told the file's format while receiving the
        // spatial transform's output.
        source = intermediate;
    }
    // The speed is exactly 1.0 here, as any other value has already returned.
    chain.Append(std::make_unique<AudioFilterGraph_t>(clip.Volume(), clip.PlaybackSpeedAdjustment(),
                                                      std::make_unique<AudioMetadata_t>(source),
                                                      target_->Clone()));
    return true;
}

bool AudioTransformFactory_t::AppendFadeIn(CompositeTransform_t& chain,
                                           CompositionIntf_t& composition) const {
    auto const* fadeIn = FirstOf<AudioFadeInMetadata_t>(composition);
    if (!fadeIn) return false;
    // A fade of no length would only be a step: leave the audio as it is.
    if (!(fadeIn->Length() > 0.0)) return false;
    chain.Append(
        std::make_unique<SoundFader_t>(target_->Clone(), 0.0, fadeIn->Length(), SoundFader_t::FadeIn));
    return true;
}

// The fade-out ends where the clip's samples end on the clip's own time line: for a speed that
// cannot stretch the clip, where its silence ends.
bool AudioTransformFactory_t::AppendFadeOut(CompositeTransform_t& chain, CompositionIntf_t& composition,
                                            EditableMediaIntf_t const* clip) const {
    auto const* fadeOut = FirstOf<AudioFadeOutMetadata_t>(composition);
    // The negated comparison also turns away a NaN length, which `<= 0.0` would let through.
    if (!fadeOut || !(fadeOut->Length() > 0.0)) return false;
    // The fade is placed back from the end, and only a clip has a playback length to take it from.
    if (!clip) {
        Log(LogLevel::Trace,
            "video::ffmpeg::AudioTransformFactory_t::CreateTransforms fade-out skipped: the node is not a "
            "clip\n");
        return false;
    }
    double const speed = clip->PlaybackSpeedAdjustment();
    if (!UsablePlaybackSpeed(speed)) {
        Log(LogLevel::Warning,
            "WARNING: AudioTransformFactory_t::CreateTransforms: playback speed %f is not finite and positive, "
            "the fade-out ends at the clip's length",
            speed);
    }
    // A clip that plays for 10 s with a 2 s fade-out fades from 8 to 10. A fade longer than the
    // clip starts below 0: 3 s on a 2 s clip starts at -1.
    double const end = ClipPlaybackLength(*clip);
    chain.Append(std::make_unique<SoundFader_t>(target_->Clone(), end - fadeOut->Length(), end,
                                                SoundFader_t::FadeOut));
    return true;
}

bool AudioTransformFactory_t::AppendRebatching(CompositeTransform_t& chain,
                                               CompositionIntf_t& composition) const {
    // The description serves only as a switch; the frame size comes from kEncoderFrameSize.
    if (!FirstOf<PreEncodingTransformMetadata_t>(composition)) return false;
    // The accumulator drops blocks whose format or channel count differs from the target's, so it
    // has to follow the steps that convert to it.
    chain.Append(std::make_unique<AudioFrameAccumTransform_t>(target_->Clone(), kEncoderFrameSize));
    return true;
}

}  // namespace video::ffmpeg
