#include "Tracks.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
}

#include "AudioHoles.h"
#include "Error.h"
#include "OutputFormat.h"
#include "base/string/WStrToStr.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FrameAllocationStrategy.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/SilentAudioSource.h"
#include "video/ffmpeg/VideoFilterGraph.h"

namespace vff {
namespace {

// A decoded frame counts as showing at an output time when it starts no later than this after
// it: container time bases do not hit the output grid exactly.
constexpr double kFrameTolerance = 1e-3;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// An audio block that starts more than this after the samples before it end leaves a gap:
// audio that begins after its clip's start (a track that starts late in its file). Less is the
// rounding of the cut at the clip's start (within one sample of the source's rate).
constexpr double kAudioGap = 1e-3;

template <typename Body>
void RunTrack(TrackQueue& out, Body&& body) {
    try {
        body();
        out.Close();
    } catch (...) {
        out.Close(std::current_exception());
    }
}

// Every clip in turn. A failure while a clip is read (the library's messages name neither the
// clip nor its file, the letterbox's refusal names the stream and its pixel format) names the
// clip and its location; the tool's own errors already say what they need.
template <typename Render>
void RenderClips(TrackInput const& input, Render&& render) {
    for (std::size_t i = 0; i < input.media.size(); ++i) {
        PlannedClip const& clip = input.plan->clips[i];
        try {
            if (!render(i)) return;
        } catch (Error const&) {
            throw;
        } catch (std::exception const& error) {
            throw Error(clip.name + ": " + base::string::RedactLocation(clip.settings.location) + ": " + MessageOf(error));
        }
        if (input.release) input.release->Done(i);
    }
}

std::string Seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Feeds one decoded frame through the letterbox graph; empty when the graph dropped it.
std::shared_ptr<video::MediaSampleIntf_t> Letterbox(video::TransformIntf_t& graph,
                                                    std::shared_ptr<video::MediaSampleIntf_t> const& frame) {
    graph.ProcessSample(frame);
    std::shared_ptr<video::MediaSampleIntf_t> result;
    while (auto sample = graph.NextSample()) result = sample;
    return result;
}


}  // namespace

ClipRelease::ClipRelease(ExportPlan const& plan, std::vector<std::shared_ptr<video::EditableMediaIntf_t>>& media,
                         int tracks, video::ffmpeg::DemuxerManager_t* manager)
    : plan_(plan), media_(media), users_(media.size(), tracks), lastOfLocation_(media.size(), false), manager_(manager) {
    // The clips of one location share one opened media record.
    std::map<OpenedMedia const*, std::size_t> last;
    for (std::size_t i = 0; i < plan.clips.size(); ++i) last[plan.clips[i].media.get()] = i;
    for (auto const& [opened, index] : last)
        if (index < lastOfLocation_.size()) lastOfLocation_[index] = true;
}

void ClipRelease::Done(std::size_t index) {
    // Taken out under the lock, let go after it: closing a container may wait on the network.
    std::shared_ptr<video::EditableMediaIntf_t> media;
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> handle;
    bool last = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (index >= users_.size() || users_[index] == 0) return;
        last = lastOfLocation_[index];
        if (--users_[index] == 0) {
            media = std::move(media_[index]);
            if (last) handle = std::move(plan_.clips[index].media->handle);
        }
    }
    // Each track's reading of the location, with its decoder, goes as soon as that track is done
    // with the location's last clip, not when the other track is too.
    if (last && manager_) manager_->ReleaseReadings(plan_.clips[index].media->metadata->Path());
}

void CheckInputEnd(TrackInput const& input, std::size_t index, char const* stream, double reached,
                   double declaredStart, double declaredEnd, bool heldWhileInputGoesOn) {
    PlannedClip const& clip = input.plan->clips[index];
    double stopped = clip.settings.start + reached;
    double needed = declaredEnd > 0 ? std::min(clip.end, declaredEnd) : clip.end;
    if (stopped >= needed - clip.tolerance - kFrameTolerance) return;
    if (clip.end <= declaredStart + clip.tolerance + kFrameTolerance) return;
    // Asked while the clip's reader still holds the demuxer open.
    auto demuxer = input.manager ? input.manager->GetDemuxer(input.media[index]) : nullptr;
    int const result = demuxer ? demuxer->EndOfInputResult() : AVERROR_EOF;
    // The input goes on: the video reader stopped at the first picture past the clip's end,
    // which a pause in the stream (video of variable frame rate) can put well after the last
    // one the clip shows. That one is held, as a player holds it. Audio has no such pauses: a
    // clip whose blocks stop short while the input goes on lost them, and silence in their
    // place would hide that.
    if (result == 0 && heldWhileInputGoesOn) return;
    std::string why;
    if (result < 0 && result != AVERROR_EOF) why = " (" + video::ffmpeg::FfmpegErrorText(result) + ")";
    throw Error(clip.name + ": " + base::string::RedactLocation(clip.settings.location) + " ends early: its " + stream +
                " stops at " + Seconds(stopped) + " s instead of " + Seconds(needed) + " s" + why);
}

VideoTrack::VideoTrack(TrackInput const& input, video::SampleReaderFactoryIntf_t& readers, TrackQueue& out)
    : input_(input), readers_(readers), out_(out) {}

void VideoTrack::Run() {
    RunTrack(out_, [&] { RenderClips(input_, [&](std::size_t i) { return RenderClip(i); }); });
}

std::shared_ptr<video::MediaSampleIntf_t> VideoTrack::NextFrame(std::size_t index, video::SeekableSourceIntf_t& reader) {
    auto frame = reader.NextSample();
    PlannedClip const& clip = input_.plan->clips[index];
    if (frame) {
        double length = frame->Duration() > 0 ? frame->Duration() : clip.tolerance;
        reached_ = std::max(reached_, frame->TimeStamp() + length);
    } else if (!clip.media->singlePicture) {
        CheckInputEnd(input_, index, "video", reached_, clip.media->videoStart, clip.media->videoEnd, reached_ > 0.0);
    }
    return frame;
}

std::shared_ptr<video::MediaSampleIntf_t> VideoTrack::BlackFrame() {
    if (black_) return black_;
    OutputSettings const& output = input_.plan->output;
    video::ffmpeg::FrameAllocationStrategy_t allocator(static_cast<unsigned int>(output.width),
                                                       static_cast<unsigned int>(output.height),
                                                       video::VideoFormat_t::YUV420P);
    black_ = allocator.AllocateFrame();
    if (AVFrame* frame = video::ffmpeg::FrameOf(black_.get())) {
        ptrdiff_t lines[4] = {frame->linesize[0], frame->linesize[1], frame->linesize[2], frame->linesize[3]};
        av_image_fill_black(frame->data, lines, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, frame->width, frame->height);
    }
    return black_;
}

bool VideoTrack::RenderClip(std::size_t index) {
    PlannedClip const& clip = input_.plan->clips[index];
    ClipSlot const& slot = input_.plan->timeline.Slots()[index];
    Timeline const& timeline = input_.plan->timeline;
    // A segment job renders only its frames of the clip; the reader starts where the first falls.
    ExportPart const& part = input_.plan->part;
    std::int64_t const partEnd = part.video ? part.endFrame.value_or(timeline.FrameCount()) : 0;
    std::int64_t const first = std::max<std::int64_t>(part.firstFrame - slot.firstFrame, 0);
    std::int64_t const end = std::min(partEnd - slot.firstFrame, slot.frameCount);
    if (first >= end) return true;

    std::shared_ptr<video::SeekableSourceIntf_t> reader = readers_.Reader(input_.media[index]);
    // A still's one picture shows for the whole clip: no seek can land past it.
    if (reader && first > 0 && !clip.media->singlePicture) reader->Seek(timeline.FrameTime(first) * clip.settings.speed);
    std::unique_ptr<video::TransformIntf_t> letterbox;
    if (reader) {
        auto const& source = *clip.media->metadata->VideoMetadata();
        letterbox = std::make_unique<video::ffmpeg::VideoFilterGraph_t>(source.Clone(), OutputVideo(input_.plan->output));
    }

    // The frame showing at an output time is the last decoded one that starts by then; frames
    // that no output time shows are dropped before the (costly) letterboxing.
    reached_ = 0.0;
    std::shared_ptr<video::MediaSampleIntf_t> next = reader ? NextFrame(index, *reader) : nullptr;
    std::shared_ptr<video::MediaSampleIntf_t> pending;  // decoded, not letterboxed yet
    std::shared_ptr<video::MediaSampleIntf_t> shown;    // letterboxed
    for (std::int64_t k = first; k < end; ++k) {
        double clipTime = timeline.FrameTime(k) * clip.settings.speed;
        while (next && (next->TimeStamp() <= clipTime + kFrameTolerance || (!shown && !pending))) {
            pending = std::move(next);
            next = NextFrame(index, *reader);
        }
        if (pending) {
            if (auto boxed = Letterbox(*letterbox, pending)) shown = std::move(boxed);
            pending.reset();
        }
        TimedSample item{shown ? shown : BlackFrame(), timeline.FrameTime(slot.firstFrame + k),
                         timeline.FrameDuration()};
        if (!out_.Push(std::move(item))) return false;
    }
    return true;
}

AudioTrack::AudioTrack(TrackInput const& input, video::SampleReaderFactoryIntf_t& readers,
                       video::TransformFactoryIntf_t const& transforms, video::AudioMetadataIntf_t const& format,
                       TrackQueue& out)
    : input_(input), readers_(readers), transforms_(transforms), format_(format), out_(out) {}

void AudioTrack::Run() {
    RunTrack(out_, [&] { RenderClips(input_, [&](std::size_t i) { return RenderClip(i); }); });
}

bool AudioTrack::RenderClip(std::size_t index) {
    ClipSlot const& slot = input_.plan->timeline.Slots()[index];
    first_ = slot.firstSample;
    next_ = slot.firstSample;
    end_ = slot.firstSample + slot.sampleCount;

    std::shared_ptr<video::SeekableSourceIntf_t> reader = readers_.Reader(input_.media[index]);
    std::unique_ptr<video::TransformIntf_t> chain = transforms_.CreateTransforms(input_.media[index]);
    auto pass = [&](std::shared_ptr<video::MediaSampleIntf_t> const& sample) {
        if (!chain) return Emit(sample);
        chain->ProcessSample(sample);
        while (auto out = chain->NextSample())
            if (!Emit(out)) return false;
        return true;
    };
    bool ended = false;
    AudioHoles holes;
    while (reader && next_ < end_) {
        auto sample = reader->NextSample();
        holes.Add(sample);
        while (auto piece = next_ < end_ ? holes.Next() : nullptr)
            if (!pass(piece)) return false;
        if (!sample) {
            ended = true;
            break;
        }
    }
    // The end of the clip's input: the chain hands over what its filters still hold.
    if (chain && next_ < end_ && !pass(nullptr)) return false;
    // Only the file's own audio can end early: silence lasts the clip.
    PlannedClip const& clip = input_.plan->clips[index];
    bool ownAudio = clip.settings.speed == 1.0 && clip.settings.volume != 0.0 && clip.media->metadata->AudioMetadata();
    // A reader that met audio past the clip's end did not run out: a hole reaches past the end.
    bool const holeToTheEnd = reader && reader->CurrentTime() >= reader->EndTime();
    if (ended && ownAudio && next_ < end_ && !holeToTheEnd)
        CheckInputEnd(input_, index, "audio", double(next_ - slot.firstSample) / format_.SampleRate(),
                      clip.media->audioStart, clip.media->audioEnd, false);
    return PadWithSilence(end_);
}

bool AudioTrack::PadWithSilence(std::int64_t until) {
    until = std::min(until, end_);
    if (next_ >= until) return true;
    // A clip whose audio ends early (a short stream, a decoding gap at its end) is filled up,
    // so the next clip's audio still starts with its first frame; so is the time before audio
    // that begins late, so that it stays with its pictures.
    double rate = format_.SampleRate();
    video::ffmpeg::SilentAudioSource_t silence(0.0, double(until - next_) / rate, format_);
    while (next_ < until) {
        auto sample = silence.NextSample();
        if (!sample) break;
        if (!Queue(sample, until)) return false;
    }
    return true;
}

// The readers stamp a clip's audio on the clip's time line, and its holes are filled before the
// chain (AudioHoles): blocks follow each other without gaps, except where the audio begins after
// the clip's start.
bool AudioTrack::Emit(std::shared_ptr<video::MediaSampleIntf_t> const& sample) {
    double const rate = format_.SampleRate();
    double const time = sample ? sample->TimeStamp() : 0.0;
    if (std::isfinite(time) && time - double(next_ - first_) / rate > kAudioGap &&
        !PadWithSilence(first_ + std::llround(time * rate)))
        return false;
    return Queue(sample, end_);
}

bool AudioTrack::Queue(std::shared_ptr<video::MediaSampleIntf_t> const& sample, std::int64_t until) {
    AVFrame* frame = video::ffmpeg::FrameOf(sample.get());
    if (!frame || frame->nb_samples <= 0 || next_ >= until) return true;
    // The clip owns exactly its samples on the grid: the tail past them is cut off.
    std::int64_t take = std::min<std::int64_t>(frame->nb_samples, until - next_);
    frame->nb_samples = static_cast<int>(take);
    double rate = format_.SampleRate();
    TimedSample item{sample, double(next_) / rate, double(take) / rate};
    next_ += take;
    return out_.Push(std::move(item));
}

}  // namespace vff
