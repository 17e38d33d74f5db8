// Options for opening an input container, passed by value to Demuxer_t, DemuxerManager_t and
// AVFormatContextHandle_t. The opener maps them onto FFmpeg's options (see
// AVFormatContextHandle_t).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/containers/Optional.h"

namespace video::ffmpeg {

struct AVFormatContextOptions_t {
    std::int32_t flags = 0;                              // extra AVFMT_FLAG_* for the input
    // The read time-out T (rw_timeout, and timeout for http). The open, each read and seek, and
    // a reconnect sequence have bounds derived from it (see IoBounds_t); 0 switches them off.
    std::int64_t ioTimeoutMicroseconds = 4000000;
    // The floor rate: over every T spent inside reads, fewer bytes than this per second end the
    // read (a trickling server). 0 switches the floor off.
    std::int64_t minimumBytesPerSecond = 4096;
    bool reconnect = true;                               // resume a dropped http(s) connection
    base::containers::optional<std::int32_t> probeSize;  // empty: FFmpeg's default
    // A CA file for verifying https peers; empty means the system's CA store.
    std::string caFile;
    // Set by the host (from any thread, or a signal handler: a lock-free flag) to stop every
    // open and read of the containers opened with these options: FFmpeg's calls on them then
    // return AVERROR_EXIT, as after AVFormatContextHandle_t::Abort(). Empty: none.
    std::shared_ptr<std::atomic<bool> const> interrupt;
};

}  // namespace video::ffmpeg
