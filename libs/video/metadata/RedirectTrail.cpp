/*
 * Walks a chain of http redirects one request at a time and turns the way it ends into a message.
 * WhyRedirectsFailed drives the walk: Ask sends a bare GET over FFmpeg's tcp or tls protocol and
 * reads the headers, Resolve turns the Location value into a full location, and that is asked
 * next. A hop that cannot be asked, or answers with anything but a redirect, ends the walk with an
 * empty string. Nothing is kept between calls.
 */
#include "video/metadata/RedirectTrail.h"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
}

#include "base/string/WStrToStr.h"
#include "video/ffmpeg/AVFormatContextOptions.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace video::ffmpeg {
namespace {

// FFmpeg's http gives up on the reply after this many redirects (its max_redirects default).
constexpr int kMaxRedirects = 8;
// Bounds the status line and headers together; a reply that runs past it counts as not answered.
constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

struct Url_t {
    std::string scheme;
    std::string host;
    int port = -1;
    std::string path;  // with the query
};

// av_url_split leaves the port negative when the location names none, so 443 or 80 is filled in;
// an empty path becomes "/", since the request line needs one.
Url_t Split(std::string const& location) {
    char scheme[16] = "", auth[1024] = "", host[1024] = "", path[4096] = "";
    Url_t url;
    av_url_split(scheme, sizeof scheme, auth, sizeof auth, host, sizeof host, &url.port, path, sizeof path,
                 location.c_str());
    url.scheme = scheme;
    url.host = host;
    url.path = *path ? path : "/";
    if (url.port < 0) url.port = url.scheme == "https" ? 443 : 80;
    return url;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Where a Location header points, from the location that answered with it.
std::string Resolve(std::string const& from, std::string const& target) {
    // A colon ends a scheme only if everything before it could be one: in "/a?t=1:2" the slash
    // rules that out and the target stays relative.
    std::size_t const colon = target.find(':');
    bool const hasScheme = colon != std::string::npos && colon > 0 &&
                           std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                           });
    if (hasScheme) return target;
    Url_t const base = Split(from);
    if (target.rfind("//", 0) == 0) return base.scheme + ":" + target;
    std::string const origin = base.scheme + "://" + base.host + ":" + std::to_string(base.port);
    if (target.rfind('/', 0) == 0) return origin + target;
    // The search for the last slash runs backwards from the query, so "/a/b?x=/c" gives "/a/";
    // without a query, find returns npos and the whole path is searched.
    std::string const folder = base.path.substr(0, base.path.find_last_of('/', base.path.find('?')) + 1);
    return origin + folder + target;
}

// One request of `location` (http or https): its status code and Location header, or a status
// of 0 when it could not be asked.
struct Reply_t {
    int status = 0;
    std::string location;
};

Reply_t Ask(std::string const& location, AVFormatContextOptions_t const& options, AVIOInterruptCB const& interrupt) {
    Url_t const url = Split(location);
    // Split yields an IPv6 host without its brackets, but both the tcp or tls location and the
    // Host header need them.
    std::string const host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    std::string const lower = (url.scheme == "https" ? "tls://" : "tcp://") + host + ":" + std::to_string(url.port);
    Dictionary dict;
    // The tls protocol opens tcp beneath it, so both have to be listed.
    dict.Set("protocol_whitelist", "tcp,tls");
    if (options.ioTimeoutMicroseconds > 0) dict.Set("rw_timeout", options.ioTimeoutMicroseconds);
    if (url.scheme == "https") {
        dict.Set("tls_verify", "1");
        if (!options.caFile.empty()) dict.Set("ca_file", options.caFile.c_str());
    }
    AVIOContext* raw = nullptr;
    if (avio_open2(&raw, lower.c_str(), AVIO_FLAG_READ_WRITE, &interrupt, dict.Address()) < 0) return {};
    std::unique_ptr<AVIOContext, void (*)(AVIOContext*)> io(raw, [](AVIOContext* c) { avio_closep(&c); });
    std::string const request = "GET " + url.path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(url.port) +
                                "\r\nRange: bytes=0-\r\nConnection: close\r\n\r\n";
    avio_write(io.get(), reinterpret_cast<unsigned char const*>(request.data()), static_cast<int>(request.size()));
    avio_flush(io.get());
    // A context opened for reading and writing buffers one way only, writing: once the request
    // is out, its (empty) buffer turns to reading the reply.
    io->write_flag = 0;
    io->buf_ptr = io->buf_end = io->buffer;
    Reply_t reply;
    std::string line;
    bool first = true;
    for (std::size_t read = 0; read < kMaxHeaderBytes; ++read) {
        int const c = avio_r8(io.get());
        // avio_r8 returns 0 at the end of the data, just like a real zero byte; only this test
        // tells them apart. Headers cut short discard the whole reply.
        if (avio_feof(io.get())) return {};
        if (c != '\n') {
            if (c != '\r') line += static_cast<char>(c);
            continue;
        }
        if (line.empty()) return reply;  // the end of the headers
        if (first) {
            std::size_t const space = line.find(' ');
            // "HTTP/1.1 302 Found" gives 302; a line without a space gives 0, which ends the walk.
            reply.status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
            first = false;
        } else if (Lower(line.substr(0, 9)) == "location:") {
            std::size_t const value = line.find_first_not_of(" \t", 9);
            reply.location = value == std::string::npos ? "" : line.substr(value);
        }
        line.clear();
    }
    return {};
}

bool IsRedirect(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

}  // namespace

std::string WhyRedirectsFailed(std::string const& location, AVFormatContextOptions_t const& options,
                               AVIOInterruptCB const& interrupt) {
    std::string current = CanonicalLocation(location);
    // Eight redirects may be followed, which takes up to nine requests; a ninth redirect leaves
    // the loop.
    for (int redirects = 0; redirects <= kMaxRedirects; ++redirects) {
        Reply_t const reply = Ask(current, options, interrupt);
        if (!IsRedirect(reply.status) || reply.location.empty()) return "";
        std::string const next = Resolve(current, reply.location);
        // Checked before the next Ask, so a location of another scheme is reported but never
        // opened.
        if (!IsRemoteLocation(next))
            return "redirect to a non-http location refused: " + base::string::RedactLocation(current) + " led to " +
                   base::string::RedactLocation(next);
        current = CanonicalLocation(next);
    }
    return "too many redirects: more than " + std::to_string(kMaxRedirects) + " from " +
           base::string::RedactLocation(location);
}

}  // namespace video::ffmpeg
