#include "SegmentExport.h"

#include <algorithm>
#include <charconv>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
}

#include "AudioTally.h"
#include "Error.h"
#include "OutputFormat.h"
#include "PartIdentity.h"
#include "base/string/WStrToStr.h"
#include "video/VideoException.h"
#include "video/ffmpeg/AudioEncodingStrategy.h"
#include "video/ffmpeg/EncodedPacket.h"
#include "video/ffmpeg/FfmpegError.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/OutputFileConfiguration.h"
#include "video/ffmpeg/StreamWriterStrategy.h"
#include "video/metadata/FormatTables.h"
#include "video/metadata/MediaDescriptions.h"

namespace vff {
namespace {

std::int64_t FrameNumber(std::string const& text, std::string const& whole) {
    std::int64_t value = -1;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < 0)
        throw Error("--frames " + whole + ": give two frame numbers A:B");
    return value;
}

// The container's own audio encoder and nothing else: the audio job of a segmented export.
// Its packets are the ones the single export's writer would write for the same samples. The
// header waits for the first packet: the file's identity records that packet's time as the
// encoder gave it (PartIdentity::audioStart), before the muxer may move it. Every packet
// handed to the muxer is counted in `tally`, complete once FinishWriting returns.
class AudioOnlyWriter : public video::StreamWriterStrategyIntf_t {
public:
    AudioOnlyWriter(std::optional<PartIdentity> identity, AudioTally& tally)
        : identity_(std::move(identity)), tally_(tally) {}

    void Open(std::unique_ptr<video::FileMetadataIntf_t> file, video::Quality_t) override {
        auto audio = file ? file->AudioMetadata() : decltype(file->AudioMetadata())();
        if (!audio) throw Error("the output takes no audio");
        output_ = video::ffmpeg::OpenOutput(*file);
        if (!output_) throw Error("no output container could be set up");
        encoder_ = video::ffmpeg::AudioEncodingStrategy_t::CreateForFile(*output_, *audio);
    }
    void WriteAudioFrame(std::shared_ptr<video::MediaSampleIntf_t> const& sample) override {
        if (!video::ffmpeg::FrameOf(sample.get())) return;
        if (auto packet = encoder_->Encode(sample)) Write(*packet);
    }
    void WriteVideoFrame(std::shared_ptr<video::MediaSampleIntf_t> const&) override {}
    void FinishWriting() override {
        while (auto packet = encoder_->Encode(nullptr)) Write(*packet);
        WriteHeader();
        CHECK_FFMPEG(av_write_trailer(&output_->FormatContext()));
        if (identity_) tally_.identity = IdentityText(*identity_);
        encoder_.reset();
        output_.reset();  // closes the file
    }

private:
    void WriteHeader() {
        if (headerWritten_) return;
        if (identity_) StoreIdentity(output_->FormatContext(), *identity_);
        CHECK_FFMPEG(avformat_write_header(&output_->FormatContext(), nullptr));
        headerWritten_ = true;
    }

    void Write(video::EncodedSampleIntf_t& packet) {
        AVPacket* data = video::ffmpeg::PacketOf(&packet);
        AVRational const base = video::ffmpeg::ToAVRational(encoder_->TimeBase());
        if (!headerWritten_ && identity_ && data->pts != AV_NOPTS_VALUE)
            identity_->audioStart = std::make_pair(data->pts * base.num, std::int64_t(base.den));
        WriteHeader();  // the muxer chooses the stream's time base here
        AVFormatContext& container = output_->FormatContext();
        data->stream_index = encoder_->StreamIndex();
        video::ffmpeg::ScalePacketTime(base, *container.streams[data->stream_index], *data);
        tally_.Add(data->size);
        CHECK_FFMPEG(av_interleaved_write_frame(&container, data));
    }

    std::optional<PartIdentity> identity_;
    AudioTally& tally_;
    bool headerWritten_ = false;
    std::shared_ptr<video::ffmpeg::AVFormatContextHandle_t> output_;
    std::unique_ptr<video::ffmpeg::AudioEncodingStrategy_t> encoder_;
};

}  // namespace

void ApplyPart(ExportPlan& plan, PartRequest const& request) {
    if (request.videoOnly && request.audioOnly) throw Error("give --video-only or --audio-only, not both");
    if (!request.frames.empty() && !request.videoOnly)
        throw Error("--frames renders a segment of the video: give --video-only too");
    if (request.audioOnly && !OutputAudio(plan.output, plan.output.path))
        throw Error("--audio-only: " + plan.output.path + " takes no audio");
    plan.part.video = !request.audioOnly;
    plan.part.audio = !request.videoOnly;
    if (request.frames.empty()) return;
    std::size_t const colon = request.frames.find(':');
    if (colon == std::string::npos) throw Error("--frames " + request.frames + ": give two frame numbers A:B");
    std::int64_t const first = FrameNumber(request.frames.substr(0, colon), request.frames);
    std::int64_t const end = FrameNumber(request.frames.substr(colon + 1), request.frames);
    std::int64_t const count = plan.timeline.FrameCount();
    if (first >= end || end > count)
        throw Error("--frames " + request.frames + ": the export has frames 0:" + std::to_string(count));
    plan.part.firstFrame = first;
    plan.part.endFrame = end;
}

void LimitThreads(int threads) {
    // Only ever lower: FFmpeg sizes every pool by the count (codecs, filter graphs), and a count
    // above the processors this process may use starts threads that only cost time.
    if (threads > 0) av_cpu_force_count(std::min(threads, av_cpu_count()));
}

std::unique_ptr<video::StreamWriterStrategyIntf_t> MakePartWriter(ExportPlan const& plan, AudioTally& tally) {
    // A part carries its identity, which the join checks against its plan.
    std::optional<PartIdentity> identity = IdentityOfPart(plan);
    if (!plan.part.video) return std::make_unique<AudioOnlyWriter>(std::move(identity), tally);
    return std::make_unique<video::ffmpeg::StreamWriterStrategy_t>(
        nullptr, plan.threads.encoder, identity ? IdentityOptions(*identity) : video::ffmpeg::OutputOptions_t{});
}

std::unique_ptr<video::FileMetadataIntf_t> PartDescription(ExportPlan const& plan, std::string const& path,
                                                           video::AudioMetadataIntf_t const* audio) {
    return std::make_unique<video::FileMetadata_t>(base::string::StrToWStr(path),
                                                   plan.part.video ? OutputVideo(plan.output) : nullptr,
                                                   audio ? audio->Clone() : nullptr);
}

}  // namespace vff
