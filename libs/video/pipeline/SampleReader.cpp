#include "video/pipeline/SampleReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/pipeline/impl/SampleReaderImpl.h"

namespace video {
namespace {

// Times that differ by less than this are the same instant (container time bases are far finer).
constexpr double kTimeEpsilon = 1e-6;
// Below half a sample at any audio rate: a block is cut only where at least one sample lies
// outside the wanted range.
constexpr double kCutEpsilon = 1e-7;
// What sums of sample times in double may be off by.
constexpr double kArithmeticEpsilon = 1e-9;

constexpr double kNever = -std::numeric_limits<double>::infinity();
// Formats without an index (MPEG-TS, MPEG-PS) seek by a binary search over time stamps, which
// may land after the key frame before the target, so the decoder's first picture comes later
// than the target. The seek is then repeated this much earlier, doubling up to the limit.
constexpr double kFirstSeekBack = 0.5;
constexpr double kMaxSeekBack = 16.0;
// Audio decoders need the packets before a target to give its samples as a decoder that
// started at the beginning gives them: AAC overlaps each frame with the one before, Opus asks
// for 80 ms of pre-roll, and MP3 (bit reservoir, overlap, the synthesis filter's history) was
// measured to need more than 0.2 s to come within -60 dBFS of a decoder that read from the
// start. Decoding from this far back covers them; what precedes the target is cut away.
constexpr double kAudioPreroll = 0.5;
// A landing that leaves less than this share of the pre-roll before the target is repeated from
// further back (formats without an index land near, not before, where they were asked to).
constexpr double kMinPrerollShare = 0.6;

// Cuts one audio block in place through its plane locks. The lock speaks bytes, not samples:
// declaring one byte less than the valid length rounds down to whole samples, which reveals the
// bytes of one sample in a plane (all channels for interleaved formats) without knowing the
// format. The sample rate follows from the count and the block's duration, which the decoders
// give as samples / rate.
class AudioCut_t {
public:
    static std::optional<AudioCut_t> Of(LockableAudioFrameIntf_t& frame, double duration) {
        AudioCut_t cut;
        for (unsigned char plane = 0; plane < 8; ++plane) {
            auto lock = frame.Lock(plane);
            if (!lock) break;
            cut.planes_.push_back(std::move(lock));
        }
        if (cut.planes_.empty() || !cut.MeasureUnit()) return std::nullopt;
        cut.samples_ = cut.length_ / cut.unit_;
        cut.rate_ = std::round(cut.samples_ / duration);
        if (!(cut.rate_ > 0.0)) return std::nullopt;
        return cut;
    }

    long Samples() const { return static_cast<long>(samples_); }
    double Rate() const { return rate_; }

    // Keeps samples [first, last) of the block; they move to the start of every plane.
    void Keep(long first, long last) {
        std::size_t const offset = static_cast<std::size_t>(first) * unit_;
        std::size_t const bytes = static_cast<std::size_t>(last - first) * unit_;
        if (offset > 0)
            for (auto& plane : planes_) std::memmove(plane->Data(), plane->Data() + offset, bytes);
        planes_[0]->DataLength(static_cast<unsigned>(bytes));  // the sample count follows
    }

private:
    AudioCut_t() = default;

    bool MeasureUnit() {
        AudioDataLockIntf_t& plane = *planes_[0];
        length_ = plane.DataLength();
        if (length_ == 0) return false;
        try {
            plane.DataLength(length_ - 1);
            unit_ = length_ - plane.DataLength();
            plane.DataLength(length_);
        } catch (VideoException_t const&) {  // not a block the lock can measure
            return false;
        }
        return unit_ > 0 && length_ % unit_ == 0;
    }

    std::vector<std::unique_ptr<AudioDataLockIntf_t>> planes_;
    unsigned length_ = 0;   // valid bytes of one plane
    unsigned unit_ = 0;     // bytes of one sample in one plane
    unsigned samples_ = 0;  // per channel
    double rate_ = 0.0;
};

}  // namespace

// ---- Impl_t: pulling, seeking, draining --------------------------------------------------

SampleReader_t::Impl_t::Impl_t(std::unique_ptr<StreamReaderStrategyIntf_t> strategy, double start, double end,
                               std::string name)
    : strategy_(std::move(strategy)),
      start_(start),
      end_(end),
      name_(std::move(name)),
      target_(start),
      position_(start),
      lastBegin_(kNever) {
    if (!strategy_) VIDEO_THROW(VideoException_t, "SampleReader_t: no stream reader strategy");
}

SampleReader_t::Impl_t::~Impl_t() = default;

double SampleReader_t::Impl_t::EndTime() const {
    double const length = end_ - start_;
    return length > 0.0 ? length : 0.0;  // also 0 for NaN bounds
}

double SampleReader_t::Impl_t::CurrentTime() const {
    if (state_ == State_t::Seek) return target_ - start_;
    if (!ready_.empty()) return ready_.front()->TimeStamp();
    return position_ - start_;
}

void SampleReader_t::Impl_t::Seek(double seconds) {
    double const clipTime = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, EndTime());
    target_ = start_ + clipTime;
    position_ = target_;
    ready_.clear();
    state_ = State_t::Seek;  // carried out by the next NextSample, so Seek + Flush seek once
}

void SampleReader_t::Impl_t::Flush() {
    // Dropping what is queued must not lose it: read again from the first sample not taken.
    Seek(CurrentTime());
}

std::shared_ptr<MediaSampleIntf_t> SampleReader_t::Impl_t::NextSample() {
    if (EndTime() <= 0.0) return {};
    while (ready_.empty() && state_ != State_t::Ended) {
        if (state_ == State_t::Seek)
            SeekNow();
        else if (state_ == State_t::SeekEarlier)
            MovePacketReader(std::max(0.0, target_ - Preroll() - seekBack_));
        else
            ReadPacket();
    }
    if (ready_.empty()) return {};
    auto sample = std::move(ready_.front());
    ready_.pop_front();
    return sample;
}

void SampleReader_t::Impl_t::Open() {
    if (!packets_) packets_ = strategy_->StreamReader();
    if (!packets_) VIDEO_THROW(VideoException_t, "SampleReader_t: the strategy gave no packet reader");
    if (!decoder_) decoder_ = strategy_->StreamDecoder();
    if (!decoder_) VIDEO_THROW(VideoException_t, "SampleReader_t: the strategy gave no decoder");
}

void SampleReader_t::Impl_t::SeekNow() {
    Open();
    position_ = target_;
    lastBegin_ = kNever;
    seeking_ = true;
    seekBack_ = 0.0;
    if (target_ >= end_) {
        state_ = State_t::Ended;
        return;
    }
    MovePacketReader(std::max(0.0, target_ - Preroll()));
}

void SampleReader_t::Impl_t::MovePacketReader(double seconds) {
    seekedTo_ = seconds;
    landed_ = false;
    packets_->Seek(seconds);
    // Flush keeps what the decoder had queued already; those samples are from before the seek.
    decoder_->Flush();
    while (decoder_->NextSample()) {
    }
    OnSeek();
    state_ = State_t::Read;
}

bool SampleReader_t::Impl_t::SeekEarlier(bool onlyOnce) {
    if (seekedTo_ <= 0.0 || seekBack_ >= kMaxSeekBack || (onlyOnce && seekBack_ > 0.0)) return false;
    seekBack_ = seekBack_ > 0.0 ? 2.0 * seekBack_ : kFirstSeekBack;
    state_ = State_t::SeekEarlier;
    return true;
}

void SampleReader_t::Impl_t::ReadPacket() {
    std::shared_ptr<EncodedSampleIntf_t> packet = packets_->NextPacket();
    if (packet) {
        DecodeAndAccept(packet);
        return;
    }
    DrainDecoder();
    if (state_ != State_t::Read) return;  // ended, or a seek to repeat from further back
    OnEndOfStream();
    if (state_ == State_t::Read) Finish();
}

void SampleReader_t::Impl_t::DrainDecoder() {
    // Each empty packet gives back what the decoder still holds (frame threads hold several
    // pictures); it is empty once a request yields nothing.
    while (state_ == State_t::Read && DecodeAndAccept(nullptr) > 0) {
    }
}

int SampleReader_t::Impl_t::DecodeAndAccept(std::shared_ptr<EncodedSampleIntf_t> const& packet) {
    try {
        decoder_->Decode(packet);
    } catch (VideoException_t const& error) {
        // One damaged packet must not end the clip; the decoder stays usable for the next one.
        base::system::Log(base::system::LogLevel::Failure,
                          Label() + ": skipped a packet the decoder refused: " + error.what());
    }
    int count = 0;
    while (auto sample = decoder_->NextSample()) {
        ++count;
        // Past the clip's end, or about to seek further back: only emptied.
        if (state_ == State_t::Read) Accept(sample);
    }
    return count;
}

std::string const& SampleReader_t::Impl_t::Label() const {
    static std::string const kDefault = "SampleReader_t";
    return name_.empty() ? kDefault : name_;
}

void SampleReader_t::Impl_t::Deliver(std::shared_ptr<MediaSampleIntf_t> const& sample, double begin,
                                     double duration) {
    sample->TimeStamp(begin - start_);
    sample->Duration(duration);
    ready_.push_back(sample);
    position_ = begin + std::max(duration, 0.0);
    lastBegin_ = begin;
    seeking_ = false;
}

void SampleReader_t::Impl_t::AcceptWhole(std::shared_ptr<MediaSampleIntf_t> const& sample, double begin) {
    double const duration = sample->Duration();
    if (begin >= end_ - kTimeEpsilon) return Finish();
    bool const before = seeking_ && begin < position_ - kTimeEpsilon &&
                        begin + std::max(duration, 0.0) <= position_ + kTimeEpsilon;
    if (!before) Deliver(sample, begin, duration);
}

void SampleReader_t::Impl_t::Finish() { state_ = State_t::Ended; }

void SampleReader_t::Impl_t::FinishAtEnd() {
    position_ = std::max(position_, end_);
    Finish();
}

double SampleReader_t::Impl_t::Preroll() const { return kAudioPreroll; }

// Audio: a block is cut where the clip's start (or the seek target) or the clip's end falls
// inside it.
void SampleReader_t::Impl_t::Accept(std::shared_ptr<MediaSampleIntf_t> const& sample) {
    double begin = sample->TimeStamp();
    double const duration = sample->Duration();
    if (begin >= end_ - kTimeEpsilon) return FinishAtEnd();
    if (seeking_) {
        // The first sample after a move must leave the decoder its pre-roll; later ones only
        // must not skip the target (a gap in the stream).
        double const latest = landed_ ? target_ : target_ - kMinPrerollShare * Preroll();
        landed_ = true;
        if (begin > latest + kCutEpsilon && SeekEarlier()) return;
    }
    // Only the first block after a move of the packet reader is cut at the position. Every later
    // one is new: a packet that reaches the decoder again is skipped there, by what it is, not
    // by its time (DecodingStrategyIntf_t). One whose time lies at or before the last one's
    // start (two files joined byte-wise whose audio overlaps at the join, stamps rounded to
    // milliseconds) passes whole, stamped at that start at the earliest: the ffmpeg CLI decodes
    // all its samples, and its output keeps the times from going back so.
    if (!seeking_) begin = std::max(begin, lastBegin_);
    double const overlap = position_ - begin;
    bool const cutFront = seeking_ && overlap > kCutEpsilon;
    bool const cutBack = begin + duration > end_ + kCutEpsilon;
    if (!cutFront && !cutBack) return Deliver(sample, begin, duration);

    auto* audio = dynamic_cast<LockableAudioFrameIntf_t*>(sample.get());
    auto cut = audio && duration > 0.0 ? AudioCut_t::Of(*audio, duration) : std::nullopt;
    if (!cut) return AcceptWhole(sample, begin);

    long const samples = cut->Samples();
    long const first = cutFront ? std::lround(overlap * cut->Rate()) : 0;
    if (first >= samples) return;  // wholly before the position
    // The cut's first sample keeps its own time; where that is the position but for the
    // rounding of the sums (a clip starting on a sample), it is stamped at the position exactly.
    double from = begin + first / cut->Rate();
    if (cutFront && std::abs(from - position_) < kArithmeticEpsilon) from = position_;
    long const last = cutBack ? std::min(samples, first + std::lround((end_ - from) * cut->Rate())) : samples;
    if (last <= first) return Finish();
    cut->Keep(first, last);
    Deliver(sample, from, (last - first) / cut->Rate());
    // The block's own start, not its cut's: the CLI has the next block, whose stamp may lie
    // before the cut (stamps rounded to milliseconds), at its own time.
    lastBegin_ = begin;
    if (last < samples) Finish();
}

// ---- the public classes --------------------------------------------------------------------

SampleReader_t::SampleReader_t(std::unique_ptr<StreamReaderStrategyIntf_t> strategy, double start, double end,
                               std::string const& name)
    : impl_(std::make_unique<Impl_t>(std::move(strategy), start, end, name)) {}

SampleReader_t::SampleReader_t(std::unique_ptr<Impl_t> impl) : impl_(std::move(impl)) {}

SampleReader_t::~SampleReader_t() = default;

double SampleReader_t::StartTime() const { return 0.0; }
double SampleReader_t::EndTime() const { return impl_->EndTime(); }
double SampleReader_t::CurrentTime() const { return impl_->CurrentTime(); }
void SampleReader_t::Seek(double seconds) { impl_->Seek(seconds); }
void SampleReader_t::Flush() { impl_->Flush(); }
std::shared_ptr<MediaSampleIntf_t> SampleReader_t::NextSample() { return impl_->NextSample(); }

}  // namespace video
