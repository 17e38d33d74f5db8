// Small stand-ins for what the pipeline core reads: audio blocks with byte planes, audio
// descriptions, an allocator, and a stream (packets with known times, a decoder that delays its
// output like FFmpeg's frame threads) behind a StreamReaderStrategyIntf_t.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "video/Factories.h"
#include "video/MediaSample.h"
#include "video/Metadata.h"
#include "video/StreamReader.h"

namespace vff::test {

// Bytes of one value and planarity of a host sample format.
struct FakeFormat {
    video::AudioFormat_t format;
    int bytes;
    bool planar;
};
FakeFormat FakeFormatOf(video::AudioFormat_t format);

// An audio block whose locks behave like the library's: DataLength counts whole samples.
class FakeAudioBlock : public video::MediaSampleIntf_t, public video::LockableAudioFrameIntf_t {
public:
    FakeAudioBlock(video::AudioFormat_t format, int channels, int samples);

    void TimeStamp(double seconds) override { timeStamp_ = seconds; }
    double TimeStamp() const override { return timeStamp_; }
    void Duration(double seconds) override { duration_ = seconds; }
    double Duration() const override { return duration_; }
    std::unique_ptr<video::AudioDataLockIntf_t> Lock(unsigned char plane) override;

    int Samples() const { return samples_; }
    int Channels() const { return channels_; }
    // The value of one sample as a double in [-1, 1) (u8 centred at 128); Raw for integers as stored.
    double Value(int channel, int index) const;
    void SetValue(int channel, int index, double value);
    long long Raw(int channel, int index) const;
    void SetRaw(int channel, int index, long long value);

private:
    unsigned char* At(int channel, int index);
    unsigned char const* At(int channel, int index) const;
    friend class FakeAudioLock;

    FakeFormat format_;
    int channels_;
    int samples_;
    std::vector<std::vector<unsigned char>> planes_;
    double timeStamp_ = 0.0;
    double duration_ = 0.0;
};

class FakeAudioMetadata : public video::AudioMetadataIntf_t {
public:
    FakeAudioMetadata(video::AudioFormat_t format, int channels, int rate, int layout = 0,
                      base::containers::optional<video::SpatialAudio_t> spatial = {})
        : format_(format), channels_(channels), rate_(rate), layout_(layout), spatial_(spatial) {}

    int StreamIndex() const override { return 0; }
    std::string CodecName() const override { return "fake"; }
    video::Rational_t TimeBase() const override { return {1, rate_}; }
    std::unique_ptr<video::AudioMetadataIntf_t> Clone() const override {
        return std::make_unique<FakeAudioMetadata>(*this);
    }
    video::AudioFormat_t Format() const override { return format_; }
    int SampleRate() const override { return rate_; }
    unsigned int BitRate() const override { return 0; }
    int Channels() const override { return channels_; }
    int ChannelLayout() const override { return layout_; }
    int BitsPerSample() const override { return 8 * FakeFormatOf(format_).bytes; }
    double Duration() const override { return 0.0; }
    base::containers::optional<video::SpatialAudio_t> SpatialAudio() const override { return spatial_; }

private:
    video::AudioFormat_t format_;
    int channels_;
    int rate_;
    int layout_;
    base::containers::optional<video::SpatialAudio_t> spatial_;
};

// Allocates FakeAudioBlocks of one format and counts the calls.
class FakeAudioAllocator : public video::AudioFrameAllocationStrategyIntf_t {
public:
    FakeAudioAllocator(video::AudioFormat_t format, int channels) : format_(format), channels_(channels) {}
    std::shared_ptr<video::MediaSampleIntf_t> AllocateFrame(int samples) override {
        ++calls;
        return std::make_shared<FakeAudioBlock>(format_, channels_, samples);
    }
    int calls = 0;

private:
    video::AudioFormat_t format_;
    int channels_;
};

// A picture that knows which frame of the stream it is.
class FakeFrame : public video::MediaSampleIntf_t {
public:
    explicit FakeFrame(int index) : index(index) {}
    void TimeStamp(double seconds) override { timeStamp_ = seconds; }
    double TimeStamp() const override { return timeStamp_; }
    void Duration(double seconds) override { duration_ = seconds; }
    double Duration() const override { return duration_; }
    int const index;

private:
    double timeStamp_ = 0.0;
    double duration_ = 0.0;
};

// One synthetic stream: packet i starts at i * packetDuration (file time). Video packets decode
// to FakeFrames; audio packets to S16 stereo (or another format) blocks whose channel 0 holds
// the running sample index (mod 65536, as the ramp WAV) and whose channel 1 holds its negation.
struct FakeStream {
    enum class Kind { Video, Audio };
    Kind kind = Kind::Video;
    int packets = 100;
    double packetDuration = 0.04;  // video: one frame; audio: samplesPerPacket / rate
    int gop = 12;                  // video: a key frame every `gop` packets
    int decoderDelay = 0;          // frames the decoder holds back (frame threads)
    int samplesPerPacket = 1024;   // audio
    int rate = 48000;              // audio
    video::AudioFormat_t format = video::AudioFormat_t::S16;
    std::set<int> corrupt;  // packets the decoder refuses with VideoException_t
    // A seek lands this many packets after the one holding the target, key frame or not, as a
    // time-stamp search in MPEG-TS may; the decoder then skips to the next key frame.
    int seekOvershoot = 0;
    // When the packets restart at an earlier key frame (another reader's seek) the decoder pushes
    // out only the newest picture it held, as H.264 does for a P-frame whose B-frames never come.
    bool bumpOnRestart = false;
    // From packet `stepBackAt` on, the packets and their samples are stamped `stepBack` seconds
    // earlier, as where two files joined byte-wise overlap at the join (-1: never).
    int stepBackAt = -1;
    double stepBack = 0.0;
    // Runs before each packet is read; a test moves the shared position here as the clip's other
    // reader would.
    std::function<void(FakeStream&)> beforeRead;

    // Shared by every packet reader of the stream, as a demuxer's container is.
    int position = 0;  // next packet to read
    int seeks = 0;
    int readersMade = 0;
    int decodersMade = 0;
    int liveReaders = 0;
    int maxLiveReaders = 0;
    int decodesAfterDrain = 0;  // packets a drained, unflushed decoder was given

    static FakeStream Video(int packets = 100, int delay = 0);
    static FakeStream Audio(video::AudioFormat_t format, int packets = 188);

    // Moves the shared read position to the key frame at or before `seconds` (or past it, see
    // seekOvershoot), as a seek of the container by any reader does.
    void SeekTo(double seconds);
    // The time stamp of a packet and of what it decodes to (file time).
    double Stamp(int packet) const;
    std::shared_ptr<video::MediaSampleIntf_t> Decoded(int packet) const;
};

// The strategy handed to a reader; it shares the stream with the test.
class FakeStrategy : public video::StreamReaderStrategyIntf_t {
public:
    explicit FakeStrategy(std::shared_ptr<FakeStream> stream) : stream_(std::move(stream)) {}
    std::unique_ptr<video::EncodedSampleReaderIntf_t> StreamReader() override;
    std::unique_ptr<video::DecodingStrategyIntf_t> StreamDecoder() override;

private:
    std::shared_ptr<FakeStream> stream_;
};

// Everything a source yields until it reports the end (bounded, so a fault cannot hang a test).
std::vector<std::shared_ptr<video::MediaSampleIntf_t>> ReadAll(video::SampleSourceIntf_t& source,
                                                               int limit = 100000);

}  // namespace vff::test
