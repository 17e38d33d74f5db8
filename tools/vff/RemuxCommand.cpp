// vff remux: copies every stream of a file into another container, no decoding, no encoding.
// H.264 goes as Annex B access units through the library's EncodedDataStreamWriterStrategy_t
// (which takes the parameter sets from the stream); every other video codec is copied packet by
// packet (RemuxCopy.cpp). A stream the target cannot hold refuses the remux (RemuxTarget.h).
#include <filesystem>
#include <iostream>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
}

#include "Commands.h"
#include "Error.h"
#include "Interrupt.h"
#include "MediaInfo.h"
#include "OutputFile.h"
#include "Progress.h"
#include "Remux.h"
#include "RemuxTarget.h"
#include "base/string/WStrToStr.h"
#include "video/ffmpeg/EncodedDataStreamWriterStrategy.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/OutputFileConfiguration.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"

namespace vff {
namespace {

bool IsAttachedPicture(AVStream const& stream) { return (stream.disposition & AV_DISPOSITION_ATTACHED_PIC) != 0; }

std::string const kReorders = " has B-frames (its video reorders frames): remux copies only H.264 video without them";

// One access unit handed to the writer as a MediaEncodedPacket_t, as a host hands its encoder's
// buffer: the packet read (or the filter's) is held, not copied, while the writer reads it.
class PacketBuffer : public video::MediaBufferLockIntf_t {
public:
    explicit PacketBuffer(PacketPtr packet) : packet_(std::move(packet)) {}
    void Lock(unsigned char** data, int* length) override {
        *data = packet_->data;
        *length = packet_->size;
    }
    void Unlock() override {}

private:
    PacketPtr packet_;
};

// A reference to the packet's payload (a copy only of a payload FFmpeg does not count).
PacketPtr ReferenceTo(AVPacket const& packet) {
    PacketPtr reference(av_packet_alloc());
    if (!reference) throw std::bad_alloc();
    Check(av_packet_ref(reference.get(), &packet), "h264 access unit");
    return reference;
}

// H.264 through EncodedDataStreamWriterStrategy_t, as a host hands over its encoder's access
// units: one video stream without B-frames (the writer re-times it from the durations) and
// the audio streams, whose packets go as they are.
class AnnexBWriterRemux : public RemuxPathIntf {
public:
    explicit AnnexBWriterRemux(RemuxJob job) : job_(std::move(job)) {}

    double Run(Progress& progress) override;

private:
    void SortStreams();
    void CheckVideo() const;
    void RefuseOthers() const;
    void CheckTarget() const;
    std::unique_ptr<video::FileMetadataIntf_t> Describe();
    void AddAudioStream(AVStream const& in);
    void CopyPackets(Progress& progress);
    void WriteVideo(video::ffmpeg::EncodedPacket_t& packet);
    void WriteAudio(std::unique_ptr<video::ffmpeg::EncodedPacket_t> packet);
    std::int64_t VideoStart() const;
    double CheckWritten(AVOutputFormat const& format) const;

    RemuxJob job_;
    AVFormatContext* in_ = nullptr;
    int videoIn_ = -1;
    std::vector<int> audioIn_;
    std::vector<int> othersIn_;  // neither the video nor audio: refused
    std::vector<int> audioOutOf_;  // by input stream index: the output audio stream, -1 when not copied
    std::vector<std::int64_t> packetsOf_;  // by input stream index: the packets written
    std::vector<std::int64_t> audioShift_;  // by input stream index: the video's start, in its time base
    double frameDuration_ = 0.0;
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> container_;
    std::unique_ptr<video::ffmpeg::EncodedDataStreamWriterStrategy_t> writer_;
    BsfPtr annexB_;
    std::int64_t lastPts_ = AV_NOPTS_VALUE;
};

void AnnexBWriterRemux::SortStreams() {
    for (int index : job_.streams) {
        AVCodecParameters const& stream = *in_->streams[index]->codecpar;
        if (stream.codec_type == AVMEDIA_TYPE_AUDIO)
            audioIn_.push_back(index);
        else if (stream.codec_type == AVMEDIA_TYPE_VIDEO && videoIn_ < 0 && stream.codec_id == AV_CODEC_ID_H264)
            videoIn_ = index;
        else
            othersIn_.push_back(index);
    }
}

// One video stream and audio: the writer has no place for anything else.
void AnnexBWriterRemux::RefuseOthers() const {
    if (othersIn_.empty()) return;
    int const index = othersIn_.front();
    AVStream const& in = *in_->streams[index];
    AVCodecParameters const& stream = *in.codecpar;
    bool const picture = IsAttachedPicture(in);
    std::string const kind = picture ? "attached picture" : StreamKind(stream.codec_type);
    throw Error("remux copies H.264 video with audio only; " + job_.inputName + " also has the " +
                avcodec_get_name(stream.codec_id) + " " + kind + " stream " + std::to_string(index) + LeaveOutHint(in));
}

void AnnexBWriterRemux::CheckVideo() const {
    if (in_->streams[videoIn_]->codecpar->video_delay > 0) throw Error(job_.inputName + kReorders);
}

void AnnexBWriterRemux::CheckTarget() const {
    AVOutputFormat const& format = *container_->FormatContext().oformat;
    CheckTargetHolds(format, *in_->streams[videoIn_], job_);
    for (int index : audioIn_) CheckTargetHolds(format, *in_->streams[index], job_);
}

void AnnexBWriterRemux::AddAudioStream(AVStream const& in) {
    AVFormatContext& out = container_->FormatContext();
    AVStream* stream = avformat_new_stream(&out, nullptr);
    if (!stream) throw Error("cannot add the audio stream to " + job_.output);
    Check(avcodec_parameters_copy(stream->codecpar, in.codecpar), "audio stream");
    stream->codecpar->codec_tag = OutputCodecTag(*out.oformat, *in.codecpar);
    stream->time_base = in.time_base;
    stream->disposition = in.disposition;
    Check(av_dict_copy(&stream->metadata, in.metadata, 0), "audio stream");  // language, title
    audioOutOf_[in.index] = stream->index;
    audioShift_[in.index] = av_rescale_q(VideoStart(), AV_TIME_BASE_Q, in.time_base);
}

// Where the video begins on the file's time line (AV_TIME_BASE units), as its packets are read.
std::int64_t AnnexBWriterRemux::VideoStart() const {
    AVStream const& video = *in_->streams[videoIn_];
    if (video.start_time == AV_NOPTS_VALUE) return 0;
    std::int64_t const start = av_rescale_q(video.start_time, video.time_base, AV_TIME_BASE_Q);
    return in_->start_time == AV_NOPTS_VALUE ? start : start - in_->start_time;
}

double AnnexBWriterRemux::Run(Progress& progress) {
    in_ = &job_.input.handle->FormatContext();
    SortStreams();
    CheckVideo();
    RefuseOthers();
    auto description = Describe();
    container_ = video::ffmpeg::OpenOutput(*description);
    if (!container_) throw Error("cannot create " + job_.output);
    CheckTarget();
    audioOutOf_.assign(in_->nb_streams, -1);
    audioShift_.assign(in_->nb_streams, 0);
    packetsOf_.assign(in_->nb_streams, 0);
    // The writer starts the video at 0 whenever it began: the audio moves with it. Audio that
    // came before the video then lands before 0, and the muxer is told to move all streams
    // forward alike (MP4 and MOV would otherwise hide the audio's part before 0 with an edit
    // list, as they do with an encoder's priming samples, which stay hidden when there is no
    // such part).
    if (VideoStart() > 0) container_->FormatContext().avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_ZERO;
    for (int index : audioIn_) AddAudioStream(*in_->streams[index]);
    annexB_ = AnnexBFilter(*in_->streams[videoIn_]);
    writer_ = std::make_unique<video::ffmpeg::EncodedDataStreamWriterStrategy_t>(container_);
    writer_->Open(std::move(description), video::Quality_t::Medium);
    CopyPackets(progress);
    writer_->FinishWriting();
    AVOutputFormat const& format = *container_->FormatContext().oformat;
    writer_.reset();
    container_.reset();  // closes the file before it is read back
    return CheckWritten(format);
}

std::unique_ptr<video::FileMetadataIntf_t> AnnexBWriterRemux::Describe() {
    auto const& video = *job_.input.metadata->VideoMetadata();
    video::VideoInfo_t info;
    info.width = video.Width();
    info.height = video.Height();
    info.format = video.Format();
    info.frameRate = video.FrameRate();
    if (info.frameRate.num <= 0 || info.frameRate.den <= 0) info.frameRate = {25, 1};
    // One tick per frame: the writer times each access unit by its duration in ticks.
    info.timeBase = {info.frameRate.den, info.frameRate.num};
    info.bitRate = video.BitRate();
    info.codecName = "h264";
    frameDuration_ = double(info.frameRate.den) / info.frameRate.num;
    auto audio = job_.input.metadata->AudioMetadata();
    return std::make_unique<video::FileMetadata_t>(base::string::StrToWStr(job_.output),
                                                   std::make_unique<video::VideoMetadata_t>(info),
                                                   audio ? audio->Clone() : nullptr);
}

void AnnexBWriterRemux::CopyPackets(Progress& progress) {
    int result = 0;
    while (auto packet = video::ffmpeg::EncodedPacket_t::Read(in_, result)) {
        if (result < 0) break;
        CheckInterrupted();
        int index = packet->EncodedPacket()->stream_index;
        if (index == videoIn_) {
            ++packetsOf_[index];
            WriteVideo(*packet);
            progress.Update(packet->TimeStamp());
        } else if (index >= 0 && index < static_cast<int>(audioOutOf_.size()) && audioOutOf_[index] >= 0) {
            ++packetsOf_[index];
            WriteAudio(std::move(packet));
        }
    }
    CheckRead(result, job_);
    if (annexB_) {  // the filter's last units
        av_bsf_send_packet(annexB_.get(), nullptr);
        video::ffmpeg::EncodedPacket_t none;
        WriteVideo(none);
    }
}

void AnnexBWriterRemux::WriteVideo(video::ffmpeg::EncodedPacket_t& packet) {
    AVPacket* in = packet.EncodedPacket();
    bool flushing = in->size == 0;
    if (!flushing && in->pts != AV_NOPTS_VALUE) {
        if (lastPts_ != AV_NOPTS_VALUE && in->pts < lastPts_) throw Error(job_.inputName + kReorders);
        lastPts_ = in->pts;
    }
    double duration = packet.Duration() > 0 ? packet.Duration() : frameDuration_;
    auto write = [&](PacketPtr unit) {
        bool const key = (unit->flags & AV_PKT_FLAG_KEY) != 0;
        auto buffer = std::make_shared<PacketBuffer>(std::move(unit));
        writer_->WriteVideoFrame(
            std::make_shared<video::ffmpeg::MediaEncodedPacket_t>(buffer, packet.TimeStamp(), duration, key));
    };
    if (!annexB_) {
        if (!flushing) write(ReferenceTo(*in));
        return;
    }
    if (!flushing) Check(av_bsf_send_packet(annexB_.get(), in), "h264_mp4toannexb");
    for (;;) {
        PacketPtr out(av_packet_alloc());
        if (!out) throw std::bad_alloc();
        if (av_bsf_receive_packet(annexB_.get(), out.get()) != 0) break;
        write(std::move(out));
    }
}

void AnnexBWriterRemux::WriteAudio(std::unique_ptr<video::ffmpeg::EncodedPacket_t> packet) {
    // The times stay in the input's time base, which the output stream was given: the writer
    // converts them if the muxer picks another one with the header.
    AVPacket& raw = *packet->EncodedPacket();
    std::int64_t const shift = audioShift_[raw.stream_index];
    if (raw.pts != AV_NOPTS_VALUE) raw.pts -= shift;
    if (raw.dts != AV_NOPTS_VALUE) raw.dts -= shift;
    raw.stream_index = audioOutOf_[raw.stream_index];
    writer_->WriteAudioFrame(std::move(packet));
}

// The writer adds the video stream after the audio streams.
double AnnexBWriterRemux::CheckWritten(AVOutputFormat const& format) const {
    std::vector<CopiedStream> copied;
    for (int index : audioIn_) copied.push_back({in_->streams[index], packetsOf_[index]});
    copied.push_back({in_->streams[videoIn_], packetsOf_[videoIn_]});
    return job_.readBack ? CheckWrittenStreams(job_.output, format, copied, job_.inputName) : 0.0;
}

// A cover picture is an attachment to the user, whatever kind of stream the container made of it.
bool Dropped(AVStream const& stream, RemuxRequest const& request) {
    if (IsAttachedPicture(stream)) return request.noData;
    switch (stream.codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO: return false;
        case AVMEDIA_TYPE_AUDIO: return request.noAudio;
        case AVMEDIA_TYPE_SUBTITLE: return request.noSubtitles;
        default: return request.noData;  // data streams and attachments
    }
}

// The streams the output gets, in input order, and the way they are copied: H.264 goes through
// the library's writer, every other video codec is copied packet by packet.
std::unique_ptr<RemuxPathIntf> PlanRemux(RemuxRequest const& request, OpenedMedia& media, std::string const& shown,
                                         bool readBack) {
    AVFormatContext const& input = media.handle->FormatContext();
    RemuxJob job{media, shown, request.output, {}, readBack};
    bool hasVideo = false;
    bool h264 = false;
    for (unsigned int i = 0; i < input.nb_streams; ++i) {
        AVCodecParameters const& stream = *input.streams[i]->codecpar;
        if (Dropped(*input.streams[i], request)) continue;
        job.streams.push_back(static_cast<int>(i));
        if (stream.codec_type != AVMEDIA_TYPE_VIDEO) continue;
        hasVideo = true;
        h264 = h264 || stream.codec_id == AV_CODEC_ID_H264;
    }
    if (!hasVideo || !media.metadata->VideoMetadata()) throw Error(shown + " has no video to remux");
    return h264 ? MakeAnnexBWriterRemux(std::move(job)) : MakePacketCopyRemux(std::move(job));
}

// What the closing line tells of the output's streams: the input's, which went over unchanged
// (the written file was read back: each came out), less what was left out on request.
std::unique_ptr<video::FileMetadataIntf_t> CopiedStreams(RemuxRequest const& request,
                                                         video::FileMetadataIntf_t const& input) {
    auto video = input.VideoMetadata();
    auto audio = input.AudioMetadata();
    return std::make_unique<video::FileMetadata_t>(base::string::StrToWStr(request.output),
                                                   video ? video->Clone() : nullptr,
                                                   audio && !request.noAudio ? audio->Clone() : nullptr);
}

}  // namespace

void Check(int result, std::string const& what) {
    if (result < 0) throw Error(what + ": " + video::ffmpeg::FfmpegErrorText(result));
}

void CheckRead(int result, RemuxJob const& job) {
    if (result >= 0 || result == AVERROR_EOF) return;
    // The time bounds, or the server's replies, say why better than the code.
    std::string const why = job.input.handle->IoFailure();
    if (!why.empty()) throw Error("reading " + job.inputName + ": " + why);
    Check(result, "reading " + job.inputName);
}

BsfPtr AnnexBFilter(AVStream const& stream) {
    AVCodecParameters const& par = *stream.codecpar;
    char const* name = par.codec_id == AV_CODEC_ID_H264   ? "h264_mp4toannexb"
                       : par.codec_id == AV_CODEC_ID_HEVC ? "hevc_mp4toannexb"
                                                          : nullptr;
    // Both configuration records begin with version 1; Annex B extradata begins with a start code.
    if (!name || par.extradata_size < 1 || par.extradata[0] != 1) return nullptr;
    AVBSFContext* raw = nullptr;
    Check(av_bsf_alloc(av_bsf_get_by_name(name), &raw), name);
    BsfPtr bsf(raw);
    Check(avcodec_parameters_copy(bsf->par_in, &par), name);
    bsf->time_base_in = stream.time_base;
    Check(av_bsf_init(bsf.get()), name);
    return bsf;
}

std::unique_ptr<RemuxPathIntf> MakeAnnexBWriterRemux(RemuxJob job) {
    return std::make_unique<AnnexBWriterRemux>(std::move(job));
}

int Remux(RemuxRequest const& request, RunOptions const& options, std::ostream& out) {
    double started = Progress::SteadySeconds();
    // The library writes a name FFmpeg does not know as an MPEG program stream, which holds few
    // of the codecs a remux copies; like the ffmpeg CLI, the remux does not guess.
    if (!av_guess_format(nullptr, request.output.c_str(), nullptr))
        throw Error("-o: " + request.output +
                    " names no container (give it an extension such as .mp4, .mkv, .mov, .ts or .mpg)");
    OutputFile target(request.output, options.overwrite);
    OpenedMedia media = OpenMedia(request.input);
    std::string shown = base::string::RedactLocation(request.input);
    Progress progress(Progress::ModeForStderr(options.quiet), "remux", media.metadata->Duration(), std::cerr);
    double duration = 0.0;
    try {
        target.Open();
    } catch (Error const& error) {  // a folder that is not there, a file that may not be made
        throw Error("remux to " + request.output + " failed: " + error.what());
    }
    try {
        // Written under the temporary name, which keeps the output's extension (its container).
        RemuxRequest writing = request;
        writing.output = target.WritePath();
        duration = PlanRemux(writing, media, shown, !target.InPlace())->Run(progress);
        target.Commit();
    } catch (std::exception const& error) {
        target.Discard();
        if (Interrupted()) throw Error("remux to " + request.output + " failed: interrupted");
        if (dynamic_cast<Error const*>(&error)) throw;
        throw Error("remux to " + request.output + " failed: " + MessageOf(error));
    }
    progress.Finish();
    double wall = Progress::SteadySeconds() - started;
    // A device or FIFO cannot be read back: its duration is the input's.
    out << Summary(request.output, *CopiedStreams(request, *media.metadata),
                   target.InPlace() ? media.metadata->Duration() : duration, wall)
        << "\n";
    return 0;
}

}  // namespace vff
