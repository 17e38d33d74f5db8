// The shared handle of an open FFmpeg container: an input opened from a local path or an
// http(s) location, or an output context made for an export. The container is closed when the
// last shared owner lets go.
//
// Opening an input applies the safe forms: a protocol allow-list (remote locations: http, https,
// tcp, tls, crypto; local paths: file, crypto, data), certificate verification for https (the
// system's CAs, or AVFormatContextOptions_t::caFile), a read time-out, and an interrupt callback
// that Abort() fires, so a blocked open or read returns at once; the host's own stop flag
// (AVFormatContextOptions_t::interrupt) fires it too, also while the constructor still opens.
// The same callback keeps the time bounds of IoBounds_t (derived from the read time-out): the
// open, each read or seek marked with IoOperation_t, and a whole reconnect sequence end in
// bounded time, and a trickle below the floor rate ends the read.
//
// Refused before anything is read: a local path that is not a regular file (a FIFO, a device, a
// folder), which would block or never end; and for remote locations any input, redirect target
// or nested resource that is not http(s), or that is plain http while the location is https.
// Each refusal is one error line naming the location (credentials masked). An open whose
// redirects FFmpeg could not follow (to another scheme, or too many) says which (RedirectTrail.h).
//
// A remote file whose server ignores byte ranges is read through RangelessServerInput_t: the
// container gets the file's exact bytes (a warning says once that every move back reads the file
// again from its start). One whose server serves ranges is read through RangedServerInput_t: a
// reply that is not the range asked for, or gives the file another length, and a connection that
// ends for good before the file's end fail the read with AVERROR(EIO) and a reason (IoFailure();
// an open that fails so says it in its error line).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "video/ffmpeg/AVFormatContextOptions.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/metadata/Export.h"

namespace video::ffmpeg {

class IoBounds_t;
class RangedServerInput_t;
class RangelessServerInput_t;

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
    // Why the time bounds ended the last open, read or seek (such as "no data for 8.0 s"; its
    // FFmpeg call returned AVERROR_EXIT), or why the server's replies failed it ("the connection
    // ended at byte 79632 of 159264"; AVERROR(EIO)); empty when neither did. Read it on the
    // thread that ran the operation, before the next one begins.
    std::string IoFailure() const;

    // Marks one read or seek of a container opened by a handle from a remote location, so that
    // the read bounds apply to it; does nothing for other containers. A local location's
    // protocols (file, crypto, data) reach no network, and a regular file's reads end: its
    // reads and seeks go unwatched, and cost no clock readings. Nested marks count as their outermost one. The
    // container's users serialize their calls (the demuxer's container lock), so the bounds are
    // only touched by the thread that runs the current operation.
    class VIDEO_METADATA_EXPORT IoOperation_t {
    public:
        explicit IoOperation_t(AVFormatContext& context);
        IoOperation_t(IoOperation_t const&) = delete;
        IoOperation_t& operator=(IoOperation_t const&) = delete;
        ~IoOperation_t();

    private:
        AVFormatContextHandle_t* handle_ = nullptr;
    };

private:
    using IoOpen_t = int (*)(AVFormatContext*, AVIOContext**, char const*, int, AVDictionary**);
    using IoClose_t = int (*)(AVFormatContext*, AVIOContext*);

    static int InterruptCallback(void* opaque);
    static int IoOpen(AVFormatContext* context, AVIOContext** io, char const* url, int flags, AVDictionary** options);
    static int IoClose(AVFormatContext* context, AVIOContext* io);
    void Open();
    // A new context with this handle's callbacks (on the exact input, once there is one),
    // opened on the location; throws as the constructor does.
    InputContextPtr OpenInput();
    [[noreturn]] void FailOpen(char const* call, int result, InputContextPtr opened);
    // The I/O of a remote input, from its first request: the checked input of a server that
    // serves ranges, the exact one of a server that ignores them, or null for a stream without
    // length, which FFmpeg opens itself. A negative FFmpeg error when the request fails.
    int OpenRemoteInput(AVIOContext** io);
    std::string InputFailure() const;
    int OpenBody(AVIOContext** body);
    void CloseBody(AVIOContext* body);
    bool BoundsExceeded();
    std::int64_t BytesRead() const;
    // Why an opened resource must not be read (empty when it may), from what was asked for and
    // where the server's redirects led.
    std::string Refusal(std::string const& asked, std::string const& reached) const;

    std::string location_;
    AVFormatContextOptions_t options_;
    InputContextPtr input_;    // set for a handle opened from a location, or
    OutputContextPtr output_;  // the output handed over (may be null)
    std::atomic<bool> abort_{false};
    bool const remote_;  // whether the location is http(s): only then can a read wait on the network

    // Touched only by the thread running the container's current open, read or seek.
    std::unique_ptr<IoBounds_t> bounds_;
    AVFormatContext* watched_ = nullptr;      // the input's context, from the start of the open
    std::vector<AVIOContext*> streams_;       // opened through IoOpen and not yet closed
    std::int64_t closedBytes_ = 0;            // bytes those closed since had read
    std::string refusal_;                     // why IoOpen refused a resource, or redirects failed, in the open
    IoOpen_t defaultOpen_ = nullptr;
    IoClose_t defaultClose_ = nullptr;
    // The I/O of a remote input (one of the two, or neither); outlives input_, which reads it.
    std::unique_ptr<RangelessServerInput_t> rangeless_;
    std::unique_ptr<RangedServerInput_t> ranged_;
};

// The file a local location names ("file:" taken off), or empty for remote locations, other
// protocols (data:, crypto:) and patterns of files.
VIDEO_METADATA_EXPORT std::string LocalFilePath(std::string const& location);
// True for "http://" and "https://" locations (case-insensitive scheme). The one rule for what
// is remote, shared by the library and its hosts.
VIDEO_METADATA_EXPORT bool IsRemoteLocation(std::string const& location);
// The location as FFmpeg must be given it: FFmpeg looks protocols up by their exact, lower-case
// names, so a remote location's scheme ("HTTPS://") is written in lower case.
VIDEO_METADATA_EXPORT std::string CanonicalLocation(std::string const& location);

}  // namespace video::ffmpeg
