#include "video/ffmpeg/impl/ClipContinuation.h"

#include <algorithm>
#include <cmath>
#include <iterator>

#include <sys/stat.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/string/WStrToStr.h"
#include "base/system/Log.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/Frame.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace video::ffmpeg {
namespace {

using base::system::Log;
using base::system::LogLevel;

constexpr double kTimeEpsilon = 1e-6;  // the same instant, as the readers count it
// Pictures kept: a reader stops at the first picture past its clip's end, so the next clip's
// first picture is among the last few.
constexpr std::size_t kPictures = 4;
// Readings parked at once: enough for clips of a few files taking turns, not one per file seen
// (each holds a decoder and an open container).
constexpr std::size_t kMaxParked = 4;
// Without a key frame index (MPEG-TS) the next key frame is unknown: read on this far.
constexpr double kUnindexedReach = 1.0;

// The start of the last key frame at or before `seconds` (file time line) when the container's
// index tells it; empty when it cannot. Formats without an index of their own index what they
// happened to read (as they are read, or while a seek searched by time stamps, as MPEG-TS
// does): such an index has holes, and only a real one is asked.
std::optional<double> IndexedKeyFrameBefore(Demuxer_t::StreamReader_t const& packets, double seconds, double position) {
    Demuxer_t const& demuxer = *packets.Owner();
    std::lock_guard<std::recursive_mutex> guard(demuxer.ContainerLock());
    auto context = demuxer.FormatContext();
    int const index = packets.StreamIndex();
    if (!context || index < 0 || static_cast<unsigned>(index) >= context->nb_streams) return std::nullopt;
    if (!context->iformat || (context->iformat->flags & (AVFMT_GENERIC_INDEX | AVFMT_TS_DISCONT))) return std::nullopt;
    AVStream* stream = context->streams[index];
    double const timeBase = av_q2d(stream->time_base);
    double const start = context->start_time != AV_NOPTS_VALUE ? double(context->start_time) / AV_TIME_BASE : 0.0;
    int const entries = avformat_index_get_entries_count(stream);
    if (!(timeBase > 0.0) || entries <= 0) return std::nullopt;
    auto seconds_of = [&](AVIndexEntry const* entry) { return double(entry->timestamp) * timeBase - start; };
    if (seconds_of(avformat_index_get_entry(stream, entries - 1)) <= position) return std::nullopt;
    auto const target = static_cast<std::int64_t>(std::floor((seconds + start) / timeBase));
    int const entry = av_index_search_timestamp(stream, target, AVSEEK_FLAG_BACKWARD);
    AVIndexEntry const* found = entry >= 0 ? avformat_index_get_entry(stream, entry) : nullptr;
    if (!found) return std::nullopt;
    return seconds_of(found);
}

// Where the keys of one location's readings begin.
std::string LocationPrefix(std::wstring const& path) { return base::string::WStrToStr(path) + '\n'; }

// Which file a local location names now: a file replaced at the path (saved over, renamed onto
// it) or rewritten in place is another file, whose readings must not go on with the old one's.
// Empty for a remote location, and for a path that names nothing.
std::string FileIdentity(std::wstring const& path) {
    std::string const file = LocalFilePath(base::string::WStrToStr(path));
    struct stat info{};
    if (file.empty() || stat(file.c_str(), &info) != 0) return std::string();
    return std::to_string(info.st_dev) + ' ' + std::to_string(info.st_ino) + ' ' + std::to_string(info.st_size) + ' ' +
           std::to_string(info.st_mtim.tv_sec) + '.' + std::to_string(info.st_mtim.tv_nsec);
}

bool IsDrainRequest(std::shared_ptr<EncodedSampleIntf_t> const& packet) {
    auto const* encoded = dynamic_cast<EncodedPacket_t const*>(packet.get());
    return !encoded || !encoded->EncodedPacket() || encoded->EncodedPacket()->size <= 0;
}

class ContinuingPacketReader_t : public EncodedSampleReaderIntf_t {
public:
    explicit ContinuingPacketReader_t(std::shared_ptr<ClipReading_t> reading) : reading_(std::move(reading)) {}
    std::unique_ptr<EncodedSampleIntf_t> NextPacket() override { return reading_->NextPacket(); }
    void Seek(double seconds) override { reading_->Seek(seconds); }
    double CurrentTime() override { return reading_->CurrentTime(); }

private:
    std::shared_ptr<ClipReading_t> reading_;
};

class ContinuingDecoder_t : public DecodingStrategyIntf_t {
public:
    explicit ContinuingDecoder_t(std::shared_ptr<ClipReading_t> reading) : reading_(std::move(reading)) {}
    std::shared_ptr<MediaSampleIntf_t> NextSample() override { return reading_->NextSample(); }
    void Decode(std::shared_ptr<EncodedSampleIntf_t> const& packet) override { reading_->Decode(packet); }
    void Flush() override { reading_->Flush(); }

private:
    std::shared_ptr<ClipReading_t> reading_;
};

}  // namespace

// ---- OutputHistory_t ----

void OutputHistory_t::Record(MediaSampleIntf_t const& sample) {
    AVFrame const* frame = FrameOf(&sample);
    double const time = sample.TimeStamp();
    // Pictures that go back in time (the decoder restarted) or cannot be kept break the run the
    // history stands for: it starts again.
    if (!entries_.empty() && !(time >= entries_.back().time - kTimeEpsilon)) entries_.clear();
    FramePtr kept(frame ? av_frame_clone(frame) : nullptr);
    if (!kept) {
        entries_.clear();
        return;
    }
    entries_.push_back(Entry_t{std::move(kept), time, sample.Duration()});
    if (entries_.size() > kPictures) entries_.pop_front();
}

bool OutputHistory_t::Covers(double seconds) const {
    return !entries_.empty() && entries_.front().time <= seconds + kTimeEpsilon;
}

std::deque<std::shared_ptr<MediaSampleIntf_t>> OutputHistory_t::From(double seconds) const {
    auto first = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end() && it->time <= seconds + kTimeEpsilon; ++it) first = it;
    std::deque<std::shared_ptr<MediaSampleIntf_t>> samples;
    for (auto it = first; it != entries_.end(); ++it) {
        auto sample = std::make_shared<Frame_t>();
        if (av_frame_ref(sample->Frame(), it->frame.get()) < 0) return {};
        sample->TimeStamp(it->time);
        sample->Duration(it->duration);
        samples.push_back(std::move(sample));
    }
    return samples;
}

// ---- ReadingPark_t ----

ReadingPark_t::~ReadingPark_t() = default;

void ReadingPark_t::Park(std::string const& key, std::unique_ptr<ParkedReading_t> reading) {
    std::list<Entry_t> dropped;  // destroyed after the lock
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = parked_.begin(); it != parked_.end();) {
        auto next = std::next(it);
        if (it->first == key) dropped.splice(dropped.end(), parked_, it);
        it = next;
    }
    parked_.emplace_front(key, std::move(reading));
    while (parked_.size() > kMaxParked) dropped.splice(dropped.end(), parked_, std::prev(parked_.end()));
}

std::unique_ptr<ParkedReading_t> ReadingPark_t::Take(std::string const& key) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = parked_.begin(); it != parked_.end(); ++it) {
        if (it->first != key) continue;
        std::unique_ptr<ParkedReading_t> reading = std::move(it->second);
        parked_.erase(it);
        return reading;
    }
    return nullptr;
}

void ReadingPark_t::Clear() { TakeOut(std::string()); }

void ReadingPark_t::Release(std::wstring const& path) { TakeOut(LocationPrefix(path)); }

std::list<ReadingPark_t::Entry_t> ReadingPark_t::TakeOut(std::string const& prefix) {
    std::list<Entry_t> taken;  // destroyed by the caller, after the lock
    std::lock_guard<std::mutex> guard(lock_);
    for (auto it = parked_.begin(); it != parked_.end();) {
        auto next = std::next(it);
        if (it->first.compare(0, prefix.size(), prefix) == 0) taken.splice(taken.end(), parked_, it);
        it = next;
    }
    return taken;
}

std::string ReadingKey(std::wstring const& path, std::string const& decoding, int streamIndex) {
    return LocationPrefix(path) + decoding + '\n' + std::to_string(streamIndex) + '\n' + FileIdentity(path);
}

// ---- ClipReading_t ----

ClipReading_t::ClipReading_t(std::shared_ptr<ReadingPark_t> park, std::string key, bool audio)
    : park_(std::move(park)), key_(std::move(key)), audio_(audio) {}

ClipReading_t::~ClipReading_t() {
    try {
        if (!park_ || !reading_ || !reading_->packets) return;
        // A drained decoder takes nothing more without a reset: the next clip builds its own.
        if (audio_ || drained_) reading_->decoder.reset();
        // What the decoder still has queued follows the kept pictures.
        if (reading_->decoder)
            while (auto sample = reading_->decoder->NextSample()) reading_->history.Record(*sample);
        park_->Park(key_, std::move(reading_));
    } catch (...) {
        // A destructor lets nothing escape; the reading is simply not left behind.
    }
}

void ClipReading_t::TakeOver() {
    if (tookOver_) return;
    tookOver_ = true;
    if (park_) reading_ = park_->Take(key_);
    if (reading_) Log(LogLevel::Trace, "video::ffmpeg::ClipReading_t takes over the %s reading of a previous clip", Kind());
    else reading_ = std::make_unique<ParkedReading_t>();
}

std::unique_ptr<EncodedSampleReaderIntf_t> ClipReading_t::PacketReader(std::shared_ptr<ClipReading_t> const& reading,
                                                                       MakeReader_t const& make) {
    if (reading->handedReader_) return nullptr;
    reading->TakeOver();
    if (!reading->reading_->packets) reading->reading_->packets = make();
    reading->handedReader_ = true;
    return std::make_unique<ContinuingPacketReader_t>(reading);
}

std::unique_ptr<DecodingStrategyIntf_t> ClipReading_t::Decoder(std::shared_ptr<ClipReading_t> const& reading,
                                                               MakeDecoder_t const& make) {
    if (reading->handedDecoder_) return nullptr;
    reading->TakeOver();
    if (reading->reading_->decoder)
        Log(LogLevel::Trace, "video::ffmpeg::ClipReading_t reuses the %s decoder of a previous clip", reading->Kind());
    else
        reading->reading_->decoder = make();
    reading->handedDecoder_ = true;
    return std::make_unique<ContinuingDecoder_t>(reading);
}

std::shared_ptr<Demuxer_t> ClipReading_t::PacketDemuxer() const {
    return reading_ && reading_->packets ? reading_->packets->Owner() : nullptr;
}

std::unique_ptr<EncodedSampleIntf_t> ClipReading_t::NextPacket() {
    std::unique_ptr<EncodedSampleIntf_t> packet = reading_->packets->NextPacket();
    auto const* encoded = dynamic_cast<EncodedPacket_t const*>(packet.get());
    if (encoded && encoded->EncodedPacket() && (encoded->EncodedPacket()->flags & AV_PKT_FLAG_KEY) &&
        encoded->HasTimeStamp()) {
        double const time = encoded->TimeStamp();
        if (std::isfinite(reading_->lastKeyFrame) && time > reading_->lastKeyFrame)
            reading_->keyFrameDistance = std::max(reading_->keyFrameDistance, time - reading_->lastKeyFrame);
        reading_->lastKeyFrame = time;
    }
    return packet;
}

double ClipReading_t::CurrentTime() { return reading_->packets->CurrentTime(); }

void ClipReading_t::Seek(double seconds) {
    if (CanContinue(seconds)) {
        continuedAt_ = seconds;
        Log(LogLevel::Trace, "video::ffmpeg::ClipReading_t::Seek: the %s reading goes on to %.3f s without seeking", Kind(),
            seconds);
        return;
    }
    continuedAt_.reset();
    // The distance from a key frame before the seek to the next one read is no GOP.
    reading_->lastKeyFrame = kNoTime;
    reading_->packets->Seek(seconds);
}

bool ClipReading_t::CanContinue(double seconds) {
    if (audio_ || drained_ || !reading_->decoder || !std::isfinite(seconds)) return false;
    OutputHistory_t const& history = reading_->history;
    if (!history.Covers(seconds)) return false;
    return seconds <= history.Newest() + kTimeEpsilon || WithinKeyFrameReach(seconds);
}

bool ClipReading_t::WithinKeyFrameReach(double seconds) {
    double const position = reading_->packets->CurrentTime();
    if (position < 0.0) return false;
    if (auto keyFrame = IndexedKeyFrameBefore(*reading_->packets, seconds, position)) return *keyFrame <= position + kTimeEpsilon;
    // Otherwise the key frames read so far tell where the next one is to be expected.
    if (reading_->keyFrameDistance > 0.0 && std::isfinite(reading_->lastKeyFrame))
        return seconds < reading_->lastKeyFrame + reading_->keyFrameDistance;
    return seconds <= position + kUnindexedReach;
}

void ClipReading_t::Flush() {
    ready_.clear();
    replay_.clear();
    if (continuedAt_) {
        replay_ = reading_->history.From(*continuedAt_);
        continuedAt_.reset();
        return;
    }
    reading_->decoder->Flush();
    reading_->history.Clear();
    drained_ = false;
}

void ClipReading_t::Decode(std::shared_ptr<EncodedSampleIntf_t> const& packet) {
    // The outputs handed out again come before what this packet yields (and after whatever the
    // reader threw away once it had flushed).
    for (auto& sample : replay_) ready_.push_back(std::move(sample));
    replay_.clear();
    if (IsDrainRequest(packet)) drained_ = true;
    reading_->decoder->Decode(packet);
}

std::shared_ptr<MediaSampleIntf_t> ClipReading_t::NextSample() {
    if (!ready_.empty()) {
        auto sample = std::move(ready_.front());
        ready_.pop_front();
        return sample;
    }
    auto sample = reading_->decoder->NextSample();
    if (sample && !audio_) reading_->history.Record(*sample);
    return sample;
}

}  // namespace video::ffmpeg
