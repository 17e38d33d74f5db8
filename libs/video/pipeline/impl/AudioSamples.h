// Sample-level access to audio blocks for the pipeline core's transforms, which see samples
// only through LockableAudioFrameIntf_t and learn their layout from an AudioMetadataIntf_t.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "video/MediaSample.h"
#include "video/Metadata.h"

namespace video::detail {

// How one sample value is stored.
struct SampleLayout_t {
    enum class Kind_t { U8, S16, S32, S64, Float, Double };
    Kind_t kind;
    int bytes;    // bytes of one value
    bool planar;  // one plane per channel, else all channels interleaved in plane 0
};

// Empty for AudioFormat_t::Unknown and values outside the enumeration.
std::optional<SampleLayout_t> SampleLayoutOf(AudioFormat_t format);

// Values as doubles in [-1, 1) (unsigned 8-bit is centred at 128). Writing clamps and rounds.
double ReadSample(SampleLayout_t::Kind_t kind, unsigned char const* at);
void WriteSample(SampleLayout_t::Kind_t kind, unsigned char* at, double value);
// Multiplies the value at `at` by `gain` (0..1) in place, keeping integer formats exact at 1.
void ScaleSample(SampleLayout_t::Kind_t kind, unsigned char* at, double gain);

// The planes of one audio block, locked for as long as the object lives. Planar channels from 8
// on cannot be locked (the lock interface reaches planes 0 to 7); At() is null for them.
class LockedAudio_t {
public:
    LockedAudio_t(LockableAudioFrameIntf_t& frame, SampleLayout_t layout, int channels);

    int Samples() const { return samples_; }  // per channel, from plane 0's valid bytes
    int Channels() const { return channels_; }
    SampleLayout_t const& Layout() const { return layout_; }
    unsigned char* At(int channel, int index) const;

private:
    SampleLayout_t layout_;
    int channels_;
    int samples_ = 0;
    std::vector<std::unique_ptr<AudioDataLockIntf_t>> locks_;  // one per plane, may be empty
    std::vector<unsigned char*> data_;                         // each lock's Data(), or null
};

}  // namespace video::detail
