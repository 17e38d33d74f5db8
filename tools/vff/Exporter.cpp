#include "Exporter.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "Error.h"
#include "Interrupt.h"
#include "MediaInfo.h"
#include "OutputFormat.h"
#include "Progress.h"
#include "SegmentExport.h"
#include "Tracks.h"
#include "base/memory/ChkSharedPtr.h"
#include "base/string/WStrToStr.h"
#include "video/composition/TransformMetadata.h"
#include "video/ffmpeg/AudioTransformFactory.h"
#include "video/ffmpeg/ContextSharingEditableMedia.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/ffmpeg/StreamWriterStrategy.h"

namespace vff {
namespace {

// Small queues: enough to keep the encoder busy while a track decodes, little memory. Each
// queued 1080p picture holds about 3 MiB (a decoder's or the letterbox's buffer); 4 of them
// cost no speed against 8 on the two-clip and ten-clip 1080p jobs (15 processors, heavily
// loaded) and 15 MiB less at the peak.
constexpr std::size_t kVideoQueue = 4;
constexpr std::size_t kAudioQueue = 32;

std::shared_ptr<video::EditableMediaIntf_t> MediaFor(PlannedClip const& clip) {
    ClipSettings const& s = clip.settings;
    // A still is read from its one picture, whatever part of the clip's length start names.
    double start = clip.media->singlePicture ? 0.0 : s.start;
    double end = clip.media->singlePicture ? clip.end - s.start : clip.end;
    auto media = std::make_shared<video::ffmpeg::ContextSharingEditableMedia_t>(
        clip.media->metadata->Clone(), clip.media->handle, start, end, s.speed, s.volume,
        s.fadeOut ? base::containers::optional<double>(*s.fadeOut) : base::containers::optional<double>(),
        s.fadeIn ? base::containers::optional<double>(*s.fadeIn) : base::containers::optional<double>());
    if (s.fadeIn && *s.fadeIn > 0) media->Transforms().push_back(std::make_unique<video::AudioFadeInMetadata_t>(*s.fadeIn));
    if (s.fadeOut && *s.fadeOut > 0)
        media->Transforms().push_back(std::make_unique<video::AudioFadeOutMetadata_t>(*s.fadeOut));
    media->Transforms().push_back(std::make_unique<video::PreEncodingTransformMetadata_t>());
    return media;
}

// Joins the track threads on every way out, after releasing a producer blocked on a full queue.
class TrackThreads {
public:
    TrackThreads(TrackQueue& video, TrackQueue& audio) : video_(video), audio_(audio) {}
    ~TrackThreads() {
        video_.Cancel();
        audio_.Cancel();
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
    }
    template <typename Body>
    void Start(Body body) {
        threads_.emplace_back(std::move(body));
    }

private:
    TrackQueue& video_;
    TrackQueue& audio_;
    std::vector<std::thread> threads_;
};

// Writes both tracks in time order; audio first at equal times.
void Interleave(TrackQueue& videoQueue, TrackQueue& audioQueue, video::StreamWriterStrategyIntf_t& writer,
                bool hasAudio, std::function<void(double)> const& progress) {
    std::optional<TimedSample> video = videoQueue.Pop();
    std::optional<TimedSample> audio = hasAudio ? audioQueue.Pop() : std::nullopt;
    while (video || audio) {
        CheckInterrupted();
        bool takeAudio = audio && (!video || audio->time <= video->time);
        TimedSample& item = takeAudio ? *audio : *video;
        item.sample->TimeStamp(item.time);
        item.sample->Duration(item.duration);
        if (takeAudio) {
            writer.WriteAudioFrame(item.sample);
            audio = audioQueue.Pop();
        } else {
            writer.WriteVideoFrame(item.sample);
            progress(item.time + item.duration);
            video = videoQueue.Pop();
        }
    }
}

// The library's reading side: one demuxer manager shared by both reader factories, and the
// factory of the clips' audio chains, for the output's audio format (no audio side without one).
struct Readers {
    Readers(video::AudioMetadataIntf_t const* audioFormat, int decoderThreads)
        : manager(std::make_shared<video::ffmpeg::DemuxerManager_t>(InputOptions())), video(manager, decoderThreads) {
        if (!audioFormat) return;
        audio = std::make_unique<video::ffmpeg::AudioSampleReaderFactory_t>(manager, audioFormat->Clone());
        audioChains = std::make_unique<video::ffmpeg::AudioTransformFactory_t>(audioFormat->Clone(), nullptr, nullptr);
    }

    std::shared_ptr<video::ffmpeg::DemuxerManager_t> manager;
    video::ffmpeg::VideoSampleReaderFactory_t video;
    std::unique_ptr<video::ffmpeg::AudioSampleReaderFactory_t> audio;
    std::unique_ptr<video::ffmpeg::AudioTransformFactory_t> audioChains;
};

// Runs both tracks and writes what they produce into `path`.
void WriteTracks(ExportPlan const& plan, std::string const& path, Readers& readers,
                 video::AudioMetadataIntf_t const* audioFormat, AudioTally& tally,
                 std::function<void(double)> const& progress) {
    TrackInput input{&plan, {}, readers.manager.get()};
    for (PlannedClip const& clip : plan.clips) input.media.push_back(MediaFor(clip));
    ClipRelease release(plan, input.media, audioFormat ? 2 : 1, readers.manager.get());
    input.release = &release;
    std::unique_ptr<video::StreamWriterStrategyIntf_t> writer = MakePartWriter(plan, tally);
    TrackQueue videoQueue(kVideoQueue), audioQueue(kAudioQueue);
    VideoTrack videoTrack(input, readers.video, videoQueue);
    std::unique_ptr<AudioTrack> audioTrack;
    if (audioFormat)
        audioTrack = std::make_unique<AudioTrack>(input, *readers.audio, *readers.audioChains, *audioFormat, audioQueue);
    {
        TrackThreads threads(videoQueue, audioQueue);  // joined before the tracks go
        // The tracks open, seek and pre-roll their first clip while the encoders start.
        threads.Start([&] { videoTrack.Run(); });
        if (audioTrack) threads.Start([&] { audioTrack->Run(); });
        writer->Open(PartDescription(plan, path, audioFormat), plan.output.quality);
        Interleave(videoQueue, audioQueue, *writer, audioTrack != nullptr, progress);
    }
    writer->FinishWriting();
}

}  // namespace

ExportResult RunExport(ExportPlan const& plan, OutputFile& output, std::function<void(double)> const& progress) {
    double started = Progress::SteadySeconds();
    ExportResult result{plan.timeline.Duration(), 0.0, nullptr};
    std::string const& path = plan.output.path;
    auto audioFormat = plan.part.audio ? OutputAudio(plan.output, path) : nullptr;
    try {
        output.Open();
        Readers readers(audioFormat.get(), plan.threads.decoder);
        AudioTally tally;
        WriteTracks(plan, output.WritePath(), readers, audioFormat.get(), tally, progress);
        readers.video.ReleaseUnusedConnections();
        // The audio job's tally goes beside its file once the file is in place: one left from an
        // earlier run would count another file.
        bool const tallied = !plan.part.video && !output.InPlace();
        if (tallied) RemoveTally(path);
        result.written = ReadBack(output);
        output.Commit();
        if (tallied) SaveTally(path, tally);
    } catch (std::exception const& error) {
        output.Discard();
        // A stop asked for by a signal makes the reads and writes fail in many ways: say why.
        throw Error("export to " + path + " failed: " + (Interrupted() ? std::string("interrupted") : MessageOf(error)));
    }
    result.wallSeconds = Progress::SteadySeconds() - started;
    return result;
}

void ExportWithProgress(ExportPlan const& plan, OutputFile& output, bool quiet, std::ostream& out) {
    Progress progress(Progress::ModeForStderr(quiet), "export", plan.timeline.Duration(), std::cerr);
    ExportResult result = RunExport(plan, output, [&](double done) { progress.Update(done); });
    progress.Finish();
    // A device or FIFO cannot be read back: it is described as it was written.
    if (output.InPlace())
        out << Summary(plan.output.path, *OutputDescription(plan.output, plan.output.path), result.duration,
                       result.wallSeconds)
            << "\n";
    else
        out << Summary(plan.output.path, result.written.get(), result.wallSeconds) << "\n";
}

}  // namespace vff
