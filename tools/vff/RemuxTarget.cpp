#include "RemuxTarget.h"

#include <algorithm>
#include <iterator>
#include <new>
#include <utility>

#include "Error.h"
#include "Interrupt.h"
#include "MediaInfo.h"
#include "Remux.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace vff {
namespace {

// The MPEG-TS muxer answers no codec question: what it cannot signal with a stream type of its
// own it writes as private data, which comes back as an opaque data stream. These are the
// codecs it signals and its demuxer reads back as themselves.
constexpr AVCodecID kTransportStreamCodecs[] = {
    AV_CODEC_ID_MPEG1VIDEO, AV_CODEC_ID_MPEG2VIDEO, AV_CODEC_ID_MPEG4, AV_CODEC_ID_H264, AV_CODEC_ID_HEVC,
    AV_CODEC_ID_MP2,        AV_CODEC_ID_MP3,        AV_CODEC_ID_AAC,   AV_CODEC_ID_AC3,  AV_CODEC_ID_EAC3,
    AV_CODEC_ID_DTS,        AV_CODEC_ID_OPUS,       AV_CODEC_ID_S302M,
};

bool IsTransportStream(AVOutputFormat const& format) { return std::string(format.name) == "mpegts"; }

// A muxer of the target's format that writes into memory, for trying a stream on it. It may
// open no file or location of its own: formats that do their own output (segments, image
// sequences, playlists) are not tried, and the protocol allow-list names no protocol.
class TrialOutput {
public:
    explicit TrialOutput(AVOutputFormat const& format) {
        if (format.flags & AVFMT_NOFILE) return;
        AVFormatContext* context = nullptr;
        if (avformat_alloc_output_context2(&context, &format, nullptr, nullptr) < 0) return;
        context_.reset(context);
        context_->protocol_whitelist = av_strdup("none");
        if (avio_open_dyn_buf(&context_->pb) < 0) context_->pb = nullptr;
    }
    TrialOutput(TrialOutput const&) = delete;
    TrialOutput& operator=(TrialOutput const&) = delete;
    // The memory is not a file the context's owner could close: it is taken off first, and
    // freed once the context (and the muxer begun by the header) is gone.
    ~TrialOutput() {
        if (!context_ || !context_->pb) return;
        AVIOContext* memory = std::exchange(context_->pb, nullptr);
        context_.reset();
        std::uint8_t* bytes = nullptr;
        avio_close_dyn_buf(memory, &bytes);
        av_free(bytes);
    }

    // True when the muxer writes its header for this stream alone. False only for a definite
    // refusal; a trial that cannot be set up answers true and leaves the verdict to the real
    // output and the reading back.
    bool Takes(AVStream const& in) {
        if (!context_ || !context_->pb) return true;
        AVStream* stream = avformat_new_stream(context_.get(), nullptr);
        if (!stream || avcodec_parameters_copy(stream->codecpar, in.codecpar) < 0) return true;
        stream->codecpar->codec_tag = OutputCodecTag(*context_->oformat, *in.codecpar);
        stream->time_base = in.time_base;
        stream->disposition = in.disposition;
        return avformat_write_header(context_.get(), nullptr) >= 0;
    }

private:
    video::ffmpeg::OutputContextPtr context_;
};

enum class Answer { takes, refuses, unknown };

// What the muxer's codec list or tag table says of the codec, or for MPEG-TS what it signals.
Answer ListedAnswer(AVOutputFormat const& format, AVCodecID codec) {
    if (codec == AV_CODEC_ID_NONE) return Answer::refuses;
    int const answer = avformat_query_codec(&format, codec, FF_COMPLIANCE_NORMAL);
    if (answer > 0) return Answer::takes;
    if (answer == 0) return Answer::refuses;
    if (!IsTransportStream(format)) return Answer::unknown;
    bool const signalled = std::find(std::begin(kTransportStreamCodecs), std::end(kTransportStreamCodecs), codec) !=
                           std::end(kTransportStreamCodecs);
    return signalled ? Answer::takes : Answer::refuses;
}

// The file just written, opened as a local file only, with its streams told. No frame rate is
// measured (fpsprobesize 0): for a container that keeps no rate (MPEG-TS) that reads and
// decodes the first frames of each stream, several times the work of the whole copy at 1080p.
video::ffmpeg::InputContextPtr OpenWritten(std::string const& path) {
    video::ffmpeg::Dictionary options;
    options.Set("protocol_whitelist", "file");
    options.Set("fpsprobesize", "0");
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) throw std::bad_alloc();
    raw->interrupt_callback = {[](void*) { return Interrupted() ? 1 : 0; }, nullptr};  // Ctrl-C
    // On failure avformat_open_input frees the context itself.
    Check(avformat_open_input(&raw, path.c_str(), nullptr, options.Address()), "reading back " + path);
    video::ffmpeg::InputContextPtr context(raw);
    Check(avformat_find_stream_info(context.get(), nullptr), "reading back " + path);
    return context;
}

}  // namespace

std::string StreamKind(AVMediaType type) {
    char const* name = av_get_media_type_string(type);
    return name ? name : "unknown";
}

std::string CannotHold(AVOutputFormat const& format, AVCodecParameters const& stream, std::string const& inputName) {
    return std::string(format.name) + " cannot hold the " + avcodec_get_name(stream.codec_id) + " " +
           StreamKind(stream.codec_type) + " of " + inputName;
}

void CheckTargetHolds(AVOutputFormat const& format, AVStream const& stream, RemuxJob const& job) {
    Answer const answer = ListedAnswer(format, stream.codecpar->codec_id);
    if (answer == Answer::unknown && !job.readBack)
        throw Error(std::string(format.name) + " keeps no list of the codecs it can hold, and " + job.output +
                    " is not a file that can be read back to check the " + avcodec_get_name(stream.codecpar->codec_id) +
                    " " + StreamKind(stream.codecpar->codec_type) + " of " + job.inputName);
    if (answer == Answer::refuses || !TrialOutput(format).Takes(stream))
        throw Error(CannotHold(format, *stream.codecpar, job.inputName));
}

unsigned int OutputCodecTag(AVOutputFormat const& format, AVCodecParameters const& stream) {
    unsigned int const tag = stream.codec_tag;
    if (tag == 0 || !format.codec_tag) return 0;
    if (av_codec_get_id(format.codec_tag, tag) != stream.codec_id) return 0;
    return tag;
}

std::string LeaveOutHint(AVStream const& stream) {
    if (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) return " (--no-data leaves it out)";
    switch (stream.codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO: return "";
        case AVMEDIA_TYPE_AUDIO: return " (--no-audio leaves it out)";
        case AVMEDIA_TYPE_SUBTITLE: return " (--no-subtitles leaves it out)";
        default: return " (--no-data leaves it out)";
    }
}

double CheckWrittenStreams(std::string const& path, AVOutputFormat const& format,
                           std::vector<CopiedStream> const& copied, std::string const& inputName) {
    video::ffmpeg::InputContextPtr written = OpenWritten(path);
    AVFormatContext const& file = *written;
    for (std::size_t i = 0; i < copied.size(); ++i) {
        AVStream const& in = *copied[i].in;
        AVCodecParameters const& expected = *in.codecpar;
        bool const found = i < file.nb_streams && file.streams[i]->codecpar->codec_type == expected.codec_type &&
                           file.streams[i]->codecpar->codec_id != AV_CODEC_ID_NONE;
        if (found) continue;
        if (copied[i].packets == 0)
            throw Error(std::string(format.name) + " keeps no stream without packets, and the " +
                        avcodec_get_name(expected.codec_id) + " " + StreamKind(expected.codec_type) + " stream " +
                        std::to_string(in.index) + " of " + inputName + " has none" + LeaveOutHint(in));
        throw Error(CannotHold(format, expected, inputName));
    }
    return file.duration > 0 ? double(file.duration) / AV_TIME_BASE : 0.0;
}

}  // namespace vff
