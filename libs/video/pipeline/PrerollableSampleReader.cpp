#include <algorithm>
#include <map>
#include <utility>

#include "video/pipeline/SampleReader.h"
#include "video/pipeline/impl/SampleReaderImpl.h"

namespace video {
namespace {

constexpr double kTimeEpsilon = 1e-6;  // as the audio reader: the same instant
// Frames held back while a gap before them may still be filled. A seek of the shared container
// by the clip's other reader restarts the packets at a key frame; the decoder then pushes out the
// pictures it was still holding (later ones, without those between), and the missing ones come
// again after the restart. A window this deep outlasts the decoder's reordering; a gap that is
// still open when it is full is real (a stream with holes, variable frame rate).
constexpr std::size_t kWindow = 8;
// Two frames are contiguous when the second starts within this share of its duration of where
// the first ended (container time stamps are rounded, to milliseconds in Matroska).
constexpr double kContiguity = 0.5;
constexpr double kMinContiguity = 1e-3;

using FramePtr_t = std::shared_ptr<MediaSampleIntf_t>;

}  // namespace

// Video: frames are whole. After a seek the decoder starts at the key frame before the target;
// the latest frame at or before the target is kept as the candidate, later ones wait in the
// window. Once a frame after the target has come and the candidate covers the target, the
// candidate (the picture showing at the target) is delivered first, stamped at the target, then
// the window's frames in time order as long as each follows on from the last. Frames older than
// the last delivered one (a restart by the other reader, the decoder's delayed pictures) are
// dropped; a frame at a time already held is a repeat.
class PrerollableSampleReader_t::PrerollImpl_t : public SampleReader_t::Impl_t {
public:
    using Impl_t::Impl_t;

protected:
    void Accept(FramePtr_t const& frame) override {
        double const begin = frame->TimeStamp();
        if (begin <= LastBegin() + kTimeEpsilon) return;
        if (prerolling_ && begin <= Target() + kTimeEpsilon) {
            if (!candidate_ || begin >= candidate_->TimeStamp()) candidate_ = frame;
            return;
        }
        Hold(frame);
        Release();
    }

    // The pictures before the target come from the key frame the packet reader lands on.
    double Preroll() const override { return 0.0; }

    void OnSeek() override {
        candidate_.reset();
        window_.clear();
        prerolling_ = true;
    }

    void OnEndOfStream() override {
        if (prerolling_) {
            // Near the end a late landing brings only pictures after the target, too few to fill
            // the window: go back as Resolve would with a full one.
            bool const missed = candidate_ ? !Covers(*candidate_) && !window_.empty() : true;
            if (missed && SeekEarlier(/*onlyOnce=*/candidate_ != nullptr)) return;
            Commit();
        }
        while (!window_.empty() && ReleaseFirst()) {
        }
    }

private:
    void Hold(FramePtr_t const& frame) {
        double const begin = frame->TimeStamp();
        auto near = window_.lower_bound(begin - kTimeEpsilon);
        if (near != window_.end() && near->first <= begin + kTimeEpsilon) return;  // a repeat
        window_.emplace(begin, frame);
    }

    void Release() {
        if (prerolling_ && !Resolve()) return;
        while (!window_.empty()) {
            FramePtr_t const& first = window_.begin()->second;
            double const tolerance = std::max(kMinContiguity, kContiguity * first->Duration());
            bool const follows = first->TimeStamp() <= Position() + tolerance;
            if (!follows && window_.size() <= kWindow && first->TimeStamp() < End() - kTimeEpsilon) return;
            if (!ReleaseFirst()) return;
        }
    }

    // Delivers the window's first frame; false (and the clip ends) when it lies at or past the end.
    bool ReleaseFirst() {
        FramePtr_t frame = std::move(window_.begin()->second);
        window_.erase(window_.begin());
        if (frame->TimeStamp() >= End() - kTimeEpsilon) {
            window_.clear();
            Finish();
            return false;
        }
        Deliver(frame, frame->TimeStamp(), frame->Duration());
        return true;
    }

    // Decides whether the pre-roll is over; true once it is.
    bool Resolve() {
        if (candidate_ && Covers(*candidate_) && !window_.empty()) return Commit();
        if (window_.size() <= kWindow) return false;  // a restart may still bring the target's picture
        // A full window without the target's picture: the seek landed past the key frame before
        // the target, or the other reader's seek took frames away. Without any candidate, go back
        // as far as it takes; a candidate that ends early may be real (a hole, variable frame
        // rate), so that case tries once.
        if (SeekEarlier(/*onlyOnce=*/candidate_ != nullptr)) return false;
        return Commit();
    }

    // Whether the frame is still showing at the target (a frame without duration shows until
    // the next one).
    bool Covers(MediaSampleIntf_t const& frame) const {
        double const duration = frame.Duration();
        return duration <= 0.0 || frame.TimeStamp() + duration > Target() + kTimeEpsilon;
    }

    // Ends the pre-roll: the candidate goes first, stamped at the target and lasting until the
    // next picture; without one the window's first frame starts the clip as it is. A candidate
    // that ends before the target with nothing after it (a seek past the stream's last frame)
    // shows nothing.
    bool Commit() {
        prerolling_ = false;
        FramePtr_t frame = std::move(candidate_);
        candidate_.reset();
        if (frame && (Covers(*frame) || !window_.empty())) return DeliverAtTarget(frame);
        return window_.empty() || ReleaseFirst();
    }

    bool DeliverAtTarget(FramePtr_t const& frame) {
        double const begin = frame->TimeStamp();
        double const duration = frame->Duration();
        if (begin >= End() - kTimeEpsilon) {
            Finish();
            return false;
        }
        double until = begin + std::max(duration, 0.0);
        if (!window_.empty() && (duration <= 0.0 || !Covers(*frame))) until = window_.begin()->first;
        if (begin >= Target())
            Deliver(frame, begin, until - begin);
        else
            Deliver(frame, Target(), std::max(until - Target(), 0.0));
        return true;
    }

    bool prerolling_ = true;
    FramePtr_t candidate_;                 // the latest frame at or before the target
    std::map<double, FramePtr_t> window_;  // frames waiting, by start time
};

PrerollableSampleReader_t::PrerollableSampleReader_t(std::unique_ptr<StreamReaderStrategyIntf_t> strategy,
                                                     double start, double end, std::string const& name)
    : SampleReader_t(std::make_unique<PrerollImpl_t>(std::move(strategy), start, end, name)) {}

PrerollableSampleReader_t::~PrerollableSampleReader_t() = default;

}  // namespace video
