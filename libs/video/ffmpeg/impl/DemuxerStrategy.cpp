// Lock order: see DemuxerStrategy.h.
#include "video/ffmpeg/DemuxerStrategy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <new>
#include <string_view>
#include <thread>
#include <type_traits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include "base/string/WStrToStr.h"
#include "base/system/Log.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/ffmpeg/impl/BriefMutex.h"
#include "video/ffmpeg/impl/JoinedParts.h"
#include "video/ffmpeg/impl/Mpeg4UserData.h"
#include "video/ffmpeg/impl/MpegAudioFrameStart.h"
#include "video/ffmpeg/impl/OggLinks.h"
#include "video/ffmpeg/impl/PacketQueue.h"
#include "video/ffmpeg/impl/PayloadPool.h"
#include "video/ffmpeg/impl/ReaderPositions.h"
#include "video/ffmpeg/impl/TimeLineJoiner.h"
#include "video/ffmpeg/impl/UnstampedFrames.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {
namespace {

using base::system::Log;
using base::system::LogLevel;

// How far a landing on the last page of an Ogg stream is moved back at most (AV_TIME_BASE units).
constexpr std::int64_t kMaxPageStep = 16 * AV_TIME_BASE;
// How many packets a landing reads ahead looking for the video packet it wants.
constexpr int kMaxLandingPackets = 512;

// Reads that keep failing with a code that does not end the input would keep a request reading
// for ever: the input is given up after this many failures in a row, or once they have lasted
// the read time-out (each failed network read may itself wait for reconnects).
constexpr int kMaxConsecutiveReadFailures = 50;

// A request reads up to this many packets of other streams per turn on the container before it
// lets the container go: readers of two threads then hand the container over per batch, not
// per packet (each hand-over wakes a sleeping thread).
constexpr int kReadBatch = 32;

// How often a request whose stream has nothing queued looks again, yielding the processor in
// between, while another thread reads the container, before it sleeps. On an idle machine a
// yield returns at once (some 50 us of polls in all); on a busy one it lets other work run. A
// spin that keeps the processor (tried: up to a whole turn, 200 us) read 10 % fewer packets a
// second on a loaded machine.
constexpr int kPolls = 64;

// How long a request whose stream has nothing queued waits for another thread's read turn to
// end before it waits for the container lock itself.
constexpr std::chrono::milliseconds kTurnWait{20};

// Empty packet objects that the reads of one thread read into (see PacketQueue_t): a read takes
// them from here and gives back those that the queues swapped for the packets it routed, so
// that reading makes no packet object in the steady state. Kept per thread: no lock.
constexpr std::size_t kMaxSparePackets = 2 * kReadBatch;
std::vector<std::unique_ptr<EncodedPacket_t>>& SparePackets() {
    thread_local std::vector<std::unique_ptr<EncodedPacket_t>> spares;
    return spares;
}

std::unique_ptr<EncodedPacket_t> SparePacket() {
    auto& spares = SparePackets();
    if (spares.empty()) return std::make_unique<EncodedPacket_t>();
    auto packet = std::move(spares.back());
    spares.pop_back();
    return packet;
}

// Keeps the empty packets a read leaves (those of `packets` that are not null). The thread's
// stash is looked up once: each look-up of a thread-local object of a shared library is a call.
void KeepSpares(std::span<std::unique_ptr<EncodedPacket_t>> packets) {
    auto& spares = SparePackets();
    for (auto& packet : packets)
        if (packet && spares.size() < kMaxSparePackets) spares.push_back(std::move(packet));
}

// Codes that end the input: the end of the file, a read time-out, and an interrupted read
// (what the interrupt callback makes FFmpeg return).
bool EndsInput(int result) {
    return result == AVERROR_EOF || result == AVERROR(ETIMEDOUT) || result == AVERROR_EXIT;
}

std::string ErrorText(int result) {
    char text[64] = {};
    av_strerror(result, text, sizeof text);
    return text;
}

// A seek's target on the container's clock (AV_TIME_BASE, from the container's start).
std::int64_t ContainerTime(AVFormatContext const& context, double seconds) {
    std::int64_t time = SeekMicroseconds(seconds);
    if (context.start_time != AV_NOPTS_VALUE) time += context.start_time;
    return time;
}

// Whether a resume moves by position: where time stamps may repeat (MPEG-TS, program streams),
// whose packets carry their own stamps. Ogg (its stamps may break where streams are chained)
// derives the times of a page's packets back from the page's end; landed on by position, a page
// gets its times wrong (a picture stamped twelve frames late), so that the reader's
// last packet is never recognised and the one after it is taken for a piece of it. By time its
// times are exact.
bool ResumesByPosition(AVFormatContext const& context) {
    if (!context.iformat) return false;
    int const flags = context.iformat->flags;
    return (flags & AVFMT_TS_DISCONT) && !(flags & AVFMT_NO_BYTE_SEEK) && std::string_view(context.iformat->name) != "ogg";
}

bool HasPrefix(std::string const& text, char const* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// ---- StreamReaderCounts_t ----

void StreamReaderCounts_t::Add(int streamIndex) {
    std::lock_guard<std::mutex> guard(lock_);
    ++counts_[streamIndex];
    PublishLocked(streamIndex);
}

bool StreamReaderCounts_t::Remove(int streamIndex) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = counts_.find(streamIndex);
    if (found == counts_.end()) return false;
    if (--found->second == 0) counts_.erase(found);
    PublishLocked(streamIndex);
    return true;
}

void StreamReaderCounts_t::PublishLocked(int streamIndex) {
    if (streamIndex < 0 || streamIndex >= kPublished) return;
    auto found = counts_.find(streamIndex);
    published_[static_cast<std::size_t>(streamIndex)].store(found == counts_.end() ? 0 : found->second);
}

std::uint32_t StreamReaderCounts_t::Count(int streamIndex) const {
    if (streamIndex >= 0 && streamIndex < kPublished) return published_[static_cast<std::size_t>(streamIndex)].load();
    std::lock_guard<std::mutex> guard(lock_);
    auto found = counts_.find(streamIndex);
    return found == counts_.end() ? 0 : found->second;
}

bool StreamReaderCounts_t::Any() const {
    std::lock_guard<std::mutex> guard(lock_);
    return !counts_.empty();
}

// ---- strategy choice ----

DemuxerStrategyKind_t ChooseDemuxerStrategy(std::string const& location, int inputFormatFlags) {
    if (inputFormatFlags & AVFMT_NOFILE) return DemuxerStrategyKind_t::RemoteStream;
    if (HasPrefix(location, "http://") || HasPrefix(location, "https://")) return DemuxerStrategyKind_t::RemoteFile;
    return DemuxerStrategyKind_t::General;
}

// ---- DemuxerStrategyIntf_t ----

DemuxerStrategyIntf_t::~DemuxerStrategyIntf_t() = default;

void DemuxerStrategyIntf_t::SeekStreamThrough(int /*streamIndex*/, double seconds) { SeekStream(seconds); }

// ---- DemuxerStrategyGeneral_t ----

DemuxerStrategyGeneral_t::Slot_t::Slot_t() : queue(std::make_unique<PacketQueue_t>()) {}

DemuxerStrategyGeneral_t::Slot_t::~Slot_t() = default;

DemuxerStrategyGeneral_t::DemuxerStrategyGeneral_t(base::memory::chk_shared_ptr<AVFormatContextHandle_t> handle,
                                                   base::memory::chk_shared_ptr<std::recursive_mutex> containerLock,
                                                   base::memory::chk_shared_ptr<StreamReaderCounts_t> readerCounts,
                                                   bool freshContainer)
    : handle_(std::move(handle)),
      containerLock_(std::move(containerLock)),
      readerCounts_(std::move(readerCounts)),
      payloads_(std::make_unique<PayloadPool_t>()),
      rewound_(freshContainer) {
    // Reference-counted in FFmpeg 5.1; balanced in the destructor.
    avformat_network_init();
    {
        std::lock_guard<std::recursive_mutex> guard(*containerLock_);
        streamCount_ = static_cast<int>(handle_->FormatContext().nb_streams);
        location_ = handle_->Location();
        videoStream_ = VideoStreamIndex(handle_->FormatContext()).value_or(-1);
        AVFormatContext const& context = handle_->FormatContext();
        joiner_ = std::make_unique<TimeLineJoiner_t>(context);
        frameStarts_ = std::make_unique<MpegAudioFrameStart_t>(context);
        unstamped_ = std::make_unique<UnstampedFrames_t>(context);
        std::vector<AVRational> timeBases;
        for (unsigned i = 0; i < context.nb_streams; ++i) {
            AVStream const& stream = *context.streams[i];
            timeBases.push_back(stream.time_base);
            shapes_.push_back({stream.codecpar->codec_type, stream.codecpar->codec_id, stream.time_base.num,
                               stream.time_base.den});
        }
        positions_ = std::make_unique<ReaderPositions_t>(std::move(timeBases));
        places_.assign(context.nb_streams, -1);
    }
    // The tables get their final shape here: a stream announced later is never queued.
    streamLocks_ = std::make_unique<BriefMutex_t[]>(static_cast<std::size_t>(streamCount_));
    for (int i = 0; i < streamCount_; ++i) slots_.emplace_back();
    if (streamCount_ > 0) slots_[0].timed = true;
    SeekStream(0.0);
    LearnFirstPackets();
}

DemuxerStrategyGeneral_t::~DemuxerStrategyGeneral_t() {
    relinked_.reset();  // its network connection goes before the network layer's reference
    avformat_network_deinit();
}

void DemuxerStrategyGeneral_t::SeekStream(double seconds) { Seek(seconds, -1); }

void DemuxerStrategyGeneral_t::SeekStreamThrough(int streamIndex, double seconds) {
    Seek(seconds, ValidStream(streamIndex) ? streamIndex : -1);
}

void DemuxerStrategyGeneral_t::Seek(double seconds, int seeker) {
    // A seek to the start of a container still there moves nothing (see SeekContainerLocked).
    if (seconds > 0.0 || !rewound_.load()) FindLinks();
    std::optional<std::uint64_t> generation;
    {
        std::lock_guard<std::recursive_mutex> guard(*containerLock_);
        generation = SeekContainerLocked(seconds, seeker);
    }
    // Outside the container lock: the stream locks are never held with it.
    if (generation) SetSoughtTimes(seconds, *generation);
    else DropStale();
}

std::optional<std::uint64_t> DemuxerStrategyGeneral_t::SeekContainerLocked(double seconds, int seeker) {
    AVFormatContext& context = ContainerLocked();
    bool ownInput = context.iformat && (context.iformat->flags & AVFMT_NOFILE);
    std::int64_t target = ContainerTime(context, seconds);
    // Still at the start with every packet read since in the queues: they are what a seek to
    // the start would deliver, so they stay (and so does the end, if it was read).
    bool const toStart = seconds <= 0.0;
    if (toStart && rewound_.load()) {
        positions_->Sought(seeker, seconds, seekGeneration_.load());
        return seekGeneration_.load();
    }
    int result = SeekLocked(target, toStart);
    if (result < 0) {
        char text[160];
        std::snprintf(text, sizeof text, "DemuxerStrategyGeneral_t::SeekStream failed: %lf => %lld  file: ", seconds,
                      static_cast<long long>(target));
        Log(LogLevel::Failure, text + base::string::RedactLocation(location_));
        // A format that does its own input and cannot seek (a live source) keeps its state.
        if (ownInput) return std::nullopt;
    }
    std::uint64_t const generation = ++seekGeneration_;
    // Cleared under the container lock, where reads set it, so an end read before this seek
    // cannot stick after it.
    endOfInput_.store(false);
    endResult_.store(0);
    consecutiveFailures_ = 0;
    // Even a failed seek emptied the queues: a reader half way through reads on by a resume.
    positions_->Sought(seeker, seconds, generation);
    if (result < 0) return std::nullopt;
    return generation;
}

void DemuxerStrategyGeneral_t::Resume(int streamIndex) {
    FindLinks();
    {
        std::lock_guard<std::recursive_mutex> guard(*containerLock_);
        if (ResumeLocked(streamIndex) < 0) {
            Log(LogLevel::Failure, "DemuxerStrategyGeneral_t: a reader's place could not be sought again  file: " +
                                       base::string::RedactLocation(location_));
        }
    }
    // Outside the container lock: the stream locks are never held with it.
    DropStale();
}

// One move serves as many displaced readers as it can (see ReaderPositions_t::PlanResume): by
// position where the format allows it and its time stamps may repeat, else by time.
int DemuxerStrategyGeneral_t::ResumeLocked(int streamIndex) {
    std::optional<ReaderPositions_t::Resume_t> plan = positions_->PlanResume(streamIndex);
    if (!plan) return 0;  // another reader's resume served this one
    AVFormatContext& context = ContainerLocked();
    int result = -1;
    if (plan->byPosition && ResumesByPosition(context)) {
        AVFormatContextHandle_t::IoOperation_t bounded(context);
        // A landing shortly before a break meets it with the predictions of the streams read
        // since: the parts give it the offset of a reading from the start.
        PartsLocked();
        result = av_seek_frame(&context, -1, plan->landing, AVSEEK_FLAG_BYTE);
    }
    if (result >= 0) {
        readAhead_.clear();
        ForgetPlacesLocked();
        joiner_->Restart();
        joiner_->Anchor(plan->anchorStream, plan->anchor.pos, plan->anchor.dts);
        frameStarts_->Stop();
    } else {
        result = SeekLocked(ContainerTime(context, plan->seconds), plan->seconds <= 0.0);
    }
    std::uint64_t const generation = ++seekGeneration_;
    endOfInput_.store(false);
    consecutiveFailures_ = 0;
    // The packets up to each reader's place are skipped: not all that is read since is kept.
    rewound_.store(false);
    positions_->Resumed(*plan, generation);
    return result;
}

void DemuxerStrategyGeneral_t::SetSoughtTimes(double seconds, std::uint64_t generation) {
    for (int i = 0; i < streamCount_; ++i) {
        std::lock_guard<BriefMutex_t> guard(streamLocks_[static_cast<std::size_t>(i)]);
        Slot_t& slot = slots_[static_cast<std::size_t>(i)];
        DropStaleLocked(slot);
        // A later seek, or a packet read after one, may have set the time already; a reader
        // that keeps its place keeps its time.
        if (slot.timed && generation >= slot.timeGeneration && !positions_->Displaced(i)) {
            slot.time = seconds;
            slot.timeGeneration = generation;
        }
    }
}

void DemuxerStrategyGeneral_t::DropStale() {
    for (int i = 0; i < streamCount_; ++i) {
        std::lock_guard<BriefMutex_t> guard(streamLocks_[static_cast<std::size_t>(i)]);
        DropStaleLocked(slots_[static_cast<std::size_t>(i)]);
    }
}

std::unique_ptr<EncodedPacket_t> DemuxerStrategyGeneral_t::NextStreamPacket(int streamIndex) {
    if (!ValidStream(streamIndex)) return nullptr;
    for (;;) {
        // Another reader's seek or resume may move the container away at any time; the end it
        // met meanwhile is not this reader's.
        if (positions_->Displaced(streamIndex)) Resume(streamIndex);
        if (auto packet = TakeQueuedPacket(streamIndex)) return packet;
        if (!EndOfInput()) {
            ReadPacket(streamIndex, kReadBatch);
            continue;
        }
        // Another thread may have read this stream's last packets in the batch that met the end;
        // once that batch is routed they are in the queue.
        std::uint64_t const endGeneration = endGeneration_.load();
        AwaitRouting();
        if (auto packet = TakeQueuedPacket(streamIndex)) return packet;
        // The end is this reader's only if the container has not moved since it was met: a move
        // (another reader's seek or resume, which may also serve this reader) empties the queue,
        // and reads on from elsewhere. A move is counted before it changes any reader's place.
        if (!positions_->Displaced(streamIndex) && seekGeneration_.load() == endGeneration) return nullptr;
    }
}

void DemuxerStrategyGeneral_t::AwaitRouting() {
    // A read sets the end while it holds the container lock and takes the routing lock before
    // it lets the container go: holding both in turn means that read's batch has been routed.
    std::lock_guard<std::recursive_mutex> container(*containerLock_);
    std::lock_guard<std::mutex> routing(routeLock_);
}

double DemuxerStrategyGeneral_t::StreamTime(int streamIndex) {
    if (!ValidStream(streamIndex)) return -1.0;
    std::lock_guard<BriefMutex_t> guard(streamLocks_[static_cast<std::size_t>(streamIndex)]);
    Slot_t const& slot = slots_[static_cast<std::size_t>(streamIndex)];
    return slot.timed ? slot.time : -1.0;
}

void DemuxerStrategyGeneral_t::ClearStreamQueue(int streamIndex) {
    if (!ValidStream(streamIndex)) return;
    PacketQueue_t dropped;
    {
        std::lock_guard<BriefMutex_t> guard(streamLocks_[static_cast<std::size_t>(streamIndex)]);
        if (readerCounts_->Count(streamIndex) > 0) return;
        positions_->Forget(streamIndex);
        Slot_t& slot = slots_[static_cast<std::size_t>(streamIndex)];
        if (!slot.queue->Empty()) rewound_.store(false);
        dropped = slot.queue->TakeAll();
        slot.queued.store(0);
    }
}

int DemuxerStrategyGeneral_t::SeekLocked(std::int64_t target, bool toStart) {
    // It may replace the container: no bound on the one it leaves may be open meanwhile.
    if (LinksLocked()) {
        int const result = SeekInLinkLocked(target, toStart);
        if (result >= 0) rewound_.store(toStart);
        return result;
    }
    AVFormatContextHandle_t::IoOperation_t bounded(ContainerLocked());  // reads of the landing too
    bool atFirstByte = toStart && SeekToFirstByteLocked();
    if (!toStart && SeekInPartLocked(target)) {
        rewound_.store(false);
        return 0;
    }
    int result = atFirstByte ? 0
                 : toStart   ? SeekToStartLocked(target)
                             : avformat_seek_file(&ContainerLocked(), -1, INT64_MIN, target, target,
                                                  AVSEEK_FLAG_BACKWARD);
    if (result < 0 && SeekWithoutTimeStampsLocked()) {
        result = 0;
        atFirstByte = true;
    }
    // After a failed seek the container has not moved: what was read ahead still comes next.
    if (result < 0) return result;
    MovedLocked();
    // The first byte of the data is the start itself, whatever packet comes there.
    if (!atFirstByte) LandOnKeyFrameLocked(target);
    if (!toStart) LeaveLastPageLocked(target);
    rewound_.store(toStart);
    return result;
}

// Only where the container can go back: what is read here is read again by the readers.
void DemuxerStrategyGeneral_t::LearnFirstPackets() {
    {
        std::lock_guard<std::recursive_mutex> guard(*containerLock_);
        AVFormatContext& context = ContainerLocked();
        bool const ownInput = !context.iformat || (context.iformat->flags & AVFMT_NOFILE);
        if (videoStream_ < 0 || ownInput || !context.pb || !(context.pb->seekable & AVIO_SEEKABLE_NORMAL) ||
            !Mpeg4UserData_t::Applies(*context.streams[videoStream_]->codecpar))
            return;
        AVFormatContextHandle_t::IoOperation_t bounded(context);
        videoUserData_ = std::make_unique<Mpeg4UserData_t>(Mpeg4UserData_t::ReadFrom(context, videoStream_));
        // What was read is gone from the container: the seek below must really move it.
        rewound_.store(false);
    }
    SeekStream(0.0);
}

void DemuxerStrategyGeneral_t::CompleteStreamParameters(int streamIndex, AVCodecParameters& parameters) const {
    if (streamIndex == videoStream_ && videoUserData_) videoUserData_->AddTo(parameters);
}

// The container moved to where a search by time took it: nothing read before comes next, the
// time line is found anew, and the MPEG audio streams look for a true frame start again.
void DemuxerStrategyGeneral_t::MovedLocked() {
    unstampedNext_.reset();
    readAhead_.clear();
    ForgetPlacesLocked();
    joiner_->Restart();
    frameStarts_->Restart();
}

// The packets read next follow none read before the move.
void DemuxerStrategyGeneral_t::ForgetPlacesLocked() {
    std::fill(places_.begin(), places_.end(), -1);
    unstamped_->Restart();
}

void DemuxerStrategyGeneral_t::PassedLocked(AVPacket const& packet) {
    if (ValidStream(packet.stream_index) && packet.pos >= 0)
        places_[static_cast<std::size_t>(packet.stream_index)] = packet.pos;
}

// Ogg stamps a page's packets by the page's end: after a seek FFmpeg derives the times of a
// stream's first page backwards from there, except on the stream's last page, whose packets get
// the time the seek landed at (the video key frame's), audio up to a page away from its own.
// Read on into that page from the page before, the times are right: a landing whose first audio
// page is that stream's last is moved earlier, doubling the step, until it is not or the
// container's start is reached.
void DemuxerStrategyGeneral_t::LeaveLastPageLocked(std::int64_t target) {
    AVFormatContext& context = ContainerLocked();
    if (!context.iformat || std::string_view(context.iformat->name) != "ogg") return;
    if (av_find_best_stream(&context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) < 0) return;
    std::int64_t const start = context.start_time != AV_NOPTS_VALUE ? context.start_time : 0;
    std::int64_t from = target;
    for (std::int64_t back = AV_TIME_BASE; back <= kMaxPageStep && from > start && FirstPageIsLastLocked();
         back *= 2) {
        from = std::max(target - back, start);
        if (avformat_seek_file(&context, -1, INT64_MIN, from, from, AVSEEK_FLAG_BACKWARD) < 0) return;
        MovedLocked();
        LandOnKeyFrameLocked(from);
    }
}

// Reads ahead (into readAhead_) from the first audio packet until a packet of that stream comes
// from another page (another position): false; true when the input ends first.
bool DemuxerStrategyGeneral_t::FirstPageIsLastLocked() {
    constexpr std::size_t kMaxPackets = 4096;
    AVFormatContext const& context = ContainerLocked();
    int stream = -1;
    std::int64_t page = -1;
    for (std::size_t i = 0; i < kMaxPackets; ++i) {
        EncodedPacket_t const* packet = i < readAhead_.size() ? readAhead_[i].get() : nullptr;
        if (!packet) {
            int result = 0;
            auto read = ReadLocked(result);
            if (result < 0) return stream >= 0 && result == AVERROR_EOF;
            readAhead_.push_back(std::move(read));
            packet = readAhead_.back().get();
        }
        AVPacket const& p = *packet->EncodedPacket();
        bool const audio = ValidStream(p.stream_index) &&
                           context.streams[p.stream_index]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
        if (stream < 0 && audio) {
            stream = p.stream_index;
            page = p.pos;
        } else if (p.stream_index == stream && p.pos != page) {
            return false;
        }
    }
    return false;
}

// Where time stamps may break (MPEG-TS, program streams) one time can stand at several places of
// the file, those of a joined file's first part also in its second: a seek to the start by time
// may land in any of them. The start is the first byte of the data, reached by position.
bool DemuxerStrategyGeneral_t::SeekToFirstByteLocked() {
    AVFormatContext& context = ContainerLocked();
    int const flags = context.iformat ? context.iformat->flags : 0;
    if (!(flags & AVFMT_TS_DISCONT) || (flags & AVFMT_NO_BYTE_SEEK) || !context.pb) return false;
    return av_seek_frame(&context, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
}

// The container's own search by time finds a target's time stamp in any part that repeats it;
// the parts' offsets say which part holds the target on the joined time line. Over a network
// each sample of the file would be a request of its own: remote files keep the container's search.
bool DemuxerStrategyGeneral_t::SeekInPartLocked(std::int64_t target) {
    AVFormatContext& context = ContainerLocked();
    int const stream = PartsStreamLocked();
    if (!PartsLocked() || !parts_->Broken()) return false;
    // The parts begin on the file's time line (found from packets as the readers get them, the
    // container's start taken off); the target is on the container's.
    std::int64_t const start = context.start_time != AV_NOPTS_VALUE ? context.start_time : 0;
    JoinedParts_t::Part_t const& part = parts_->PartAt(target - start);
    std::optional<std::int64_t> keyFrame =
        JoinedParts_t::KeyFrameBefore(context, stream, target - part.offset, part.pos, parts_->EndOf(part));
    if (av_seek_frame(&context, -1, keyFrame.value_or(part.pos), AVSEEK_FLAG_BYTE) < 0) return false;
    readAhead_.clear();
    ForgetPlacesLocked();
    joiner_->Continue(part.offset);
    frameStarts_->Restart();
    return true;
}

// The stream the parts are sampled by: the video, else the audio.
int DemuxerStrategyGeneral_t::PartsStreamLocked() {
    AVFormatContext& context = ContainerLocked();
    return videoStream_ >= 0 ? videoStream_ : av_find_best_stream(&context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
}

// Found once, on the first move that needs them (moves the container); the joiner then takes a
// break's offset from them. None for a remote file or a format without time stamp breaks.
JoinedParts_t const* DemuxerStrategyGeneral_t::PartsLocked() {
    if (parts_) return parts_.get();
    AVFormatContext& context = ContainerLocked();
    if (HasPrefix(location_, "http://") || HasPrefix(location_, "https://") || !JoinedParts_t::Applies(context))
        return nullptr;
    int const stream = PartsStreamLocked();
    if (stream < 0) return nullptr;
    parts_ = std::make_unique<JoinedParts_t>(context, stream);
    joiner_->Know(parts_.get());
    return parts_.get();
}

AVFormatContext& DemuxerStrategyGeneral_t::ContainerLocked() const {
    return relinked_ ? relinked_->FormatContext() : handle_->FormatContext();
}

// Found once, before the first move of an Ogg of one audio stream that shows links (see
// OggLinks_t): one reading of the file in order on a container of its own, which is why no lock
// is held meanwhile (over http(s) it reads the whole file). Two threads that move at once may
// both read it; the first to finish gives the links.
void DemuxerStrategyGeneral_t::FindLinks() {
    if (linksSought_.load()) return;
    {
        std::lock_guard<std::recursive_mutex> guard(*containerLock_);
        if (!OggLinks_t::Applies(handle_->FormatContext())) {
            linksSought_.store(true);
            return;
        }
    }
    std::unique_ptr<OggLinks_t> found;
    try {
        AVFormatContextHandle_t scan(location_, handle_->Options());
        AVFormatContext& context = scan.FormatContext();
        bool const local = !HasPrefix(location_, "http://") && !HasPrefix(location_, "https://");
        if (OggLinks_t::Applies(context) && OggLinks_t::MayBeChained(context, local))
            found = std::make_unique<OggLinks_t>(context);
    } catch (FfmpegErrorException_t const&) {
        // Logged by the open: the moves go by the container's own search, and a move into an
        // earlier link would fail to open the input as well.
    }
    std::lock_guard<std::recursive_mutex> guard(*containerLock_);
    if (linksSought_.load()) return;
    links_ = std::move(found);
    linksSought_.store(true);
}

OggLinks_t const* DemuxerStrategyGeneral_t::LinksLocked() {
    return linksSought_.load() && links_ && links_->Chained() ? links_.get() : nullptr;
}

int DemuxerStrategyGeneral_t::SeekInLinkLocked(std::int64_t target, bool toStart) {
    std::int64_t const start =
        ContainerLocked().start_time != AV_NOPTS_VALUE ? ContainerLocked().start_time : 0;
    std::int64_t const time = target - start;  // on the file's time line, as the links are
    std::size_t const link = toStart ? 0 : links_->LinkAt(time);
    int result = 0;
    if (!link_ || *link_ > link) result = RelinkLocked();
    // On the container that is read from now on (a bound must not outlive its container).
    AVFormatContextHandle_t::IoOperation_t bounded(ContainerLocked());
    while (result >= 0 && *link_ < link) result = HopLocked();
    OggLinks_t::Link_t const& found = (*links_)[link];
    OggLinks_t::Page_t const landing =
        toStart && !found.pages.empty() ? found.pages.front() : links_->Landing(link, time);
    if (result >= 0) result = av_seek_frame(&ContainerLocked(), -1, landing.pos, AVSEEK_FLAG_BYTE);
    MovedLocked();
    if (result < 0) {
        link_.reset();  // somewhere on the way: the next move starts anew
        return result;
    }
    joiner_->Continue(found.offset);
    for (auto& header : links_->Headers(link)) readAhead_.push_back(std::move(header));
    if (landing.stamp != AV_NOPTS_VALUE) unstampedNext_ = landing.stamp;
    return 0;
}

// The packets of a landing's first page that Ogg gives no time stamps (all of them for FLAC,
// which it cannot count back from the page's end) get those of the reading in order: the
// page's first time, then each packet's duration on (a header packet's is none).
void DemuxerStrategyGeneral_t::StampLocked(EncodedPacket_t& packet) {
    AVPacket& raw = *packet.EncodedPacket();
    if (raw.stream_index != 0) return;
    if (raw.dts != AV_NOPTS_VALUE || raw.pts != AV_NOPTS_VALUE) {
        unstampedNext_.reset();
        return;
    }
    raw.dts = raw.pts = *unstampedNext_;
    *unstampedNext_ += std::max<std::int64_t>(raw.duration, 0);
    AVRational const timeBase = ContainerLocked().streams[0]->time_base;
    packet.TimeStamp(static_cast<double>(raw.pts) * av_q2d(timeBase));
}

int DemuxerStrategyGeneral_t::RelinkLocked() {
    std::unique_ptr<AVFormatContextHandle_t> fresh;
    try {
        fresh = std::make_unique<AVFormatContextHandle_t>(location_, handle_->Options());
    } catch (FfmpegErrorException_t const& error) {
        return error.Code();
    }
    AVFormatContext const& context = fresh->FormatContext();
    bool same = context.nb_streams == shapes_.size();
    for (unsigned i = 0; same && i < context.nb_streams; ++i) {
        AVStream const& stream = *context.streams[i];
        same = shapes_[i] == StreamShape_t{stream.codecpar->codec_type, stream.codecpar->codec_id,
                                           stream.time_base.num, stream.time_base.den};
    }
    if (!same) {
        Log(LogLevel::Failure,
            "DemuxerStrategyGeneral_t: the input opened anew for a move into an earlier link "
            "has other streams than the readers read  file: " +
                base::string::RedactLocation(location_));
        return AVERROR_INVALIDDATA;
    }
    relinked_ = std::move(fresh);
    link_ = 0;
    return 0;
}

// FFmpeg takes up the next link's serial number only from its first page read in order, after a
// page of the link it follows: the last one (its packets are not kept).
int DemuxerStrategyGeneral_t::HopLocked() {
    constexpr int kMaxPackets = 4096;  // a page holds at most 255 packets; the next link's come next
    OggLinks_t::Link_t const& from = (*links_)[*link_];
    std::int64_t const next = (*links_)[*link_ + 1].pos;
    AVFormatContext& context = ContainerLocked();
    int result =
        av_seek_frame(&context, -1, from.pages.empty() ? from.pos : from.pages.back().pos, AVSEEK_FLAG_BYTE);
    PacketPtr packet(av_packet_alloc());
    if (!packet) return AVERROR(ENOMEM);
    for (int i = 0; result >= 0; ++i) {
        if (i == kMaxPackets) return AVERROR_INVALIDDATA;
        result = av_read_frame(&context, packet.get());
        bool const arrived = result >= 0 && packet->pos >= next;
        av_packet_unref(packet.get());
        if (arrived) break;
    }
    if (result >= 0) ++*link_;
    return result;
}

void DemuxerStrategyGeneral_t::FollowLinksLocked(std::int64_t pos) {
    while (*link_ + 1 < links_->Count() && pos >= (*links_)[*link_ + 1].pos) ++*link_;
}

// A raw elementary stream (H.264 or HEVC Annex B as a camera writes it) has no time stamps and
// no index: FFmpeg's generic seek reads to the end looking for one and fails there. Read from the
// first byte instead; the readers count the pictures' times from the start and skip to the target.
bool DemuxerStrategyGeneral_t::SeekWithoutTimeStampsLocked() {
    AVFormatContext& context = ContainerLocked();
    int const flags = context.iformat ? context.iformat->flags : 0;
    if (context.start_time != AV_NOPTS_VALUE || (flags & AVFMT_NO_BYTE_SEEK) || !context.pb) return false;
    return av_seek_frame(&context, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
}

// A seek by time to the start lands on the first key frame of the stream the demuxer seeks by
// (the video) and moves the others to that frame's time: packets before it (the AAC priming
// packet in MP4, the Opus packet before 0 s in Matroska) are skipped. The start is sought through
// one stream at its first packet's time, so every stream restarts at its first packet. The
// stream whose first packet has the earliest time does not always land first in the file: a
// Matroska muxer opens a cluster at each video key frame, so with intra-only video the first
// picture (shown at 10 ms, decoded before 0 s) sits in a cluster of its own before the one
// whose audio starts at 0 s, and a landing through the audio comes after that picture. Where
// several streams have a first time, each is tried and the landing that reads from the earliest
// byte is taken (on a tie, the one of the earliest time: MP4 moves each stream by time, and
// there only the earliest time keeps the packets before the others' starts).
int DemuxerStrategyGeneral_t::SeekToStartLocked(std::int64_t& target) {
    AVFormatContext& context = ContainerLocked();
    struct Start_t {
        int stream;
        std::int64_t stamp;  // the stream's time base
        std::int64_t time;   // AV_TIME_BASE units
    };
    std::vector<Start_t> starts;
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        std::optional<std::int64_t> stamp = FirstPacketTimeStamp(*context.streams[i]);
        if (!stamp) continue;
        starts.push_back({static_cast<int>(i), *stamp,
                          av_rescale_q(*stamp, context.streams[i]->time_base, AV_TIME_BASE_Q)});
    }
    std::stable_sort(starts.begin(), starts.end(), [](Start_t const& a, Start_t const& b) { return a.time < b.time; });
    auto seekThrough = [&context](Start_t const& start) {
        return avformat_seek_file(&context, start.stream, INT64_MIN, start.stamp, start.stamp, AVSEEK_FLAG_BACKWARD);
    };
    std::optional<Start_t> chosen;
    if (starts.size() > 1) {
        std::int64_t earliestByte = -1;
        for (Start_t const& start : starts) {
            if (seekThrough(start) < 0) continue;
            std::int64_t const landing = FirstPositionLocked();
            if (!chosen || (landing >= 0 && (earliestByte < 0 || landing < earliestByte))) {
                chosen = start;
                earliestByte = landing;
            }
        }
    } else if (!starts.empty()) {
        chosen = starts.front();
    }
    if (chosen && seekThrough(*chosen) >= 0) {
        target = std::min(target, starts.front().time);
        return 0;
    }
    return avformat_seek_file(&context, -1, INT64_MIN, target, target, AVSEEK_FLAG_BACKWARD);
}

// The byte position of the next packet the container reads (-1 when unknown or at the end); the
// packet is read and gone, so the caller moves the container again.
std::int64_t DemuxerStrategyGeneral_t::FirstPositionLocked() {
    PacketPtr packet(av_packet_alloc());
    if (!packet || av_read_frame(&ContainerLocked(), packet.get()) < 0) return -1;
    return packet->pos;
}

// Containers without an index (MPEG-TS, program streams) seek by a binary search over packet
// times that lands on whatever packet is nearest, usually not a key frame: decoding from there
// would lose every picture up to the next key frame. Such a landing is moved back to the last
// key frame at or before the target.
void DemuxerStrategyGeneral_t::LandOnKeyFrameLocked(std::int64_t target) {
    if (videoStream_ < 0) return;
    EncodedPacket_t const* first = ReadAheadToVideoLocked();
    if (!first || (first->EncodedPacket()->flags & AV_PKT_FLAG_KEY)) return;
    MovedLocked();
    AVFormatContext& context = ContainerLocked();
    std::optional<KeyFrame_t> keyFrame = KeyFrameBeforeLocked(target);
    if (keyFrame && LandBeforeKeyFrameLocked(*keyFrame)) return;
    MovedLocked();
    int result = keyFrame ? avformat_seek_file(&context, videoStream_, INT64_MIN, keyFrame->dts, keyFrame->dts, 0) : -1;
    // Without a key frame to go to, continue where the container's own seek landed.
    if (result < 0) avformat_seek_file(&context, -1, INT64_MIN, target, target, AVSEEK_FLAG_BACKWARD);
    ReadAheadToVideoLocked();
}

// A landing on the key frame's own time stamp starts where its pack starts, mostly in the middle
// of the picture before it: the parser hands that tail on as a picture with the pack's stamps,
// the key frame and the pictures after it get guesses a frame or so off, and the next stamped
// pack steps the decoding times back (which reads as the stream starting anew). Landing on the
// stamp before the key frame's pack, the parser is in step when that pack comes, and the key
// frame gets its own stamps; what comes before it is left out, as a landing on its pack would
// not have read it. False (the read ahead and the container's place are then undefined) when
// the key frame is not met.
bool DemuxerStrategyGeneral_t::LandBeforeKeyFrameLocked(KeyFrame_t const& keyFrame) {
    if (keyFrame.placePosition < 0) return false;
    AVFormatContext& context = ContainerLocked();
    std::int64_t const before = keyFrame.placeDts - 1;
    if (avformat_seek_file(&context, videoStream_, INT64_MIN, before, before, AVSEEK_FLAG_BACKWARD) < 0) return false;
    MovedLocked();
    bool inPlace = false;
    for (int i = 0; i < kMaxLandingPackets; ++i) {
        int result = 0;
        auto packet = ReadLocked(result);
        if (result < 0) return false;
        AVPacket const& read = *packet->EncodedPacket();
        bool const video = read.stream_index == videoStream_;
        inPlace = inPlace || (video && read.pos == keyFrame.placePosition);
        bool const found = inPlace && video && (read.flags & AV_PKT_FLAG_KEY);
        if (found) {
            readAhead_.push_back(std::move(packet));
            return true;
        }
        // Left out, but read: the key frame lies after it.
        PassedLocked(read);
    }
    return false;
}

// Reads up to the first packet of the video stream; the packets wait in readAhead_.
EncodedPacket_t* DemuxerStrategyGeneral_t::ReadAheadToVideoLocked() {
    for (int i = 0; i < kMaxLandingPackets; ++i) {
        int result = 0;
        auto packet = ReadLocked(result);
        // Errors and the end are met again by the next read, which reports them.
        if (result < 0) return nullptr;
        bool video = packet->EncodedPacket()->stream_index == videoStream_;
        readAhead_.push_back(std::move(packet));
        if (video) return readAhead_.back().get();
    }
    return nullptr;
}

// The last key frame of the video stream whose presentation time is at or before the target,
// looked for in growing windows before it.
std::optional<DemuxerStrategyGeneral_t::KeyFrame_t> DemuxerStrategyGeneral_t::KeyFrameBeforeLocked(
    std::int64_t target) {
    AVFormatContext& context = ContainerLocked();
    AVRational const timeBase = context.streams[videoStream_]->time_base;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return std::nullopt;
    for (std::int64_t back = AV_TIME_BASE; back <= 16 * AV_TIME_BASE; back *= 2) {
        std::int64_t from = target - back;
        if (avformat_seek_file(&context, -1, INT64_MIN, from, from, AVSEEK_FLAG_BACKWARD) < 0) continue;
        std::optional<KeyFrame_t> keyFrame;
        KeyFrame_t place;
        for (int i = 0; i < 100000 && av_read_frame(&context, packet.get()) >= 0; ++i) {
            AVPacket const& p = *packet;
            bool mine = p.stream_index == videoStream_ && p.dts != AV_NOPTS_VALUE;
            std::int64_t shown = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
            bool past = mine && av_rescale_q(shown, timeBase, AV_TIME_BASE_Q) > target;
            if (mine && p.pos >= 0) {
                place.placePosition = p.pos;
                place.placeDts = p.dts;
            }
            if (mine && !past && (p.flags & AV_PKT_FLAG_KEY)) keyFrame = KeyFrame_t{p.dts, place.placePosition, place.placeDts};
            av_packet_unref(packet.get());
            if (past) break;
        }
        if (keyFrame) return keyFrame;
    }
    return std::nullopt;
}

std::size_t DemuxerStrategyGeneral_t::QueuedPackets(int streamIndex) {
    if (!ValidStream(streamIndex)) return 0;
    std::lock_guard<BriefMutex_t> guard(streamLocks_[static_cast<std::size_t>(streamIndex)]);
    Slot_t& slot = slots_[static_cast<std::size_t>(streamIndex)];
    DropStaleLocked(slot);
    return slot.queue->Size();
}

// The packets one read takes from the container, each with its mark: taken under the container
// lock by the thread that read it, while the data is in that core's cache. The first `count`
// hold what was read; any other is an empty packet to read into, or none.
struct DemuxerStrategyGeneral_t::Batch_t {
    std::array<std::unique_ptr<EncodedPacket_t>, kReadBatch> packets;
    // The marks of the packets read, of those of a counted stream. A slot is written when its
    // packet is read and not before: a batch is made for every read, and setting all its marks
    // up front cost more than the rest of its upkeep.
    class Marks_t {
    public:
        using Mark_t = ReaderPositions_t::Mark_t;
        void Set(std::size_t index, Mark_t const& mark) { ::new (static_cast<void*>(slots_[index].bytes)) Mark_t(mark); }
        // Only of a slot that was set.
        Mark_t const& operator[](std::size_t index) const {
            return *std::launder(reinterpret_cast<Mark_t const*>(slots_[index].bytes));
        }

    private:
        static_assert(std::is_trivially_copyable_v<Mark_t> && std::is_trivially_destructible_v<Mark_t>);
        struct alignas(Mark_t) Slot_t {
            unsigned char bytes[sizeof(Mark_t)];
        };
        std::array<Slot_t, kReadBatch> slots_;
    } marks;
    std::size_t count = 0;
};

void DemuxerStrategyGeneral_t::ReadPacket(int wantedStream, int maxPackets) {
    Batch_t batch;
    maxPackets = std::clamp(maxPackets, 1, kReadBatch);
    std::uint64_t generation = 0;
    bool foreignAbort = false;
    // Taken before the container lock is let go: packets read by two threads one after the
    // other are routed in that order, so a stream's queue keeps the container's order.
    std::unique_lock<std::mutex> routing;
    {
        std::unique_lock<std::recursive_mutex> guard(*containerLock_, std::defer_lock);
        if (!LockForRead(guard, wantedStream)) return;
        generation = seekGeneration_.load();
        for (int i = 0; i < maxPackets; ++i) {
            std::unique_ptr<EncodedPacket_t>& packet = batch.packets[batch.count];
            if (!packet) packet = SparePacket();
            int result = NextPacketLocked(packet, wantedStream);
            int streamIndex = packet->EncodedPacket()->stream_index;
            ReadOutcome_t outcome = AssessReadLocked(result, streamIndex);
            if (outcome != ReadOutcome_t::Packet) {
                foreignAbort = outcome == ReadOutcome_t::ForeignAbort;
                break;
            }
            if (ValidStream(streamIndex)) {
                // Marked in the order read, with the position of the last packet of its
                // stream read before it that had one.
                AVPacket const& read = *packet->EncodedPacket();
                batch.marks.Set(batch.count, positions_->MarkOf(streamIndex, read,
                                                                places_[static_cast<std::size_t>(streamIndex)]));
                PassedLocked(read);
            }
            ++batch.count;
            // While another thread's request waits for the container, the read goes on past the
            // wanted packet to the whole batch: the container then changes hands, threads and
            // cores once per batch, not at every packet of the wanted stream.
            if (streamIndex == wantedStream && waitingRequests_.load() == 0) break;
        }
        routing = std::unique_lock<std::mutex>(routeLock_);
    }
    Route(batch, generation);
    routing.unlock();
    EndTurn();
    // Only the packets read and the one a failed read went into are left; the rest are null.
    KeepSpares(std::span(batch.packets.data(), std::min(batch.count + 1, batch.packets.size())));
    // Another strategy on this handle is interrupting its own read; let it finish.
    if (foreignAbort) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void DemuxerStrategyGeneral_t::EndTurn() {
    // A request that waits has counted itself before it looks at the count of turns, and this
    // looks at the waiters after counting the turn: one of the two sees the other.
    turnsRouted_.fetch_add(1);
    if (turnWaiters_.load() == 0) return;
    std::lock_guard<std::mutex> guard(turnLock_);
    turnSignal_.notify_all();
}

bool DemuxerStrategyGeneral_t::AwaitTurn(std::uint64_t seenTurns, int wantedStream) {
    std::unique_lock<std::mutex> wait(turnLock_);
    ++turnWaiters_;
    turnSignal_.wait_for(wait, kTurnWait,
                         [&] { return turnsRouted_.load() != seenTurns || HasQueued(wantedStream); });
    --turnWaiters_;
    return HasQueued(wantedStream);
}

bool DemuxerStrategyGeneral_t::LockForRead(std::unique_lock<std::recursive_mutex>& lock, int wantedStream) {
    // Another thread reading the container is likely routing this stream's next packets: wait
    // for it awake for a while (its reads are short) rather than sleeping on the lock at once,
    // and read only if nothing arrived meanwhile.
    if (lock.try_lock()) return HoldsForRead(lock, wantedStream);
    // Counted while it waits, so that the thread that reads goes on for it (see ReadPacket).
    struct Waiting_t {
        explicit Waiting_t(std::atomic<int>& count) : count_(count) { ++count_; }
        ~Waiting_t() { --count_; }
        std::atomic<int>& count_;
    } waiting(waitingRequests_);
    std::uint64_t const turns = turnsRouted_.load();
    for (int i = 0; i < kPolls && !lock.try_lock(); ++i) {
        if (HasQueued(wantedStream)) return false;
        std::this_thread::yield();
    }
    if (!lock.owns_lock()) {
        // Then asleep until that thread has routed what it read, rather than on the container
        // lock: woken with packets of its own, this request leaves the container to the thread
        // that reads it, instead of taking it only to let it go again. A holder that does not
        // read (a seek) ends no turn: after a while the request sleeps on the lock instead.
        if (AwaitTurn(turns, wantedStream)) return false;
        lock.lock();
    }
    return HoldsForRead(lock, wantedStream);
}

bool DemuxerStrategyGeneral_t::HoldsForRead(std::unique_lock<std::recursive_mutex>& lock, int wantedStream) {
    if (!HasQueued(wantedStream)) return true;
    lock.unlock();
    return false;
}

std::size_t DemuxerStrategyGeneral_t::QueuedTotal() const {
    std::size_t total = 0;
    for (Slot_t const& slot : slots_) total += slot.queued.load();
    return total;
}

bool DemuxerStrategyGeneral_t::HasQueued(int streamIndex) const {
    return ValidStream(streamIndex) && slots_[static_cast<std::size_t>(streamIndex)].queued.load() > 0;
}

int DemuxerStrategyGeneral_t::NextPacketLocked(std::unique_ptr<EncodedPacket_t>& packet, int wantedStream) {
    if (readAhead_.empty()) return ReadLocked(*packet, wantedStream);
    packet = std::move(readAhead_.front());
    readAhead_.pop_front();
    return 0;
}

std::unique_ptr<EncodedPacket_t> DemuxerStrategyGeneral_t::ReadLocked(int& result) {
    auto packet = std::make_unique<EncodedPacket_t>();
    result = ReadLocked(*packet);
    return packet;
}

int DemuxerStrategyGeneral_t::ReadLocked(EncodedPacket_t& packet, int ownStream) {
    AVFormatContext& context = ContainerLocked();
    int result = EncodedPacket_t::Read(&context, packet);
    // The false frames a landing cuts: neither the time line nor a reader sees them, but the
    // true frames lie after them.
    while (result >= 0 && !frameStarts_->Admits(*packet.EncodedPacket())) {
        PassedLocked(*packet.EncodedPacket());
        result = EncodedPacket_t::Read(&context, packet);
    }
    if (result >= 0) {
        if (link_) FollowLinksLocked(packet.EncodedPacket()->pos);
        if (unstampedNext_) StampLocked(packet);
        unstamped_->Mend(packet);
        joiner_->Join(context, packet);
        // The reading thread asked for its own stream, whose packets it most likely takes and
        // frees itself, where their payloads were made: only the other streams' payloads, taken
        // by other threads, go into pooled buffers (see PayloadPool_t), which saves copying
        // the reader's own (the video's are the large ones).
        if (packet.EncodedPacket()->stream_index != ownStream) payloads_->Adopt(*packet.EncodedPacket());
    }
    return result;
}

DemuxerStrategyGeneral_t::ReadOutcome_t DemuxerStrategyGeneral_t::AssessReadLocked(int result, int streamIndex) {
    if (result >= 0) {
        consecutiveFailures_ = 0;
        return ReadOutcome_t::Packet;
    }
    // A read this strategy interrupted to stop is neither an error nor the end of the input.
    if (stopping_.load()) return ReadOutcome_t::Nothing;
    if (handle_->Aborted()) return ReadOutcome_t::ForeignAbort;
    if (EndsInput(result)) {
        EndInputLocked(result);
        return ReadOutcome_t::Nothing;
    }
    LogReadError(streamIndex, result);
    auto now = std::chrono::steady_clock::now();
    if (consecutiveFailures_++ == 0) firstFailure_ = now;
    std::int64_t timeout = handle_->Options().ioTimeoutMicroseconds;
    bool tooLong = timeout > 0 && now - firstFailure_ >= std::chrono::microseconds(timeout);
    if (consecutiveFailures_ >= kMaxConsecutiveReadFailures || tooLong) {
        LogEndOfInput("gave up after repeated failures, last", result);
        endResult_.store(result);
        SetEndLocked();
    }
    return ReadOutcome_t::Nothing;
}

void DemuxerStrategyGeneral_t::LogReadError(int streamIndex, int result) const {
    Log(LogLevel::Error, "video::ffmpeg::DemuxerStrategyGeneral_t::ReadPacket ERROR index: %d  theReadResult: %d error: %s",
        streamIndex, result, ErrorText(result).c_str());
}

void DemuxerStrategyGeneral_t::LogEndOfInput(char const* reason, int result) const {
    char text[256];
    std::snprintf(text, sizeof text,
                  "video::ffmpeg::DemuxerStrategyGeneral_t::ReadPacket input ends, %s theReadResult: %d error: %s  file: ",
                  reason, result, ErrorText(result).c_str());
    Log(LogLevel::Error, text + base::string::RedactLocation(location_));
}

void DemuxerStrategyGeneral_t::EndInput() {
    std::lock_guard<std::recursive_mutex> guard(*containerLock_);
    if (!endOfInput_.load()) endResult_.store(AVERROR_EOF);
    SetEndLocked();
}

void DemuxerStrategyGeneral_t::SetEndLocked() {
    endGeneration_.store(seekGeneration_.load());
    endOfInput_.store(true);
}

void DemuxerStrategyGeneral_t::EndInputLocked(int result) {
    // Demuxers report the end of their data also when the I/O layer got there by a failure (a
    // connection that could not be resumed): the failure is the reason then.
    AVIOContext const* io = ContainerLocked().pb;
    if (result == AVERROR_EOF && io && io->error < 0) result = io->error;
    // A time-out, a lost connection or an interruption truncates the input: never silently.
    if (result != AVERROR_EOF) LogEndOfInput("ended by", result);
    endResult_.store(result);
    SetEndLocked();
}

// Each stream's packets of the batch go in under one turn of its lock, in the order read.
void DemuxerStrategyGeneral_t::Route(Batch_t& read, std::uint64_t generation) {
    std::span<std::unique_ptr<EncodedPacket_t>> const batch(read.packets.data(), read.count);
    std::array<bool, kReadBatch> routed{};
    for (std::size_t first = 0; first < batch.size(); ++first) {
        if (routed[first]) continue;
        int streamIndex = batch[first]->EncodedPacket()->stream_index;
        if (!ValidStream(streamIndex)) {
            rewound_.store(false);
            DropLateStream(streamIndex);
            av_packet_unref(batch[first]->EncodedPacket());
            routed[first] = true;
            continue;
        }
        std::lock_guard<BriefMutex_t> guard(streamLocks_[static_cast<std::size_t>(streamIndex)]);
        // A packet read before a seek that has since moved the container is stale; a stream
        // without a reader keeps nothing, nor one whose reader keeps its place elsewhere.
        bool const current = generation == seekGeneration_.load() && readerCounts_->Count(streamIndex) > 0;
        PacketQueue_t& queue = *slots_[static_cast<std::size_t>(streamIndex)].queue;
        for (std::size_t i = first; i < batch.size(); ++i) {
            if (routed[i] || batch[i]->EncodedPacket()->stream_index != streamIndex) continue;
            routed[i] = true;
            bool const keep = current && positions_->Admit(streamIndex, read.marks[i], generation);
            if (keep) {
                queue.Push(generation, read.marks[i], batch[i]);
            } else {
                LeaveRewound();
                av_packet_unref(batch[i]->EncodedPacket());
            }
        }
        slots_[static_cast<std::size_t>(streamIndex)].queued.store(queue.Size());
    }
}

void DemuxerStrategyGeneral_t::DropLateStream(int streamIndex) {
    if (!loggedLateStream_.exchange(true)) {
        Log(LogLevel::Trace, "video::ffmpeg::DemuxerStrategyGeneral_t::ReadPacket dropping packets of stream %d, "
            "announced after opening", streamIndex);
    }
}

std::unique_ptr<EncodedPacket_t> DemuxerStrategyGeneral_t::TakeQueuedPacket(int streamIndex) {
    if (!ValidStream(streamIndex)) return nullptr;
    // Made (outside the lock) by the thread that takes the packet, and so freed by the thread
    // that made it (see PacketQueue_t). Nothing queued: nothing to take, as the queue would say
    // (a packet being routed meanwhile is taken by the next request).
    if (!HasQueued(streamIndex)) return nullptr;
    auto packet = std::make_unique<EncodedPacket_t>();
    std::lock_guard<BriefMutex_t> guard(streamLocks_[static_cast<std::size_t>(streamIndex)]);
    Slot_t& slot = slots_[static_cast<std::size_t>(streamIndex)];
    DropStaleLocked(slot);
    // A move since the check above (seeks hold the container lock, not this one) makes the
    // queue stale after all: its packets are never handed out.
    for (;;) {
        if (slot.queue->Empty()) {
            slot.queued.store(0);
            return nullptr;
        }
        PacketQueue_t::Entry_t const& front = slot.queue->Front();
        LeaveRewound();
        if (positions_->Handed(streamIndex, front.mark, front.generation)) break;
        slot.queue->DropFront();
    }
    std::uint64_t const generation = slot.queue->Front().generation;
    slot.queue->TakeFront(*packet);
    slot.queued.store(slot.queue->Size());
    slot.time = packet->TimeStamp();
    slot.timed = true;
    slot.timeGeneration = generation;
    return packet;
}

void DemuxerStrategyGeneral_t::DropStaleLocked(Slot_t& slot) const {
    std::uint64_t current = seekGeneration_.load();
    while (!slot.queue->Empty() && slot.queue->Front().generation != current) slot.queue->DropFront();
    slot.queued.store(slot.queue->Size());
}

// ---- DemuxerStrategyRemoteFile_t ----

DemuxerStrategyRemoteFile_t::~DemuxerStrategyRemoteFile_t() = default;

}  // namespace video::ffmpeg
