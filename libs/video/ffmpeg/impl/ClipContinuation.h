// Reading that goes on from one clip to the next. Clips cut from one file one after another
// (an edit of many short pieces) would each seek back to the key frame before their start,
// decode the pictures up to it only to throw them away, and build a decoder of their own. A
// clip's reader instead leaves its stream's reading behind when it goes - the packet reader
// where it stands and, for video, the decoder that has decoded up to there with its last
// pictures - and the next reader of the same stream takes it over. A video seek then goes on
// from there when a seek would have to decode from a key frame at or before the place reached
// anyway; any other seek moves the packet reader it took over (the container stays open) and
// flushes the decoder instead of building one. What the readers deliver stays exactly what a
// fresh reader delivers: the pictures at and after the seek's time are handed out again, and
// what follows is decoded as it comes.
//
// Audio takes over the packet reader only and builds its decoder afresh: audio decoders carry
// state a flush leaves and a new one lacks (the encoder delay it skips, MP2's synthesis filter,
// AAC's overlap), so a decoder that read on, or one flushed, gives other samples than the new
// one a seek-and-decode reader starts after its pre-roll. A new audio decoder costs little.
//
// The factories' demuxer manager keeps the readings left behind in a ReadingPark_t; each
// factory-built stream reader strategy has a ClipReading_t, which its packet reader and decoder
// wrap. A reading is used by one reader (one thread) at a time; the park's lock guards only
// the handing over.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "video/SampleSource.h"
#include "video/StreamReader.h"
#include "video/ffmpeg/Demuxer.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace video::ffmpeg {

// The video decoder's last pictures, kept so that a reading taken over can hand them out again:
// further references to them, which FFmpeg treats as read-only.
class OutputHistory_t {
public:
    void Record(MediaSampleIntf_t const& sample);
    void Clear() { entries_.clear(); }
    bool Empty() const { return entries_.empty(); }
    // Whether the output showing at `seconds` is still kept or not yet decoded.
    bool Covers(double seconds) const;
    // Start of the newest output kept (Empty() must be false).
    double Newest() const { return entries_.back().time; }
    // New samples, on the file's time line, of the outputs from the one showing at `seconds` on.
    std::deque<std::shared_ptr<MediaSampleIntf_t>> From(double seconds) const;

private:
    struct Entry_t {
        FramePtr frame;
        double time;
        double duration;
    };
    std::deque<Entry_t> entries_;  // in output order
};

inline constexpr double kNoTime = -std::numeric_limits<double>::infinity();

// One stream's reading as a reader leaves it.
struct ParkedReading_t {
    std::unique_ptr<Demuxer_t::StreamReader_t> packets;
    std::unique_ptr<DecodingStrategyIntf_t> decoder;  // video only
    OutputHistory_t history;
    // The key frames read: the last one's time since the last seek, and the longest distance
    // between two that followed each other.
    double lastKeyFrame = kNoTime;
    double keyFrameDistance = 0.0;
};

// The readings left behind, by stream (ReadingKey). Holds a few, the most recent; an older one
// goes, and with it its open container. Its lock guards `parked_` alone and is never held while
// a reading is destroyed (closing a container may wait on the network).
class ReadingPark_t {
public:
    ~ReadingPark_t();

    void Park(std::string const& key, std::unique_ptr<ParkedReading_t> reading);
    // The reading left for `key`, taken out; empty when none.
    std::unique_ptr<ParkedReading_t> Take(std::string const& key);
    // Lets every parked reading go.
    void Clear();
    // Lets the readings of one location (ReadingKey's `path`) go.
    void Release(std::wstring const& path);

private:
    using Entry_t = std::pair<std::string, std::unique_ptr<ParkedReading_t>>;
    // Takes out every entry whose key begins with `prefix` (all for an empty one).
    std::list<Entry_t> TakeOut(std::string const& prefix);

    std::mutex lock_;
    std::list<Entry_t> parked_;  // guarded by lock_; most recent first
};

// The key of one stream's readings: the location, the stream, how it is decoded (the kind of
// decoder with whatever sets it apart: its threads, its device) and, for a local file, which
// file the path names at the time of the call (a reading of a file since replaced is not taken
// over).
std::string ReadingKey(std::wstring const& path, std::string const& decoding, int streamIndex);

// The reading of one reader's stream: takes over what the park holds for its key on first use,
// and parks what it holds when the last of its packet reader, decoder and strategy goes.
class ClipReading_t {
public:
    using MakeReader_t = std::function<std::unique_ptr<Demuxer_t::StreamReader_t>()>;
    using MakeDecoder_t = std::function<std::unique_ptr<DecodingStrategyIntf_t>()>;

    ClipReading_t(std::shared_ptr<ReadingPark_t> park, std::string key, bool audio);
    ~ClipReading_t();
    ClipReading_t(ClipReading_t const&) = delete;
    ClipReading_t& operator=(ClipReading_t const&) = delete;

    // The packet reader and the decoder of the reading, each wrapping the one taken over or the
    // one `make` builds. The first call of each only; later ones return empty.
    static std::unique_ptr<EncodedSampleReaderIntf_t> PacketReader(std::shared_ptr<ClipReading_t> const& reading,
                                                                   MakeReader_t const& make);
    static std::unique_ptr<DecodingStrategyIntf_t> Decoder(std::shared_ptr<ClipReading_t> const& reading,
                                                           MakeDecoder_t const& make);

    // The demuxer whose container the packet reader reads; empty before it is made.
    std::shared_ptr<Demuxer_t> PacketDemuxer() const;

    // What the wrappers forward.
    std::unique_ptr<EncodedSampleIntf_t> NextPacket();
    void Seek(double seconds);
    double CurrentTime();
    std::shared_ptr<MediaSampleIntf_t> NextSample();
    void Decode(std::shared_ptr<EncodedSampleIntf_t> const& packet);
    void Flush();

private:
    void TakeOver();
    char const* Kind() const { return audio_ ? "audio" : "video"; }
    bool CanContinue(double seconds);
    // Whether reading on to `seconds` passes no key frame a seek could land on instead.
    bool WithinKeyFrameReach(double seconds);

    std::shared_ptr<ReadingPark_t> park_;
    std::string key_;
    bool audio_;
    bool tookOver_ = false;
    bool handedReader_ = false;
    bool handedDecoder_ = false;
    std::unique_ptr<ParkedReading_t> reading_;
    // The decoder has been asked to drain: it takes no further packets without a flush.
    bool drained_ = false;
    // Set by a seek that goes on instead of moving the packet reader; the flush that follows
    // hands the kept outputs out again instead of resetting the decoder.
    std::optional<double> continuedAt_;
    std::deque<std::shared_ptr<MediaSampleIntf_t>> replay_;  // handed out with the next Decode
    std::deque<std::shared_ptr<MediaSampleIntf_t>> ready_;   // handed out before the decoder's
};

}  // namespace video::ffmpeg
