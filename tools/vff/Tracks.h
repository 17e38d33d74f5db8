// The two producers of an export, each run on its own thread: the video track decodes every
// clip, re-times it onto the output frame grid (frames dropped or repeated, times divided by
// the clip's speed) and letterboxes the frames it keeps; the audio track decodes, converts,
// fades and re-batches every clip's audio and cuts or pads it to exactly the clip's samples.
// Both emit timed samples into bounded queues that the writer thread interleaves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

class ClipRelease;

// What both tracks read: the plan, each clip's media object (shared by the two tracks, so both
// get the clip's one demuxer), and what lets a finished clip go.
struct TrackInput {
    ExportPlan const* plan = nullptr;
    std::vector<std::shared_ptr<video::EditableMediaIntf_t>> media;
    // The factories' manager: it tells why a clip's input ended (may be null).
    video::ffmpeg::DemuxerManager_t* manager = nullptr;
    ClipRelease* release = nullptr;  // may be empty: everything then lives as long as the input
};

// Lets a clip go once every track is done with it: its media object (the demuxer manager then
// drops the clip's demuxer at its next request), and its location's open container and the
// readings the manager keeps for the location's next clip when no later clip uses that location. Later clips of a location get a demuxer on that container
// instead of opening it again; an export holds the containers of the clips being played and
// of the locations still to come back, not of every location it has seen.
class ClipRelease {
public:
    ClipRelease(ExportPlan const& plan, std::vector<std::shared_ptr<video::EditableMediaIntf_t>>& media, int tracks,
                video::ffmpeg::DemuxerManager_t* manager);
    // A track finished clip `index` and no longer touches its media object.
    void Done(std::size_t index);

private:
    std::mutex lock_;  // guards users_, and the media entries and plan handles Done resets
    ExportPlan const& plan_;
    std::vector<std::shared_ptr<video::EditableMediaIntf_t>>& media_;
    std::vector<int> users_;           // per clip: the tracks not done with it yet
    std::vector<bool> lastOfLocation_;  // per clip: no later clip has its location
    video::ffmpeg::DemuxerManager_t* manager_;  // may be null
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
    // Places the sample at its time in the clip, cut to what the clip still needs, and queues
    // it; false once cancelled.
    bool Emit(std::shared_ptr<video::MediaSampleIntf_t> const& sample);
    // Queues silence up to output sample `until` (at most the clip's end).
    bool PadWithSilence(std::int64_t until);
    // Queues what the sample holds before output sample `until`.
    bool Queue(std::shared_ptr<video::MediaSampleIntf_t> const& sample, std::int64_t until);

    TrackInput const& input_;
    video::SampleReaderFactoryIntf_t& readers_;
    video::TransformFactoryIntf_t const& transforms_;
    video::AudioMetadataIntf_t const& format_;
    TrackQueue& out_;
    std::int64_t first_ = 0;  // index of the current clip's first output sample
    std::int64_t next_ = 0;   // index of the next output sample
    std::int64_t end_ = 0;   // index after the current clip's last sample
};

// Fails the export (Error) when clip `index`'s `stream` ("video", "audio") stopped at
// `reached` seconds of the clip's own time line, short of both the clip's end and the end its
// file declares for the stream by more than the clip's tolerance; a stream the file itself
// declares shorter is padded instead, and so is a clip that ends before the stream begins
// (`declaredStart`, a track that starts late in its file). The line names the clip, its
// location, the file time reached and, when reading stopped for another reason than the end of
// the data, that reason. With `heldWhileInputGoesOn` (video that showed a picture), a stream
// whose input has not ended passes: its reader stopped at the first sample past the clip.
void CheckInputEnd(TrackInput const& input, std::size_t index, char const* stream, double reached,
                   double declaredStart, double declaredEnd, bool heldWhileInputGoesOn);

}  // namespace vff
