// vff remux: copies the H.264 video of a file, as Annex B access units, through the library's
// EncodedDataStreamWriterStrategy_t (which takes the parameter sets from the stream), and the
// audio packets as they are, into another container. No decoding, no encoding.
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
#include "Progress.h"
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

struct BsfDeleter {
    void operator()(AVBSFContext* bsf) const { av_bsf_free(&bsf); }
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using BsfPtr = std::unique_ptr<AVBSFContext, BsfDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;

// A host-owned copy of one access unit, handed to the writer as a MediaEncodedPacket_t.
class OwnedBuffer : public video::MediaBufferLockIntf_t {
public:
    OwnedBuffer(std::uint8_t const* data, int size) : bytes_(data, data + size) {}
    void Lock(unsigned char** data, int* length) override {
        *data = bytes_.data();
        *length = static_cast<int>(bytes_.size());
    }
    void Unlock() override {}

private:
    std::vector<unsigned char> bytes_;
};

void Check(int result, std::string const& what) {
    if (result < 0) throw Error(what + ": " + video::ffmpeg::FfmpegErrorText(result));
}

// MP4 and Matroska store H.264 with length prefixes (avcC); the writer takes Annex B. Streams
// that are Annex B already (MPEG-TS, raw .h264) pass through unchanged.
BsfPtr AnnexBFilter(AVStream const& stream) {
    AVCodecParameters const& par = *stream.codecpar;
    if (par.extradata_size < 1 || par.extradata[0] != 1) return nullptr;
    AVBSFContext* raw = nullptr;
    Check(av_bsf_alloc(av_bsf_get_by_name("h264_mp4toannexb"), &raw), "h264_mp4toannexb");
    BsfPtr bsf(raw);
    Check(avcodec_parameters_copy(bsf->par_in, &par), "h264_mp4toannexb");
    bsf->time_base_in = stream.time_base;
    Check(av_bsf_init(bsf.get()), "h264_mp4toannexb");
    return bsf;
}

class Remuxer {
public:
    Remuxer(OpenedMedia& input, std::string const& inputName, std::string const& output)
        : input_(input), inputName_(inputName), output_(output) {}

    void Run(Progress& progress);
    // True once the output file exists: from then on a failure removes it.
    bool Created() const { return container_ != nullptr; }

private:
    void CheckVideo() const;
    std::unique_ptr<video::FileMetadataIntf_t> Describe();
    void AddAudioStream();
    void CopyPackets(Progress& progress);
    void WriteVideo(video::ffmpeg::EncodedPacket_t& packet);
    void WriteAudio(std::unique_ptr<video::ffmpeg::EncodedPacket_t> packet);

    OpenedMedia& input_;
    std::string inputName_;
    std::string output_;
    AVFormatContext* in_ = nullptr;
    int videoIn_ = -1;
    int audioIn_ = -1;
    int audioOut_ = -1;
    double frameDuration_ = 0.0;
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> container_;
    std::unique_ptr<video::ffmpeg::EncodedDataStreamWriterStrategy_t> writer_;
    BsfPtr annexB_;
    std::int64_t lastPts_ = AV_NOPTS_VALUE;
};

void Remuxer::CheckVideo() const {
    auto video = input_.metadata->VideoMetadata();
    if (!video) throw Error(inputName_ + " has no video to remux");
    AVStream const& stream = *in_->streams[videoIn_];
    if (stream.codecpar->codec_id != AV_CODEC_ID_H264)
        throw Error("remux copies H.264 video; " + inputName_ + " has " + video->CodecName());
    if (stream.codecpar->video_delay > 0)
        throw Error(inputName_ + " has B-frames (its video reorders frames): remux copies only video without them");
}

void Remuxer::AddAudioStream() {
    AVStream const& in = *in_->streams[audioIn_];
    AVFormatContext& out = container_->FormatContext();
    // 0 is a definite no; formats that cannot tell (MPEG-TS) answer with an error code.
    if (avformat_query_codec(out.oformat, in.codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0)
        throw Error(std::string(out.oformat->name) + " cannot hold the " + avcodec_get_name(in.codecpar->codec_id) +
                    " audio of " + inputName_);
    AVStream* stream = avformat_new_stream(&out, nullptr);
    if (!stream) throw Error("cannot add the audio stream to " + output_);
    Check(avcodec_parameters_copy(stream->codecpar, in.codecpar), "audio stream");
    stream->codecpar->codec_tag = 0;  // the tag belongs to the input container
    stream->time_base = in.time_base;
    audioOut_ = stream->index;
}

void Remuxer::Run(Progress& progress) {
    in_ = &input_.handle->FormatContext();
    auto videoIndex = video::ffmpeg::VideoStreamIndex(*in_);
    if (!videoIndex) throw Error(inputName_ + " has no video to remux");
    videoIn_ = *videoIndex;
    CheckVideo();
    if (auto audioIndex = video::ffmpeg::AudioStreamIndex(*in_)) audioIn_ = *audioIndex;

    auto description = Describe();
    container_ = video::ffmpeg::OpenOutput(*description);
    if (!container_) throw Error("cannot create " + output_);
    if (audioIn_ >= 0) AddAudioStream();
    annexB_ = AnnexBFilter(*in_->streams[videoIn_]);
    writer_ = std::make_unique<video::ffmpeg::EncodedDataStreamWriterStrategy_t>(container_);
    writer_->Open(std::move(description), video::Quality_t::Medium);
    CopyPackets(progress);
    writer_->FinishWriting();
}

std::unique_ptr<video::FileMetadataIntf_t> Remuxer::Describe() {
    auto const& video = *input_.metadata->VideoMetadata();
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
    auto audio = input_.metadata->AudioMetadata();
    return std::make_unique<video::FileMetadata_t>(base::string::StrToWStr(output_),
                                                   std::make_unique<video::VideoMetadata_t>(info),
                                                   audio ? audio->Clone() : nullptr);
}

void Remuxer::CopyPackets(Progress& progress) {
    int result = 0;
    while (auto packet = video::ffmpeg::EncodedPacket_t::Read(in_, result)) {
        if (result < 0) break;
        CheckInterrupted();
        int index = packet->EncodedPacket()->stream_index;
        if (index == videoIn_) {
            WriteVideo(*packet);
            progress.Update(packet->TimeStamp());
        } else if (index == audioIn_) {
            WriteAudio(std::move(packet));
        }
    }
    if (result < 0 && result != AVERROR_EOF) Check(result, "reading " + inputName_);
    if (annexB_) {  // the filter's last units
        av_bsf_send_packet(annexB_.get(), nullptr);
        video::ffmpeg::EncodedPacket_t none;
        WriteVideo(none);
    }
}

void Remuxer::WriteVideo(video::ffmpeg::EncodedPacket_t& packet) {
    AVPacket* in = packet.EncodedPacket();
    bool flushing = in->size == 0;
    if (!flushing && in->pts != AV_NOPTS_VALUE) {
        if (lastPts_ != AV_NOPTS_VALUE && in->pts < lastPts_)
            throw Error(inputName_ + " has B-frames (its video reorders frames): remux copies only video without them");
        lastPts_ = in->pts;
    }
    double duration = packet.Duration() > 0 ? packet.Duration() : frameDuration_;
    auto write = [&](AVPacket const& unit) {
        auto buffer = std::make_shared<OwnedBuffer>(unit.data, unit.size);
        auto sample = std::make_shared<video::ffmpeg::MediaEncodedPacket_t>(buffer, packet.TimeStamp(), duration,
                                                                           (unit.flags & AV_PKT_FLAG_KEY) != 0);
        writer_->WriteVideoFrame(sample);
    };
    if (!annexB_) {
        if (!flushing) write(*in);
        return;
    }
    if (!flushing) Check(av_bsf_send_packet(annexB_.get(), in), "h264_mp4toannexb");
    PacketPtr out(av_packet_alloc());
    while (av_bsf_receive_packet(annexB_.get(), out.get()) == 0) {
        write(*out);
        av_packet_unref(out.get());
    }
}

void Remuxer::WriteAudio(std::unique_ptr<video::ffmpeg::EncodedPacket_t> packet) {
    // The times stay in the input's time base, which the output stream was given: the writer
    // converts them if the muxer picks another one with the header.
    packet->EncodedPacket()->stream_index = audioOut_;
    writer_->WriteAudioFrame(std::move(packet));
}

}  // namespace

int Remux(std::string const& input, std::string const& output, RunOptions const& options, std::ostream& out) {
    double started = Progress::SteadySeconds();
    OpenedMedia media = OpenMedia(input);
    std::string shown = base::string::RedactLocation(input);
    Progress progress(Progress::ModeForStderr(options.quiet), "remux", media.metadata->Duration(), std::cerr);
    bool created = false;
    try {
        Remuxer remuxer(media, shown, output);
        try {
            remuxer.Run(progress);
        } catch (...) {
            created = remuxer.Created();
            throw;
        }
    } catch (std::exception const& error) {
        std::error_code ignored;
        if (created) std::filesystem::remove(output, ignored);
        if (dynamic_cast<Error const*>(&error)) throw;
        throw Error("remux to " + output + " failed: " + MessageOf(error));
    }
    progress.Finish();
    out << Summary(output, Progress::SteadySeconds() - started) << "\n";
    return 0;
}

}  // namespace vff
