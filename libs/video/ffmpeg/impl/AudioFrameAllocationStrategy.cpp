/*
 * Hands out audio frames in the format, layout and rate of the given metadata, with sample buffers
 * already allocated for the requested count.
 */
#include "video/ffmpeg/FrameAllocationStrategy.h"


extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/impl/ChannelLayout.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {
namespace {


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
    // Falls back to the default layout for the channel count when the described mask is 0 or names
    // another number of channels.
    SetDescribedLayout(audio->ch_layout, metadata_->ChannelLayout(), channels);
    audio->sample_rate = metadata_->SampleRate();
    audio->nb_samples = samplesPerChannel;
    frame->DataSize(metadata_->BitsPerSample() / 8 * channels * samplesPerChannel);
    // FFmpeg sizes the buffers from format, layout and nb_samples, so all three must be set by
    // now.
    CHECK_FFMPEG(av_frame_get_buffer(audio, 32));
    return frame;
}

}  // namespace video::ffmpeg
