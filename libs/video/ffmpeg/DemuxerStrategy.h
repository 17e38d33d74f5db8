// Demuxer strategies: turn one open container into per-stream packet supplies. The readers of
// one Demuxer_t (typically an audio and a video reader on two threads) ask for the next packet
// of their own stream; the strategy reads the container in file order, hands out the packets
// of the stream asked for and queues those of the other read streams until their readers ask.
//
// DemuxerStrategyGeneral_t reads on demand in the requesting thread (local files);
// DemuxerStrategyRemoteFile_t is the same for http(s) locations; DemuxerStrategyRemoteStream_t
// moves the reading into one background reader task (formats that do their own input).
//
// Lock order of all the demuxer code (the demuxer manager, the demuxers and their strategies;
// written here once, the others refer to it): the manager lock, then a container lock, then the
// routing lock, then a stream lock, then the reader-count lock. A container lock and a stream
// lock are never held together, and the read-ahead strategy's wait lock and the turn-wait lock
// are always held alone.
//
// The strategy's locks:
// - container lock (recursive, the demuxer's): every call into the container, the seek
//   generation, the end-of-input flag's writes, the failure count, the read-ahead of seeks and
//   the table of payload pools (a pool's own lock, FFmpeg's, is taken under it or alone), the
//   links of a chained Ogg and the container opened anew for a move into an earlier one (its
//   open and the seek after it are the only network calls it is held across, as for any seek;
//   the reading that finds the links holds no lock);
// - routing lock: taken before a read lets the container lock go and held while its packet is
//   routed, so reads of two threads reach the queues in the order they were read;
// - stream locks (one per stream counted at construction; brief, see BriefMutex_t): that
//   stream's queue and time;
// - reader-count lock (inside StreamReaderCounts_t): the counts; taken last, never held long;
// - positions lock (inside ReaderPositions_t): where each reader stands; like the reader-count
//   lock, taken after any of the others and never together with it;
// - turn-wait lock: held alone, by a request that waits for another thread's read to end its
//   turn and by a read that ends its turn while a request waits.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/memory/ChkSharedPtr.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/Export.h"

struct AVCodecParameters;

namespace video::ffmpeg {

class AVFormatContextHandle_t;
class BriefMutex_t;
class JoinedParts_t;
class Mpeg4UserData_t;
class MpegAudioFrameStart_t;
class OggLinks_t;
class PacketQueue_t;
class PayloadPool_t;
class ReaderPositions_t;
class TimeLineJoiner_t;
class UnstampedFrames_t;

// Live stream readers per stream index, counted by the demuxer and looked up by the strategy
// when it routes a packet. Changes go through this object's own lock. The counts of the first
// kPublished indices are also published for reads without it: the routing looks one up for
// every stream of every batch it routes.
class VIDEO_FFMPEG_EXPORT StreamReaderCounts_t {
public:
    void Add(int streamIndex);
    // False (and nothing changes) when the stream has no reader: a count never wraps below 0.
    bool Remove(int streamIndex);
    // 0 for a stream never counted; never adds an entry.
    std::uint32_t Count(int streamIndex) const;
    // True when some stream has a reader.
    bool Any() const;

private:
    static constexpr int kPublished = 64;
    // Copies the count of `streamIndex` (lock_ held) to published_, where it has a place.
    void PublishLocked(int streamIndex);

    mutable std::mutex lock_;                // guards counts_; held while published_ is written
    std::map<int, std::uint32_t> counts_;    // entries above 0 only
    std::array<std::atomic<std::uint32_t>, kPublished> published_{};  // counts_ of indices 0..kPublished-1
};

class VIDEO_FFMPEG_EXPORT DemuxerStrategyIntf_t {
public:
    virtual ~DemuxerStrategyIntf_t();                                              // 1
    virtual void SeekStream(double seconds) = 0;                                   // 2
    virtual std::unique_ptr<EncodedPacket_t> NextStreamPacket(int streamIndex) = 0;  // 3: empty at the end
    virtual double StreamTime(int streamIndex) = 0;                                // 4: seconds
    virtual void ClearStreamQueue(int streamIndex) = 0;                            // 5
    // 6: a seek through the reader of `streamIndex`; by default as SeekStream.
    virtual void SeekStreamThrough(int streamIndex, double seconds);
};

class VIDEO_FFMPEG_EXPORT DemuxerStrategyGeneral_t : public DemuxerStrategyIntf_t {
public:
    // Seeks the container to 0 s, so a fresh strategy starts at the container's beginning even
    // when the handle was read before; a container just opened and never read (fresh) is
    // already there and is not moved. Throws bad_chk_shared_ptr for an empty reference.
    DemuxerStrategyGeneral_t(base::memory::chk_shared_ptr<AVFormatContextHandle_t> handle,
                             base::memory::chk_shared_ptr<std::recursive_mutex> containerLock,
                             base::memory::chk_shared_ptr<StreamReaderCounts_t> readerCounts,
                             bool freshContainer = false);
    ~DemuxerStrategyGeneral_t() override;

    // Moves the whole container and empties every queue; every reader continues there. On a
    // container whose format does its own input (image sequences) a failed seek changes
    // nothing; elsewhere the queues are emptied and the end of input cleared whatever the
    // outcome.
    void SeekStream(double seconds) override;
    // The same, through the reader of one stream: that reader continues there, and so does
    // every reader that never sought through itself. One that did keeps its place, exactly
    // after the last packet it was handed or at its own target (see ReaderPositions_t),
    // however the seeks and reads of two threads interleave.
    void SeekStreamThrough(int streamIndex, double seconds) override;
    // Reads in the calling thread until a packet of the stream is queued or the input ends.
    std::unique_ptr<EncodedPacket_t> NextStreamPacket(int streamIndex) override;
    // The time of the last packet handed out for the stream, or of the last seek; -1 when none.
    double StreamTime(int streamIndex) override;
    // Destroys the stream's queued packets, unless the stream has a reader again (a reader
    // registered since the last one went keeps what was routed to it).
    void ClearStreamQueue(int streamIndex) override;

    // Whether a read has ended the input (cleared by a seek).
    bool EndOfInput() const { return endOfInput_.load(); }
    // Why it ended, 0 while it has not (cleared by a seek): AVERROR_EOF when the container's data
    // came to its end; otherwise the code that stopped the reading for good, a lost connection
    // (AVERROR(ETIMEDOUT), AVERROR(ECONNREFUSED), AVERROR(EIO)...) or an interrupted read
    // (AVERROR_EXIT). A data end that the I/O layer reached through a failure counts as that
    // failure.
    int EndOfInputResult() const { return endResult_.load(); }
    // Packets queued for the stream and not yet handed out (for diagnostics).
    std::size_t QueuedPackets(int streamIndex);
    // Adds to a copy of the stream's codec parameters what its first packets tell a decoder
    // beyond them (read at construction, see Mpeg4UserData_t): a decoder made from them then
    // starts anywhere as one that started at the first packet. Any thread.
    void CompleteStreamParameters(int streamIndex, AVCodecParameters& parameters) const;

protected:
    // Reads under the container lock until a packet of `wantedStream`, `maxPackets` packets,
    // or a failure, and routes them to their streams' queues in the order read. While another
    // thread's request waits for the container, the read goes on past the packet of
    // `wantedStream` to `maxPackets` packets.
    void ReadPacket(int wantedStream = -1, int maxPackets = 1);
    // Removes the front packet of the stream's queue and records its time; empty when none.
    std::unique_ptr<EncodedPacket_t> TakeQueuedPacket(int streamIndex);
    // Ends the input as a read of its end would.
    void EndInput();
    // Returns once every read that has set the end of input has routed the packets it read
    // with it. Takes the container lock, then the routing lock: call with neither held.
    void AwaitRouting();
    AVFormatContextHandle_t& Handle() const { return *handle_; }
    // Packets queued for all streams (read without the stream locks: a moment's count).
    std::size_t QueuedTotal() const;
    int StreamCount() const { return streamCount_; }

    // Set by a strategy that is being destroyed: reads it interrupts itself are neither errors
    // nor the end of the input.
    std::atomic<bool> stopping_{false};

private:
    // One stream's queue and time, guarded by that stream's lock. A line of its own: the reader
    // of one stream polls its count while the reading thread writes another stream's.
    struct alignas(64) Slot_t {
        Slot_t();
        ~Slot_t();
        std::unique_ptr<PacketQueue_t> queue;  // never null
        double time = 0.0;                // of the last packet handed out, or the last seek's target
        bool timed = false;               // whether `time` has been set
        std::uint64_t timeGeneration = 0;  // seek generation `time` belongs to
        // queue->Size(), written under the stream lock, read without it by a request that waits
        // for the container.
        std::atomic<std::size_t> queued{0};
    };

    // What a read gave: a packet to route; nothing (an error, the end); or a failure caused
    // by another strategy on the same handle interrupting its own read.
    enum class ReadOutcome_t { Packet, Nothing, ForeignAbort };

    bool ValidStream(int streamIndex) const { return streamIndex >= 0 && streamIndex < streamCount_; }
    // Judges a read's result under the container lock: logs, counts failures, ends the input.
    ReadOutcome_t AssessReadLocked(int result, int streamIndex);
    void LogReadError(int streamIndex, int result) const;
    void LogEndOfInput(char const* reason, int result) const;
    // Ends the input for `result` (container lock held).
    void EndInputLocked(int result);
    // Sets the end of input in the current seek generation (container lock held).
    void SetEndLocked();
    struct Batch_t;
    void Route(Batch_t& batch, std::uint64_t generation);
    void DropLateStream(int streamIndex);
    // A new packet from the container, on the joined time line (container lock held).
    std::unique_ptr<EncodedPacket_t> ReadLocked(int& result);
    // The same into `packet`; av_read_frame's result. The payload of a packet of `ownStream`
    // (the stream the reading thread asked for) stays where the read made it.
    int ReadLocked(EncodedPacket_t& packet, int ownStream = -1);
    // The next packet into `packet` (never null): one a seek read ahead takes its place, else a
    // new read goes into it; the read's result.
    int NextPacketLocked(std::unique_ptr<EncodedPacket_t>& packet, int wantedStream);
    // Takes the container lock for a read of `wantedStream`; false (no lock) when another
    // thread routed a packet of that stream meanwhile, so there is nothing to read.
    bool LockForRead(std::unique_lock<std::recursive_mutex>& lock, int wantedStream);
    // With the container lock taken: true when there is still something to read for the stream,
    // else lets the lock go.
    bool HoldsForRead(std::unique_lock<std::recursive_mutex>& lock, int wantedStream);
    // Counts a read's turn as routed and wakes the requests that wait for one.
    void EndTurn();
    // Waits (no lock held) until a read's turn ends after `seenTurns` turns, the stream has a
    // packet queued, or kTurnWait has passed; whether the stream has a packet queued.
    bool AwaitTurn(std::uint64_t seenTurns, int wantedStream);
    bool HasQueued(int streamIndex) const;
    // Clears rewound_ where packets are routed and taken, writing it only while it is set: the
    // threads of both readers would otherwise write its cache line for every packet.
    void LeaveRewound() {
        if (rewound_.load()) rewound_.store(false);
    }
    // A seek through the reader of `seeker` (-1: none, every reader follows).
    void Seek(double seconds, int seeker);
    // Moves the container; the new seek generation, or empty when the seek failed (the queues
    // then only lose what became stale).
    std::optional<std::uint64_t> SeekContainerLocked(double seconds, int seeker);
    // Moves the container back for the reader of the stream, which another reader's seek
    // displaced, and for every displaced reader the same move serves.
    void Resume(int streamIndex);
    int ResumeLocked(int streamIndex);
    // Seeks (container lock held) and makes sure the video stream restarts at a key frame at or
    // before the target; the packets read to check it wait in readAhead_.
    int SeekLocked(std::int64_t target, bool toStart);
    // Seeks to every stream's first packet; lowers `target` to the earliest stream's start.
    int SeekToStartLocked(std::int64_t& target);
    std::int64_t FirstPositionLocked();
    // Moves to the first byte of the data, for formats whose time stamps may break; false when
    // the format has no such breaks or cannot move by position.
    bool SeekToFirstByteLocked();
    // Lands a seek by the joined time line inside the part of a file with time stamp breaks
    // that holds the target, on the last key frame at or before it; false (the container may
    // have moved) when the file has no such parts or the landing fails.
    bool SeekInPartLocked(std::int64_t target);
    JoinedParts_t const* PartsLocked();
    int PartsStreamLocked();
    // The container the strategy reads: the handle's, or the one a move into an earlier link of
    // a chained Ogg opened anew (container lock held).
    AVFormatContext& ContainerLocked() const;
    // Finds the links of a chained Ogg once, before its first move (see OggLinks_t). Takes the
    // container lock: call with none held.
    void FindLinks();
    // The links found; null for any other container and before FindLinks.
    OggLinks_t const* LinksLocked();
    // Lands a move of a chained Ogg by position in the link that holds the target: on a
    // container opened anew when the target's link lies before the one the container follows
    // (or that one is not known), reading on through each link in between; the link's header
    // packets wait in readAhead_. A negative FFmpeg code when the landing fails.
    int SeekInLinkLocked(std::int64_t target, bool toStart);
    // Opens the input anew (the same location and options, as the handle opened it) for a move
    // into an earlier link; refuses one whose streams are not the ones the readers read. The
    // container opened anew before goes: no IoOperation_t on it may be open meanwhile.
    int RelinkLocked();
    // Reads on from the last page of the link the container follows into the next one.
    int HopLocked();
    // Moves link_ on as a reading in order passes into the next link.
    void FollowLinksLocked(std::int64_t pos);
    // Gives a packet of a landing by link that has no time stamps the one it had in order.
    void StampLocked(EncodedPacket_t& packet);
    // Moves to the first byte of a container that gives no time stamps to seek by; false when
    // it gives them (the failed seek then stands) or cannot move by position.
    bool SeekWithoutTimeStampsLocked();
    void LandOnKeyFrameLocked(std::int64_t target);
    // Moves a landing on the last page of an Ogg stream earlier (its times are guesses).
    void LeaveLastPageLocked(std::int64_t target);
    // Forgets what was read before a move by time (read-ahead, places, time line, MPEG audio
    // frame starts).
    void MovedLocked();
    // At construction, at the container's start: reads the video's first packets for what they
    // tell a decoder beyond the stream's header, then seeks back to the start.
    void LearnFirstPackets();
    // The packets read next follow none read before (places, unstamped pictures' times).
    void ForgetPlacesLocked();
    // Notes the position of a packet read, if it has one (the packets after it lie after it).
    void PassedLocked(AVPacket const& packet);
    bool FirstPageIsLastLocked();
    EncodedPacket_t* ReadAheadToVideoLocked();
    // A key frame of the video stream: its decoding time, and the last video packet at or
    // before it that has a position (the key frame's own where it has one; the pack its picture
    // starts in): that position (-1 when none) and its decoding time.
    struct KeyFrame_t {
        std::int64_t dts = 0;
        std::int64_t placePosition = -1;
        std::int64_t placeDts = 0;
    };
    std::optional<KeyFrame_t> KeyFrameBeforeLocked(std::int64_t target);
    bool LandBeforeKeyFrameLocked(KeyFrame_t const& keyFrame);
    void DropStaleLocked(Slot_t& slot) const;
    // After a seek: drops what is stale and sets the streams' times to the seek's target.
    void SetSoughtTimes(double seconds, std::uint64_t generation);
    void DropStale();

    std::string location_;                  // as the handle holds it; redacted whenever logged
    std::atomic<bool> endOfInput_{false};   // written under the container lock
    std::atomic<int> endResult_{0};         // why the input ended; written with endOfInput_
    std::atomic<std::uint64_t> endGeneration_{0};  // seek generation of the latest end; written with it
    base::memory::chk_shared_ptr<AVFormatContextHandle_t> handle_;
    base::memory::chk_shared_ptr<std::recursive_mutex> containerLock_;
    std::deque<Slot_t> slots_;              // one per counted stream; slots_[i] guarded by streamLocks_[i]
    base::memory::chk_shared_ptr<StreamReaderCounts_t> readerCounts_;
    // Buffers the payloads of the packets read are moved into; the container lock guards it.
    std::unique_ptr<PayloadPool_t> payloads_;
    std::unique_ptr<BriefMutex_t[]> streamLocks_;  // one per counted stream, made at construction
    std::mutex routeLock_;                  // orders the routing of packets as they were read
    // Read turns that have routed their packets; bumped after each, outside the other locks. This
    // and the waiting count each have a line: the waiting thread writes them, the reading thread
    // reads them at every packet.
    alignas(64) std::atomic<std::uint64_t> turnsRouted_{0};
    std::atomic<int> turnWaiters_{0};       // requests waiting on turnSignal_
    alignas(64) std::atomic<int> waitingRequests_{0};   // requests waiting for the container in LockForRead
    std::mutex turnLock_;                   // held alone: guards nothing but the waits on turnSignal_
    // Waited on under turnLock_ by a request whose stream has nothing queued while another thread
    // holds the container, until turnsRouted_ moves or the stream has a packet (at most
    // kTurnWait); notified under turnLock_ after a turn ends while a request waits.
    std::condition_variable turnSignal_;
    int streamCount_ = 0;
    // Advanced under the container lock by every seek. A packet read in an older generation is
    // never queued or handed out.
    std::atomic<std::uint64_t> seekGeneration_{0};
    int consecutiveFailures_ = 0;           // guarded by the container lock
    std::chrono::steady_clock::time_point firstFailure_;  // of the current run; container lock
    std::atomic<bool> loggedLateStream_{false};
    int videoStream_ = -1;                  // the stream whose key frames a seek lands on; -1: none
    // Continues the time line across time stamp breaks (see TimeLineJoiner_t); container lock.
    std::unique_ptr<TimeLineJoiner_t> joiner_;
    // Leaves out the false MPEG audio frames after a seek (see MpegAudioFrameStart_t); container lock.
    std::unique_ptr<MpegAudioFrameStart_t> frameStarts_;
    // Mends the times FFmpeg guesses for unstamped pictures after a landing (see
    // UnstampedFrames_t); container lock.
    std::unique_ptr<UnstampedFrames_t> unstamped_;
    // The parts of a file whose time stamps break, found on the first seek that needs them;
    // container lock.
    std::unique_ptr<JoinedParts_t> parts_;
    // What each stream was at construction (its kind, codec and time base): a container opened
    // anew must give the same streams. Written once, before anything else can see the strategy.
    struct StreamShape_t {
        int type = 0;
        int codec = 0;
        int timeBaseNum = 0;
        int timeBaseDen = 0;
        friend bool operator==(StreamShape_t const&, StreamShape_t const&) = default;
    };
    std::vector<StreamShape_t> shapes_;
    // The links of a chained Ogg, found before its first move; written once, with linksSought_
    // set, under the container lock, and read under it.
    std::unique_ptr<OggLinks_t> links_;
    std::atomic<bool> linksSought_{false};
    // The container opened anew by the latest move into an earlier link, read instead of the
    // handle's from then on; container lock.
    std::unique_ptr<AVFormatContextHandle_t> relinked_;
    // The link of a chained Ogg the container follows; empty while not known (the handle's own
    // container may have been read before this strategy); container lock.
    std::optional<std::size_t> link_;
    // After a landing by link: the decoding time (the stream's time base, before the joining)
    // the next packet without time stamps gets; cleared by one with stamps and by every move;
    // container lock.
    std::optional<std::int64_t> unstampedNext_;
    // Where each stream's reader stands (its own lock, taken last); set at construction.
    std::unique_ptr<ReaderPositions_t> positions_;
    // The tags the video's first packets carry (MPEG-4 Part 2 only); set at construction, before
    // any reader, and only read after.
    std::unique_ptr<Mpeg4UserData_t> videoUserData_;
    // Per stream, the position of its last packet with one read since the container moved (-1:
    // none; see ReaderPositions_t::Mark_t::before); container lock.
    std::vector<std::int64_t> places_;
    // Packets read by a seek to check where it landed, handed out before the next reads.
    std::deque<std::unique_ptr<EncodedPacket_t>> readAhead_;  // guarded by the container lock
    // The container is at its start (fresh, or sought there) and every packet read since is
    // still queued or read ahead: nothing was handed out or dropped. A seek to 0 s then keeps
    // the queues instead of moving the container again.
    std::atomic<bool> rewound_{false};
};

// Remote files (http, https): reads on demand, exactly like the general strategy.
class VIDEO_FFMPEG_EXPORT DemuxerStrategyRemoteFile_t : public DemuxerStrategyGeneral_t {
public:
    using DemuxerStrategyGeneral_t::DemuxerStrategyGeneral_t;
    ~DemuxerStrategyRemoteFile_t() override;
};

// Formats that do their own input: one background reader task, started on the first request
// that finds its queue empty, reads every stream's packets into the queues until the input
// ends; requesters wait on the packet signal. A successful seek lets a new task start after an
// ended one. Destruction stops the task, interrupting a blocked read through the handle.
//
// The wait lock guards the task's state and the read counter; it is never held together with
// the container lock or a stream lock.
class VIDEO_FFMPEG_EXPORT DemuxerStrategyRemoteStream_t : public DemuxerStrategyGeneral_t {
public:
    DemuxerStrategyRemoteStream_t(base::memory::chk_shared_ptr<AVFormatContextHandle_t> handle,
                                  base::memory::chk_shared_ptr<std::recursive_mutex> containerLock,
                                  base::memory::chk_shared_ptr<StreamReaderCounts_t> readerCounts,
                                  bool freshContainer = false);
    ~DemuxerStrategyRemoteStream_t() override;

    std::unique_ptr<EncodedPacket_t> NextStreamPacket(int streamIndex) override;
    // The reader task reads every stream ahead: every reader follows a seek.
    void SeekStreamThrough(int streamIndex, double seconds) override;

    // Number of reader tasks started so far (for diagnostics).
    std::size_t ReaderTasksStarted() const;

private:
    // Starts the task (wait lock held); returns the future of an ended task, to be released
    // after unlocking.
    std::future<void> StartReaderLocked();
    void RunReader();
    void ReadUntilStopped();
    void FinishReader();
    void WarnOfBacklog();

    mutable std::mutex waitLock_;
    // Waited on under waitLock_ by requesters, until readCount_ moves past the count they saw,
    // readerRunning_ falls (the task ended) or stopping_ is set; notified under waitLock_
    // after every read, when the task ends and when destruction begins.
    std::condition_variable packetSignal_;
    bool readerRunning_ = false;            // guarded by waitLock_
    std::uint64_t readCount_ = 0;           // guarded by waitLock_; bumped after every read
    std::size_t tasksStarted_ = 0;          // guarded by waitLock_
    std::future<void> readerTask_;          // guarded by waitLock_
    bool warnedBacklog_ = false;            // used by the reader task only
};

// Which strategy a container gets: formats that do their own input (AVFMT_NOFILE) read ahead
// in a task; locations beginning exactly with "http://" or "https://" (case-sensitive, at
// position 0) read remotely; everything else is a local file.
enum class DemuxerStrategyKind_t { General, RemoteFile, RemoteStream };
VIDEO_FFMPEG_EXPORT DemuxerStrategyKind_t ChooseDemuxerStrategy(std::string const& location, int inputFormatFlags);

}  // namespace video::ffmpeg
