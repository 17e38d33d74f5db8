// The working part of the clip readers: pulling packets, decoding, seeking, draining, and the
// bookkeeping of the reader's position. Accept() decides per decoded sample; the audio form
// (this class) cuts blocks at exact samples, the video form pre-rolls to the frame at a target.
//
// Times: the decoders stamp samples on the file's time line; the clip is [start, end) of it;
// Deliver() moves a sample onto the clip's time line (file time - start).
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "video/SampleSource.h"
#include "video/StreamReader.h"
#include "video/pipeline/SampleReader.h"

namespace video {

class SampleReader_t::Impl_t {
public:
    Impl_t(std::unique_ptr<StreamReaderStrategyIntf_t> strategy, double start, double end, std::string name);
    virtual ~Impl_t();
    Impl_t(Impl_t const&) = delete;
    Impl_t& operator=(Impl_t const&) = delete;

    double EndTime() const;
    double CurrentTime() const;
    void Seek(double seconds);
    void Flush();
    std::shared_ptr<MediaSampleIntf_t> NextSample();

protected:
    // One decoded sample, on the file's time line: Deliver it (possibly cut), drop it, or Finish.
    virtual void Accept(std::shared_ptr<MediaSampleIntf_t> const& sample);
    // The seek has been carried out; the next sample delivered should be the one at Target().
    virtual void OnSeek() {}
    // The decoder has been drained; the clip ends after what OnEndOfStream delivers.
    virtual void OnEndOfStream() {}
    // How far before a target the packet reader is moved, so that the decoder has decoded what
    // the target's samples depend on before it reaches them.
    virtual double Preroll() const;

    // Queues `sample` for NextSample, re-stamped to [begin, begin + duration) of the file.
    void Deliver(std::shared_ptr<MediaSampleIntf_t> const& sample, double begin, double duration);
    // Keeps a sample whole, delivered at `begin`; after a seek, drops one that lies wholly before
    // the reader's position.
    void AcceptWhole(std::shared_ptr<MediaSampleIntf_t> const& sample, double begin);
    // The clip's end is reached: nothing more is decoded until the next seek.
    void Finish();
    // The stream goes on past the clip's end (its next sample starts there or later): the reading
    // has reached the end, and CurrentTime says so, also where the samples before it stop short
    // of the end (a hole in the audio that reaches past it).
    void FinishAtEnd();
    // The first sample after a seek begins after the target: the container did not land on a
    // key frame before it (MPEG-TS indexes every packet as one) or a stream begins late. Moves
    // the packet reader further back, keeping the target, and returns true; false once the
    // reader was already at the file's start (or far enough back), so the sample is what the
    // file has at the target.
    // Samples the decoder still yields in this round are discarded. `onlyOnce` allows only a
    // first repetition.
    bool SeekEarlier(bool onlyOnce = false);

    double Start() const { return start_; }
    double End() const { return end_; }
    double Target() const { return target_; }
    // File time where the next sample should begin: the end of the last delivered one, or the
    // target of the last seek.
    double Position() const { return position_; }
    // No sample delivered since the last seek.
    bool Seeking() const { return seeking_; }
    // Start (file time) of the last delivered sample (of an audio block, before its front was
    // cut); -infinity after a seek.
    double LastBegin() const { return lastBegin_; }

private:
    enum class State_t { Seek, SeekEarlier, Read, Ended };

    void Open();
    void SeekNow();
    void MovePacketReader(double seconds);
    void ReadPacket();
    void DrainDecoder();
    // Decodes one packet (empty: drain request); a packet the decoder refuses is logged and
    // skipped. Returns how many samples the decoder yielded.
    int DecodeAndAccept(std::shared_ptr<EncodedSampleIntf_t> const& packet);
    std::string const& Label() const;

    std::unique_ptr<StreamReaderStrategyIntf_t> strategy_;
    double start_;
    double end_;
    std::string name_;
    std::unique_ptr<EncodedSampleReaderIntf_t> packets_;    // taken on first use, then kept
    std::unique_ptr<DecodingStrategyIntf_t> decoder_;       // likewise
    std::deque<std::shared_ptr<MediaSampleIntf_t>> ready_;  // on the clip's time line
    State_t state_ = State_t::Seek;
    double target_;          // file time of the last seek
    double seekedTo_ = 0.0;  // where the packet reader was last moved (<= target_)
    double seekBack_ = 0.0;  // how far before the pre-roll the last repeated seek went
    bool landed_ = false;    // a sample has come since the packet reader was last moved
    double position_;
    double lastBegin_;
    bool seeking_ = true;
};

}  // namespace video
