/*
 * Makes test input for the exporters and reads their output back for comparison. Generated tones
 * and patterns, or frames decoded from a file, are wrapped in the program's own frame types with
 * times in seconds. Files are examined in two ways: through FFmpeg's libraries for packets,
 * extradata and pictures, and through the ffprobe program for stream lists and sample counts. The
 * picture helpers build on one another, from DecodeVideo through LumaOf to DecodePictures, whose
 * results Psnr and DrawnFrameNumber evaluate.
 */
#include "export/ExportTestUtil.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/imgutils.h>
}

#include "base/string/WStrToStr.h"
#include "support/ReferenceDecode.h"
#include "video/ffmpeg/impl/FfmpegPtr.h"

namespace vff::test {
namespace {

using video::ffmpeg::AudioFrame_t;
using video::ffmpeg::Frame_t;

// A missing time stamp becomes 0.0 and can't be told from a real zero afterwards. 3000 ticks at
// 1/90000 give about 0.0333 s.
double Seconds(std::int64_t ticks, AVRational timeBase) {
    return ticks == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(ticks) * av_q2d(timeBase);
}

template <typename FrameType>
std::shared_ptr<FrameType> Wrap(AVFrame& decoded, double timeStamp, double duration) {
    auto frame = std::make_shared<FrameType>();
    // Moves the picture or samples out without copying and leaves decoded blank, so callers have
    // to read its fields before or in the call to Wrap.
    av_frame_move_ref(frame->Frame(), &decoded);
    frame->TimeStamp(timeStamp);
    frame->Duration(duration);
    return frame;
}

// The command goes through the shell and the callers put the path in single quotes, so a path must
// not contain one. The exit status is not passed on; a failed command shows only in its output.
std::string Run(std::string const& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    pclose(pipe);
    return output;
}

// ffprobe prints N/A for a value it does not know. That is no number, so std::stod throws and the
// result is 0.0.
double ToDouble(std::string const& text) {
    try {
        return std::stod(text);
    } catch (...) {
        return 0.0;
    }
}

}  // namespace

std::vector<FramePtr> DecodeVideo(std::string const& path, int limit) {
    std::vector<FramePtr> frames;
    DecodeStream(path, AVMEDIA_TYPE_VIDEO, [&](AVFrame& decoded, AVStream const& stream) {
        // Taken from the stream's average rate, so every frame gets the same duration: 30/1 gives
        // 1/30 s.
        double const duration = av_q2d(av_inv_q(stream.avg_frame_rate));
        // The container's pts as they are (FFmpeg's best-effort guess would mend bad ones).
        std::int64_t const pts = decoded.pts != AV_NOPTS_VALUE ? decoded.pts : decoded.best_effort_timestamp;
        frames.push_back(Wrap<Frame_t>(decoded, Seconds(pts, stream.time_base), duration));
        // False once limit frames are stored, which ends the decoding early.
        return static_cast<int>(frames.size()) < limit;
    });
    return frames;
}

std::vector<FramePtr> DecodeAudio(std::string const& path) {
    std::vector<FramePtr> frames;
    DecodeStream(path, AVMEDIA_TYPE_AUDIO, [&](AVFrame& decoded, AVStream const& stream) {
        // Follows from the samples in the frame itself, so a shorter last frame also gets a
        // shorter duration: 1024 samples at 48000 Hz last about 0.0213 s.
        double const duration = static_cast<double>(decoded.nb_samples) / decoded.sample_rate;
        frames.push_back(Wrap<AudioFrame_t>(decoded, Seconds(decoded.best_effort_timestamp, stream.time_base), duration));
        return true;
    });
    return frames;
}

std::vector<FramePtr> ToneFrames(AVSampleFormat format, int rate, int channels, int total, int chunk) {
    std::vector<FramePtr> frames;
    for (int start = 0; start < total; start += chunk) {
        auto frame = std::make_shared<AudioFrame_t>();
        AVFrame* f = frame->Frame();
        f->format = format;
        f->sample_rate = rate;
        // The last frame takes what is left: a total of 2500 in chunks of 1024 gives 1024, 1024
        // and 452 samples.
        f->nb_samples = std::min(chunk, total - start);
        av_channel_layout_default(&f->ch_layout, channels);
        // Allocates by the format, sample count and channel layout, so all three have to be set
        // before.
        av_frame_get_buffer(f, 0);
        bool const planar = av_sample_fmt_is_planar(format);
        for (int i = 0; i < f->nb_samples; ++i) {
            // The phase counts from the start of the whole tone, so the sine runs on across frame
            // borders without a jump.
            double const value = 0.5 * std::sin(2.0 * M_PI * 440.0 * (start + i) / rate);
            for (int c = 0; c < channels; ++c) {
                int const plane = planar ? c : 0;
                // Planar formats have one plane per channel, interleaved ones a single plane. In
                // stereo, sample 3 of channel 1 is slot 3 of plane 1, or slot 7 of plane 0.
                int const slot = planar ? i : i * channels + c;
                // Any format other than the two 16-bit ones is filled as float, so callers may
                // pass only S16 or FLT, planar or not.
                if (format == AV_SAMPLE_FMT_S16 || format == AV_SAMPLE_FMT_S16P)
                    reinterpret_cast<std::int16_t*>(f->extended_data[plane])[slot] = static_cast<std::int16_t>(value * 32767);
                else
                    reinterpret_cast<float*>(f->extended_data[plane])[slot] = static_cast<float>(value);
            }
        }
        frame->TimeStamp(static_cast<double>(start) / rate);
        frame->Duration(static_cast<double>(f->nb_samples) / rate);
        frames.push_back(frame);
    }
    return frames;
}

std::vector<FramePtr> PatternFrames(int width, int height, int count, double duration) {
    std::vector<FramePtr> frames;
    for (int n = 0; n < count; ++n) {
        auto frame = std::make_shared<Frame_t>();
        AVFrame* f = frame->Frame();
        f->format = AV_PIX_FMT_YUV420P;
        f->width = width;
        f->height = height;
        av_frame_get_buffer(f, 0);
        // A diagonal ramp that moves on by 4 levels per frame, so neighbouring frames differ; it
        // repeats after 64 frames (4 * 64 = 256). Rows are addressed by linesize, which may be
        // larger than the width.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<std::uint8_t>((x + y + 4 * n) & 0xff);
        // 128 is neutral chroma, which leaves the picture grey. The planes are half the size each
        // way, so width and height should be even.
        for (int plane = 1; plane < 3; ++plane)
            for (int y = 0; y < height / 2; ++y) std::memset(f->data[plane] + y * f->linesize[plane], 128, width / 2);
        frame->TimeStamp(n * duration);
        frame->Duration(duration);
        frames.push_back(frame);
    }
    return frames;
}

video::VideoInfo_t VideoInfo(int width, int height, video::Rational_t timeBase, video::Rational_t frameRate) {
    video::VideoInfo_t info;
    info.width = static_cast<unsigned>(width);
    info.height = static_cast<unsigned>(height);
    info.format = video::VideoFormat_t::YUV420P;
    info.timeBase = timeBase;
    info.frameRate = frameRate;
    return info;
}

video::AudioInfo_t AudioInfo(video::AudioFormat_t format, int rate, int channels) {
    video::AudioInfo_t info;
    info.sampleRate = rate;
    info.channels = channels;
    info.format = format;
    // Follows from the channel count: two channels give 3, one gives 4 and any other number 0.
    info.channelLayout = channels == 2 ? 3 : (channels == 1 ? 4 : 0);
    info.bitRate = 128000;
    info.timeBase = {1, rate};
    return info;
}

// A missing video or audio description becomes a null pointer. With both missing the result
// carries only the path, which is enough for the tests that just open a container.
std::unique_ptr<video::FileMetadata_t> Output(std::string const& path, std::optional<video::VideoInfo_t> video,
                                              std::optional<video::AudioInfo_t> audio) {
    return std::make_unique<video::FileMetadata_t>(
        base::string::StrToWStr(path), video ? std::make_unique<video::VideoMetadata_t>(*video) : nullptr,
        audio ? std::make_unique<video::AudioMetadata_t>(*audio) : nullptr);
}

std::vector<ProbedStream> Probe(std::string const& path) {
    std::string const text = Run("ffprobe -v error -count_frames -show_entries "
                                 "stream=index,codec_type,codec_name,nb_read_frames,start_time,duration -of csv=p=0 '" +
                                 path + "'");
    std::vector<ProbedStream> streams;
    std::istringstream lines(text);
    std::string line;
    // A row counts only if its index is the next one expected. After streams 0 and 1 that is 2, so
    // a repeated row 0 or 1 is passed over.
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::istringstream row(line);
        std::string field;
        while (std::getline(row, field, ',')) fields.push_back(field);
        // Columns: index, codec_name, codec_type, start_time, duration, nb_read_frames. MPEG-TS
        // lists its streams a second time under their program.
        if (fields.size() < 6 || std::atoi(fields[0].c_str()) != static_cast<int>(streams.size())) continue;
        // ffprobe prints the codec name before the type whatever order was asked for, hence
        // fields[2] before fields[1].
        streams.push_back({fields[2], fields[1], std::atol(fields[5].c_str()), ToDouble(fields[3]), ToDouble(fields[4])});
    }
    return streams;
}

long ProbeAudioSamples(std::string const& path) {
    std::string const text = Run("ffprobe -v error -select_streams a:0 -show_entries frame=nb_samples -of csv=p=0 '" +
                                 path + "'");
    // ffprobe prints one line per decoded frame, so the sum is what a decoder delivers and not
    // what the container states.
    long total = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) total += std::atol(line.c_str());
    return total;
}

std::vector<ReadPacket> ReadPackets(std::string const& path) {
    InputPtr input = OpenInput(path);
    std::vector<ReadPacket> packets;
    video::ffmpeg::PacketPtr packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        AVStream const& stream = *input->streams[packet->stream_index];
        // The duration is kept both in seconds and in the stream's own ticks. The data is copied
        // because the packet is emptied for the next read.
        packets.push_back({packet->stream_index, stream.codecpar->codec_type == AVMEDIA_TYPE_VIDEO,
                           Seconds(packet->pts, stream.time_base), Seconds(packet->dts, stream.time_base), Seconds(packet->duration, stream.time_base),
                           packet->duration, std::vector<std::uint8_t>(packet->data, packet->data + packet->size)});
        av_packet_unref(packet.get());
    }
    return packets;
}

double StreamSpan(std::vector<ReadPacket> const& packets, bool video) {
    // The limits start the wrong way round, so the first matching packet sets both. If there is
    // none, end stays below first and the span is 0.
    double first = 1e300, end = -1e300;
    for (ReadPacket const& packet : packets) {
        if (packet.video != video) continue;
        // Packets come in decode order, so the lowest pts and the highest end may lie anywhere in
        // the list.
        first = std::min(first, packet.pts);
        end = std::max(end, packet.pts + packet.duration);
    }
    return end > first ? end - first : 0.0;
}

std::vector<std::uint8_t> Extradata(std::string const& path, bool video) {
    InputPtr input = OpenInput(path);
    int const index = av_find_best_stream(input.get(), video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    // A file without such a stream gives an empty result, the same as a stream without extradata.
    if (index < 0) return {};
    AVCodecParameters const& parameters = *input->streams[index]->codecpar;
    return std::vector<std::uint8_t>(parameters.extradata, parameters.extradata + parameters.extradata_size);
}

Picture LumaOf(video::ffmpeg::Frame_t const& frame) {
    AVFrame const& f = *frame.Frame();
    Picture picture{{}, f.width, f.height, frame.TimeStamp()};
    // Copies only the visible width of each row. The padding up to linesize would otherwise shift
    // the rows and spoil comparisons.
    for (int y = 0; y < f.height; ++y) picture.luma.insert(picture.luma.end(), f.data[0] + y * f.linesize[0], f.data[0] + y * f.linesize[0] + f.width);
    return picture;
}

std::vector<Picture> DecodePictures(std::string const& path) {
    std::vector<Picture> pictures;
    for (FramePtr const& frame : DecodeVideo(path)) pictures.push_back(LumaOf(*frame));
    return pictures;
}

double Psnr(Picture const& a, Picture const& b) {
    // Pictures that cannot be compared score 0.0, so a check for a minimum quality fails on them.
    if (a.luma.size() != b.luma.size() || a.luma.empty()) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.luma.size(); ++i) {
        double const d = static_cast<double>(a.luma[i]) - b.luma[i];
        sum += d * d;
    }
    double const mse = sum / static_cast<double>(a.luma.size());
    // Equal pictures would divide by zero, so they get 99.0. An mse of 1 gives about 48.1 dB.
    return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

int DrawnFrameNumber(Picture const& picture) {
    int number = 0;
    // Each bit is a cell 20 pixels wide, read at its centre in row 8, lowest bit on the left.
    // Bright cells at x = 10 and x = 50 set bits 0 and 2, which is frame 5. A width of 320 has
    // room for all 16 bits.
    for (int bit = 0; bit < 16 && 20 * bit + 10 < picture.width; ++bit)
        if (picture.luma[8 * picture.width + 20 * bit + 10] > 128) number |= 1 << bit;
    return number;
}

std::string X264Options(std::string const& path) {
    for (ReadPacket const& packet : ReadPackets(path)) {
        if (!packet.video) continue;
        std::string const bytes(packet.data.begin(), packet.data.end());
        size_t const begin = bytes.find("x264 - core");
        // Only the first video packet is searched: if the text is not in there, the result is
        // empty.
        if (begin == std::string::npos) return {};
        return bytes.substr(begin, bytes.find('\0', begin) - begin);
    }
    return {};
}

int OpenDescriptors() {
    int count = 0;
    // The iterator's own descriptor is counted as well, so only the difference between two calls
    // tells something. It relies on Linux's /proc.
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

void RecordingMetadataWriter::SetMetadata(std::unique_ptr<video::FileMetadataIntf_t> file) {
    ++setCalls;
    // The path is kept because file is owned here and destroyed on return. A null file leaves an
    // empty path.
    describedPath = file ? file->Path() : L"";
}

void RecordingMetadataWriter::WriteMetadata(std::wstring const& path) {
    writtenPaths.push_back(path);
    std::string const narrow = base::string::WStrToStr(path);
    // Size and readability are taken during the call, so a test can tell whether the container was
    // already complete when its metadata was due. file_size throws if the file does not exist.
    sizeWhenWritten = static_cast<long>(std::filesystem::file_size(narrow));
    AVFormatContext* context = nullptr;
    readableWhenWritten = avformat_open_input(&context, narrow.c_str(), nullptr, nullptr) >= 0 &&
                          avformat_find_stream_info(context, nullptr) >= 0;
    // Also right after a failed open: context is then null, which avformat_close_input accepts.
    avformat_close_input(&context);
}

}  // namespace vff::test
