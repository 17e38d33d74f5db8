#include <mutex>

#include "video/VideoException.h"
#include "video/ffmpeg/Demuxer.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/ffmpeg/StreamReaderStrategy.h"
#include "video/ffmpeg/impl/ClipContinuation.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {

namespace {

AVMediaType MediaType(bool audio) { return audio ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO; }

}  // namespace

DemuxerStreamReaderStrategy_t::DemuxerStreamReaderStrategy_t(std::shared_ptr<Demuxer_t> demuxer, Kind_t kind)
    : demuxer_(std::move(demuxer)), kind_(kind) {}

DemuxerStreamReaderStrategy_t::~DemuxerStreamReaderStrategy_t() = default;

std::unique_ptr<EncodedSampleReaderIntf_t> DemuxerStreamReaderStrategy_t::StreamReader() {
    if (!reading_) return OwnReader();
    auto reader = ClipReading_t::PacketReader(reading_, [this] { return OwnReader(); });
    if (!reader) return OwnReader();
    // Taken over from an earlier clip: its demuxer reads this clip, and says why its input ended.
    if (auto other = reading_->PacketDemuxer(); other && other != demuxer_) demuxer_->ReadBy(other);
    return reader;
}

void DemuxerStreamReaderStrategy_t::ContinueReadings(std::shared_ptr<ReadingPark_t> park, std::string key) {
    reading_ = std::make_shared<ClipReading_t>(std::move(park), std::move(key), kind_ == Kind_t::Audio);
}

std::unique_ptr<DecodingStrategyIntf_t> DemuxerStreamReaderStrategy_t::Decoder(
    std::function<std::unique_ptr<DecodingStrategyIntf_t>()> const& build) {
    if (reading_)
        if (auto decoder = ClipReading_t::Decoder(reading_, build)) return decoder;
    return build();
}

std::unique_ptr<Demuxer_t::StreamReader_t> DemuxerStreamReaderStrategy_t::OwnReader() {
    bool const audio = kind_ == Kind_t::Audio;
    std::unique_ptr<Demuxer_t::StreamReader_t> reader =
        audio ? Demuxer_t::AudioStreamReader(demuxer_) : Demuxer_t::VideoStreamReader(demuxer_);
    if (!template_) {
        if (reader) PrepareTemplate(reader->StreamIndex());
        else if (!HasStreamOfKind()) THROW_FFMPEG_ERROR(AVERROR_DECODER_NOT_FOUND);
    }
    if (!reader) VIDEO_THROW(VideoException_t, audio ? "Cannot open audio stream" : "Cannot open video stream");
    return reader;
}

// Under the container lock, and while the caller's reader keeps the container open.
void DemuxerStreamReaderStrategy_t::PrepareTemplate(int streamIndex) {
    std::lock_guard<std::recursive_mutex> lock(demuxer_->ContainerLock());
    auto context = demuxer_->FormatContext();
    if (!context) return;
    AVFormatContext const& format = *context;
    if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= format.nb_streams ||
        format.streams[streamIndex]->codecpar->codec_type != MediaType(kind_ == Kind_t::Audio))
        THROW_FFMPEG_ERROR(AVERROR_DECODER_NOT_FOUND);
    AVStream const& stream = *format.streams[streamIndex];
    CodecParametersPtr parameters(avcodec_parameters_alloc());
    if (!parameters) CHECK_FFMPEG(AVERROR(ENOMEM));
    CHECK_FFMPEG(avcodec_parameters_copy(parameters.get(), stream.codecpar));
    // A decoder starts at the key frame a trim or seek lands on, never seeing the first packets.
    if (auto general = std::dynamic_pointer_cast<DemuxerStrategyGeneral_t>(demuxer_->Strategy()))
        general->CompleteStreamParameters(streamIndex, *parameters);
    // Stored only once the copy succeeded: a failed copy leaves the strategy able to try again.
    template_ = std::move(parameters);
    timeBase_ = static_cast<double>(stream.time_base.num) / static_cast<double>(stream.time_base.den);
    packetTimeBase_ = FromAVRational(stream.time_base);
    firstStamp_ = FirstPacketTimeStamp(stream);
    frameRate_ = FromAVRational(stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate);
}

bool DemuxerStreamReaderStrategy_t::HasStreamOfKind() const {
    std::lock_guard<std::recursive_mutex> lock(demuxer_->ContainerLock());
    auto context = demuxer_->FormatContext();
    if (!context) return false;
    AVFormatContext const& format = *context;
    for (unsigned i = 0; i < format.nb_streams; ++i)
        if (format.streams[i]->codecpar->codec_type == MediaType(kind_ == Kind_t::Audio)) return true;
    return false;
}

CodecContextPtr DemuxerStreamReaderStrategy_t::NewCodecContext() {
    if (!template_) StreamReader();  // only its side effect, the template, is wanted
    if (!template_) THROW_FFMPEG_ERROR(AVERROR_DECODER_NOT_FOUND);
    CodecContextPtr context(avcodec_alloc_context3(nullptr));
    if (!context) CHECK_FFMPEG(AVERROR(ENOMEM));
    CHECK_FFMPEG(avcodec_parameters_to_context(context.get(), template_.get()));
    // Neither travels in the codec parameters: the decoder needs the packets' time base for its
    // time stamps, and the frame rate stands in for a missing frame duration.
    context->pkt_timebase = ToAVRational(packetTimeBase_);
    if (kind_ == Kind_t::Video) context->framerate = ToAVRational(frameRate_);
    return context;
}

}  // namespace video::ffmpeg
