// Lock order: see DemuxerStrategy.h. Demuxer references dropped by an
// operation are collected under the manager lock and released after it (Dropped_t lives
// outside the guard's scope), so no container closes under the manager lock.
#include "video/ffmpeg/DemuxerManager.h"

#include "video/ffmpeg/ContextSharingEditableMedia.h"
#include "video/ffmpeg/impl/ClipContinuation.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace video::ffmpeg {

using Lock_t = std::lock_guard<std::recursive_mutex>;

DemuxerManager_t::DemuxerManager_t(AVFormatContextOptions_t options)
    : options_(std::move(options)), readings_(std::make_shared<ReadingPark_t>()) {}

DemuxerManager_t::~DemuxerManager_t() = default;

std::shared_ptr<Demuxer_t> DemuxerManager_t::GetDemuxer(std::shared_ptr<video::EditableMediaIntf_t> const& media) {
    Dropped_t dropped;
    Lock_t guard(lock_);
    bool stale = false;
    std::shared_ptr<Demuxer_t> found;
    for (Record_t const& record : records_) {
        auto recorded = record.media.lock();
        if (!recorded) {
            stale = true;
        } else if (recorded.get() == media.get()) {
            found = record.demuxer;
        }
    }
    if (stale) PruneRecordsLocked(dropped);
    if (found) return found;
    return CreateDemuxerLocked(media);
}

bool DemuxerManager_t::PersistConnections() {
    Dropped_t dropped;
    Lock_t guard(lock_);
    PruneRecordsLocked(dropped);
    for (Record_t const& record : records_) {
        if (!record.demuxer->PersistConnections()) continue;
        // The first open demuxer of a path in record order is the one parked.
        if (auto media = record.media.lock()) parked_.emplace(media->File().Path(), record.demuxer);
    }
    return !parked_.empty();
}

void DemuxerManager_t::ReleaseUnusedConnections() {
    // Before the manager lock: a parked reading closes its container as it goes.
    readings_->Clear();
    Dropped_t dropped;
    Dropped_t recorded;
    {
        Lock_t guard(lock_);
        for (auto& entry : parked_) dropped.push_back(std::move(entry.second));
        parked_.clear();
        PruneRecordsLocked(dropped);
        for (Record_t const& record : records_) recorded.push_back(record.demuxer);
    }
    // Idle connections of live clips go too: a server drops an idle connection, and the next
    // read would time out and end the input. Demuxers with readers close when their last goes.
    for (auto const& demuxer : recorded) {
        if (!demuxer->HasReaders()) demuxer->ReleaseUnusedConnections();
    }
}

void DemuxerManager_t::ReleaseReadings(std::wstring const& path) { readings_->Release(path); }

std::shared_ptr<Demuxer_t> DemuxerManager_t::CreateDemuxerLocked(std::shared_ptr<video::EditableMediaIntf_t> const& media) {
    Lock_t guard(lock_);
    if (!media) return nullptr;
    std::wstring path = media->File().Path();
    std::shared_ptr<Demuxer_t> demuxer = TakeParkedLocked(path);
    if (!demuxer) demuxer = DemuxerOnHandleLocked(*media);
    if (!demuxer) demuxer = std::make_shared<Demuxer_t>(path, options_);
    records_.push_back(Record_t{media, demuxer});
    return demuxer;
}

std::shared_ptr<Demuxer_t> DemuxerManager_t::TakeParkedLocked(std::wstring const& path) {
    auto found = parked_.find(path);
    // A parked demuxer whose clip still reads stays with that clip.
    if (found == parked_.end() || found->second->HasReaders()) return nullptr;
    std::shared_ptr<Demuxer_t> demuxer = std::move(found->second);
    parked_.erase(found);
    return demuxer;
}

// Every media object gets a demuxer of its own on the handle: which of them reads the open
// container and which opens the location again is decided when their readers are made.
std::shared_ptr<Demuxer_t> DemuxerManager_t::DemuxerOnHandleLocked(video::EditableMediaIntf_t const& media) {
    auto const* sharing = dynamic_cast<ContextSharingEditableMedia_t const*>(&media);
    if (!sharing) return nullptr;
    std::shared_ptr<AVFormatContextHandle_t> handle = sharing->ContextHandle().lock();
    if (!handle) return nullptr;
    return std::make_shared<Demuxer_t>(handle, std::shared_ptr<video::FileMetadataIntf_t>(media.File().Clone()));
}

void DemuxerManager_t::PruneRecordsLocked(Dropped_t& dropped) {
    for (auto it = records_.begin(); it != records_.end();) {
        if (it->media.expired()) {
            dropped.push_back(std::move(it->demuxer));
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace video::ffmpeg
