#include "video/ffmpeg/impl/Mpeg4UserData.h"

#include <algorithm>
#include <cstring>

#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {

namespace {

constexpr std::uint8_t kUserData = 0xB2;
constexpr std::uint8_t kPicture = 0xB6;  // VOP
// An encoder writes one or two short strings; the decoder itself reads at most 255 bytes of one.
constexpr std::size_t kMostKept = 4;
constexpr std::size_t kLongest = 256;
// The first video packet comes within a few packets of the start in any interleaving; past this
// the stream is left as its header describes it.
constexpr int kMaxPackets = 256;

// The offset of the next start code (00 00 01) at or after `from`, or `size`.
std::size_t NextStartCode(std::uint8_t const* data, std::size_t size, std::size_t from) {
    for (std::size_t i = from; i + 3 <= size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    return size;
}

bool Holds(std::vector<std::uint8_t> const& data, std::vector<std::uint8_t> const& part) {
    return std::search(data.begin(), data.end(), part.begin(), part.end()) != data.end();
}

}  // namespace

bool Mpeg4UserData_t::Applies(AVCodecParameters const& parameters) {
    return parameters.codec_type == AVMEDIA_TYPE_VIDEO && parameters.codec_id == AV_CODEC_ID_MPEG4;
}

Mpeg4UserData_t Mpeg4UserData_t::ReadFrom(AVFormatContext& context, int stream) {
    Mpeg4UserData_t found;
    PacketPtr packet(av_packet_alloc());
    if (!packet) CHECK_FFMPEG(AVERROR(ENOMEM));
    for (int i = 0; i < kMaxPackets && av_read_frame(&context, packet.get()) >= 0; ++i) {
        bool const done = packet->stream_index == stream && found.See(*packet);
        av_packet_unref(packet.get());
        if (done) break;
    }
    return found;
}

bool Mpeg4UserData_t::See(AVPacket const& packet) {
    if (!packet.data || packet.size < 4) return false;
    auto const size = static_cast<std::size_t>(packet.size);
    for (std::size_t at = NextStartCode(packet.data, size, 0); at + 3 < size;) {
        std::uint8_t const code = packet.data[at + 3];
        if (code == kPicture) return true;
        std::size_t const next = NextStartCode(packet.data, size, at + 4);
        if (code == kUserData && next - at <= kLongest && kept_.size() < kMostKept) {
            std::vector<std::uint8_t> part(packet.data + at, packet.data + next);
            if (std::find(kept_.begin(), kept_.end(), part) == kept_.end()) kept_.push_back(std::move(part));
        }
        at = next;
    }
    return false;
}

void Mpeg4UserData_t::AddTo(AVCodecParameters& parameters) const {
    std::uint8_t const* const given = parameters.extradata;
    std::vector<std::uint8_t> header(given, given + std::max(parameters.extradata_size, 0));
    std::size_t const givenSize = header.size();
    for (auto const& part : kept_)
        if (!Holds(header, part)) header.insert(header.end(), part.begin(), part.end());
    if (header.size() == givenSize) return;
    // FFmpeg reads extradata with its bit reader, which may look past the end into the padding.
    auto* data = static_cast<std::uint8_t*>(av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!data) CHECK_FFMPEG(AVERROR(ENOMEM));
    std::memcpy(data, header.data(), header.size());
    av_freep(&parameters.extradata);
    parameters.extradata = data;
    parameters.extradata_size = static_cast<int>(header.size());
}

}  // namespace video::ffmpeg
