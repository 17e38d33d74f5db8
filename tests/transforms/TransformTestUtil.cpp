/*
 * Builds the synthetic input of the transform tests and reads back what the transforms produce.
 * Descriptions stand in for stream metadata, the Make functions allocate FFmpeg frames through
 * av_frame_get_buffer and fill them with known values, and a transform's output goes through Drain
 * and Av to the plain AVFrame whose bytes a test compares. Audio passes through one pair of
 * converters, so tests work with doubles whatever the sample format or the layout of channels in
 * memory. TestPool is the only part with lasting state: a list of free frames and a count of
 * returns, both read and changed under its mutex once Make has filled it.
 */
#include "transforms/TransformTestUtil.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "support/ReferenceDecode.h"
#include "video/ffmpeg/impl/FfmpegPtr.h"
#include "video/metadata/FormatTables.h"

namespace vff::test {

using video::ffmpeg::AudioFrame_t;
using video::ffmpeg::Frame_t;

// A time base with denominator 0, the declared default, is replaced by one tick per sample: at
// 48000 Hz that is 1/48000. The bit depth follows from the FFmpeg sample format, and a format
// without an FFmpeg counterpart gets 0 bits instead of an error.
std::unique_ptr<video::AudioMetadata_t> AudioDescription(video::AudioFormat_t format, int rate, int channels,
                                                         int layout, video::Rational_t timeBase) {
    video::AudioInfo_t info;
    info.streamIndex = 0;
    info.sampleRate = rate;
    info.channels = channels;
    info.format = format;
    AVSampleFormat const sampleFormat = video::ffmpeg::ToFfmpegAudioFormat(format);
    info.bitsPerSample = sampleFormat == AV_SAMPLE_FMT_NONE ? 0 : av_get_bytes_per_sample(sampleFormat) * 8;
    info.channelLayout = layout;
    info.timeBase = timeBase.den == 0 ? video::Rational_t{1, rate} : timeBase;
    return std::make_unique<video::AudioMetadata_t>(info);
}

// The frame rate is the reciprocal of the time base, so one tick is one picture: 1/25 gives 25/1.
// Sizes are passed on unchecked, which lets a test describe a 0x480 output and see it refused by
// the graph.
std::unique_ptr<video::VideoMetadata_t> VideoDescription(unsigned int width, unsigned int height,
                                                         video::VideoFormat_t format, video::Rational_t sar,
                                                         video::Rational_t timeBase) {
    video::VideoInfo_t info;
    info.streamIndex = 0;
    info.width = width;
    info.height = height;
    info.format = format;
    info.timeBase = timeBase;
    info.frameRate = {timeBase.den, timeBase.num};
    info.sampleAspectRatio = sar;
    return std::make_unique<video::VideoMetadata_t>(info);
}

namespace {

// Planar formats are first mapped to their packed twin, so one case serves both. Integers are
// divided by the magnitude of their most negative value: for S16, -32768 reads as -1.0 and 32767
// as about 0.99997. U8 is unsigned with silence at 128.
double Read(AVSampleFormat format, uint8_t const* p) {
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: return (*p - 128) / 128.0;
        case AV_SAMPLE_FMT_S16: return *reinterpret_cast<int16_t const*>(p) / 32768.0;
        case AV_SAMPLE_FMT_S32: return *reinterpret_cast<int32_t const*>(p) / 2147483648.0;
        case AV_SAMPLE_FMT_S64: return static_cast<double>(*reinterpret_cast<int64_t const*>(p)) / 9223372036854775808.0;
        case AV_SAMPLE_FMT_FLT: return *reinterpret_cast<float const*>(p);
        case AV_SAMPLE_FMT_DBL: return *reinterpret_cast<double const*>(p);
        default: throw std::logic_error("sample format not handled by the test");
    }
}

// The integer formats up to S32 scale by the largest positive value, so that 1.0 does not
// overflow. Read divides by one more than that, so a round trip is slightly off: 1.0 is stored in
// S16 as 32767 and comes back as about 0.99997. Comparisons need a tolerance for this. Values are
// expected within [-1, 1].
void Write(AVSampleFormat format, uint8_t* p, double v) {
    switch (av_get_packed_sample_fmt(format)) {
        case AV_SAMPLE_FMT_U8: *p = static_cast<uint8_t>(std::lround(v * 127.0) + 128); break;
        case AV_SAMPLE_FMT_S16:
            *reinterpret_cast<int16_t*>(p) = static_cast<int16_t>(std::lround(v * 32767.0));
            break;
        case AV_SAMPLE_FMT_S32:
            *reinterpret_cast<int32_t*>(p) = static_cast<int32_t>(std::llround(v * 2147483647.0));
            break;
        // v * 2^63 rounded in double: |v| <= 1 - 2^-53 stays inside the 64-bit range.
        case AV_SAMPLE_FMT_S64:
            *reinterpret_cast<int64_t*>(p) = static_cast<int64_t>(std::min(v, 1.0 - 0x1p-53) * 9223372036854775808.0);
            break;
        case AV_SAMPLE_FMT_FLT: *reinterpret_cast<float*>(p) = static_cast<float>(v); break;
        case AV_SAMPLE_FMT_DBL: *reinterpret_cast<double*>(p) = v; break;
        default: throw std::logic_error("sample format not handled by the test");
    }
}

// Where sample i of channel c lives.
uint8_t* SampleAddress(AVFrame const& frame, int channel, int index) {
    auto const format = static_cast<AVSampleFormat>(frame.format);
    int const bytes = av_get_bytes_per_sample(format);
    // Each channel has its own plane here. extended_data also reaches the planes beyond the eight
    // pointers that data can hold.
    if (av_sample_fmt_is_planar(format)) return frame.extended_data[channel] + index * bytes;
    // Channels alternate within a single plane: in stereo S16, sample 3 of channel 1 starts at
    // byte (3 * 2 + 1) * 2 = 14.
    return frame.extended_data[0] + (index * frame.ch_layout.nb_channels + channel) * bytes;
}

}  // namespace

// The value function is called for the whole of channel 0, then for channel 1 and so on, so it
// should depend on its arguments and not on the order of calls.
std::shared_ptr<AudioFrame_t> MakeAudio(AVSampleFormat format, int channels, int rate, int samples,
                                        double timeStamp, SampleValue const& value) {
    auto block = std::make_shared<AudioFrame_t>();
    AVFrame* frame = block->Frame();
    // Format, channel layout and sample count have to be set before av_frame_get_buffer, which
    // works out the plane sizes from them.
    frame->format = format;
    av_channel_layout_default(&frame->ch_layout, channels);
    frame->sample_rate = rate;
    frame->nb_samples = samples;
    if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("av_frame_get_buffer failed");
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i) Write(format, SampleAddress(*frame, c, i), value(c, i));
    block->TimeStamp(timeStamp);
    block->Duration(static_cast<double>(samples) / rate);
    return block;
}

std::vector<double> ChannelSamples(AVFrame const& frame, int channel) {
    std::vector<double> samples(frame.nb_samples);
    for (int i = 0; i < frame.nb_samples; ++i)
        samples[i] = Read(static_cast<AVSampleFormat>(frame.format), SampleAddress(frame, channel, i));
    return samples;
}

// The end is clamped to the vector, so the default SIZE_MAX means up to the last sample. An empty
// range, or one that begins past the end, gives 0.0 and avoids a division by zero.
double Rms(std::vector<double> const& samples, std::size_t begin, std::size_t end) {
    end = std::min(end, samples.size());
    double sum = 0.0;
    for (std::size_t i = begin; i < end; ++i) sum += samples[i] * samples[i];
    return end > begin ? std::sqrt(sum / static_cast<double>(end - begin)) : 0.0;
}

// The values are written byte by byte, so they are true Y, U and V samples only in planar formats
// of 8 bits. In a packed format everything lies in plane 0 and each byte gets y.
std::shared_ptr<Frame_t> MakePicture(int width, int height, AVPixelFormat format, int y, int u, int v,
                                     double timeStamp) {
    auto picture = std::make_shared<Frame_t>();
    AVFrame* frame = picture->Frame();
    frame->width = width;
    frame->height = height;
    frame->format = format;
    if (av_frame_get_buffer(frame, 0) < 0) throw std::runtime_error("av_frame_get_buffer failed");
    int const values[3] = {y, u, v};
    AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(format);
    for (int plane = 0; plane < 3 && frame->data[plane]; ++plane) {
        // Subsampled chroma rounds up, so an odd height keeps its last line: 361 luma rows have
        // 181 chroma rows in 4:2:0.
        int const rows = plane == 0 ? height : AV_CEIL_RSHIFT(height, descriptor->log2_chroma_h);
        for (int row = 0; row < rows; ++row)
            std::fill_n(frame->data[plane] + row * frame->linesize[plane], frame->linesize[plane],
                        values[plane]);
    }
    picture->TimeStamp(timeStamp);
    picture->Duration(0.04);
    return picture;
}

std::shared_ptr<Frame_t> MakeBlackPicture(int width, int height, AVPixelFormat format, bool* black) {
    auto picture = std::make_shared<Frame_t>();
    AVFrame* f = picture->Frame();
    f->width = width;
    f->height = height;
    f->format = format;
    picture->Duration(0.04);
    bool filled = false;
    // A failed allocation does not throw here, unlike in MakePicture: the frame is returned
    // without planes and black is reported as false.
    if (av_frame_get_buffer(f, 0) >= 0) {
        AVPixFmtDescriptor const* descriptor = av_pix_fmt_desc_get(format);
        // Zero is black in XYZ and in grey of either range; the "J" formats are full range. A
        // palette's zeros are whatever the palette says.
        std::string const name = descriptor->name;
        bool const xyz = name.rfind("xyz", 0) == 0;
        // These formats skip av_image_fill_black and go straight to the zero fill below.
        bool const zero = xyz || (descriptor->flags & AV_PIX_FMT_FLAG_PAL);
        bool const full = descriptor->nb_components <= 2 || name.rfind("yuvj", 0) == 0;
        // av_image_fill_black takes its line sizes as ptrdiff_t, while the frame stores them as
        // int, hence the copy.
        ptrdiff_t lines[4] = {f->linesize[0], f->linesize[1], f->linesize[2], f->linesize[3]};
        filled = !zero && av_image_fill_black(f->data, lines, format, full ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG,
                                              width, height) >= 0;
        // Clearing the whole reference-counted buffers needs no knowledge of the format's plane
        // heights or packing, so it works for whatever the library call could not fill.
        if (!filled)
            for (int plane = 0; plane < 4 && f->buf[plane]; ++plane)
                std::fill_n(f->buf[plane]->data, f->buf[plane]->size, 0);
        // Zeroed XYZ counts as black, while a palette picture or one the library could not fill
        // stays reported as not known to be black.
        filled = filled || xyz;
    }
    if (black) *black = filled;
    return picture;
}

// Only yuva444p and RGBA are painted directly. Any other format starts as RGBA grey 200 and is
// converted, which gives a limited-range luma of 16 + 200 * 219 / 255, about 188.
std::shared_ptr<Frame_t> MakeTranslucentPicture(AVPixelFormat format) {
    auto picture = std::make_shared<Frame_t>();
    AVFrame* f = picture->Frame();
    f->width = 48;
    f->height = 16;
    bool const yuva = format == AV_PIX_FMT_YUVA444P;
    f->format = yuva ? AV_PIX_FMT_YUVA444P : AV_PIX_FMT_RGBA;
    if (av_frame_get_buffer(f, 0) < 0) throw std::runtime_error("av_frame_get_buffer failed");
    auto alpha = [](int x) { return static_cast<std::uint8_t>(x < 16 ? 255 : x < 32 ? 128 : 0); };
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 48; ++x) {
            if (!yuva) {
                std::uint8_t* p = f->data[0] + y * f->linesize[0] + 4 * x;
                p[0] = p[1] = p[2] = 200;
                p[3] = alpha(x);
            } else {
                // Chroma is not subsampled in 4:4:4, so the same x and y address all four planes.
                f->data[0][y * f->linesize[0] + x] = 180;
                f->data[1][y * f->linesize[1] + x] = 128;
                f->data[2][y * f->linesize[2] + x] = 128;
                f->data[3][y * f->linesize[3] + x] = alpha(x);
            }
        }
    picture->Duration(0.04);
    if (f->format == format) return picture;
    // Other formats with alpha: the RGBA picture converted as it is, alpha kept (nothing blended).
    auto converted = std::make_shared<Frame_t>();
    AVFrame* c = converted->Frame();
    c->width = f->width;
    c->height = f->height;
    c->format = format;
    if (av_frame_get_buffer(c, 0) < 0) throw std::runtime_error("av_frame_get_buffer failed");
    // Source and target have the same size and point sampling is used, so the alpha steps at
    // columns 16 and 32 are not smoothed.
    SwsContext* context = sws_getContext(f->width, f->height, AV_PIX_FMT_RGBA, c->width, c->height, format,
                                         SWS_POINT, nullptr, nullptr, nullptr);
    if (!context) throw std::runtime_error(std::string("no conversion to ") + av_get_pix_fmt_name(format));
    sws_scale(context, f->data, f->linesize, 0, f->height, c->data, c->linesize);
    sws_freeContext(context);
    converted->Duration(0.04);
    return converted;
}

std::vector<std::shared_ptr<Frame_t>> Decode(std::string const& path, AVMediaType type) {
    std::vector<std::shared_ptr<Frame_t>> frames;
    DecodeStream(path, type, [&](AVFrame& decoded, AVStream const& stream) {
        std::shared_ptr<Frame_t> frame =
            type == AVMEDIA_TYPE_AUDIO ? std::make_shared<AudioFrame_t>() : std::make_shared<Frame_t>();
        // The move hands over the buffers without copying and leaves decoded blank, so the
        // timestamps below must be read from the new frame.
        av_frame_move_ref(frame->Frame(), &decoded);
        double const timeBase = av_q2d(stream.time_base);
        frame->TimeStamp(frame->Frame()->best_effort_timestamp * timeBase);
        frame->Duration(frame->Frame()->pkt_duration * timeBase);
        frames.push_back(frame);
        return true;
    });
    return frames;
}

// The reference points into the sample, so the caller must keep the sample alive while using it. A
// null sample or one of another type throws.
AVFrame const& Av(std::shared_ptr<video::MediaSampleIntf_t> const& sample) {
    auto frame = std::dynamic_pointer_cast<Frame_t>(sample);
    if (!frame || !frame->Frame()) throw std::logic_error("not a frame");
    return *frame->Frame();
}

// Stops at the first null sample. It does not tell the transform that input has ended, so more may
// come after further input.
std::vector<std::shared_ptr<video::MediaSampleIntf_t>> Drain(video::TransformIntf_t& transform) {
    std::vector<std::shared_ptr<video::MediaSampleIntf_t>> samples;
    while (auto sample = transform.NextSample()) samples.push_back(sample);
    return samples;
}

std::shared_ptr<TestPool> TestPool::Make(unsigned int width, unsigned int height, video::VideoFormat_t format,
                                         int count) {
    // The constructor is private, which rules out make_shared. The shared_ptr must exist before
    // weak_from_this is called, or the weak reference would be empty.
    std::shared_ptr<TestPool> pool(new TestPool);
    video::ffmpeg::FrameAllocationStrategy_t allocator(width, height, format);
    // Set before the first allocation, so every frame in the pool is made by an allocator that
    // already knows it. The reference is weak because the pool owns these frames and should not be
    // kept alive through them.
    allocator.Pool(pool->weak_from_this());
    for (int i = 0; i < count; ++i) pool->free_.push_back(allocator.AllocateFrame());
    return pool;
}

std::size_t TestPool::FreeSamples() const {
    std::lock_guard lock(mutex_);
    return free_.size();
}

// An exhausted pool gives null at once; it neither waits nor allocates. The frame returned last is
// handed out first.
std::shared_ptr<video::MediaSampleIntf_t> TestPool::AcquireSample() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    auto sample = free_.back();
    free_.pop_back();
    return sample;
}

// The count goes up on every return, including repeated ones of the same frame: two frames that
// each go out and back three times leave Returns() at 6 and FreeSamples() at 2.
void TestPool::ReturnSample(std::shared_ptr<video::MediaSampleIntf_t> const& sample) {
    std::lock_guard lock(mutex_);
    free_.push_back(sample);
    ++returns_;
}

int TestPool::Returns() const {
    std::lock_guard lock(mutex_);
    return returns_;
}

}  // namespace vff::test
