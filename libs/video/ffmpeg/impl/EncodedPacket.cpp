#include "video/ffmpeg/EncodedPacket.h"

#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>
#include <new>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/system/Log.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace video::ffmpeg {
namespace {

double Seconds(AVRational timeBase, std::int64_t ticks) {
    return static_cast<double>(timeBase.num) / static_cast<double>(timeBase.den) * static_cast<double>(ticks);
}

// Moves the packet from its stream's time line onto the file's: the container's start_time
// (AV_TIME_BASE units, NOPTS when unknown) subtracted in the stream's time base.
void ShiftToFileTimeLine(AVFormatContext const& context, AVStream const& stream, AVPacket& packet) {
    if (context.start_time == AV_NOPTS_VALUE || context.start_time == 0) return;
    std::int64_t offset = av_rescale_q(context.start_time, AV_TIME_BASE_Q, stream.time_base);
    if (packet.pts != AV_NOPTS_VALUE) packet.pts -= offset;
    if (packet.dts != AV_NOPTS_VALUE) packet.dts -= offset;
}

// Set once the thread's spare packets are gone (at the thread's exit): a packet destroyed after
// that frees its AVPacket. Trivially destructible, so it can still be read then.
thread_local bool tSparesGone = false;

// The AVPackets of the packets a thread destroyed, emptied and kept for the next packets the
// thread makes. Every packet object needs one, and av_packet_alloc and av_packet_free go
// through the allocator's aligned path, which takes the heap's lock every time; a demuxer makes
// and destroys a packet for every packet it reads. A packet destroyed on another thread than
// the one that made it leaves its AVPacket to that thread, which reuses it. Per thread: no lock.
class SparePackets_t {
public:
    // Room for every spare is made here, so that keeping one (in a destructor) never allocates.
    SparePackets_t() {
        try {
            packets_.reserve(kMaxSpares);
        } catch (...) {
            // Without room the packets are freed instead.
        }
    }
    SparePackets_t(SparePackets_t const&) = delete;
    SparePackets_t& operator=(SparePackets_t const&) = delete;
    ~SparePackets_t() {
        tSparesGone = true;
        for (AVPacket* packet : packets_) av_packet_free(&packet);
    }

    AVPacket* Take() {
        if (packets_.empty()) return av_packet_alloc();
        AVPacket* packet = packets_.back();
        packets_.pop_back();
        return packet;
    }
    void Keep(AVPacket* packet) {
        av_packet_unref(packet);
        if (packets_.size() < packets_.capacity()) packets_.push_back(packet);
        else av_packet_free(&packet);
    }

private:
    static constexpr std::size_t kMaxSpares = 64;
    std::vector<AVPacket*> packets_;
};

SparePackets_t& Spares() {
    thread_local SparePackets_t spares;
    return spares;
}

AVPacket* NewPacket() { return tSparesGone ? av_packet_alloc() : Spares().Take(); }

}  // namespace

EncodedPacket_t::EncodedPacket_t(double timeStamp, double duration)
    : timeStamp_(timeStamp), duration_(duration), packet_(NewPacket()) {
    if (!packet_) throw std::bad_alloc();
}

// Unreferenced before it is kept or freed: payload and side data go even when data is empty. A
// borrowed payload (no buf) is only forgotten.
EncodedPacket_t::~EncodedPacket_t() {
    if (!tSparesGone) Spares().Keep(packet_.release());
}

double EncodedPacket_t::TimeStamp() const { return timeStamp_; }

double EncodedPacket_t::Duration() const { return duration_; }

bool EncodedPacket_t::HasTimeStamp() const { return !std::isnan(timeStamp_); }

std::unique_ptr<EncodedPacket_t> EncodedPacket_t::Read(AVFormatContext* context, int& result) {
    auto packet = std::make_unique<EncodedPacket_t>();
    result = Read(context, *packet);
    return packet;
}

int EncodedPacket_t::Read(AVFormatContext* context, EncodedPacket_t& into) {
    AVPacket& raw = *into.packet_;
    av_packet_unref(&raw);
    into.timeStamp_ = 0.0;
    into.duration_ = 0.0;
    int result = 0;
    {
        AVFormatContextHandle_t::IoOperation_t bounded(*context);
        result = av_read_frame(context, &raw);
    }
    if (result < 0) return result;
    // A stream announced after the table was read is the demuxer's to drop; leave times at 0.
    if (raw.stream_index < 0 || static_cast<unsigned int>(raw.stream_index) >= context->nb_streams)
        return result;
    AVStream const& stream = *context->streams[raw.stream_index];
    ShiftToFileTimeLine(*context, stream, raw);
    // B-frame AVI and raw streams give no pts: the decode time is the best that is known.
    std::int64_t when = raw.pts != AV_NOPTS_VALUE ? raw.pts : raw.dts;
    into.timeStamp_ =
        when != AV_NOPTS_VALUE ? Seconds(stream.time_base, when) : std::numeric_limits<double>::quiet_NaN();
    into.duration_ = Seconds(stream.time_base, raw.duration);
    return result;
}

MediaEncodedPacket_t::MediaEncodedPacket_t(std::shared_ptr<MediaBufferLockIntf_t> lock, double timeStamp,
                                           double duration, bool keyFrame)
    : EncodedPacket_t(timeStamp, duration), lock_(std::move(lock)) {
    AVPacket& raw = *EncodedPacket();
    if (keyFrame) raw.flags |= AV_PKT_FLAG_KEY;
    if (!lock_) return;
    unsigned char* data = nullptr;
    int length = 0;
    lock_->Lock(&data, &length);
    locked_ = true;
    // A negative length or a missing buffer is an empty packet, never a size FFmpeg would trust.
    if (!data || length <= 0) return;
    raw.data = data;
    raw.size = length;
}

MediaEncodedPacket_t::~MediaEncodedPacket_t() {
    AVPacket& raw = *EncodedPacket();
    // Forget the host's buffer before it is unlocked; nothing here may free it.
    if (!raw.buf) {
        raw.data = nullptr;
        raw.size = 0;
    }
    if (!locked_) return;
    try {
        lock_->Unlock();
    } catch (std::exception const& e) {
        base::system::Log(base::system::LogLevel::Error,
                          std::string("Unlock of an encoded buffer failed: ") + e.what());
    } catch (...) {
        base::system::Log(base::system::LogLevel::Error, std::string("Unlock of an encoded buffer failed"));
    }
}

AVPacket* PacketOf(EncodedSampleIntf_t const* sample) {
    auto const* packet = dynamic_cast<EncodedPacket_t const*>(sample);
    return packet ? packet->EncodedPacket() : nullptr;
}

}  // namespace video::ffmpeg
