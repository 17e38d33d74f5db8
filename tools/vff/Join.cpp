#include "Join.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "AudioTally.h"
#include "Error.h"
#include "H264Units.h"
#include "Interrupt.h"
#include "LastPictures.h"
#include "MediaInfo.h"
#include "PartIdentity.h"
#include "Remux.h"
#include "RemuxTarget.h"
#include "base/string/WStrToStr.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/ffmpeg/OutputFileConfiguration.h"
#include "video/metadata/MediaDescriptions.h"

namespace vff {
namespace {

using video::ffmpeg::InputContextPtr;

// An audio track may end up to one encoder frame short of the video (the last frame's padding
// is the encoder's; MP2 ends its priming before the time line); anything shorter is an audio
// job that did not finish. Within that the audio's tally (AudioTally.h) tells a track that
// lost its last packets.
constexpr double kAudioShortfall = 0.05;

// One input of the join, opened for reading its packets as they are stored.
struct Input {
    InputContextPtr context;
    AVStream* stream = nullptr;  // the stream that is copied
};

Input OpenInput(std::string const& file, AVMediaType type, std::string const& name) {
    std::error_code error;
    if (!std::filesystem::exists(file, error)) throw Error(name + " is missing: " + file);
    AVFormatContext* raw = nullptr;
    int result = avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
    Input input{InputContextPtr(raw)};
    if (result >= 0) result = avformat_find_stream_info(raw, nullptr);
    if (result < 0)
        throw Error(name + " is incomplete: " + file + " cannot be read (" + video::ffmpeg::FfmpegErrorText(result) + ")");
    int const index = av_find_best_stream(raw, type, -1, -1, nullptr, 0);
    if (index < 0) throw Error(name + " is incomplete: " + file + " has no " + StreamKind(type) + " stream");
    input.stream = raw->streams[index];
    return input;
}

bool SameEncoding(AVCodecParameters const& a, AVCodecParameters const& b) {
    return a.codec_id == b.codec_id && a.width == b.width && a.height == b.height && a.format == b.format &&
           a.extradata_size == b.extradata_size &&
           (a.extradata_size == 0 || std::equal(a.extradata, a.extradata + a.extradata_size, b.extradata));
}

// Reads the next packet of the input's copied stream; false at the end. Read errors other than
// the end count as an incomplete file.
bool NextPacket(Input& input, AVPacket& packet, std::string const& name) {
    for (;;) {
        int const result = av_read_frame(input.context.get(), &packet);
        if (result == AVERROR_EOF) return false;
        if (result < 0) throw Error(name + " is incomplete: " + video::ffmpeg::FfmpegErrorText(result));
        if (packet.stream_index == input.stream->index) return true;
        av_packet_unref(&packet);
    }
}

std::string RateText(AVRational rate) {
    if (rate.den == 1) return std::to_string(rate.num);
    return std::to_string(rate.num) + "/" + std::to_string(rate.den);
}

std::string FramesText(std::pair<std::int64_t, std::int64_t> const& frames) {
    return std::to_string(frames.first) + ":" + std::to_string(frames.second);
}

// Refuses a file whose identity is not the one its plan expects: none (not written by a job of
// a segmented export), another export's digest (a file left from before an edit), or another
// part (a segment of another range, the audio in a segment's place).
PartIdentity CheckIdentity(AVFormatContext const& container, PartIdentity const& expected, std::string const& name,
                           std::string const& file) {
    std::optional<PartIdentity> const stored = StoredIdentity(container);
    if (!stored) throw Error(name + " carries no part identity: it was not written by a job of a segmented export (" + file + ")");
    if (stored->digest != expected.digest)
        throw Error(name + " was rendered for another export: the composition, its settings or an input changed since the plan (" +
                    file + ")");
    if (stored->frames != expected.frames)
        throw Error(name + " holds " + (stored->frames ? "frames " + FramesText(*stored->frames) : std::string("the audio")) +
                    " (" + file + ")");
    return *stored;
}

// The container family a muxer writes or a demuxer reads: MP4, QuickTime and M4V are one (one
// demuxer reads them all, and their audio is AAC with its priming in an edit list).
std::string Family(std::string const& formatName) {
    std::string const first = formatName.substr(0, formatName.find(','));
    if (first == "mp4" || first == "mov" || first == "ipod") return "MP4/QuickTime";
    if (first == "matroska") return "Matroska";
    if (first == "mpegts") return "MPEG-TS";
    return first;
}

double Seconds(std::int64_t ticks, AVRational base) { return ticks == AV_NOPTS_VALUE ? NAN : ticks * av_q2d(base); }

class Joiner {
public:
    Joiner(SegmentPlan const& plan, ExportCoverage const& coverage, OutputFile& output, Progress& progress)
        : plan_(plan), coverage_(coverage), output_(output.Target()), writePath_(output.WritePath()), progress_(progress),
          packet_(av_packet_alloc()) {
        if (!packet_) throw std::bad_alloc();
        AVOutputFormat const* format = av_guess_format(nullptr, writePath_.c_str(), nullptr);
        if (format) outputFamily_ = Family(format->name);
    }

    void Run() {
        // Every file is looked at before anything is written: a missing segment is named at once.
        for (std::size_t i = 0; i < plan_.segments.size(); ++i) CheckSegment(i);
        if (!plan_.audio.empty()) CheckAudio();
        CheckCovers(plan_, coverage_);
        CreateOutput();
        for (std::size_t i = 0; i < plan_.segments.size(); ++i) CopySegment(i);
        while (audio_ && CopyAudioUntil(INFINITY)) {
        }
        CheckAudioTally();
        CheckAudioLength();
        Check(av_write_trailer(&container_->FormatContext()), "finishing " + output_);
        container_.reset();  // closes the file
    }

private:
    std::string AudioName() const { return "the audio (" + plan_.audio + ")"; }

    void CheckAudio() {
        audio_ = OpenInput(plan_.audio, AVMEDIA_TYPE_AUDIO, AudioName());
        PartIdentity const identity =
            CheckIdentity(*audio_->context, PartIdentity{plan_.digest, std::nullopt, std::nullopt}, "the audio", plan_.audio);
        CheckContainer(*audio_->context, "the audio", plan_.audio);
        audioStart_ = identity.audioStart;
        std::optional<AudioTally> tally = LoadTally(plan_.audio, AudioName());
        if (!tally)
            throw Error(AudioName() + " is incomplete: its job did not finish (" + TallyPath(plan_.audio) + " is missing)");
        if (tally->identity != IdentityText(identity))
            throw Error(AudioName() + " has the tally of another file: " + TallyPath(plan_.audio));
        tally_ = std::move(*tally);
    }

    void CheckSegment(std::size_t index) {
        SegmentJob const& job = plan_.segments[index];
        std::string const name = SegmentName(plan_, index);
        Input input = OpenInput(job.file, AVMEDIA_TYPE_VIDEO, name);
        CheckIdentity(*input.context, PartIdentity{plan_.digest, std::make_pair(job.firstFrame, job.endFrame), std::nullopt}, name,
                      job.file);
        CheckContainer(*input.context, name, job.file);
        if (index == 0) {
            first_ = CodecParametersPtr(avcodec_parameters_alloc());
            if (!first_) throw std::bad_alloc();
            Check(avcodec_parameters_copy(first_.get(), input.stream->codecpar), "segment 0");
        } else if (!SameEncoding(*first_, *input.stream->codecpar)) {
            throw Error(SegmentName(plan_, index) + " was encoded otherwise than segment 0 (" +
                        plan_.segments[index].file + ")");
        }
        // The join places each segment's pictures on the plan's frame grid: a segment encoded at
        // another rate (or a plan whose rate was edited) would give wrong times, so it is refused.
        AVRational const planned{plan_.frameRate.num, plan_.frameRate.den};
        // MPEG-TS gives no average for a segment of one or two pictures; its guess from the
        // stream's timing stands in.
        AVRational const own =
            input.stream->avg_frame_rate.num > 0 ? input.stream->avg_frame_rate : input.stream->r_frame_rate;
        if (own.num <= 0 || own.den <= 0 || av_cmp_q(own, planned) != 0)
            throw Error(SegmentName(plan_, index) + " has " + RateText(own) + " frames per second, the plan " +
                        RateText(planned) + " (" + plan_.segments[index].file + ")");
        delays_.push_back(CheckFirstPicture(input, name, job.file));
        reorderDelay_ = std::max(reorderDelay_, delays_.back());
    }

    // The parts are copied into a container of their own family: their audio is the one the
    // single export writes into that container (Vorbis in Matroska would land in MPEG-TS as a
    // data stream), and AAC's priming, which MP4 keeps in an edit list, would play in another.
    void CheckContainer(AVFormatContext const& part, std::string const& name, std::string const& file) const {
        std::string const family = Family(part.iformat->name);
        if (family != outputFamily_)
            throw Error(name + " is in " + family + ", the output " + output_ + " in " + outputFamily_ +
                        ": a segmented export is joined into the container its jobs wrote (" + file + ")");
    }

    // The segment must open with an IDR picture: only there may the decoder start afresh, as it
    // does at a join. A key flag alone is also set on recovery points and open-GOP I pictures.
    // Returns the segment's reorder delay in frames: how far its first decode time lies before
    // its first picture (the stream's own when its container keeps no decode times).
    std::int64_t CheckFirstPicture(Input& input, std::string const& name, std::string const& file) {
        AVCodecParameters const& stream = *input.stream->codecpar;
        if (stream.codec_id != AV_CODEC_ID_H264)
            throw Error(name + " holds " + avcodec_get_name(stream.codec_id) + " video, not H.264 (" + file + ")");
        if (!NextPacket(input, *packet_, name)) throw Error(name + " is incomplete: no picture in " + file);
        AVPacket const& packet = *packet_;
        bool const key = packet.flags & AV_PKT_FLAG_KEY;
        bool const idr = BeginsWithIdrPicture(packet.data, static_cast<std::size_t>(packet.size), stream);
        AVRational const frame{plan_.frameRate.den, plan_.frameRate.num};
        std::int64_t const delay =
            packet.dts == AV_NOPTS_VALUE || packet.pts == AV_NOPTS_VALUE
                ? stream.video_delay
                : std::max<std::int64_t>(0, av_rescale_q(packet.pts - packet.dts, input.stream->time_base, frame));
        av_packet_unref(packet_.get());
        if (!key) throw Error(name + " does not start with a key frame (" + file + ")");
        if (!idr) throw Error(name + " does not start with an IDR picture (" + file + ")");
        return delay;
    }

    void CreateOutput() {
        video::FileMetadata_t description(base::string::StrToWStr(writePath_), nullptr, nullptr);
        container_ = video::ffmpeg::OpenOutput(description);
        if (!container_) throw Error("cannot create " + output_);
        AVFormatContext& out = container_->FormatContext();
        // Audio first, as the single export writes it.
        if (audio_) audioOut_ = AddStream(*audio_->stream->codecpar, audio_->stream->time_base);
        Input first = OpenInput(plan_.segments[0].file, AVMEDIA_TYPE_VIDEO, SegmentName(plan_, 0));
        videoOut_ = AddStream(*first.stream->codecpar, first.stream->time_base);
        AVRational const rate{plan_.frameRate.num, plan_.frameRate.den};
        videoOut_->avg_frame_rate = rate;
        videoOut_->r_frame_rate = rate;
        videoOut_->sample_aspect_ratio = first.stream->sample_aspect_ratio;
        Check(avformat_write_header(&out, nullptr), "writing the header of " + output_);
    }

    AVStream* AddStream(AVCodecParameters const& parameters, AVRational timeBase) {
        AVFormatContext& out = container_->FormatContext();
        AVStream* stream = avformat_new_stream(&out, nullptr);
        if (!stream) throw Error("cannot add a stream to " + output_);
        Check(avcodec_parameters_copy(stream->codecpar, &parameters), "copying a stream");
        stream->codecpar->codec_tag = OutputCodecTag(*out.oformat, parameters);
        stream->time_base = timeBase;  // a wish: the muxer may choose another
        return stream;
    }

    void CopySegment(std::size_t index) {
        SegmentJob const& job = plan_.segments[index];
        std::string const name = SegmentName(plan_, index);
        Input input = OpenInput(job.file, AVMEDIA_TYPE_VIDEO, name);
        AVRational const base = input.stream->time_base;
        AVRational const frame{plan_.frameRate.den, plan_.frameRate.num};
        AVRational const out = videoOut_->time_base;
        std::int64_t origin = AV_NOPTS_VALUE;  // pts of the segment's first picture
        // A time stamp of the segment on the output's time line: the frame it stands for,
        // counted from the segment's first picture, placed on the plan's frame grid and
        // converted as the single export's writer converts its encoder's frame ticks. The frame
        // is exact where the segment's time base holds every frame time (MP4, MPEG-TS at whole
        // ticks) and the nearest one where the container rounded (Matroska's milliseconds), so
        // the join never adds a second rounding to the first.
        // A segment too short to reorder (fewer pictures than the encoder's delay) begins its
        // decode times at its first picture, where the next segment's lie before their own: its
        // decode times move back by the difference, so that they run on across every join.
        std::int64_t const lag = reorderDelay_ - delays_[index];
        auto onGrid = [&](std::int64_t stamp, std::int64_t shift = 0) {
            return av_rescale_q(job.firstFrame + av_rescale_q(stamp - origin, base, frame) - shift, frame, out);
        };
        LastPictures last(*input.stream->codecpar);
        std::int64_t frames = 0;
        bool decodeTimes = true;  // whether the segment's container kept them
        while (NextPacket(input, *packet_, name)) {
            CheckInterrupted();
            AVPacket& packet = *packet_;
            if (packet.pts == AV_NOPTS_VALUE)
                throw Error(name + " has a packet without a time stamp (" + job.file + ")");
            if (origin == AV_NOPTS_VALUE) {
                origin = packet.pts;  // an IDR picture (CheckFirstPicture)
                decodeTimes = packet.dts != AV_NOPTS_VALUE;
            }
            packet.pts = onGrid(packet.pts);
            // Matroska keeps no decode times (its demuxer guesses some, not all): they are the
            // encoder's again, the frames in decode order behind the reorder delay.
            packet.dts = decodeTimes && packet.dts != AV_NOPTS_VALUE
                             ? onGrid(packet.dts, lag)
                             : av_rescale_q(job.firstFrame + frames - reorderDelay_, frame, out);
            packet.duration = av_rescale_q(1, frame, out);
            if (lastVideoDts_ != AV_NOPTS_VALUE && packet.dts <= lastVideoDts_)
                throw Error(name + " overlaps the segment before it (" + job.file + ")");
            lastVideoDts_ = packet.dts;
            double const time = Seconds(packet.dts, videoOut_->time_base);
            if (audio_) CopyAudioUntil(time);
            progress_.Update(Seconds(packet.pts + packet.duration, videoOut_->time_base));
            ++frames;
            last.Add(packet);
            Write(packet, *videoOut_);
        }
        std::int64_t const wanted = job.endFrame - job.firstFrame;
        if (frames != wanted)
            throw Error(name + " is incomplete: " + std::to_string(frames) + " of " + std::to_string(wanted) +
                        " frames in " + job.file);
        if (!last.Decode())
            throw Error(name + " is incomplete: its last pictures do not decode (cut short or damaged) in " + job.file);
    }

    // Copies audio packets up to the given time (seconds); false once the audio has ended.
    bool CopyAudioUntil(double time) {
        for (;;) {
            if (!pendingAudio_) {
                PacketPtr packet(av_packet_alloc());
                if (!packet) throw std::bad_alloc();
                if (!NextPacket(*audio_, *packet, "the audio (" + plan_.audio + ")")) {
                    audio_.reset();
                    return false;
                }
                MoveToEncoderTime(*packet, audio_->stream->time_base);
                pendingAudio_ = std::move(packet);
            }
            AVRational const base = audio_->stream->time_base;
            double const at = Seconds(pendingAudio_->dts != AV_NOPTS_VALUE ? pendingAudio_->dts : pendingAudio_->pts, base);
            if (at > time) return true;
            audioEnd_ = std::max(audioEnd_, Seconds(pendingAudio_->pts + pendingAudio_->duration, base));
            copiedAudio_.Add(pendingAudio_->size);
            av_packet_rescale_ts(pendingAudio_.get(), base, audioOut_->time_base);
            Write(*pendingAudio_, *audioOut_);
            pendingAudio_.reset();
        }
    }

    // The audio file's packets as its encoder timed them: the file's first packet is put back
    // where the encoder placed it, which undoes a muxer's shift to 0 (Matroska, MPEG-TS) or any
    // delay a muxer starts its time stamps at. MP4 keeps the encoder's times.
    void MoveToEncoderTime(AVPacket& packet, AVRational base) {
        if (!audioShift_) {
            audioShift_ = 0;
            if (audioStart_ && packet.pts != AV_NOPTS_VALUE)
                audioShift_ = packet.pts - av_rescale_q(audioStart_->first, AVRational{1, int(audioStart_->second)}, base);
        }
        if (packet.pts != AV_NOPTS_VALUE) packet.pts -= *audioShift_;
        if (packet.dts != AV_NOPTS_VALUE) packet.dts -= *audioShift_;
    }

    // Every packet the audio job wrote was copied, whole.
    void CheckAudioTally() const {
        if (plan_.audio.empty() || (copiedAudio_.packets == tally_.packets && copiedAudio_.bytes == tally_.bytes)) return;
        bool const shorter = copiedAudio_.packets < tally_.packets || copiedAudio_.bytes < tally_.bytes;
        throw Error(AudioName() + (shorter ? " is incomplete" : " is not the file its job wrote") + ": it holds " +
                    std::to_string(copiedAudio_.packets) + " packets (" + std::to_string(copiedAudio_.bytes) +
                    " bytes), its job wrote " + std::to_string(tally_.packets) + " (" + std::to_string(tally_.bytes) +
                    " bytes)");
    }

    void CheckAudioLength() const {
        if (plan_.audio.empty() || audioEnd_ >= plan_.duration - kAudioShortfall) return;
        throw Error("the audio (" + plan_.audio + ") is incomplete: " + std::to_string(audioEnd_) + " of " +
                    std::to_string(plan_.duration) + " s");
    }

    void Write(AVPacket& packet, AVStream const& stream) {
        packet.stream_index = stream.index;
        packet.pos = -1;
        Check(av_interleaved_write_frame(&container_->FormatContext(), &packet), "writing " + output_);
    }

    using CodecParametersPtr = video::ffmpeg::CodecParametersPtr;

    SegmentPlan const& plan_;
    ExportCoverage const& coverage_;
    std::string output_;     // as the messages name it
    std::string writePath_;  // where it is written until it is complete
    std::string outputFamily_;  // Family() of the output's container
    Progress& progress_;
    PacketPtr packet_;
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> container_;
    CodecParametersPtr first_;  // segment 0's video: every segment must match it
    std::vector<std::int64_t> delays_;  // each segment's reorder delay in frames (CheckFirstPicture)
    std::int64_t reorderDelay_ = 0;     // the largest of them: the joined stream's
    std::optional<Input> audio_;  // empty once its packets are all copied
    PacketPtr pendingAudio_;      // read, not yet written
    double audioEnd_ = 0.0;       // seconds: the end of the last audio packet copied
    AudioTally tally_;            // what the audio job wrote (its identity checked)
    AudioTally copiedAudio_;      // what was copied of it
    std::optional<std::pair<std::int64_t, std::int64_t>> audioStart_;  // PartIdentity::audioStart
    std::optional<std::int64_t> audioShift_;  // stored minus encoder time; known at the first packet
    AVStream* audioOut_ = nullptr;
    AVStream* videoOut_ = nullptr;
    std::int64_t lastVideoDts_ = AV_NOPTS_VALUE;
};

}  // namespace

std::shared_ptr<video::FileMetadataIntf_t const> JoinSegments(SegmentPlan const& plan,
                                                              ExportCoverage const& coverage,
                                                              OutputFile& output, Progress& progress) {
    output.Open();
    std::shared_ptr<video::FileMetadataIntf_t const> written;
    try {
        Joiner(plan, coverage, output, progress).Run();
        written = ReadBack(output);
    } catch (...) {
        output.Discard();
        throw;
    }
    output.Commit();
    return written;
}

}  // namespace vff
