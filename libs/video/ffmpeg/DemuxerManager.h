// Gives every clip (media object) of a composition its demuxer, and decides when demuxers and
// their open containers are shared and let go. The same media object always gets the same
// demuxer; PersistConnections parks the open demuxers so that new media objects of the same
// path take them over; a ContextSharingEditableMedia_t whose handle is alive gets a demuxer on
// that open container (its own demuxer: demuxers on one handle take the container in turn, see
// Demuxer_t). A parked demuxer is handed to a second media object only while it has no live
// reader: two clips reading one demuxer at once would split its packets and cross its seeks.
// It also keeps the stream readings that the factories' clip readers leave behind for the next
// clip of the same stream (Readings(); see ClipContinuation.h), and lets them go with the
// unused connections.
//
// The manager lock (recursive) guards the records and the parked demuxers, and
// is held for each whole operation; demuxer references it drops are released after unlocking,
// so no demuxer closes (or waits for its reader task) under it. Lock order: see
// DemuxerStrategy.h (the manager lock comes first).
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "video/Composition.h"
#include "video/StreamReader.h"
#include "video/ffmpeg/AVFormatContextOptions.h"
#include "video/ffmpeg/Demuxer.h"
#include "video/ffmpeg/Export.h"

namespace video::ffmpeg {

class AVFormatContextHandle_t;
class ReadingPark_t;

class VIDEO_FFMPEG_EXPORT DemuxerManager_t : public video::MediaConnectionIntf_t {
public:
    explicit DemuxerManager_t(AVFormatContextOptions_t options = AVFormatContextOptions_t());
    DemuxerManager_t(DemuxerManager_t const&) = delete;
    DemuxerManager_t& operator=(DemuxerManager_t const&) = delete;
    ~DemuxerManager_t() override;

    // Parks every open demuxer of a live media object (the first one per path); true when
    // some demuxer is parked afterwards.
    bool PersistConnections() override;  // 1
    // Lets the parked demuxers go, and closes the idle containers of recorded ones.
    void ReleaseUnusedConnections() override;  // 2

    // The media object's demuxer; empty for an empty reference. Nothing is opened here.
    std::shared_ptr<Demuxer_t> GetDemuxer(std::shared_ptr<video::EditableMediaIntf_t> const& media);

    // Lets go the readings left for later clips of `path` (no later clip reads it): their
    // decoders and open containers.
    void ReleaseReadings(std::wstring const& path);

    // Where the factories' readers leave their streams' readings for the next clip; never empty.
    std::shared_ptr<ReadingPark_t> const& Readings() const { return readings_; }

private:
    struct Record_t {
        std::weak_ptr<video::EditableMediaIntf_t> media;
        std::shared_ptr<Demuxer_t> demuxer;
    };
    // Demuxer references taken out under the lock, released after it.
    using Dropped_t = std::vector<std::shared_ptr<Demuxer_t>>;

    std::shared_ptr<Demuxer_t> CreateDemuxerLocked(std::shared_ptr<video::EditableMediaIntf_t> const& media);
    // The parked demuxer of the path, taken out, when it has no live reader; else empty.
    std::shared_ptr<Demuxer_t> TakeParkedLocked(std::wstring const& path);
    // For a context-sharing media object whose handle is alive: a new demuxer on that handle;
    // else empty.
    std::shared_ptr<Demuxer_t> DemuxerOnHandleLocked(video::EditableMediaIntf_t const& media);
    void PruneRecordsLocked(Dropped_t& dropped);

    AVFormatContextOptions_t options_;
    std::list<Record_t> records_;                                   // guarded by lock_
    std::map<std::wstring, std::shared_ptr<Demuxer_t>> parked_;     // guarded by lock_
    mutable std::recursive_mutex lock_;
    std::shared_ptr<ReadingPark_t> readings_;                       // its own lock
};

}  // namespace video::ffmpeg
