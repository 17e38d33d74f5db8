#include <utility>

#include "video/pipeline/SampleReader.h"
#include "video/pipeline/impl/SampleReaderImpl.h"

namespace video {
namespace {

constexpr double kTimeEpsilon = 1e-6;  // as the audio reader: the same instant

}  // namespace

// Video: frames are whole. After a seek the decoder starts at the key frame before the target;
// every frame up to the target is held back as the candidate, and when the first frame after the
// target arrives the candidate (the picture showing at the target) is delivered first, stamped
// at the target. Later frames must start after the last one delivered: older ones come from a
// seek of the shared container by another reader, or from the decoder's delayed pictures.
class PrerollableSampleReader_t::PrerollImpl_t : public SampleReader_t::Impl_t {
public:
    using Impl_t::Impl_t;

protected:
    void Accept(std::shared_ptr<MediaSampleIntf_t> const& frame) override {
        double const begin = frame->TimeStamp();
        if (Seeking()) {
            if (begin <= Target() + kTimeEpsilon) {
                candidate_ = frame;
                return;
            }
            if (!candidate_ && SeekEarlier()) return;  // the picture at the target was not decoded
            DeliverCandidate();
        }
        if (begin <= LastBegin() + kTimeEpsilon) return;
        if (begin >= End() - kTimeEpsilon) return Finish();
        Deliver(frame, begin, frame->Duration());
    }

    void OnSeek() override { candidate_.reset(); }

    void OnEndOfStream() override {
        if (!Seeking()) return;
        if (!candidate_ && SeekEarlier()) return;
        DeliverCandidate();
    }

private:
    void DeliverCandidate() {
        auto frame = std::move(candidate_);
        candidate_.reset();
        if (!frame) return;
        double const begin = frame->TimeStamp();
        double const duration = frame->Duration();
        bool const known = duration > 0.0;
        if (known && begin + duration <= Target() + kTimeEpsilon) return;  // ends before the target
        if (begin >= End() - kTimeEpsilon) return;
        if (begin >= Target()) return Deliver(frame, begin, duration);
        Deliver(frame, Target(), known ? begin + duration - Target() : duration);
    }

    std::shared_ptr<MediaSampleIntf_t> candidate_;  // the latest frame at or before the target
};

PrerollableSampleReader_t::PrerollableSampleReader_t(
    std::unique_ptr<StreamReaderStrategyIntf_t> strategy, double start, double end,
    std::string const& name)
    : SampleReader_t(std::make_unique<PrerollImpl_t>(std::move(strategy), start, end, name)) {}

PrerollableSampleReader_t::~PrerollableSampleReader_t() = default;

}  // namespace video
