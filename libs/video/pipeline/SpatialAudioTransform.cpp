/*
 * The constructor turns the two format descriptions into one gain matrix, and ProcessSample
 * applies that matrix unchanged to each audio block, so a different format or layout needs a new
 * object. A block is read as doubles, mixed row by row and written in the output's sample format
 * into a frame requested from the allocator; the input block is only read. No samples are held
 * back between calls, so output leaves in input order and there is nothing to drain at the end.
 */
#include "video/pipeline/SpatialAudioTransform.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

extern "C" {
#include <libavutil/channel_layout.h>
}

#include "video/VideoException.h"
#include "video/pipeline/impl/AudioSamples.h"

namespace video {
namespace {

using Matrix_t = std::vector<std::vector<double>>;

// Horizontal direction of a loudspeaker, degrees counter-clockwise from the front; empty for
// the LFE channels, which get nothing of the sound field.
std::optional<double> Azimuth(AVChannel channel) {
    // Positive angles lie to the left, which gives left speakers a positive share of Y through the
    // sine. Height channels share the angle of a horizontal direction because elevation plays no
    // part in the decode.
    switch (channel) {
        case AV_CHAN_FRONT_LEFT:
        case AV_CHAN_TOP_FRONT_LEFT: return 30.0;
        case AV_CHAN_FRONT_RIGHT:
        case AV_CHAN_TOP_FRONT_RIGHT: return -30.0;
        case AV_CHAN_FRONT_LEFT_OF_CENTER: return 15.0;
        case AV_CHAN_FRONT_RIGHT_OF_CENTER: return -15.0;
        case AV_CHAN_SIDE_LEFT:
        case AV_CHAN_WIDE_LEFT: return 90.0;
        case AV_CHAN_SIDE_RIGHT:
        case AV_CHAN_WIDE_RIGHT: return -90.0;
        case AV_CHAN_BACK_LEFT:
        case AV_CHAN_TOP_BACK_LEFT: return 135.0;
        case AV_CHAN_BACK_RIGHT:
        case AV_CHAN_TOP_BACK_RIGHT: return -135.0;
        case AV_CHAN_BACK_CENTER:
        case AV_CHAN_TOP_BACK_CENTER: return 180.0;
        case AV_CHAN_LOW_FREQUENCY:
        case AV_CHAN_LOW_FREQUENCY_2: return std::nullopt;
        default: return 0.0;  // centre, top centre and anything unnamed face the front
    }
}

// The output's channels in order: its layout mask when it names them all, otherwise FFmpeg's
// default layout for the channel count.
std::vector<AVChannel> OutputChannels(AudioMetadataIntf_t const& output) {
    // The count must match as well: a mask naming six speakers for a two-channel output is
    // replaced by the default stereo layout, so the result has one entry per output channel.
    int const channels = output.Channels();
    AVChannelLayout layout{};
    if (av_channel_layout_from_mask(&layout, ChannelMask(output.ChannelLayout())) < 0 ||
        layout.nb_channels != channels)
        av_channel_layout_default(&layout, channels);
    std::vector<AVChannel> result;
    for (int index = 0; index < channels; ++index)
        result.push_back(av_channel_layout_channel_from_index(&layout, index));
    av_channel_layout_uninit(&layout);
    return result;
}

// First-order decode: W, X and Y brought to SN3D scaling; each loudspeaker hears
// 0.5 * (W + X cos(az) + Y sin(az)), a cardioid towards it.
Matrix_t AmbisonicDecoder(SpatialAudio_t const& field, int inputs, AudioMetadataIntf_t const& output) {
    // FuMa order is W, X, Y, Z, while the other order is W, Y, Z, X, hence X at 1 or 3 and Y at 2
    // or 1. Z is never read, so its column stays zero.
    bool const fuma = field.ordering == SpatialAudio_t::Ordering_t::FuMa;
    int const w = 0, x = fuma ? 1 : 3, y = fuma ? 2 : 1;
    double wGain = 1.0, xyGain = 1.0;
    // FuMa stores W lowered by a factor of sqrt(2), and N3D stores first-order channels sqrt(3)
    // larger than SN3D; these gains undo that. Scaling is chosen independently of channel order.
    if (field.normalization == SpatialAudio_t::Normalization_t::FuMa) wGain = std::numbers::sqrt2;
    if (field.normalization == SpatialAudio_t::Normalization_t::N3D) xyGain = 1.0 / std::sqrt(3.0);

    std::vector<AVChannel> const speakers = OutputChannels(output);
    Matrix_t matrix(speakers.size(), std::vector<double>(inputs, 0.0));
    for (std::size_t out = 0; out < speakers.size(); ++out) {
        if (speakers.size() == 1) {  // mono: the omni signal alone
            matrix[out][w] = wGain;
            continue;
        }
        auto const azimuth = Azimuth(speakers[out]);
        // Skipping leaves the row at its initial zeros, which is what silences an LFE channel.
        if (!azimuth) continue;
        double const radians = *azimuth * std::numbers::pi / 180.0;
        // With unit gains, a speaker at 30 degrees gets 0.5, 0.433 and 0.25. A source in that
        // direction (W 1, X 0.866, Y 0.5) sums to 1.0, and one directly opposite sums to 0.
        matrix[out][w] = 0.5 * wGain;
        matrix[out][x] = 0.5 * xyGain * std::cos(radians);
        matrix[out][y] = 0.5 * xyGain * std::sin(radians);
    }
    return matrix;
}

// Channel to channel; a mono output gets the mean of all inputs.
Matrix_t DirectMap(int inputs, int outputs) {
    // Unmatched channels are not folded in: from two inputs to six outputs the last four rows stay
    // silent, and from six to two the last four inputs are dropped.
    Matrix_t matrix(outputs, std::vector<double>(inputs, 0.0));
    for (int out = 0; out < outputs; ++out)
        for (int in = 0; in < inputs; ++in)
            if (outputs == 1)
                matrix[out][in] = 1.0 / inputs;
            else if (in == out)
                matrix[out][in] = 1.0;
    return matrix;
}

Matrix_t DecodingMatrix(AudioMetadataIntf_t const& input, AudioMetadataIntf_t const& output) {
    int const inputs = input.Channels();
    auto const field = input.SpatialAudio();
    // Four channels are the minimum because the decoder indexes up to column 3; a described field
    // with fewer is mapped directly. Channels beyond the fourth keep zero gains and are not heard.
    if (field && inputs >= 4) return AmbisonicDecoder(*field, inputs, output);
    return DirectMap(inputs, output.Channels());
}

// This runs for each audio block, not in the constructor, so an unusable format shows up as an
// exception at the first audio block.
detail::SampleLayout_t LayoutOrThrow(AudioMetadataIntf_t const& format) {
    auto const layout = detail::SampleLayoutOf(format.Format());
    if (!layout || format.Channels() <= 0)
        VIDEO_THROW(VideoException_t, "SpatialAudioTransform_t: unusable sample format");
    return *layout;
}

// Mixes every sample of `source` through the matrix into `target`, converting the format.
void Render(detail::LockedAudio_t const& source, detail::LockedAudio_t const& target,
            Matrix_t const& matrix) {
    // The shorter block sets the count, so a frame of another length than requested is never
    // indexed past its end. The matrix needs one row per target channel and one column per source
    // channel.
    int const count = std::min(source.Samples(), target.Samples());
    std::vector<double> values(source.Channels());
    for (int index = 0; index < count; ++index) {
        for (int channel = 0; channel < source.Channels(); ++channel) {
            unsigned char const* at = source.At(channel, index);
            // A channel without data counts as silence, so the other inputs still mix with their
            // usual gains.
            values[channel] = at ? detail::ReadSample(source.Layout().kind, at) : 0.0;
        }
        for (int channel = 0; channel < target.Channels(); ++channel) {
            unsigned char* at = target.At(channel, index);
            if (!at) continue;
            double mixed = 0.0;
            for (std::size_t k = 0; k < values.size(); ++k) mixed += matrix[channel][k] * values[k];
            detail::WriteSample(target.Layout().kind, at, mixed);
        }
    }
}

}  // namespace

SpatialAudioTransform_t::SpatialAudioTransform_t(
    std::unique_ptr<AudioMetadataIntf_t> input, std::unique_ptr<AudioMetadataIntf_t> output,
    std::shared_ptr<graphics::ogl::CameraPositioningIntf_t> camera,
    std::shared_ptr<ImageStabilizationProviderIntf_t> stabilization,
    std::shared_ptr<AudioFrameAllocationStrategyIntf_t> allocator)
    : input_(std::move(input)),
      output_(std::move(output)),
      camera_(std::move(camera)),
      stabilization_(std::move(stabilization)),
      allocator_(std::move(allocator)) {
    // This must come before the matrix is built, which dereferences both descriptions. The camera
    // and stabilization pointers may be null, since they are not used here.
    if (!input_ || !output_ || !allocator_)
        VIDEO_THROW(VideoException_t, "SpatialAudioTransform_t: missing description or allocator");
    matrix_ = DecodingMatrix(*input_, *output_);
}

SpatialAudioTransform_t::~SpatialAudioTransform_t() = default;

void SpatialAudioTransform_t::ProcessSample(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    auto* in = dynamic_cast<LockableAudioFrameIntf_t*>(sample.get());
    if (!in) {  // not audio (or the end-of-input marker, which holds nothing back here)
        Pipeline().Push(sample);
        return;
    }
    detail::LockedAudio_t const source(*in, LayoutOrThrow(*input_), input_->Channels());
    if (source.Samples() == 0) return;  // an empty block renders to nothing
    auto result = allocator_->AllocateFrame(source.Samples());
    auto* out = dynamic_cast<LockableAudioFrameIntf_t*>(result.get());
    if (!out) VIDEO_THROW(VideoException_t, "SpatialAudioTransform_t: the allocator gave no audio sample");
    // The target view is a temporary that ends with this statement, before the frame is stamped
    // and pushed on; the source view lasts until the method returns.
    Render(source, detail::LockedAudio_t(*out, LayoutOrThrow(*output_), output_->Channels()), matrix_);
    result->TimeStamp(sample->TimeStamp());
    result->Duration(sample->Duration());
    Pipeline().Push(result);
}

}  // namespace video
