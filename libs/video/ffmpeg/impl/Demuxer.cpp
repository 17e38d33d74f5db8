// Lock order: see DemuxerStrategy.h. Everything that opens, closes, registers or releases runs
// under the container lock; a released strategy (and handle) is destroyed after it is let go.
#include "video/ffmpeg/Demuxer.h"

#include <map>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/string/WStrToStr.h"
#include "base/system/Log.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace video::ffmpeg {
namespace {

using base::system::Log;
using base::system::LogLevel;
using Lock_t = std::lock_guard<std::recursive_mutex>;

// Demuxers built on one handle share one container lock, and at most one of them at a time
// reads the container (its user). Keyed by the handle's ownership, not its address, so a new
// handle at a freed address gets a share of its own.
std::shared_ptr<Demuxer_t::HandleShare_t> ShareOf(std::shared_ptr<AVFormatContextHandle_t> const& handle) {
    static std::mutex registryLock;  // guards registry
    static std::map<std::weak_ptr<AVFormatContextHandle_t>, std::weak_ptr<Demuxer_t::HandleShare_t>, std::owner_less<>>
        registry;
    std::lock_guard<std::mutex> guard(registryLock);
    for (auto it = registry.begin(); it != registry.end();) {
        it = (it->first.expired() || it->second.expired()) ? registry.erase(it) : std::next(it);
    }
    std::weak_ptr<Demuxer_t::HandleShare_t>& entry = registry[handle];
    auto share = entry.lock();
    if (!share) {
        share = std::make_shared<Demuxer_t::HandleShare_t>();
        entry = share;
    }
    return share;
}

std::shared_ptr<AVFormatContextHandle_t> const& NonEmpty(std::shared_ptr<AVFormatContextHandle_t> const& handle) {
    if (!handle) throw base::memory::bad_chk_shared_ptr();
    return handle;
}

char const* KindName(DemuxerStrategyKind_t kind) {
    switch (kind) {
        case DemuxerStrategyKind_t::RemoteStream: return "DemuxerStrategyRemoteStream_t";
        case DemuxerStrategyKind_t::RemoteFile: return "DemuxerStrategyRemoteFile_t";
        case DemuxerStrategyKind_t::General: break;
    }
    return "DemuxerStrategyGeneral_t";
}

}  // namespace

// ---- Demuxer_t ----

Demuxer_t::Demuxer_t(std::wstring const& path, AVFormatContextOptions_t options)
    : location_(base::string::WStrToStr(path)),
      options_(std::move(options)),
      containerLock_(std::make_shared<std::recursive_mutex>()),
      readerCounts_(std::make_shared<StreamReaderCounts_t>()) {}

Demuxer_t::Demuxer_t(std::shared_ptr<AVFormatContextHandle_t> handle, std::shared_ptr<video::FileMetadataIntf_t> metadata)
    : location_(NonEmpty(handle)->Location()),
      options_(handle->Options()),
      handle_(handle),
      share_(ShareOf(handle)),
      containerLock_(std::shared_ptr<std::recursive_mutex>(share_, &share_->lock)),
      fileMetadata_(std::move(metadata)),
      readerCounts_(std::make_shared<StreamReaderCounts_t>()) {}

Demuxer_t::~Demuxer_t() {
    try {
        Released_t released;
        {
            Lock_t guard(*containerLock_);
            released = CloseContainerLocked();
        }
    } catch (...) {
        // A destructor lets nothing escape.
    }
}

bool Demuxer_t::PersistConnections() {
    Lock_t guard(*containerLock_);
    if (handle_) persist_ = true;
    return persist_;
}

void Demuxer_t::ReleaseUnusedConnections() {
    Released_t released;
    Lock_t guard(*containerLock_);
    persist_ = false;
    if (!readerCounts_->Any()) released = CloseContainerLocked();
    // `guard` is released before `released`: a strategy is never destroyed under the lock.
}

std::unique_ptr<Demuxer_t::StreamReader_t> Demuxer_t::AudioStreamReader(std::shared_ptr<Demuxer_t> demuxer) {
    return MakeReader(std::move(demuxer), true);
}

std::unique_ptr<Demuxer_t::StreamReader_t> Demuxer_t::VideoStreamReader(std::shared_ptr<Demuxer_t> demuxer) {
    return MakeReader(std::move(demuxer), false);
}

base::containers::optional<AVFormatContext const&> Demuxer_t::FormatContext() const {
    Lock_t guard(*containerLock_);
    if (!handle_) return {};
    return base::containers::optional<AVFormatContext const&>(handle_->FormatContext());
}

std::shared_ptr<video::FileMetadataIntf_t> Demuxer_t::FileMetadata() const {
    Lock_t guard(*containerLock_);
    return fileMetadata_;
}

int Demuxer_t::EndOfInputResult() const {
    std::shared_ptr<Demuxer_t const> other;
    std::shared_ptr<DemuxerStrategyIntf_t> strategy;
    {
        std::lock_guard<std::mutex> guard(strategyLock_);
        strategy = strategy_;
        other = readBy_.lock();
    }
    if (!strategy && other && other.get() != this) return other->EndOfInputResult();
    auto general = std::dynamic_pointer_cast<DemuxerStrategyGeneral_t>(strategy);
    return general ? general->EndOfInputResult() : 0;
}

void Demuxer_t::ReadBy(std::shared_ptr<Demuxer_t const> const& other) {
    std::lock_guard<std::mutex> guard(strategyLock_);
    readBy_ = other;
}

std::shared_ptr<DemuxerStrategyIntf_t> Demuxer_t::Strategy() const {
    // Not the container lock: another thread may hold the container for a read.
    std::lock_guard<std::mutex> guard(strategyLock_);
    return strategy_;
}

std::shared_ptr<DemuxerStrategyIntf_t> Demuxer_t::ExchangeStrategyLocked(std::shared_ptr<DemuxerStrategyIntf_t> strategy) {
    std::lock_guard<std::mutex> guard(strategyLock_);
    strategy_.swap(strategy);
    return strategy;
}

std::unique_ptr<Demuxer_t::StreamReader_t> Demuxer_t::MakeReader(std::shared_ptr<Demuxer_t> demuxer, bool audio) {
    if (!demuxer) return nullptr;
    Lock_t guard(*demuxer->containerLock_);
    demuxer->OpenContainerLocked();
    int streamIndex = -1;
    if (audio) {
        auto stream = demuxer->fileMetadata_->AudioMetadata();
        if (!stream) return nullptr;
        streamIndex = stream->StreamIndex();
    } else {
        auto stream = demuxer->fileMetadata_->VideoMetadata();
        if (!stream) return nullptr;
        streamIndex = stream->StreamIndex();
    }
    // The index comes from the metadata: it must name a stream of that kind in this container.
    if (!demuxer->IsStreamOfKindLocked(streamIndex, audio)) {
        Log(LogLevel::Failure, "video::ffmpeg::Demuxer_t: stream %d of the metadata is no %s stream of the container",
            streamIndex, audio ? "audio" : "video");
        return nullptr;
    }
    // Made before it is counted: should counting fail, the reader's release finds no count.
    std::unique_ptr<StreamReader_t> reader(new StreamReader_t(demuxer, demuxer->strategy_, streamIndex));
    demuxer->readerCounts_->Add(streamIndex);
    return reader;
}

void Demuxer_t::OpenContainerLocked() {
    if (handle_ && strategy_) return;
    // Another demuxer reads the shared container: two strategies on it would split its packets
    // and cross their seeks, so this one opens the location itself.
    if (handle_ && !ClaimSharedHandleLocked()) handle_.reset();
    std::shared_ptr<AVFormatContextHandle_t> handle = handle_;
    bool const fresh = !handle;
    if (!handle) handle = std::make_shared<AVFormatContextHandle_t>(location_, options_);
    std::shared_ptr<video::FileMetadataIntf_t> metadata = fileMetadata_;
    if (!metadata) metadata = RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata();
    handle_ = std::move(handle);
    fileMetadata_ = std::move(metadata);
    // Empty before (a strategy exists only with a handle), so nothing is released here.
    ExchangeStrategyLocked(CreateStrategyLocked(fresh));
}

std::unique_ptr<DemuxerStrategyIntf_t> Demuxer_t::CreateStrategyLocked(bool fresh) {
    AVFormatContext const& context = handle_->FormatContext();
    DemuxerStrategyKind_t kind = ChooseDemuxerStrategy(location_, context.iformat ? context.iformat->flags : 0);
    Log(LogLevel::Trace, std::string("video::ffmpeg::Demuxer_t::CreateStrategy ") + KindName(kind) + " for " +
                             base::string::RedactLocation(location_));
    switch (kind) {
        case DemuxerStrategyKind_t::RemoteStream:
            return std::make_unique<DemuxerStrategyRemoteStream_t>(handle_, containerLock_, readerCounts_, fresh);
        case DemuxerStrategyKind_t::RemoteFile:
            return std::make_unique<DemuxerStrategyRemoteFile_t>(handle_, containerLock_, readerCounts_, fresh);
        case DemuxerStrategyKind_t::General: break;
    }
    return std::make_unique<DemuxerStrategyGeneral_t>(handle_, containerLock_, readerCounts_, fresh);
}

bool Demuxer_t::ClaimSharedHandleLocked() {
    if (!share_) return true;
    if (share_->user && share_->user != this) return false;
    share_->user = this;
    return true;
}

Demuxer_t::Released_t Demuxer_t::CloseContainerLocked() {
    if (share_ && share_->user == this) share_->user = nullptr;
    Released_t released{ExchangeStrategyLocked(nullptr), std::move(handle_)};
    handle_.reset();
    return released;
}

bool Demuxer_t::IsStreamOfKindLocked(int streamIndex, bool audio) const {
    AVFormatContext const& context = handle_->FormatContext();
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= context.nb_streams) return false;
    AVCodecParameters const* parameters = context.streams[streamIndex]->codecpar;
    return parameters && parameters->codec_type == (audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO);
}

void Demuxer_t::ReleaseStream(int streamIndex) {
    Released_t released;
    std::shared_ptr<DemuxerStrategyIntf_t> strategy;
    {
        Lock_t guard(*containerLock_);
        if (!readerCounts_->Remove(streamIndex)) return;
        if (!readerCounts_->Any() && !persist_) {
            released = CloseContainerLocked();
        } else if (readerCounts_->Count(streamIndex) == 0) {
            strategy = strategy_;
        }
    }
    // Outside the container lock: clearing takes the stream's lock.
    if (strategy) strategy->ClearStreamQueue(streamIndex);
}

// ---- Demuxer_t::StreamReader_t ----

Demuxer_t::StreamReader_t::StreamReader_t(std::shared_ptr<Demuxer_t> demuxer,
                                          std::shared_ptr<DemuxerStrategyIntf_t> strategy, int streamIndex)
    : demuxer_(std::move(demuxer)), strategy_(std::move(strategy)), streamIndex_(streamIndex) {}

Demuxer_t::StreamReader_t::~StreamReader_t() {
    try {
        demuxer_->ReleaseStream(streamIndex_);
    } catch (...) {
        // A destructor lets nothing escape.
    }
}

std::unique_ptr<video::EncodedSampleIntf_t> Demuxer_t::StreamReader_t::NextPacket() {
    return strategy_->NextStreamPacket(streamIndex_);
}

void Demuxer_t::StreamReader_t::Seek(double seconds) { strategy_->SeekStreamThrough(streamIndex_, seconds); }

double Demuxer_t::StreamReader_t::CurrentTime() { return strategy_->StreamTime(streamIndex_); }

}  // namespace video::ffmpeg
