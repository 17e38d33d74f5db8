#include "video/metadata/AVFormatContextHandle.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/string/WStrToStr.h"
#include "base/system/Log.h"
#include "video/ffmpeg/FfmpegError.h"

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

// One level-0 line naming the failed call, the location (credentials masked) and FFmpeg's
// description; then the exception. The location goes in as data, never as a format.
[[noreturn]] void ThrowOpenFailure(char const* call, int code, std::string const& location,
                                   std::uint16_t line) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned int>(code));
    base::system::Log(base::system::LogLevel::Error,
                      std::string(call) + " failed for \"" + base::string::RedactLocation(location) +
                          "\": Code " + hex + " \"" + FfmpegErrorText(code) + "\"");
    throw FfmpegErrorException_t(__FILE__, line, code);
}

}  // namespace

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
    : location_(location), options_(std::move(options)) {
    if (location_.find('\0') != std::string::npos)
        ThrowOpenFailure("AVFormatContextHandle_t (location holds a NUL byte)", AVERROR(EINVAL), location_, __LINE__);
    avformat_network_init();
    AVFormatContext* context = avformat_alloc_context();
    if (!context) {
        avformat_network_deinit();
        ThrowOpenFailure("avformat_alloc_context", AVERROR(ENOMEM), location_, __LINE__);
    }
    // The callback reaches this handle's own state: no global is touched from FFmpeg's threads.
    context->interrupt_callback.callback = &AVFormatContextHandle_t::InterruptCallback;
    context->interrupt_callback.opaque = this;
    context->flags |= options_.flags;

    Dictionary dict;
    FillOpenOptions(dict, location_, options_);
    // On failure avformat_open_input frees the context itself.
    int result = avformat_open_input(&context, CanonicalLocation(location_).c_str(), nullptr, dict.Address());
    if (result < 0) {
        avformat_network_deinit();
        ThrowOpenFailure("avformat_open_input", result, location_, __LINE__);
    }
    InputContextPtr opened(context);
    result = avformat_find_stream_info(opened.get(), nullptr);
    if (result < 0) {
        opened.reset();  // closed before the network is let go
        avformat_network_deinit();
        ThrowOpenFailure("avformat_find_stream_info", result, location_, __LINE__);
    }
    input_ = std::move(opened);
}

AVFormatContextHandle_t::AVFormatContextHandle_t(AVFormatContext* output) : output_(output) {
    if (output && output->url) location_ = output->url;
}

AVFormatContextHandle_t::~AVFormatContextHandle_t() {
    // An output's owner closes the file it opened and frees it; an input is closed before the
    // network it was opened with is let go.
    if (!input_) return;
    input_.reset();
    avformat_network_deinit();
}

AVFormatContext& AVFormatContextHandle_t::FormatContext() const { return input_ ? *input_ : *output_; }

int AVFormatContextHandle_t::InterruptCallback(void* opaque) {
    return static_cast<AVFormatContextHandle_t*>(opaque)->abort_.load() ? 1 : 0;
}

}  // namespace video::ffmpeg
