#include "video/ffmpeg/FrameAllocationStrategy.h"

#include <bit>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {
namespace {

// The described mask when it names exactly `channels` channels; otherwise (0, or a mask that
// disagrees with the count) the default layout for the count, since an unspecified or
// inconsistent layout is refused by the aac encoder and abuffer.
void SetChannelLayout(AVChannelLayout& layout, int mask, int channels) {
    std::uint64_t bits = ChannelMask(mask);
    if (bits != 0 && std::popcount(bits) == channels) {
        CHECK_FFMPEG(av_channel_layout_from_mask(&layout, bits));
    } else {
        av_channel_layout_default(&layout, channels);
    }
}

}  // namespace

AudioFrameAllocationStrategy_t::AudioFrameAllocationStrategy_t(std::unique_ptr<AudioMetadataIntf_t> metadata)
    : metadata_(std::move(metadata)) {}

AudioFrameAllocationStrategy_t::~AudioFrameAllocationStrategy_t() = default;

std::shared_ptr<MediaSampleIntf_t> AudioFrameAllocationStrategy_t::AllocateFrame(int samplesPerChannel) {
    auto frame = std::make_shared<AudioFrame_t>();
    AVFrame* audio = frame->Frame();
    int channels = metadata_->Channels();
    audio->format = ToFfmpegAudioFormat(metadata_->Format());
    av_channel_layout_uninit(&audio->ch_layout);
    SetChannelLayout(audio->ch_layout, metadata_->ChannelLayout(), channels);
    audio->sample_rate = metadata_->SampleRate();
    audio->nb_samples = samplesPerChannel;
    frame->DataSize(metadata_->BitsPerSample() / 8 * channels * samplesPerChannel);
    CHECK_FFMPEG(av_frame_get_buffer(audio, 32));
    return frame;
}

}  // namespace video::ffmpeg
