// The plain packet copy of vff remux: every kept stream of the input into the target, each
// packet's bytes and time stamps as they are (shifted with the file's own start to 0, as the
// metadata reads them), so video that reorders frames stays as it was. H.264 and HEVC become
// Annex B for targets that keep no parameter sets outside the stream (MPEG-TS, AVI).
#include "Error.h"
#include "Interrupt.h"
#include "Remux.h"
#include "RemuxTarget.h"
#include "base/string/WStrToStr.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/OutputFileConfiguration.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/MediaDescriptions.h"

namespace vff {
namespace {

bool NeedsAnnexB(AVOutputFormat const& format) { return !(format.flags & AVFMT_GLOBALHEADER); }

// A container of fixed frame rate (AVI) counts frames, not times: each tick of the stream's time
// base is one frame slot, and a finer time base would fill the gaps with empty frames.
AVRational TimeBaseFor(AVOutputFormat const& format, AVStream const& in) {
    if (in.codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (format.flags & AVFMT_VARIABLE_FPS)) return in.time_base;
    AVRational const rate = in.avg_frame_rate.num > 0 ? in.avg_frame_rate : in.r_frame_rate;
    return rate.num > 0 && rate.den > 0 ? av_inv_q(rate) : in.time_base;
}

class PacketCopyRemux : public RemuxPathIntf {
public:
    explicit PacketCopyRemux(RemuxJob job) : job_(std::move(job)) {}

    double Run(Progress& progress) override;

private:
    struct Output {
        AVStream const* in = nullptr;
        AVStream* out = nullptr;
        BsfPtr annexB;  // empty: packets go as they are
        std::int64_t packets = 0;  // read from the input
    };

    void CreateOutput();
    void AddStream(AVStream const& in);
    void CopyPackets(Progress& progress);
    void Send(Output& stream, AVPacket* packet);
    void Write(Output& stream, AVPacket& packet);
    void Finish();

    RemuxJob job_;
    AVFormatContext* in_ = nullptr;
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> container_;
    std::vector<int> outputOf_;  // by input stream index: the output stream, -1 when not copied
    std::vector<Output> streams_;
};

double PacketCopyRemux::Run(Progress& progress) {
    in_ = &job_.input.handle->FormatContext();
    CreateOutput();
    AVOutputFormat const& format = *container_->FormatContext().oformat;
    for (int index : job_.streams) CheckTargetHolds(format, *in_->streams[index], job_);
    outputOf_.assign(in_->nb_streams, -1);
    for (int index : job_.streams) AddStream(*in_->streams[index]);
    Check(avformat_write_header(&container_->FormatContext(), nullptr), "writing the header of " + job_.output);
    CopyPackets(progress);
    Finish();
    std::vector<CopiedStream> copied;
    for (Output const& stream : streams_) copied.push_back({stream.in, stream.packets});
    return job_.readBack ? CheckWrittenStreams(job_.output, format, copied, job_.inputName) : 0.0;
}

void PacketCopyRemux::CreateOutput() {
    // The container follows from the output's name alone.
    video::FileMetadata_t description(base::string::StrToWStr(job_.output), nullptr, nullptr);
    container_ = video::ffmpeg::OpenOutput(description);
    if (!container_) throw Error("cannot create " + job_.output);
}

void PacketCopyRemux::AddStream(AVStream const& in) {
    AVFormatContext& out = container_->FormatContext();
    Output stream;
    stream.in = &in;
    if (in.codecpar->codec_type == AVMEDIA_TYPE_VIDEO && NeedsAnnexB(*out.oformat)) stream.annexB = AnnexBFilter(in);
    stream.out = avformat_new_stream(&out, nullptr);
    if (!stream.out) throw Error("cannot add a stream to " + job_.output);
    AVCodecParameters const& parameters = stream.annexB ? *stream.annexB->par_out : *in.codecpar;
    Check(avcodec_parameters_copy(stream.out->codecpar, &parameters), "copying stream " + std::to_string(in.index));
    stream.out->codecpar->codec_tag = OutputCodecTag(*out.oformat, *in.codecpar);
    stream.out->time_base = TimeBaseFor(*out.oformat, in);  // a wish: the muxer may choose another
    stream.out->avg_frame_rate = in.avg_frame_rate;
    stream.out->r_frame_rate = in.r_frame_rate;
    stream.out->sample_aspect_ratio = in.sample_aspect_ratio;
    stream.out->disposition = in.disposition;
    Check(av_dict_copy(&stream.out->metadata, in.metadata, 0), "copying stream " + std::to_string(in.index));
    outputOf_[in.index] = static_cast<int>(streams_.size());
    streams_.push_back(std::move(stream));
}

void PacketCopyRemux::CopyPackets(Progress& progress) {
    int result = 0;
    while (auto packet = video::ffmpeg::EncodedPacket_t::Read(in_, result)) {
        if (result < 0) break;
        CheckInterrupted();
        AVPacket* raw = packet->EncodedPacket();
        if (raw->stream_index < 0 || raw->stream_index >= static_cast<int>(outputOf_.size())) continue;
        int const output = outputOf_[raw->stream_index];
        if (output < 0) continue;  // left out on request
        if (packet->HasTimeStamp()) progress.Update(packet->TimeStamp());
        ++streams_[output].packets;
        Send(streams_[output], raw);
    }
    CheckRead(result, job_);
}

void PacketCopyRemux::Send(Output& stream, AVPacket* packet) {
    if (!stream.annexB) {
        if (packet) Write(stream, *packet);
        return;
    }
    Check(av_bsf_send_packet(stream.annexB.get(), packet), "converting stream " + std::to_string(stream.in->index));
    PacketPtr unit(av_packet_alloc());
    if (!unit) throw std::bad_alloc();
    int result = 0;
    while ((result = av_bsf_receive_packet(stream.annexB.get(), unit.get())) == 0) Write(stream, *unit);
    if (result != AVERROR(EAGAIN) && result != AVERROR_EOF)
        Check(result, "converting stream " + std::to_string(stream.in->index));
}

void PacketCopyRemux::Write(Output& stream, AVPacket& packet) {
    packet.stream_index = stream.out->index;
    packet.pos = -1;
    av_packet_rescale_ts(&packet, stream.in->time_base, stream.out->time_base);
    // The muxer takes the packet's contents over and leaves it blank.
    Check(av_interleaved_write_frame(&container_->FormatContext(), &packet), "writing " + job_.output);
}

void PacketCopyRemux::Finish() {
    for (Output& stream : streams_) {
        if (stream.annexB) Send(stream, nullptr);  // the filter's last units
    }
    Check(av_write_trailer(&container_->FormatContext()), "finishing " + job_.output);
    container_.reset();  // closes the file before it is read back
}

}  // namespace

std::unique_ptr<RemuxPathIntf> MakePacketCopyRemux(RemuxJob job) {
    return std::make_unique<PacketCopyRemux>(std::move(job));
}

}  // namespace vff
