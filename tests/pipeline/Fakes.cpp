/*
 * Simulates a demuxer and its decoders in memory, so that pipeline tests can work out from a
 * packet's index what each sample must hold. FakeStrategy hands out readers and decoders that
 * share one FakeStream: a reader takes the next index from the stream's position, and a decoder
 * turns it into a picture or an audio block through FakeStream::Decoded. A seek by one reader
 * therefore moves the others, while each decoder keeps its own queues. After an empty packet a
 * decoder must be flushed before it accepts packets again. The stream also counts what its users
 * do, for tests to check.
 */
#include "Fakes.h"

#include <cstdint>
#include <cstring>

#include "video/VideoException.h"

namespace vff::test {
namespace {

using video::AudioFormat_t;

// Carries no payload: the index is all the decoder needs to rebuild the content.
class FakePacket : public video::EncodedSampleIntf_t {
public:
    FakePacket(int index, double timeStamp, double duration)
        : index(index), timeStamp_(timeStamp), duration_(duration) {}
    double TimeStamp() const override { return timeStamp_; }
    double Duration() const override { return duration_; }
    int const index;

private:
    double timeStamp_;
    double duration_;
};

class FakePacketReader : public video::EncodedSampleReaderIntf_t {
public:
    explicit FakePacketReader(std::shared_ptr<FakeStream> stream) : stream_(std::move(stream)) {
        ++stream_->liveReaders;
        // The peak reveals overlapping lifetimes: building a new reader before destroying the old
        // one raises it to 2, even though the live count drops back to 1.
        stream_->maxLiveReaders = std::max(stream_->maxLiveReaders, stream_->liveReaders);
    }
    ~FakePacketReader() override { --stream_->liveReaders; }

    std::unique_ptr<video::EncodedSampleIntf_t> NextPacket() override {
        // The hook runs before the end check and before the index is taken, so a position it sets
        // decides which packet this very call returns.
        if (stream_->beforeRead) stream_->beforeRead(*stream_);
        // The end is not remembered; after a seek back the same reader delivers packets again.
        if (stream_->position >= stream_->packets) return {};
        int const index = stream_->position++;
        return std::make_unique<FakePacket>(index, stream_->Stamp(index), stream_->packetDuration);
    }
    void Seek(double seconds) override {
        ++stream_->seeks;
        stream_->SeekTo(seconds);
    }
    // Nominal time of the next packet to read; unlike the packets' own stamps it ignores stepBack.
    double CurrentTime() override { return stream_->position * stream_->packetDuration; }

private:
    std::shared_ptr<FakeStream> stream_;
};

// Starts at a key frame; holds `decoderDelay` packets before the first output; an empty packet gives back one
// held frame per call; after that only a Flush makes it decode again. Flush keeps what is queued.
// Like the library's audio decoders, it skips an audio packet it decoded since the last Flush.
class FakeDecoder : public video::DecodingStrategyIntf_t {
public:
    explicit FakeDecoder(std::shared_ptr<FakeStream> stream) : stream_(std::move(stream)) {}

    std::shared_ptr<video::MediaSampleIntf_t> NextSample() override {
        if (out_.empty()) return {};
        auto sample = out_.front();
        out_.pop_front();
        return sample;
    }
    void Decode(std::shared_ptr<video::EncodedSampleIntf_t> const& packet) override {
        if (!packet) {
            drained_ = true;
            Release();
            return;
        }
        // The cast to a reference throws std::bad_cast when handed a packet that is not a
        // FakePacket.
        int const index = dynamic_cast<FakePacket const&>(*packet).index;
        if (drained_) {
            ++stream_->decodesAfterDrain;
            return;
        }
        // The index is recorded before the corruption check, so a corrupt audio packet throws once
        // and is then skipped until a Flush, while a corrupt video packet throws each time it gets
        // this far.
        if (stream_->kind == FakeStream::Kind::Audio && !decoded_.insert(index).second) return;
        // Thrown before the key-frame state and the held queue change, so decoding can go on with
        // the next packet.
        if (stream_->corrupt.count(index)) VIDEO_THROW(video::VideoException_t, "fake decode error");
        bool const key = index % stream_->gop == 0;
        if (awaitKey_ && !key) return;  // no reference to decode from
        awaitKey_ = false;
        // With a delay of 2, after packet 15 the decoder holds 14 and 15. If packet 12 then
        // arrives without a Flush, 15 is pushed out, 14 is lost and 12 starts a new run. After a
        // Flush nothing is held, so this is skipped.
        if (key && index <= last_ && stream_->bumpOnRestart && !held_.empty()) {
            out_.push_back(stream_->Decoded(held_.back()));
            held_.clear();
        }
        last_ = index;
        held_.push_back(index);
        // With a delay of 2, packets 0 and 1 give no output and packet 2 releases frame 0; with no
        // delay each packet comes straight out.
        if (static_cast<int>(held_.size()) > stream_->decoderDelay) Release();
    }
    void Flush() override {
        held_.clear();
        decoded_.clear();
        drained_ = false;
        awaitKey_ = true;
    }

private:
    void Release() {
        // Once nothing is held, further empty packets add no output, and NextSample returning null
        // then marks the end of the drain.
        if (held_.empty()) return;
        out_.push_back(stream_->Decoded(held_.front()));
        held_.pop_front();
    }

    std::shared_ptr<FakeStream> stream_;
    std::deque<int> held_;
    std::deque<std::shared_ptr<video::MediaSampleIntf_t>> out_;
    bool drained_ = false;
    bool awaitKey_ = true;
    int last_ = -1;          // the last packet decoded
    std::set<int> decoded_;  // audio packets since the last Flush
};

// Copying the bytes avoids reading a T through a byte pointer, which would break the aliasing
// rules. Signed types are sign-extended by the cast.
template <typename T>
long long LoadAs(unsigned char const* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return static_cast<long long>(value);
}

template <typename T>
void StoreAs(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

}  // namespace

// Sits outside the unnamed namespace because FakeAudioBlock befriends a class of this name in
// vff::test. It refers to the block without owning it, so it must not outlive it.
class FakeAudioLock : public video::AudioDataLockIntf_t {
public:
    FakeAudioLock(FakeAudioBlock& block, int plane) : block_(block), plane_(plane) {}
    unsigned char* Data() override { return block_.planes_[plane_].data(); }
    unsigned int DataLength() override { return block_.samples_ * FrameBytes(); }
    // Changes the sample count of the whole block, not just this plane, and leaves the storage
    // alone, so a shortened block can be lengthened again up to its original size. Partial frames
    // are dropped: 4099 bytes of S16 stereo count as 1024 samples.
    void DataLength(unsigned int bytes) override {
        if (bytes > block_.planes_[plane_].size())
            VIDEO_THROW(video::VideoException_t, "beyond the plane's storage");
        block_.samples_ = static_cast<int>(bytes / FrameBytes());
    }

private:
    unsigned FrameBytes() const {
        return block_.format_.bytes * (block_.format_.planar ? 1 : block_.channels_);
    }
    FakeAudioBlock& block_;
    int plane_;
};

FakeFormat FakeFormatOf(AudioFormat_t format) {
    switch (format) {
        case AudioFormat_t::U8: return {format, 1, false};
        case AudioFormat_t::S16: return {format, 2, false};
        case AudioFormat_t::S32: return {format, 4, false};
        case AudioFormat_t::Float: return {format, 4, false};
        case AudioFormat_t::Double: return {format, 8, false};
        case AudioFormat_t::S64: return {format, 8, false};
        case AudioFormat_t::U8Planar: return {format, 1, true};
        case AudioFormat_t::S16Planar: return {format, 2, true};
        case AudioFormat_t::S32Planar: return {format, 4, true};
        case AudioFormat_t::FloatPlanar: return {format, 4, true};
        case AudioFormat_t::DoublePlanar: return {format, 8, true};
        case AudioFormat_t::S64Planar: return {format, 8, true};
        case AudioFormat_t::Unknown: break;
    }
    // An unknown format counts as one interleaved byte, which keeps sizes and the divisions by
    // frame size nonzero.
    return {format, 1, false};
}

FakeAudioBlock::FakeAudioBlock(AudioFormat_t format, int channels, int samples)
    : format_(FakeFormatOf(format)), channels_(channels), samples_(samples) {
    if (format_.planar)
        planes_.assign(channels, std::vector<unsigned char>(samples * format_.bytes));
    else
        planes_.assign(1, std::vector<unsigned char>(samples * format_.bytes * channels));
    // Zeroed bytes are not silence in every format: U8 is centred at 128, so silence is written
    // through SetValue.
    for (int channel = 0; channel < channels; ++channel)
        for (int index = 0; index < samples; ++index) SetValue(channel, index, 0.0);
}

std::unique_ptr<video::AudioDataLockIntf_t> FakeAudioBlock::Lock(unsigned char plane) {
    // Interleaved blocks have only plane 0, so asking for plane 1 gives null, as does a plane past
    // the last channel.
    if (plane >= planes_.size()) return {};
    return std::make_unique<FakeAudioLock>(*this, plane);
}

unsigned char* FakeAudioBlock::At(int channel, int index) {
    if (format_.planar) return planes_[channel].data() + index * format_.bytes;
    // In S16 stereo, channel 1 of sample 3 is at byte (3 * 2 + 1) * 2 = 14.
    return planes_[0].data() + (index * channels_ + channel) * format_.bytes;
}

unsigned char const* FakeAudioBlock::At(int channel, int index) const {
    return const_cast<FakeAudioBlock*>(this)->At(channel, index);
}

// Chosen by width alone, so a float sample comes back as its bit pattern. One-byte samples are
// unsigned, 0 to 255; wider ones are signed.
long long FakeAudioBlock::Raw(int channel, int index) const {
    unsigned char const* at = At(channel, index);
    switch (format_.bytes) {
        case 1: return *at;
        case 2: return LoadAs<std::int16_t>(at);
        case 4: return LoadAs<std::int32_t>(at);
        default: return LoadAs<std::int64_t>(at);
    }
}

void FakeAudioBlock::SetRaw(int channel, int index, long long value) {
    unsigned char* at = At(channel, index);
    switch (format_.bytes) {
        case 1: *at = static_cast<unsigned char>(value); return;
        case 2: StoreAs(at, static_cast<std::int16_t>(value)); return;
        case 4: StoreAs(at, static_cast<std::int32_t>(value)); return;
        default: StoreAs(at, static_cast<std::int64_t>(value)); return;
    }
}

double FakeAudioBlock::Value(int channel, int index) const {
    unsigned char const* at = At(channel, index);
    switch (format_.format) {
        case AudioFormat_t::Float:
        case AudioFormat_t::FloatPlanar: {
            float v;
            std::memcpy(&v, at, 4);
            return v;
        }
        case AudioFormat_t::Double:
        case AudioFormat_t::DoublePlanar: {
            double v;
            std::memcpy(&v, at, 8);
            return v;
        }
        default: break;
    }
    // U8 maps 0 to -1, 128 to 0 and 255 to about 0.992. The wider integers below divide by half
    // their range, so 16384 in S16 is 0.5.
    if (format_.bytes == 1) return (Raw(channel, index) - 128) / 128.0;
    return static_cast<double>(Raw(channel, index)) / static_cast<double>(1ull << (8 * format_.bytes - 1));
}

void FakeAudioBlock::SetValue(int channel, int index, double value) {
    unsigned char* at = At(channel, index);
    switch (format_.format) {
        case AudioFormat_t::Float:
        case AudioFormat_t::FloatPlanar: StoreAs(at, static_cast<float>(value)); return;
        case AudioFormat_t::Double:
        case AudioFormat_t::DoublePlanar: StoreAs(at, value); return;
        default: break;
    }
    // Integer formats need values in [-1, 1): 1.0 in U8 would give 256, which narrows to 0 and
    // reads back as -1. Fractions are cut towards zero.
    if (format_.bytes == 1) return SetRaw(channel, index, 128 + static_cast<long long>(value * 128.0));
    SetRaw(channel, index,
           static_cast<long long>(value * static_cast<double>(1ull << (8 * format_.bytes - 1))));
}

FakeStream FakeStream::Video(int packets, int delay) {
    FakeStream stream;
    stream.packets = packets;
    stream.decoderDelay = delay;
    return stream;
}

FakeStream FakeStream::Audio(AudioFormat_t format, int packets) {
    FakeStream stream;
    stream.kind = Kind::Audio;
    stream.format = format;
    stream.packets = packets;
    // Makes every audio packet a key packet, so decoding can start anywhere and a seek is not
    // rounded back.
    stream.gop = 1;
    // 1024 / 48000 is about 21.3 ms. It is computed once here, so a test that changes the rate or
    // packet size afterwards must set it again.
    stream.packetDuration = stream.samplesPerPacket / static_cast<double>(stream.rate);
    return stream;
}

void FakeStream::SeekTo(double seconds) {
    // The small term keeps a quotient that rounding left just under a whole number from selecting
    // the packet before. Nominal times are used, not the stepped-back stamps.
    int packet = static_cast<int>(seconds / packetDuration + 1e-9);
    packet = std::clamp(packet, 0, packets);
    // With 0.04 s packets and a gop of 12, 1.0 s is packet 25 and lands on 24. An overshoot of 3
    // lands on 28 instead, and a flushed decoder then drops packets until 36. A target past the
    // end of 100 packets goes back to 96.
    position = seekOvershoot > 0 ? std::min(packet + seekOvershoot, packets) : packet - packet % gop;
}

std::shared_ptr<video::MediaSampleIntf_t> FakeStream::Decoded(int packet) const {
    std::shared_ptr<video::MediaSampleIntf_t> sample;
    if (kind == Kind::Video) {
        sample = std::make_shared<FakeFrame>(packet);
    } else {
        auto block = std::make_shared<FakeAudioBlock>(format, 2, samplesPerPacket);
        bool const wrap = FakeFormatOf(format).bytes == 2;
        for (int index = 0; index < samplesPerPacket; ++index) {
            long long const n = static_cast<long long>(packet) * samplesPerPacket + index;
            // Two-byte formats count from -32768 up to 32767 and start over. At n = 0 the negated
            // value 32768 does not fit, so both channels hold -32768.
            long long const value = wrap ? n % 65536 - 32768 : n;
            block->SetRaw(0, index, value);
            block->SetRaw(1, index, -value);
        }
        sample = block;
    }
    sample->TimeStamp(Stamp(packet));
    sample->Duration(packetDuration);
    return sample;
}

double FakeStream::Stamp(int packet) const {
    double const stamp = packet * packetDuration;
    // With stepBackAt 50 and stepBack 0.5, packet 49 is stamped 1.96 and packet 50 is stamped 1.5,
    // so time runs backwards at the join.
    return stepBackAt >= 0 && packet >= stepBackAt ? stamp - stepBack : stamp;
}

std::unique_ptr<video::EncodedSampleReaderIntf_t> FakeStrategy::StreamReader() {
    ++stream_->readersMade;
    return std::make_unique<FakePacketReader>(stream_);
}

std::unique_ptr<video::DecodingStrategyIntf_t> FakeStrategy::StreamDecoder() {
    ++stream_->decodersMade;
    return std::make_unique<FakeDecoder>(stream_);
}

std::vector<std::shared_ptr<video::MediaSampleIntf_t>> ReadAll(video::SampleSourceIntf_t& source, int limit) {
    std::vector<std::shared_ptr<video::MediaSampleIntf_t>> samples;
    // The limit is tested before reading, so no sample beyond it is taken from the source. A
    // result of exactly `limit` samples does not show whether the source had ended.
    while (static_cast<int>(samples.size()) < limit) {
        auto sample = source.NextSample();
        if (!sample) break;
        samples.push_back(std::move(sample));
    }
    return samples;
}

}  // namespace vff::test
