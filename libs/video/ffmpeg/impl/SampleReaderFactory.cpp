/*
 * Passes the questions about keeping and releasing connections straight on to the shared demuxer
 * manager, while the flush policy for seeks is only stored in the factory, without telling the
 * manager.
 */
#include "video/ffmpeg/SampleReaderFactory.h"

#include "video/ffmpeg/DemuxerManager.h"

namespace video::ffmpeg {

SampleReaderFactory_t::SampleReaderFactory_t(base::memory::chk_shared_ptr<DemuxerManager_t> manager)
    : manager_(std::move(manager)) {}

SampleReaderFactory_t::~SampleReaderFactory_t() = default;

void SampleReaderFactory_t::Flush() {}

bool SampleReaderFactory_t::PersistConnections() { return manager_->PersistConnections(); }

void SampleReaderFactory_t::ReleaseUnusedConnections() { manager_->ReleaseUnusedConnections(); }

void SampleReaderFactory_t::FlushOnSeek(FlushPolicy_t policy) { flushPolicy_ = policy; }

}  // namespace video::ffmpeg
