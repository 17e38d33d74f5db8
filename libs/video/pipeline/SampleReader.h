// Seekable sample sources for one clip: they take the packet reader and the decoder from a
// stream reader strategy and deliver the decoded samples inside [start, end) of the file,
// re-based to the clip's own time line (0 at the clip's start).
//
// SampleReader_t serves audio: the first and last blocks are cut at the exact sample of the
// clip's bounds; a seek (and the clip's start) decodes from a little before the target, as
// audio decoders need the packets before a sample to give it right, and drops what precedes it.
// PrerollableSampleReader_t serves video: after a seek it decodes from the key frame before the
// target and drops the frames before it, so the first frame delivered is the one showing at the
// target; frames after a gap wait a few frames for the missing ones, which a restart of the
// shared container by the clip's other reader brings again after later ones.
//
// Both take their packet reader and decoder from the strategy on first use and keep them; a
// seek moves the packet reader (and so the container it shares with the clip's other readers),
// flushes the decoder and discards what it still held; a seek that lands past the target (no
// key frame before it was found, as in MPEG-TS) is repeated from further back. Video frames
// older than the reader's own position (another reader of the container moved it back) are
// dropped; audio blocks are new but for the first after a seek: the audio decoders skip a packet
// that reaches them again, by what it is (their times can step back at a join), and the reader
// delivers a block stamped before the last one's start at that start. At the end of the stream
// the decoder is drained before NextSample reports the end with an empty result; a packet the
// decoder refuses is logged and skipped. Audio blocks are cut in place; their duration must be
// samples / rate, as the decoders give it. An audio reader that ends on a block starting at or
// past the clip's end reports the end as its CurrentTime, also where the blocks before it stop
// short of it: its audio goes on after a hole. A reader is used by one thread at a time.
#pragma once

#include <memory>
#include <string>

#include "video/SampleSource.h"
#include "video/StreamReader.h"
#include "video/pipeline/Export.h"

namespace video {

class VIDEO_PIPELINE_EXPORT SampleReader_t : public SeekableSourceIntf_t {
public:
    // `start` and `end` are times in the file, seconds; `name` labels the reader's log lines.
    SampleReader_t(std::unique_ptr<StreamReaderStrategyIntf_t> strategy, double start, double end,
                   std::string const& name);
    ~SampleReader_t() override;

    // Clip time line: StartTime() is 0, EndTime() is end - start.
    double StartTime() const override;    // 1
    double EndTime() const override;      // 2
    double CurrentTime() const override;  // 3
    void Seek(double seconds) override;   // 4: seconds on the clip's time line
    void Flush() override;                // 5
    std::shared_ptr<MediaSampleIntf_t> NextSample() override;

protected:
    class Impl_t;
    SampleReader_t(std::unique_ptr<Impl_t> impl);

private:
    std::unique_ptr<Impl_t> impl_;
};

class VIDEO_PIPELINE_EXPORT PrerollableSampleReader_t : public SampleReader_t {
public:
    PrerollableSampleReader_t(std::unique_ptr<StreamReaderStrategyIntf_t> strategy, double start, double end,
                              std::string const& name);
    ~PrerollableSampleReader_t() override;

private:
    class PrerollImpl_t;
};

}  // namespace video
