#include "video/metadata/AVFormatContextHandle.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
}

#include "base/string/WStrToStr.h"
#include "base/system/Log.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/metadata/IoBounds.h"
#include "video/metadata/RangedServerInput.h"
#include "video/metadata/RedirectTrail.h"
#include "video/metadata/RangelessServerInput.h"

namespace video::ffmpeg {
namespace {

// Remote locations may reach only network protocols, so a playlist or manifest cannot make
// FFmpeg read local files; local paths may reach only local ones.
constexpr char kRemoteProtocols[] = "http,https,tcp,tls,crypto";
constexpr char kLocalProtocols[] = "file,crypto,data";

bool HasScheme(std::string const& location, std::string const& scheme) {
    if (location.size() < scheme.size()) return false;
    return std::equal(scheme.begin(), scheme.end(), location.begin(),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// Maps the options record onto FFmpeg's option names (FFmpeg 5.1).
void FillOpenOptions(Dictionary& dict, std::string const& location, AVFormatContextOptions_t const& options) {
    bool remote = IsRemoteLocation(location);
    dict.Set("protocol_whitelist", remote ? kRemoteProtocols : kLocalProtocols);
    if (options.ioTimeoutMicroseconds > 0) {
        // rw_timeout covers every protocol's reads; http's own "timeout" also bounds the connect.
        dict.Set("rw_timeout", options.ioTimeoutMicroseconds);
        if (remote) dict.Set("timeout", options.ioTimeoutMicroseconds);
    }
    if (remote && options.reconnect) {
        dict.Set("reconnect", "1");
        dict.Set("reconnect_streamed", "1");
        // FFmpeg retries with growing pauses up to 120 s by default; keep the retries within
        // about the read time-out so a vanished server ends the read in bounded time.
        std::int64_t maxDelaySeconds = std::max<std::int64_t>(1, options.ioTimeoutMicroseconds / 1000000);
        dict.Set("reconnect_delay_max", maxDelaySeconds);
    }
    if (remote) {
        // FFmpeg accepts any certificate unless told to verify. Plain http passes the entries
        // on to the connection it opens when redirected to https, so they go with every
        // remote location.
        dict.Set("tls_verify", "1");
        if (!options.caFile.empty()) dict.Set("ca_file", options.caFile.c_str());
    }
    if (options.probeSize) dict.Set("probesize", static_cast<std::int64_t>(*options.probeSize));
}

// One level-0 line naming the failed call, the location (credentials masked), FFmpeg's
// description and why, when this handle knows better; then the exception. The location goes in
// as data, never as a format.
[[noreturn]] void ThrowOpenFailure(char const* call, int code, std::string const& location,
                                   std::uint16_t line, std::string const& why = "") {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned int>(code));
    base::system::Log(base::system::LogLevel::Error,
                      std::string(call) + " failed for \"" + base::string::RedactLocation(location) +
                          "\": Code " + hex + " \"" + FfmpegErrorText(code) + "\"" +
                          (why.empty() ? "" : " (" + why + ")"));
    throw FfmpegErrorException_t(__FILE__, line, code);
}

// The reason also goes to FFmpeg's log, where a host looks for the last error of a call.
void TellFfmpegLog(void* object, std::string const& location, std::string const& why) {
    av_log(object, AV_LOG_ERROR, "%s: %s\n", base::string::RedactLocation(location).c_str(), why.c_str());
}

// Containers without an index (WAV, AIFF) seek by the byte rate their header declares. FFmpeg's
// own ADPCM encoders declare one far from what the blocks hold (16000 bytes/s for 8 kHz mono IMA
// ADPCM, which holds about 4000), and a seek then lands seconds away from its target under a
// time that is not its own. The rate the blocks give is the one that places every block right.
void CorrectBlockByteRates(AVFormatContext& context) {
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        AVCodecParameters& par = *context.streams[i]->codecpar;
        bool const adpcm = par.codec_id >= AV_CODEC_ID_ADPCM_IMA_QT && par.codec_id < AV_CODEC_ID_AMR_NB;
        if (!adpcm || par.block_align <= 0 || par.sample_rate <= 0) continue;
        int const samples = av_get_audio_frame_duration2(&par, par.block_align);
        if (samples <= 0) continue;
        // FFmpeg seeks by whole bytes per second: the nearest whole one.
        std::int64_t const rate = 8 * av_rescale(par.block_align, par.sample_rate, samples);
        if (rate > 0 && std::llabs(par.bit_rate - rate) * 100 > rate) par.bit_rate = rate;
    }
}

// A FIFO or a device would block the open or never end; a folder is no media.
char const* NonRegularKind(std::string const& location) {
    std::string path = LocalFilePath(location);
    struct stat info{};
    if (path.empty() || stat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return nullptr;
    if (S_ISFIFO(info.st_mode)) return "a FIFO";
    if (S_ISDIR(info.st_mode)) return "a folder";
    if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) return "a device";
    return "a socket or other special file";
}

// Where an opened resource ended up after the server's redirects (http's "location").
std::string ReachedLocation(AVIOContext* io, char const* asked) {
    std::uint8_t* value = nullptr;
    if (av_opt_get(io, "location", AV_OPT_SEARCH_CHILDREN, &value) < 0 || !value) return asked;
    std::string reached(reinterpret_cast<char*>(value));
    av_free(value);
    return reached;
}


}  // namespace

std::string LocalFilePath(std::string const& location) {
    if (HasScheme(location, "file:")) return location.substr(5);
    std::size_t colon = location.find(':');
    bool scheme = colon != std::string::npos && colon > 1 &&
                  std::all_of(location.begin(), location.begin() + colon,
                              [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; });
    return scheme ? std::string() : location;
}

bool IsRemoteLocation(std::string const& location) {
    return HasScheme(location, "http://") || HasScheme(location, "https://");
}

std::string CanonicalLocation(std::string const& location) {
    if (!IsRemoteLocation(location)) return location;
    std::string canonical = location;
    std::size_t end = canonical.find(':');
    std::transform(canonical.begin(), canonical.begin() + static_cast<std::ptrdiff_t>(end), canonical.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return canonical;
}

AVFormatContextHandle_t::AVFormatContextHandle_t(std::string const& location,
                                                 AVFormatContextOptions_t options)
    : location_(location),
      options_(std::move(options)),
      remote_(IsRemoteLocation(location_)),
      bounds_(std::make_unique<IoBounds_t>(options_.ioTimeoutMicroseconds, options_.minimumBytesPerSecond)) {
    if (location_.find('\0') != std::string::npos)
        ThrowOpenFailure("AVFormatContextHandle_t (location holds a NUL byte)", AVERROR(EINVAL), location_, __LINE__);
    if (char const* kind = IsRemoteLocation(location_) ? nullptr : NonRegularKind(location_)) {
        std::string why = std::string("not a regular file but ") + kind;
        TellFfmpegLog(nullptr, location_, why);
        ThrowOpenFailure("avformat_open_input", AVERROR(EINVAL), location_, __LINE__, why);
    }
    avformat_network_init();
    Open();
}

// Opens the container with the callbacks of this handle installed: every I/O context goes
// through IoOpen (redirect checks, byte counts), every wait asks InterruptCallback.
void AVFormatContextHandle_t::Open() {
    InputContextPtr opened = OpenInput();
    int result = avformat_find_stream_info(opened.get(), nullptr);
    if (result < 0) FailOpen("avformat_find_stream_info", result, std::move(opened));
    // The demuxer carries on after a failed move: its stream information came from what the
    // server did not send.
    if (!InputFailure().empty()) FailOpen("avformat_find_stream_info", AVERROR(EIO), std::move(opened));
    CorrectBlockByteRates(*opened);
    bounds_->End(0, av_gettime_relative());
    input_ = std::move(opened);
}

int AVFormatContextHandle_t::OpenRemoteInput(AVIOContext** io) {
    *io = nullptr;
    // A pattern of files (".../img%03d.png") names a demuxer that opens each file itself, as
    // avformat_open_input finds by the name alone before it opens anything.
    std::string const url = CanonicalLocation(location_);
    AVProbeData byName{};
    byName.filename = url.c_str();
    int score = 0;
    if (av_probe_input_format2(&byName, 0, &score)) return 0;
    Dictionary options;
    FillOpenOptions(options, location_, options_);
    AVIOContext* body = nullptr;
    int result = IoOpen(watched_, &body, url.c_str(), AVIO_FLAG_READ, options.Address());
    bool const unexplained = refusal_.empty() && !bounds_->Struck() && !Aborted();
    if (unexplained && (result == AVERROR(EINVAL) || result == AVERROR(EIO))) {
        // FFmpeg's http says no more when redirects lead where it cannot go.
        refusal_ = WhyRedirectsFailed(location_, options_, watched_->interrupt_callback);
        if (!refusal_.empty()) TellFfmpegLog(watched_, location_, refusal_);
    }
    if (result < 0) return result;
    std::int64_t const size = avio_size(body);
    bool const ranges = body->seekable & AVIO_SEEKABLE_NORMAL;
    auto close = [this](AVIOContext* closed) { CloseBody(closed); };
    // Without a told length, a server with ranges is left to FFmpeg's http.
    if (size == 0 || (size < 0 && ranges)) {
        CloseBody(body);
        return 0;
    }
    if (ranges) {
        ranged_ = std::make_unique<RangedServerInput_t>(body, close);
        *io = ranged_->Context();
        return 0;
    }
    // A server that ignores byte ranges announces none: FFmpeg would read the location as a
    // stream, and take the whole file that comes back for the bytes any move asked for.
    CloseBody(body);
    base::system::Log(base::system::LogLevel::Warning,
                      "WARNING: AVFormatContextHandle_t: the server of \"" + base::string::RedactLocation(location_) +
                          "\" ignores byte ranges: every move back reads the file again from its start");
    rangeless_ = std::make_unique<RangelessServerInput_t>([this](AVIOContext** opened) { return OpenBody(opened); },
                                                          close, size, options_.reconnect);
    *io = rangeless_->Context();
    return 0;
}

std::string AVFormatContextHandle_t::InputFailure() const {
    if (ranged_) return ranged_->Failure();
    return rangeless_ ? rangeless_->Failure() : std::string();
}

// One request of the whole file for RangelessServerInput_t, through IoOpen like every other.
int AVFormatContextHandle_t::OpenBody(AVIOContext** body) {
    if (!watched_) return AVERROR(EINVAL);
    Dictionary options;
    FillOpenOptions(options, location_, options_);
    // FFmpeg's own reconnects would ask for a range and take the whole file for it.
    for (char const* option : {"reconnect", "reconnect_streamed", "reconnect_at_eof"}) options.Set(option, "0");
    return IoOpen(watched_, body, CanonicalLocation(location_).c_str(), AVIO_FLAG_READ, options.Address());
}

void AVFormatContextHandle_t::CloseBody(AVIOContext* body) {
    auto found = std::find(streams_.begin(), streams_.end(), body);
    if (found != streams_.end()) {
        closedBytes_ += body->bytes_read;
        streams_.erase(found);
    }
    avio_close(body);
}

[[noreturn]] void AVFormatContextHandle_t::FailOpen(char const* call, int result, InputContextPtr opened) {
    // The I/O contexts may be gone with the context: only the recorded reasons are read.
    bool struck = bounds_->Struck() && !Aborted();
    std::string why = struck ? bounds_->Failure() : refusal_;
    // The demuxer blames the data it did not get ("moov atom not found"): the server's reply
    // was the cause, and is the last word in FFmpeg's log too.
    std::string const input = struck || !refusal_.empty() || Aborted() ? std::string() : InputFailure();
    if (!input.empty()) {
        why = input;
        result = AVERROR(EIO);
        TellFfmpegLog(nullptr, location_, why);
    }
    watched_ = nullptr;
    streams_.clear();
    opened.reset();  // closed before the network is let go
    rangeless_.reset();
    ranged_.reset();
    avformat_network_deinit();
    ThrowOpenFailure(call, struck ? AVERROR(ETIMEDOUT) : result, location_, __LINE__, why);
}

InputContextPtr AVFormatContextHandle_t::OpenInput() {
    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        avformat_network_deinit();
        ThrowOpenFailure("avformat_alloc_context", AVERROR(ENOMEM), location_, __LINE__);
    }
    // The callbacks reach this handle's own state: no global is touched from FFmpeg's threads.
    context->interrupt_callback.callback = &AVFormatContextHandle_t::InterruptCallback;
    context->interrupt_callback.opaque = this;
    context->opaque = this;
    defaultOpen_ = context->io_open;
    defaultClose_ = context->io_close2;
    context->io_open = &AVFormatContextHandle_t::IoOpen;
    context->io_close2 = &AVFormatContextHandle_t::IoClose;
    context->flags |= options_.flags;
    watched_ = context;

    bounds_->Begin(IoBounds_t::Phase_t::Open, 0, av_gettime_relative());
    if (IsRemoteLocation(location_)) {
        // FFmpeg's opener compares what it opens with the context's own location, which
        // avformat_open_input sets (and would not free) later.
        context->url = av_strdup(CanonicalLocation(location_).c_str());
        int result = context->url ? OpenRemoteInput(&context->pb) : AVERROR(ENOMEM);
        av_freep(&context->url);
        if (result < 0) {
            avformat_free_context(context);
            FailOpen("avformat_open_input", result, nullptr);
        }
    }
    Dictionary dict;
    FillOpenOptions(dict, location_, options_);
    // On failure avformat_open_input frees the context itself (not an I/O context it was given).
    int result = avformat_open_input(&context, CanonicalLocation(location_).c_str(), nullptr, dict.Address());
    if (result < 0) FailOpen("avformat_open_input", result, nullptr);
    return InputContextPtr(context);
}

AVFormatContextHandle_t::AVFormatContextHandle_t(AVFormatContext* output) : output_(output), remote_(false) {
    if (output && output->url) location_ = output->url;
}

AVFormatContextHandle_t::~AVFormatContextHandle_t() {
    // An output's owner closes the file it opened and frees it; an input is closed before the
    // network it was opened with is let go. The interrupt callback is asked while the I/O
    // contexts close: it must not count them.
    if (!input_) return;
    watched_ = nullptr;
    streams_.clear();
    input_.reset();
    rangeless_.reset();  // after the container that reads it
    ranged_.reset();
    avformat_network_deinit();
}

AVFormatContext& AVFormatContextHandle_t::FormatContext() const { return input_ ? *input_ : *output_; }

int AVFormatContextHandle_t::InterruptCallback(void* opaque) {
    auto* self = static_cast<AVFormatContextHandle_t*>(opaque);
    bool hostStop = self->options_.interrupt && self->options_.interrupt->load();
    return self->abort_.load() || hostStop || self->BoundsExceeded() ? 1 : 0;
}

std::string AVFormatContextHandle_t::IoFailure() const {
    std::string bound = bounds_ ? bounds_->Failure() : std::string();
    return bound.empty() ? InputFailure() : bound;
}

bool AVFormatContextHandle_t::BoundsExceeded() {
    if (bounds_->Struck()) return true;
    if (!bounds_->Watching()) return false;
    std::string const& why = bounds_->Check(bounds_->CountsBytes() ? BytesRead() : 0, av_gettime_relative());
    if (why.empty()) return false;
    TellFfmpegLog(watched_, location_, why);
    base::system::Log(base::system::LogLevel::Error,
                      "I/O of \"" + base::string::RedactLocation(location_) + "\" ended: " + why);
    return true;
}

std::int64_t AVFormatContextHandle_t::BytesRead() const {
    std::int64_t bytes = closedBytes_;
    for (AVIOContext const* io : streams_) bytes += io->bytes_read;
    return bytes;
}

std::string AVFormatContextHandle_t::Refusal(std::string const& asked, std::string const& reached) const {
    if (!IsRemoteLocation(location_)) return "";
    std::string shownAsked = base::string::RedactLocation(asked);
    std::string shownReached = base::string::RedactLocation(reached);
    std::string path = shownAsked == shownReached ? shownReached : shownAsked + " led to " + shownReached;
    if (!IsRemoteLocation(reached)) return "refused: " + path + ", which is not an http(s) address";
    if (HasScheme(location_, "https://") && !HasScheme(reached, "https://"))
        return "refused: " + path + ", plain http under an https location";
    return "";
}

int AVFormatContextHandle_t::IoOpen(AVFormatContext* context, AVIOContext** io, char const* url, int flags,
                                    AVDictionary** options) {
    auto* self = static_cast<AVFormatContextHandle_t*>(context->opaque);
    int result = self->defaultOpen_(context, io, url, flags, options);
    if (result < 0) return result;
    // Checked before the demuxer reads a byte of it.
    std::string why = self->Refusal(url, ReachedLocation(*io, url));
    if (!why.empty()) {
        self->defaultClose_(context, *io);
        *io = nullptr;
        TellFfmpegLog(context, self->location_, why);
        self->refusal_ = why;
        return AVERROR(EPERM);
    }
    self->streams_.push_back(*io);
    return result;
}

int AVFormatContextHandle_t::IoClose(AVFormatContext* context, AVIOContext* io) {
    auto* self = static_cast<AVFormatContextHandle_t*>(context->opaque);
    auto found = std::find(self->streams_.begin(), self->streams_.end(), io);
    if (found != self->streams_.end()) {
        self->closedBytes_ += io->bytes_read;
        self->streams_.erase(found);
    }
    return self->defaultClose_(context, io);
}

AVFormatContextHandle_t::IoOperation_t::IoOperation_t(AVFormatContext& context) {
    if (context.interrupt_callback.callback != &AVFormatContextHandle_t::InterruptCallback) return;
    auto* handle = static_cast<AVFormatContextHandle_t*>(context.interrupt_callback.opaque);
    if (!handle->remote_) return;
    handle_ = handle;
    bool const outermost = !handle_->bounds_->CountsBytes();
    // A failed read that the demuxer took as a short packet surfaces in a later call, from the
    // error the container's I/O keeps: the reason stays as long as that error does.
    bool const healthy = !context.pb || context.pb->error == 0;
    if (outermost && healthy && handle_->ranged_) handle_->ranged_->ClearFailure();
    if (outermost && healthy && handle_->rangeless_) handle_->rangeless_->ClearFailure();
    handle_->bounds_->Begin(IoBounds_t::Phase_t::Read, handle_->BytesRead(), av_gettime_relative());
}

AVFormatContextHandle_t::IoOperation_t::~IoOperation_t() {
    if (handle_) handle_->bounds_->End(handle_->BytesRead(), av_gettime_relative());
}

}  // namespace video::ffmpeg
