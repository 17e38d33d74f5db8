// The shared handle of an open FFmpeg container: an input opened from a local path or an
// http(s) location, or an output context made for an export. The container is closed when the
// last shared owner lets go.
//
// Opening an input applies the safe forms: a protocol allow-list (remote locations: http, https,
// tcp, tls, crypto; local paths: file, crypto, data), certificate verification for https (the
// system's CAs, or AVFormatContextOptions_t::caFile), a read time-out, and an interrupt callback
// that Abort() fires, so a blocked open or read returns at once.
#pragma once

#include <atomic>
#include <string>

#include "video/ffmpeg/AVFormatContextOptions.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/metadata/Export.h"

namespace video::ffmpeg {

class VIDEO_METADATA_EXPORT AVFormatContextHandle_t {
public:
    // Opens the input and reads its stream information; throws FfmpegErrorException_t on
    // failure (the location, credentials redacted, is logged). A location holding a NUL byte
    // is refused (AVERROR(EINVAL)): FFmpeg would open only the part before it.
    AVFormatContextHandle_t(std::string const& location, AVFormatContextOptions_t options);
    // Takes ownership of an output context; its I/O (if any) is closed with it.
    explicit AVFormatContextHandle_t(AVFormatContext* output);
    AVFormatContextHandle_t(AVFormatContextHandle_t const&) = delete;
    AVFormatContextHandle_t& operator=(AVFormatContextHandle_t const&) = delete;
    virtual ~AVFormatContextHandle_t();

    // Valid while the handle lives.
    AVFormatContext& FormatContext() const;
    // The location as given to the constructor (may hold credentials: redact before logging).
    std::string const& Location() const { return location_; }
    AVFormatContextOptions_t const& Options() const { return options_; }
    bool IsInput() const { return input_ != nullptr; }

    // Makes every blocked or later FFmpeg call on this container return AVERROR_EXIT.
    void Abort() { abort_.store(true); }
    // Lets calls proceed again after Abort().
    void ClearAbort() { abort_.store(false); }
    bool Aborted() const { return abort_.load(); }

private:
    static int InterruptCallback(void* opaque);

    std::string location_;
    AVFormatContextOptions_t options_;
    InputContextPtr input_;    // set for a handle opened from a location, or
    OutputContextPtr output_;  // the output handed over (may be null)
    std::atomic<bool> abort_{false};
};

// True for "http://" and "https://" locations (case-insensitive scheme). The one rule for what
// is remote, shared by the library and its hosts.
VIDEO_METADATA_EXPORT bool IsRemoteLocation(std::string const& location);
// The location as FFmpeg must be given it: FFmpeg looks protocols up by their exact, lower-case
// names, so a remote location's scheme ("HTTPS://") is written in lower case.
VIDEO_METADATA_EXPORT std::string CanonicalLocation(std::string const& location);

}  // namespace video::ffmpeg
