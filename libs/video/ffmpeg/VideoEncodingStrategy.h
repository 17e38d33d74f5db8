// Encodes the video of an export to H.264. The constructor opens an encoder for the export
// quality ("h264_nvenc" first for Low and Medium, else or failing that "libx264") and adds the
// video stream to the output; StreamWriterStrategy_t makes one per export and writes its packets.
// Frames are re-timed from their durations; their own time stamps are not used.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "video/Metadata.h"
#include "video/Writers.h"
#include "video/ffmpeg/Export.h"
#include "video/metadata/AVFormatContextHandle.h"

struct AVFrame;

namespace video::ffmpeg {

class EncoderSession_t;

class VIDEO_FFMPEG_EXPORT VideoEncodingStrategy_t : public EncodingStrategyIntf_t {
public:
    // Throws VideoExportException_t when no H.264 encoder of the quality opens (no stream is
    // added then). `threads`: the encoder's worker threads, 0 for one per processor
    // (CodecThreadCount).
    VideoEncodingStrategy_t(std::shared_ptr<AVFormatContextHandle_t> const& output,
                            VideoMetadataIntf_t const& video, Quality_t quality, int threads = 0);
    VideoEncodingStrategy_t(VideoEncodingStrategy_t const&) = delete;
    VideoEncodingStrategy_t& operator=(VideoEncodingStrategy_t const&) = delete;
    ~VideoEncodingStrategy_t() override;

    // At most one packet per call, in the encoder's time base. An empty sample, or one that is
    // not a Frame_t, drains the encoder: call it until it returns empty. The frame is left as
    // it was given (its pts and picture type are restored after the encoder took its copy).
    std::shared_ptr<EncodedSampleIntf_t> Encode(std::shared_ptr<MediaSampleIntf_t> const& sample) override;

    int StreamIndex() const { return streamIndex_; }
    // The encoder's time base, in which the packets are stamped.
    Rational_t TimeBase() const;
    // The FFmpeg name of the encoder that opened.
    std::string const& EncoderName() const { return encoderName_; }
    // Ticks of the encoder time base covered by the frames given so far.
    std::int64_t TickTotal() const { return tickTotal_; }

    // The encoders tried for a quality, in order (an unknown value counts as Low).
    static std::vector<std::string> EncoderNames(Quality_t quality);
    // Pictures from one key frame to the next, at every quality. GOPs are closed and every
    // export starts with an IDR picture, so an export cut at multiples of this interval can be
    // encoded in parts and the parts' packets joined.
    static constexpr int kKeyFrameInterval = 12;

private:
    void EncodeFrame(AVFrame& frame, double seconds);
    void CheckFrame(AVFrame const& frame) const;
    double FrameSeconds(double seconds) const;
    std::int64_t ToTicks(double seconds) const;
    std::shared_ptr<EncodedSampleIntf_t> NextPacket();

    std::shared_ptr<AVFormatContextHandle_t> output_;
    std::int64_t tickTotal_ = 0;
    int streamIndex_ = -1;
    std::unique_ptr<EncoderSession_t> session_;
    std::string encoderName_;
    // The time line: the running sum of the frames' durations, rounded to ticks only once per
    // frame, so rounding errors never add up.
    double sumSeconds_ = 0.0;
    double outputFrameSeconds_ = 0.0;  // stands in for a missing frame duration
    std::optional<std::int64_t> lastPts_;
    // Duration in ticks of each frame still inside the encoder, by pts, for its packet.
    std::map<std::int64_t, std::int64_t> pendingDurations_;
};

}  // namespace video::ffmpeg
