// Encoded packets: one compressed unit of one stream, time-stamped in seconds.
//
// EncodedPacket_t owns an FFmpeg packet (from av_packet_alloc); a new one is empty (no data,
// size 0), which a decoder takes as the request to drain. MediaEncodedPacket_t borrows its
// payload from a host buffer that stays locked for the packet's lifetime. Such a payload has no
// FFmpeg padding: never hand it to a decoder, parser or bitstream filter without a padded copy.
#pragma once

#include <memory>

#include "video/MediaSample.h"
#include "video/Pools.h"
#include "video/ffmpeg/Export.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {

class VIDEO_FFMPEG_EXPORT EncodedPacket_t : public EncodedSampleIntf_t {
public:
    explicit EncodedPacket_t(double timeStamp = 0.0, double duration = 0.0);
    EncodedPacket_t(EncodedPacket_t const&) = delete;
    EncodedPacket_t& operator=(EncodedPacket_t const&) = delete;
    ~EncodedPacket_t() override;

    double TimeStamp() const override;  // 1
    double Duration() const override;   // 2

    // Sets the times, for producers that learn them after filling the packet.
    void TimeStamp(double seconds) { timeStamp_ = seconds; }
    void Duration(double seconds) { duration_ = seconds; }

    // The FFmpeg packet, valid for the object's lifetime.
    AVPacket* EncodedPacket() const { return packet_.get(); }

    // False for a packet read with neither pts nor dts: its TimeStamp() is NaN, and a consumer
    // places it after the previous packet (previous time + duration).
    bool HasTimeStamp() const;

    // Reads the container's next packet; `result` receives av_read_frame's result. On success
    // the packet's pts and dts are moved onto the file's time line (the container's start_time
    // subtracted, in the stream's time base) - the one place where that happens - and the times
    // are its pts (dts when pts is unknown) and duration in seconds. On failure they stay 0.
    // Run under the lock that guards the container.
    static std::unique_ptr<EncodedPacket_t> Read(AVFormatContext* context, int& result);
    // The same into an existing packet (its payload, if any, is dropped first); returns
    // av_read_frame's result. Lets a reader that reads many packets reuse its packet objects.
    static int Read(AVFormatContext* context, EncodedPacket_t& into);

private:
    double timeStamp_;
    double duration_;
    PacketPtr packet_;  // never null
};

class VIDEO_FFMPEG_EXPORT MediaEncodedPacket_t : public EncodedPacket_t {
public:
    // Locks the host buffer into the packet (data and size); a negative length counts as an
    // empty packet. The buffer is unlocked once, when the packet is destroyed.
    MediaEncodedPacket_t(std::shared_ptr<MediaBufferLockIntf_t> lock, double timeStamp, double duration,
                         bool keyFrame);
    ~MediaEncodedPacket_t() override;

private:
    std::shared_ptr<MediaBufferLockIntf_t> lock_;
    bool locked_ = false;  // Lock succeeded: Unlock is owed exactly once
};

// The FFmpeg packet behind a sample, or null when the sample is not an EncodedPacket_t.
VIDEO_FFMPEG_EXPORT AVPacket* PacketOf(EncodedSampleIntf_t const* sample);

}  // namespace video::ffmpeg
