/*
 * Reads, writes and scales single audio samples of any known format through raw byte pointers.
 * SampleLayoutOf turns a format into a kind, a byte size and a planar flag; LockedAudio_t uses
 * that layout to lock a frame's planes and to find a sample's address, and ReadSample, WriteSample
 * and ScaleSample work at such an address. ReadSample and WriteSample share one scale, in which
 * integer full scale is 1.0, so a value read as one kind can be written as another.
 */
#include "video/pipeline/impl/AudioSamples.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace video::detail {
namespace {

using Kind = SampleLayout_t::Kind_t;

template <typename T>
T Load(unsigned char const* at) {
    T value;
    std::memcpy(&value, at, sizeof value);  // planes carry no alignment promise
    return value;
}

template <typename T>
void Store(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// Full scale of a signed integer type as a double (2^(bits-1)).
template <typename T>
constexpr double Scale() {
    return -static_cast<double>(std::numeric_limits<T>::min());
}

// Rounds and clamps: for 16 bits, 0.5 becomes 16384, while 1.0 scales to 32768 and is held at
// 32767.
template <typename T>
T ToInteger(double value) {
    double const scaled = std::nearbyint(value * Scale<T>());
    // For 64 bits this rounds back up to 2^63 in a double, so the >= below also catches the value
    // whose cast would overflow.
    double const top = Scale<T>() - 1.0;
    if (scaled >= top) return std::numeric_limits<T>::max();
    if (scaled <= -Scale<T>()) return std::numeric_limits<T>::min();
    return static_cast<T>(scaled);
}

// Works on the integer itself, so a gain of 1 changes nothing in 16 and 32 bits. Nothing is
// clamped: the gain must keep the product in range, as 0 to 1 does.
template <typename T>
void ScaleInteger(unsigned char* at, double gain) {
    Store<T>(at, static_cast<T>(std::nearbyint(static_cast<double>(Load<T>(at)) * gain)));
}

}  // namespace

std::optional<SampleLayout_t> SampleLayoutOf(AudioFormat_t format) {
    switch (format) {
        case AudioFormat_t::U8: return SampleLayout_t{Kind::U8, 1, false};
        case AudioFormat_t::S16: return SampleLayout_t{Kind::S16, 2, false};
        case AudioFormat_t::S32: return SampleLayout_t{Kind::S32, 4, false};
        case AudioFormat_t::S64: return SampleLayout_t{Kind::S64, 8, false};
        case AudioFormat_t::Float: return SampleLayout_t{Kind::Float, 4, false};
        case AudioFormat_t::Double: return SampleLayout_t{Kind::Double, 8, false};
        case AudioFormat_t::U8Planar: return SampleLayout_t{Kind::U8, 1, true};
        case AudioFormat_t::S16Planar: return SampleLayout_t{Kind::S16, 2, true};
        case AudioFormat_t::S32Planar: return SampleLayout_t{Kind::S32, 4, true};
        case AudioFormat_t::S64Planar: return SampleLayout_t{Kind::S64, 8, true};
        case AudioFormat_t::FloatPlanar: return SampleLayout_t{Kind::Float, 4, true};
        case AudioFormat_t::DoublePlanar: return SampleLayout_t{Kind::Double, 8, true};
        case AudioFormat_t::Unknown: break;
    }
    return std::nullopt;
}

// U8 is unsigned with silence at 128, so 0 reads as -1.0 and 255 as 0.9921875. Float and double
// pass through unscaled and may lie beyond 1.0.
double ReadSample(Kind kind, unsigned char const* at) {
    switch (kind) {
        case Kind::U8: return (static_cast<double>(*at) - 128.0) / 128.0;
        case Kind::S16: return Load<std::int16_t>(at) / Scale<std::int16_t>();
        case Kind::S32: return Load<std::int32_t>(at) / Scale<std::int32_t>();
        case Kind::S64: return static_cast<double>(Load<std::int64_t>(at)) / Scale<std::int64_t>();
        case Kind::Float: return Load<float>(at);
        case Kind::Double: return Load<double>(at);
    }
    return 0.0;
}

// The integer kinds saturate at their limits; float and double keep values beyond full scale.
void WriteSample(Kind kind, unsigned char* at, double value) {
    switch (kind) {
        case Kind::U8: {
            double const scaled = std::nearbyint(value * 128.0) + 128.0;
            *at = static_cast<unsigned char>(std::clamp(scaled, 0.0, 255.0));
            return;
        }
        case Kind::S16: Store(at, ToInteger<std::int16_t>(value)); return;
        case Kind::S32: Store(at, ToInteger<std::int32_t>(value)); return;
        case Kind::S64: Store(at, ToInteger<std::int64_t>(value)); return;
        case Kind::Float: Store(at, static_cast<float>(value)); return;
        case Kind::Double: Store(at, value); return;
    }
}

void ScaleSample(Kind kind, unsigned char* at, double gain) {
    switch (kind) {
        // Scales the distance from silence, not the byte: 228 at a gain of 0.5 becomes 178.
        case Kind::U8: *at = static_cast<unsigned char>(128 + std::lrint((*at - 128) * gain)); return;
        case Kind::S16: ScaleInteger<std::int16_t>(at, gain); return;
        case Kind::S32: ScaleInteger<std::int32_t>(at, gain); return;
        case Kind::S64:
            // A double holds 53 significant bits, too few for every 64-bit sample; long double
            // keeps more where the platform's is wider.
            Store(at, static_cast<std::int64_t>(
                          std::llrint(static_cast<long double>(Load<std::int64_t>(at)) * gain)));
            return;
        case Kind::Float: Store(at, static_cast<float>(Load<float>(at) * gain)); return;
        case Kind::Double: Store(at, Load<double>(at) * gain); return;
    }
}

// Interleaved audio has a single plane; planar audio has one per channel, of which at most eight
// are locked. The locks are kept beside the pointers taken from them.
LockedAudio_t::LockedAudio_t(LockableAudioFrameIntf_t& frame, SampleLayout_t layout, int channels)
    : layout_(layout), channels_(std::max(channels, 0)) {
    int const planes = layout.planar ? std::min(channels_, 8) : 1;
    for (int plane = 0; plane < planes; ++plane) {
        locks_.push_back(frame.Lock(static_cast<unsigned char>(plane)));
        data_.push_back(locks_.back() ? locks_.back()->Data() : nullptr);
    }
    if (data_.empty() || !data_[0]) return;
    int const frameBytes = layout.bytes * (layout.planar ? 1 : channels_);
    // Counted per channel from the first plane alone: 4096 bytes of interleaved S16 stereo are
    // 1024 samples, of planar S16 2048.
    samples_ = static_cast<int>(locks_[0]->DataLength() / static_cast<unsigned>(frameBytes));
}

// Null when the channel's plane was not locked or has no data. The index is not checked against
// the sample count, so callers must stay below it.
unsigned char* LockedAudio_t::At(int channel, int index) const {
    if (layout_.planar) {
        if (channel >= static_cast<int>(data_.size()) || !data_[channel]) return nullptr;
        return data_[channel] + static_cast<std::size_t>(index) * layout_.bytes;
    }
    if (data_.empty() || !data_[0]) return nullptr;
    // For S16 stereo, channel 1 at index 10 lies at byte (10 * 2 + 1) * 2 = 42.
    return data_[0] + (static_cast<std::size_t>(index) * channels_ + channel) * layout_.bytes;
}

}  // namespace video::detail
