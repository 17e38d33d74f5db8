// One media location (a local path, or an http:// or https:// address) and its open container.
// A demuxer hands out one packet reader per elementary stream (StreamReader_t, through
// AudioStreamReader and VideoStreamReader); all readers share the container, each pulls its own
// stream's packets, and a seek through any of them moves the whole container (a reader that
// seeks through itself keeps its own place, see DemuxerStrategyGeneral_t::SeekStreamThrough).
// The first reader opens the container; the last one to go closes it unless PersistConnections
// holds it open.
//
// The container lock (recursive) guards the handle, the persist flag, opening and closing, and
// reader registration and release; the strategy reference changes under it too, and is copied
// under a small lock of its own. A strategy changes only while the demuxer has no reader (it is
// made by the first and released with the last), so each reader keeps the one it was made with
// and reads without any lock of the demuxer's. A released strategy is destroyed after the lock
// is let go (the read-ahead strategy waits for a task that needs the lock).
// Demuxers built on one handle share one container lock, and only one of them at a time reads
// that container: one that makes its first reader while another reads it opens the location
// itself, so clips that may be read at once never split one container's packets.
// Lock order: see DemuxerStrategy.h.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/containers/Optional.h"
#include "base/memory/ChkSharedPtr.h"
#include "video/Metadata.h"
#include "video/StreamReader.h"
#include "video/ffmpeg/AVFormatContextOptions.h"
#include "video/ffmpeg/DemuxerStrategy.h"
#include "video/ffmpeg/Export.h"

struct AVFormatContext;

namespace video::ffmpeg {

class AVFormatContextHandle_t;

class VIDEO_FFMPEG_EXPORT Demuxer_t : public video::MediaConnectionIntf_t {
public:
    // One stream's packet reader; keeps its demuxer alive. Any thread may use it, one at a time.
    class VIDEO_FFMPEG_EXPORT StreamReader_t : public video::EncodedSampleReaderIntf_t {
    public:
        StreamReader_t(StreamReader_t const&) = delete;
        StreamReader_t& operator=(StreamReader_t const&) = delete;
        // Releases the stream: the last reader of the demuxer closes it (unless persistent).
        ~StreamReader_t() override;

        // The stream's next packet (an EncodedPacket_t); empty at the end.
        std::unique_ptr<video::EncodedSampleIntf_t> NextPacket() override;  // 1
        // Moves the whole container: this reader continues from there, and so does every other
        // reader of the demuxer that never sought through itself; one that did keeps its place.
        void Seek(double seconds) override;                                 // 2
        // Time of the last packet handed out (or of the last seek); -1 when none.
        double CurrentTime() override;                                      // 3

        int StreamIndex() const { return streamIndex_; }
        // The demuxer whose container the reader reads.
        std::shared_ptr<Demuxer_t> const& Owner() const { return demuxer_; }

    private:
        friend class Demuxer_t;
        StreamReader_t(std::shared_ptr<Demuxer_t> demuxer, std::shared_ptr<DemuxerStrategyIntf_t> strategy,
                       int streamIndex);

        std::shared_ptr<Demuxer_t> demuxer_;
        // The demuxer's strategy while this reader lives (never empty); released after the
        // reader's stream, so after the container lock.
        std::shared_ptr<DemuxerStrategyIntf_t> strategy_;
        int streamIndex_;
    };

    // Nothing is opened until a reader is asked for.
    Demuxer_t(std::wstring const& path, AVFormatContextOptions_t options);
    // On an open container and its metadata (the handle must not be empty); the location and
    // options are the handle's.
    Demuxer_t(std::shared_ptr<AVFormatContextHandle_t> handle, std::shared_ptr<video::FileMetadataIntf_t> metadata);
    Demuxer_t(Demuxer_t const&) = delete;
    Demuxer_t& operator=(Demuxer_t const&) = delete;
    ~Demuxer_t() override;

    // True when the container stays open after its last reader has gone.
    bool PersistConnections() override;  // 1
    // Withdraws PersistConnections; closes the container now when it has no readers.
    void ReleaseUnusedConnections() override;  // 2

    // Readers of the file's audio or video stream; empty when the file has no such stream (or
    // the metadata names a stream the container does not hold as that kind). Open the
    // container if needed; opening failures (FfmpegErrorException_t) propagate and leave the
    // demuxer closed.
    static std::unique_ptr<StreamReader_t> AudioStreamReader(std::shared_ptr<Demuxer_t> demuxer);
    static std::unique_ptr<StreamReader_t> VideoStreamReader(std::shared_ptr<Demuxer_t> demuxer);

    // The open container; empty while closed. The reference is safe to use only under
    // ContainerLock() or while a reader of the caller's keeps the container open.
    base::containers::optional<AVFormatContext const&> FormatContext() const;
    std::recursive_mutex& ContainerLock() const { return *containerLock_; }

    // The metadata read at the first open (or given at construction); empty before.
    std::shared_ptr<video::FileMetadataIntf_t> FileMetadata() const;
    // True while some stream has a live reader.
    bool HasReaders() const { return readerCounts_->Any(); }
    // The current strategy (empty while closed), for diagnostics.
    std::shared_ptr<DemuxerStrategyIntf_t> Strategy() const;
    // A reader's NextPacket ends empty both at the end of the file and when reading stopped for
    // good; this tells them apart while a reader keeps the demuxer open: 0 while the input has
    // not ended (or the demuxer is closed), AVERROR_EOF at the end of the container's data, any
    // other code when reading stopped (a connection lost for good, a time-out, an interrupt).
    // A damaged or truncated local file ends with AVERROR_EOF where its data stops: compare
    // the last packet's time with the duration the file declares to find that out. While this
    // demuxer is closed and the clip is read through another demuxer of the location (ReadBy),
    // that one answers.
    int EndOfInputResult() const;
    // The clip's streams are read through `other`'s container: a reading that went on from an
    // earlier clip of the same location.
    void ReadBy(std::shared_ptr<Demuxer_t const> const& other);

    // What the demuxers built on one handle share: the container lock, and which of them reads
    // the container now (`user`, guarded by `lock`; none while all are closed).
    struct HandleShare_t {
        std::recursive_mutex lock;
        Demuxer_t const* user = nullptr;
    };

private:
    // What CloseContainer takes out of the demuxer; released after the container lock.
    struct Released_t {
        std::shared_ptr<DemuxerStrategyIntf_t> strategy;
        std::shared_ptr<AVFormatContextHandle_t> handle;
    };

    static std::unique_ptr<StreamReader_t> MakeReader(std::shared_ptr<Demuxer_t> demuxer, bool audio);
    void OpenContainerLocked();
    // `fresh`: the handle was opened just now and never read.
    std::unique_ptr<DemuxerStrategyIntf_t> CreateStrategyLocked(bool fresh);
    Released_t CloseContainerLocked();
    // Installs a strategy and returns the one held before, for the caller to release after the
    // container lock.
    std::shared_ptr<DemuxerStrategyIntf_t> ExchangeStrategyLocked(std::shared_ptr<DemuxerStrategyIntf_t> strategy);
    bool IsStreamOfKindLocked(int streamIndex, bool audio) const;
    // Makes this demuxer the user of the shared handle; false when another demuxer uses it.
    bool ClaimSharedHandleLocked();
    void ReleaseStream(int streamIndex);

    std::string location_;
    AVFormatContextOptions_t options_;
    std::shared_ptr<AVFormatContextHandle_t> handle_;             // guarded by containerLock_
    std::shared_ptr<HandleShare_t> share_;                        // built on a handle only; its lock is containerLock_
    base::memory::chk_shared_ptr<std::recursive_mutex> containerLock_;
    std::shared_ptr<video::FileMetadataIntf_t> fileMetadata_;     // guarded by containerLock_
    base::memory::chk_shared_ptr<StreamReaderCounts_t> readerCounts_;  // its own lock
    // Changed under containerLock_ and strategyLock_; copied under strategyLock_ alone.
    std::shared_ptr<DemuxerStrategyIntf_t> strategy_;
    mutable std::mutex strategyLock_;                             // guards strategy_ and readBy_; taken last
    std::weak_ptr<Demuxer_t const> readBy_;
    bool persist_ = false;                                        // guarded by containerLock_
};

}  // namespace video::ffmpeg
