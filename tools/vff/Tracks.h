// The two producers of an export, each run on its own thread: the video track decodes every
// clip, re-times it onto the output frame grid (frames dropped or repeated, times divided by
// the clip's speed) and letterboxes the frames it keeps; the audio track decodes, converts,
// fades and re-batches every clip's audio and cuts or pads it to exactly the clip's samples.
// Both emit timed samples into bounded queues that the writer thread interleaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "ExportPlan.h"
#include "SampleQueue.h"
#include "video/Composition.h"
#include "video/Factories.h"
#include "video/MediaSample.h"
#include "video/StreamReader.h"

namespace video::ffmpeg {
class DemuxerManager_t;
}

namespace vff {

struct TimedSample {
    std::shared_ptr<video::MediaSampleIntf_t> sample;
    double time = 0.0;      // seconds on the output time line
    double duration = 0.0;  // seconds
};

using TrackQueue = SampleQueue<TimedSample>;

// What both tracks read: the plan, each clip's media object (shared by the two tracks, so both
// get the clip's one demuxer), and the connection control of the reader factories.
struct TrackInput {
    ExportPlan const* plan = nullptr;
    std::vector<std::shared_ptr<video::EditableMediaIntf_t>> media;
    video::MediaConnectionIntf_t* connections = nullptr;
    // The factories' manager: it tells why a clip's input ended (may be null).
    video::ffmpeg::DemuxerManager_t* manager = nullptr;
};

class VideoTrack {
public:
    VideoTrack(TrackInput const& input, video::SampleReaderFactoryIntf_t& readers, TrackQueue& out);
    // Thread body: every clip in turn, then closes the queue (with the failure, if any).
    void Run();

private:
    bool RenderClip(std::size_t index);
    std::shared_ptr<video::MediaSampleIntf_t> BlackFrame();
    // The reader's next frame; at its end, checks that the input reached far enough.
    std::shared_ptr<video::MediaSampleIntf_t> NextFrame(std::size_t index, video::SeekableSourceIntf_t& reader);

    double reached_ = 0.0;  // end of the last frame read of the current clip, clip time

    TrackInput const& input_;
    video::SampleReaderFactoryIntf_t& readers_;
    TrackQueue& out_;
    std::shared_ptr<video::MediaSampleIntf_t> black_;
};

class AudioTrack {
public:
    AudioTrack(TrackInput const& input, video::SampleReaderFactoryIntf_t& readers,
               video::TransformFactoryIntf_t const& transforms, video::AudioMetadataIntf_t const& format,
               TrackQueue& out);
    void Run();

private:
    bool RenderClip(std::size_t index);
    // Cuts the sample to what the clip still needs and queues it; false once cancelled.
    bool Emit(std::shared_ptr<video::MediaSampleIntf_t> const& sample);
    bool PadWithSilence();

    TrackInput const& input_;
    video::SampleReaderFactoryIntf_t& readers_;
    video::TransformFactoryIntf_t const& transforms_;
    video::AudioMetadataIntf_t const& format_;
    TrackQueue& out_;
    std::int64_t next_ = 0;  // index of the next output sample
    std::int64_t end_ = 0;   // index after the current clip's last sample
};

// Persist the factories' connections when a later clip uses the same location, so it takes
// over the open container instead of opening it again.
void KeepConnectionsForLaterClips(TrackInput const& input, std::size_t index);

// Fails the export (Error) when clip `index`'s `stream` ("video", "audio") stopped at
// `reached` seconds of the clip's own time line, short of both the clip's end and the end its
// file declares for the stream by more than the clip's tolerance; a stream the file itself
// declares shorter is padded instead. The line names the clip, its location, the file time
// reached and, when reading stopped for another reason than the end of the data, that reason.
void CheckInputEnd(TrackInput const& input, std::size_t index, char const* stream, double reached, double declaredEnd);

}  // namespace vff
