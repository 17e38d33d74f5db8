/*
 * Holds back the packets of MPEG audio streams after a seek until one begins at a real frame, so
 * that a chance sync pattern inside a frame is not taken for a start. The constructor notes what
 * each stream's headers should say, and Restart arms the check for the streams of a known layer.
 * Admits then compares each packet's header with those values and disarms its stream at the first
 * match, or once too many were left out. Stop disarms all streams at once.
 */
#include "video/ffmpeg/impl/MpegAudioFrameStart.h"

#include <cstddef>
#include <optional>

#include "base/system/Log.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {

namespace {

// A false start is a few of the parser's cuts within one container packet; far more are not.
constexpr int kMaxLeftOut = 32;

struct Header_t {
    int layer;
    int sampleRate;
    int channels;
    int frameSize;  // bytes; 0 for the free format, whose size the header does not give
};

// Kilobits per second by [MPEG-1 or not][layer - 1][index]; index 0 is the free format.
constexpr int kBitRates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};
// MPEG-1 rates; ReadHeader halves them for MPEG-2 and quarters them for MPEG-2.5, as 44100, 22050,
// 11025.
constexpr int kSampleRates[3] = {44100, 48000, 32000};

std::optional<Header_t> ReadHeader(std::uint8_t const* bytes, int size) {
    if (size < 4) return std::nullopt;
    std::uint32_t const word = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | bytes[3];
    if ((word & 0xFFE00000u) != 0xFFE00000u) return std::nullopt;
    int const version = static_cast<int>((word >> 19) & 3);  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    int const layer = 4 - static_cast<int>((word >> 17) & 3);
    int const rateIndex = static_cast<int>((word >> 12) & 15);
    int const sampleRateIndex = static_cast<int>((word >> 10) & 3);
    // Reserved values mark a false sync, and past this check the layer and both indices stay
    // within the tables.
    if (version == 1 || layer == 4 || rateIndex == 15 || sampleRateIndex == 3) return std::nullopt;
    bool const mpeg1 = version == 3;
    int const sampleRate = kSampleRates[sampleRateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    int const padding = static_cast<int>((word >> 9) & 1);
    int const channels = ((word >> 6) & 3) == 3 ? 1 : 2;
    long const bitRate = 1000L * kBitRates[mpeg1 ? 0 : 1][layer - 1][rateIndex];
    // FF FB 90 00 is MPEG-1 layer 3 at 128 kbit/s and 44100 Hz: 144 * 128000 / 44100 gives 417
    // bytes, 418 with padding. Layer 1 counts in slots of four bytes, so its division is cut off
    // before the multiplication.
    int frameSize = 0;
    if (bitRate > 0) {
        if (layer == 1)
            frameSize = static_cast<int>((12 * bitRate / sampleRate + padding) * 4);
        else if (layer == 3 && !mpeg1)
            frameSize = static_cast<int>(72 * bitRate / sampleRate + padding);
        else
            frameSize = static_cast<int>(144 * bitRate / sampleRate + padding);
    }
    return Header_t{layer, sampleRate, channels, frameSize};
}

int Layer(AVCodecID codec) {
    switch (codec) {
        case AV_CODEC_ID_MP1: return 1;
        case AV_CODEC_ID_MP2: return 2;
        case AV_CODEC_ID_MP3: return 3;
        default: return 0;
    }
}

}  // namespace

// Without time stamp breaks in the format the list stays empty and Admits lets everything through.
// Otherwise every stream gets an entry, other codecs with layer 0, so that a packet's stream index
// finds its own.
MpegAudioFrameStart_t::MpegAudioFrameStart_t(AVFormatContext const& context) {
    if (!context.iformat || !(context.iformat->flags & AVFMT_TS_DISCONT)) return;
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        AVCodecParameters const& stream = *context.streams[i]->codecpar;
        streams_.push_back({Layer(stream.codec_id), stream.sample_rate, stream.ch_layout.nb_channels});
    }
}

void MpegAudioFrameStart_t::Restart() {
    for (Stream_t& stream : streams_) {
        stream.looking = stream.layer > 0;
        stream.leftOut = 0;
    }
}

void MpegAudioFrameStart_t::Stop() {
    for (Stream_t& stream : streams_) stream.looking = false;
}

bool MpegAudioFrameStart_t::Admits(AVPacket const& packet) {
    // Also covers streams the container added after construction.
    if (packet.stream_index < 0 || static_cast<std::size_t>(packet.stream_index) >= streams_.size())
        return true;
    Stream_t& stream = streams_[static_cast<std::size_t>(packet.stream_index)];
    if (!stream.looking) return true;
    // A sample rate or channel count the container does not know (0) is not compared.
    auto const ours = [&stream](std::optional<Header_t> const& header) {
        return header && header->layer == stream.layer &&
               (stream.sampleRate <= 0 || header->sampleRate == stream.sampleRate) &&
               (stream.channels <= 0 || header->channels == stream.channels);
    };
    std::optional<Header_t> const header = ReadHeader(packet.data, packet.size);
    bool starts = packet.pos >= 0 && ours(header);
    // A packet of another size than its header gives must hold a second matching header right
    // behind the first frame: with 417-byte frames, 834 bytes can pass and 300 cannot. The free
    // format gives no size, so its header alone decides.
    if (starts && header->frameSize > 0 && packet.size != header->frameSize)
        starts = packet.size > header->frameSize &&
                 ours(ReadHeader(packet.data + header->frameSize, packet.size - header->frameSize));
    // The count rises only for a rejected packet; the 33rd in a row is let through, so a stream
    // that never matches is not silenced for good.
    if (starts || ++stream.leftOut > kMaxLeftOut) {
        if (!starts)
            base::system::Log(
                base::system::LogLevel::Warning,
                "MpegAudioFrameStart_t: no frame start in the first packets after a seek; reading on");
        stream.looking = false;
    }
    return !stream.looking;
}

}  // namespace video::ffmpeg
