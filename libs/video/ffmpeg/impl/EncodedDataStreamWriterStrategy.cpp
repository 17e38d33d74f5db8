#include "video/ffmpeg/EncodedDataStreamWriterStrategy.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "base/system/Log.h"
#include "video/VideoException.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/FfmpegOwners.h"
#include "video/metadata/FormatTables.h"

namespace video::ffmpeg {
namespace {

using base::system::Log;
using base::system::LogLevel;

constexpr int kSps = 7;
constexpr int kPps = 8;
constexpr double kMaxTicks = 4.0e18;

bool IsLongStartCode(unsigned char const* at) { return at[0] == 0 && at[1] == 0 && at[2] == 0 && at[3] == 1; }

int NalType(unsigned char byte) { return byte & 0x1f; }

// Where the unit that starts at `begin` ends: at the next start code of either length. x264
// puts 3-byte start codes before SEI and slice units; ending only at 4-byte codes would make the
// PPS run on to the end of the packet. A zero before 00 00 01 belongs to a 4-byte code (a NAL
// unit never ends in a zero byte).
long UnitEnd(unsigned char const* data, long size, long begin) {
    for (long j = begin + 4; j + 2 < size; ++j) {
        if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1) return data[j - 1] == 0 ? j - 1 : j;
    }
    return size;
}

// The first unit of `type` behind a 4-byte start code, start code included; empty when absent.
std::vector<unsigned char> FindUnit(unsigned char const* data, long size, int type) {
    for (long i = 0; i < size - 5; ++i) {
        if (IsLongStartCode(data + i) && NalType(data[i + 4]) == type)
            return std::vector<unsigned char>(data + i, data + UnitEnd(data, size, i));
    }
    return {};
}

PacketPtr ReferenceTo(AVPacket const& packet) {
    PacketPtr copy(av_packet_alloc());
    if (!copy) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    // A borrowed host payload is copied (with padding); a counted one is shared.
    CHECK_FFMPEG(av_packet_ref(copy.get(), &packet));
    return copy;
}

}  // namespace

EncodedDataStreamWriterStrategy_t::EncodedDataStreamWriterStrategy_t(std::shared_ptr<AVFormatContextHandle_t> output)
    : output_(std::move(output)) {}

EncodedDataStreamWriterStrategy_t::~EncodedDataStreamWriterStrategy_t() = default;

void EncodedDataStreamWriterStrategy_t::Open(std::unique_ptr<FileMetadataIntf_t> file, Quality_t) {
    if (!output_) CHECK_FFMPEG(-1);
    // FFmpeg writes a container once; the copy under way stays as it is.
    if (headerWritten_)
        VIDEO_THROW(VideoExportException_t, "EncodedDataStreamWriterStrategy_t: this container was already written");
    state_ = State_t::Closed;
    // A second export must start its time stamps and its parameter-set test afresh.
    videoStreamIndex_ = 0;
    tickTotal_ = 0;
    audioPacketCount_ = 0;
    videoPacketCount_ = 0;
    pendingAudio_.clear();
    parameterSets_.clear();
    AVFormatContext& container = output_->FormatContext();
    if (container.oformat->video_codec != AV_CODEC_ID_NONE) {
        if (!file || !file->VideoMetadata())
            VIDEO_THROW(VideoExportException_t, "EncodedDataStreamWriterStrategy_t: the output description has no video");
        DescribeVideoStream(container, *file->VideoMetadata());
    }
    std::optional<int> index = addedStream_;
    if (!index) {
        if (auto found = ffmpeg::VideoStreamIndex(container)) index = *found;
    }
    if (!index) VIDEO_THROW(VideoExportException_t, "EncodedDataStreamWriterStrategy_t: the output has no video stream");
    videoStreamIndex_ = *index;
    if (!addedStream_) videoTimeBase_ = FromAVRational(container.streams[*index]->time_base);
    openTimeBases_.clear();
    for (unsigned int i = 0; i < container.nb_streams; ++i)
        openTimeBases_.push_back(FromAVRational(container.streams[i]->time_base));
    state_ = State_t::Open;
}

void EncodedDataStreamWriterStrategy_t::DescribeVideoStream(AVFormatContext& container, VideoMetadataIntf_t const& video) {
    // Kept from the design: a format whose default video codec FFmpeg cannot make is refused.
    AVCodecID const codecId = container.oformat->video_codec;
    if (!avcodec_find_encoder(codecId)) {
        std::string const text = std::string("AddStream failed. Could not find encoder for '") +
                                 avcodec_get_name(codecId) + "'";
        Log(LogLevel::Error, text);
        VIDEO_THROW(VideoExportException_t, text);
    }
    // A second Open before anything was written describes the same stream again.
    AVStream* stream = addedStream_ ? container.streams[*addedStream_] : avformat_new_stream(&container, nullptr);
    if (!stream) {
        Log(LogLevel::Error, std::string("Could not allocate stream\n"));
        VIDEO_THROW(VideoExportException_t, "Could not allocate stream\n");
    }
    addedStream_ = stream->index;
    stream->id = static_cast<int>(container.nb_streams) - 1;
    AVCodecParameters& parameters = *stream->codecpar;
    parameters.codec_type = AVMEDIA_TYPE_VIDEO;
    // The packets are H.264 whatever the format's default: .ts and .mpg name MPEG-2 and MPEG-1
    // video, which would mislabel the stream.
    parameters.codec_id = AV_CODEC_ID_H264;
    parameters.bit_rate = static_cast<std::int64_t>(video.BitRate());
    parameters.width = static_cast<int>(video.Width());
    parameters.height = static_cast<int>(video.Height());
    parameters.format = ToFfmpegVideoFormat(video.Format());
    videoTimeBase_ = video.TimeBase();
    stream->time_base = ToAVRational(videoTimeBase_);
    stream->r_frame_rate = ToAVRational(video.FrameRate());
    stream->avg_frame_rate = ToAVRational(video.FrameRate());
}

void EncodedDataStreamWriterStrategy_t::WriteAudioFrame(std::shared_ptr<EncodedSampleIntf_t> const& packet) {
    CheckWritable();
    if (AVPacket const* data = PacketOf(packet.get())) {
        CheckAudioStream(data->stream_index);
        if (headerWritten_)
            Guarded([&] { WriteAudio(*packet); });
        else
            pendingAudio_.push_back(packet);
    }
    ++audioPacketCount_;
}

void EncodedDataStreamWriterStrategy_t::WriteVideoFrame(std::shared_ptr<EncodedSampleIntf_t> const& packet) {
    CheckWritable();
    auto const* media = dynamic_cast<MediaEncodedPacket_t const*>(packet.get());
    if (!media) throw NullPacketException_t();
    AVPacket const& input = *media->EncodedPacket();
    long const size = std::max(input.size, 0);
    std::vector<unsigned char> parameterSets = ParameterSets(input.data, size);
    // The first packet by count, not by ticks: at a fine time base one packet lasts many ticks
    // and a tick test would never fire.
    if (videoPacketCount_ == 0 && parameterSets.empty()) throw SpsPpsNotFoundPacketException_t();
    Guarded([&] {
        AVFormatContext& container = output_->FormatContext();
        AVStream& stream = *container.streams[videoStreamIndex_];
        PacketPtr output = ReferenceTo(input);
        if (!parameterSets.empty() && parameterSets != parameterSets_) SetExtradata(stream, *output, parameterSets);
        if (!headerWritten_) WriteHeader();
        std::int64_t const ticks = Ticks(media->Duration());
        output->pts = output->dts = tickTotal_;
        output->duration = ticks;
        output->stream_index = videoStreamIndex_;
        // pts, dts and the duration, into the time base the muxer chose at the header.
        ScalePacketTime(ToAVRational(videoTimeBase_), stream, *output);
        CHECK_FFMPEG(av_interleaved_write_frame(&container, output.get()));
        tickTotal_ += ticks;
        ++videoPacketCount_;
    });
}

void EncodedDataStreamWriterStrategy_t::FinishWriting() {
    if (state_ == State_t::Finished) return;
    CheckWritable();
    Guarded([&] {
        if (!headerWritten_) WriteHeader();
        CHECK_FFMPEG(av_write_trailer(&output_->FormatContext()));
        state_ = State_t::Finished;
        Log(LogLevel::Warning, "Wrote %I64d video frames.", static_cast<long long>(tickTotal_));
        Log(LogLevel::Warning, "Wrote %I64d audio frames.", static_cast<long long>(audioPacketCount_));
    });
}

bool EncodedDataStreamWriterStrategy_t::IsSpsPpsFrameType(unsigned char const* data, long size) {
    if (!data || size <= 0) return false;
    bool spsSeen = false;
    for (long i = 0;; ++i) {
        if (i >= size - 5) {
            Log(LogLevel::Error, "IsSpsPpsFrameType - end of packet. %ld", i);
            return false;
        }
        if (!IsLongStartCode(data + i)) continue;
        int const type = NalType(data[i + 4]);
        if (type >= 1 && type <= 5) return false;  // a coded slice before the parameter sets
        if (type == kSps) spsSeen = true;
        if (type == kPps) return spsSeen;
    }
}

std::vector<unsigned char> EncodedDataStreamWriterStrategy_t::ParameterSets(unsigned char const* data, long size) {
    if (!IsSpsPpsFrameType(data, size)) return {};
    std::vector<unsigned char> sps = FindUnit(data, size, kSps);
    std::vector<unsigned char> const pps = FindUnit(data, size, kPps);
    if (sps.empty() || pps.empty()) return {};
    sps.insert(sps.end(), pps.begin(), pps.end());
    return sps;
}

void EncodedDataStreamWriterStrategy_t::CheckWritable() const {
    switch (state_) {
        case State_t::Open: return;
        case State_t::Finished: throw FinishedWritingException_t();
        case State_t::Closed: VIDEO_THROW(VideoExportException_t, "EncodedDataStreamWriterStrategy_t: not opened");
        case State_t::Failed:
            VIDEO_THROW(VideoExportException_t, "EncodedDataStreamWriterStrategy_t: the copy failed and was closed");
    }
}

void EncodedDataStreamWriterStrategy_t::CheckAudioStream(int index) const {
    AVFormatContext const& container = output_->FormatContext();
    if (index < 0 || index >= static_cast<int>(container.nb_streams) ||
        container.streams[index]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
        VIDEO_THROW(VideoExportException_t, "EncodedDataStreamWriterStrategy_t: the audio packet names no audio stream");
}

std::int64_t EncodedDataStreamWriterStrategy_t::Ticks(double seconds) const {
    double const ticks = seconds / av_q2d(ToAVRational(videoTimeBase_)) + 0.5;
    std::int64_t const whole = std::isfinite(ticks) ? static_cast<std::int64_t>(std::clamp(ticks, 0.0, kMaxTicks)) : 0;
    if (whole > 0) return whole;
    Log(LogLevel::Error, "ffmpeg::EncodedDataStreamWriterStrategy_t: Frame's duration is shorter than allowed by "
                         "the encoder's time base.");
    // One tick at least: a packet of none would share its dts with the next one, which the
    // muxer then refuses.
    return 1;
}

void EncodedDataStreamWriterStrategy_t::WriteHeader() {
    CHECK_FFMPEG(avformat_write_header(&output_->FormatContext(), nullptr));
    headerWritten_ = true;
    for (auto const& packet : pendingAudio_) WriteAudio(*packet);
    pendingAudio_.clear();
}

void EncodedDataStreamWriterStrategy_t::WriteAudio(EncodedSampleIntf_t const& packet) {
    AVFormatContext& container = output_->FormatContext();
    // A copy: the muxer takes the packet's contents, and the host's packet stays as it was.
    PacketPtr output = ReferenceTo(*PacketOf(&packet));
    AVStream const& stream = *container.streams[output->stream_index];
    av_packet_rescale_ts(output.get(), ToAVRational(openTimeBases_.at(output->stream_index)), stream.time_base);
    CHECK_FFMPEG(av_interleaved_write_frame(&container, output.get()));
}

void EncodedDataStreamWriterStrategy_t::SetExtradata(AVStream& stream, AVPacket& packet,
                                                     std::vector<unsigned char> const& parameterSets) {
    parameterSets_ = parameterSets;
    if (headerWritten_) {
        // FFmpeg takes no new extradata once the header is written; muxers that can follow a
        // change read it from the packet.
        std::uint8_t* side = av_packet_new_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, parameterSets.size());
        if (!side) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
        std::memcpy(side, parameterSets.data(), parameterSets.size());
        return;
    }
    AVCodecParameters& parameters = *stream.codecpar;
    // Extradata belongs to the stream's parameters, which free it with av_free: FFmpeg requires
    // it to come from av_malloc, so it is replaced by hand rather than through an owner.
    av_freep(&parameters.extradata);
    parameters.extradata_size = 0;
    // Zeroed padding: FFmpeg's bitstream readers read past the end of extradata.
    parameters.extradata = static_cast<std::uint8_t*>(av_mallocz(parameterSets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters.extradata) THROW_FFMPEG_ERROR(AVERROR(ENOMEM));
    std::memcpy(parameters.extradata, parameterSets.data(), parameterSets.size());
    parameters.extradata_size = static_cast<int>(parameterSets.size());
}

template <typename Step>
void EncodedDataStreamWriterStrategy_t::Guarded(Step&& step) {
    try {
        step();
    } catch (...) {
        // The container is the host's; this writer lets go of it and writes nothing more, so no
        // second trailer can follow a failed one.
        output_.reset();
        state_ = State_t::Failed;
        throw;
    }
}

}  // namespace video::ffmpeg
