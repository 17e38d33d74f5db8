// The library's side of the check: clips read through the reader factories as a host reads
// them, and what they deliver turned into hashes and float samples.
#include <cmath>
#include <stdexcept>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/md5.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

#include "conformance/Conformance.h"
#include "video/ffmpeg/ContextSharingEditableMedia.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace vff::conformance {
namespace {

using base::containers::optional;

// Converts decoded audio blocks to interleaved float of the same rate and layout.
class FloatConverter_t {
public:
    FloatConverter_t() = default;
    // Copying is barred because layout_ can own heap memory (a custom channel map) that the
    // destructor frees; two copies would free it twice.
    FloatConverter_t(FloatConverter_t const&) = delete;
    FloatConverter_t& operator=(FloatConverter_t const&) = delete;
    ~FloatConverter_t() { av_channel_layout_uninit(&layout_); }

    // Grows audio.samples by one block and converts straight into the new space: a 1024-sample
    // stereo block landing on 2048 floats starts at index 2048 and leaves 4096. Empty blocks
    // return before they can touch the converter's setup.
    void Append(AVFrame const& frame, Audio_t& audio) {
        if (frame.nb_samples <= 0) return;
        // Has to come before the resize, which multiplies by the channels_ set here.
        Configure(frame);
        std::size_t const at = audio.samples.size();
        audio.samples.resize(at + static_cast<std::size_t>(frame.nb_samples) * channels_);
        // Interleaved float has a single plane, so the address of one pointer serves as the whole
        // output array.
        auto* out = reinterpret_cast<std::uint8_t*>(audio.samples.data() + at);
        int const got = swr_convert(context_.get(), &out, frame.nb_samples,
                                    const_cast<std::uint8_t const**>(frame.extended_data), frame.nb_samples);
        // Input and output rates are equal, so each block must give back as many samples as it
        // took; any other count, or a negative error code, would shift all later offsets.
        if (got != frame.nb_samples) throw std::runtime_error("audio conversion failed");
    }

private:
    // Keeps the current context while format, rate and layout stay the same, and rebuilds it when
    // one changes. A block with an unspecified layout gets the default for its channel count (two
    // channels become stereo). The same layout is used on both sides, so channels are neither
    // mixed nor reordered.
    void Configure(AVFrame const& frame) {
        AVChannelLayout layout{};
        if (frame.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&layout, frame.ch_layout.nb_channels);
        else
            av_channel_layout_copy(&layout, &frame.ch_layout);
        if (context_ && frame.format == format_ && frame.sample_rate == rate_ &&
            av_channel_layout_compare(&layout, &layout_) == 0) {
            av_channel_layout_uninit(&layout);
            return;
        }
        // Held in a local until swr_init succeeds, so a failure leaves the members describing the
        // previous context. swr_free accepts null, which covers a failed allocation too.
        SwrContext* context = nullptr;
        if (swr_alloc_set_opts2(&context, &layout, AV_SAMPLE_FMT_FLT, frame.sample_rate, &layout,
                                static_cast<AVSampleFormat>(frame.format), frame.sample_rate, 0, nullptr) < 0 ||
            swr_init(context) < 0) {
            swr_free(&context);
            av_channel_layout_uninit(&layout);
            throw std::runtime_error("cannot convert this audio");
        }
        context_.reset(context);
        // The old layout is released before the struct assignment hands over the new one; the
        // local must not be uninitialised after that, as layout_ now owns its memory.
        av_channel_layout_uninit(&layout_);
        layout_ = layout;
        format_ = frame.format;
        rate_ = frame.sample_rate;
        channels_ = layout.nb_channels;
    }

    video::ffmpeg::SwrContextPtr context_;
    AVChannelLayout layout_{};
    int format_ = -1;
    int rate_ = 0;
    int channels_ = 0;
};

// Throws rather than returning null, so the read loops can use the result unchecked.
AVFrame const& FrameOf(video::MediaSampleIntf_t const& sample) {
    AVFrame const* frame = video::ffmpeg::FrameOf(&sample);
    if (!frame) throw std::runtime_error("a sample that is not a decoded frame");
    return *frame;
}

}  // namespace

// Members are initialised in the order the class declares them: handle_ must be declared ahead of
// file_, which is read through it, and manager_ ahead of both factories, which share it.
Library_t::Library_t(std::string const& location)
    : handle_(std::make_shared<video::ffmpeg::AVFormatContextHandle_t>(location,
                                                                       video::ffmpeg::AVFormatContextOptions_t())),
      file_(video::ffmpeg::RawMovieMetaDataProvider_t(handle_, 0.0, {}).Metadata()),
      manager_(std::make_shared<video::ffmpeg::DemuxerManager_t>()),
      video_(std::make_unique<video::ffmpeg::VideoSampleReaderFactory_t>(manager_)),
      // No silence format: the check reads every clip unchanged, so it never asks for silence.
      audio_(std::make_unique<video::ffmpeg::AudioSampleReaderFactory_t>(manager_, nullptr)) {}

Library_t::~Library_t() = default;

double Library_t::Duration() const { return file_->Duration(); }
bool Library_t::HasVideo() const { return static_cast<bool>(file_->VideoMetadata()); }
bool Library_t::HasAudio() const { return static_cast<bool>(file_->AudioMetadata()); }

std::shared_ptr<video::EditableMediaIntf_t> Library_t::Clip(double start, double end) const {
    return std::make_shared<video::EditableMedia_t>(file_->Clone(), start, end, 1.0, 1.0, optional<double>(),
                                                    optional<double>(), optional<base::graphics::Size_t>());
}

// Unlike Clip, passes on handle_ itself, the one the metadata was read through, so such clips
// share it with this object and with each other.
std::shared_ptr<video::EditableMediaIntf_t> Library_t::ClipOnHandle(double start, double end) const {
    return std::make_shared<video::ffmpeg::ContextSharingEditableMedia_t>(file_->Clone(), handle_, start, end, 1.0,
                                                                         1.0, optional<double>(), optional<double>());
}

std::shared_ptr<video::SeekableSourceIntf_t> Library_t::VideoReader(
    std::shared_ptr<video::EditableMediaIntf_t> const& clip) {
    return video_->Reader(clip);
}

std::shared_ptr<video::SeekableSourceIntf_t> Library_t::AudioReader(
    std::shared_ptr<video::EditableMediaIntf_t> const& clip) {
    return audio_->Reader(clip);
}

// Rows are packed with alignment 1 so that padding stays out of the digest: an 8-bit plane 100
// pixels wide with a linesize of 128 contributes 100 bytes per row. The digest covers pixel bytes
// only, not the dimensions or format.
std::string PictureHash(AVFrame const& frame) {
    auto const format = static_cast<AVPixelFormat>(frame.format);
    int const size = av_image_get_buffer_size(format, frame.width, frame.height, 1);
    // Not 32 hex digits, so it can never equal a real digest.
    if (size < 0) return "unhashable";
    std::vector<std::uint8_t> packed(static_cast<std::size_t>(size));
    av_image_copy_to_buffer(packed.data(), size, frame.data, frame.linesize, format, frame.width, frame.height, 1);
    std::uint8_t digest[16];
    av_md5_sum(digest, packed.data(), size);
    static char const hex[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) {
        // High half first: 0x3a becomes "3a", the lowercase form framemd5 prints.
        text += hex[byte >> 4];
        text += hex[byte & 15];
    }
    return text;
}

// Starts wherever the source stands and ends at limit pictures or the first null sample. The limit
// is tested before each read, so no extra sample is taken from the source.
std::vector<Picture_t> ReadPictures(video::SampleSourceIntf_t& source, std::size_t limit) {
    std::vector<Picture_t> pictures;
    while (pictures.size() < limit) {
        auto sample = source.NextSample();
        if (!sample) break;
        AVFrame const& frame = FrameOf(*sample);
        pictures.push_back({PictureHash(frame), sample->TimeStamp(), sample->Duration(), frame.width, frame.height,
                            frame.format});
    }
    return pictures;
}

// Takes whole blocks, so the result may run past limit: with blocks of 1024 and a limit of 1500,
// 2048 samples come back.
Audio_t ReadAudio(video::SampleSourceIntf_t& source, long limit) {
    Audio_t audio;
    FloatConverter_t converter;
    while (audio.Count() < limit) {
        auto sample = source.NextSample();
        if (!sample) break;
        AVFrame const& frame = FrameOf(*sample);
        // Zero channels means no block has been read yet. Interleaved samples with differing
        // channel counts could not share one buffer.
        if (audio.channels != 0 && audio.channels != frame.ch_layout.nb_channels)
            throw std::runtime_error("the channel count changes mid-stream");
        audio.rate = frame.sample_rate;
        audio.channels = frame.ch_layout.nb_channels;
        // Recorded before Append adds the samples, while Count() is still this block's offset: two
        // blocks of 1024 get offsets 0 and 1024.
        audio.blocks.push_back({audio.Count(), frame.nb_samples, sample->TimeStamp()});
        converter.Append(frame, audio);
    }
    return audio;
}

}  // namespace vff::conformance
