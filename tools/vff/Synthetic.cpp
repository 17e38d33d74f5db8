/*
 * Builds a test clip one output frame at a time and feeds it to the library's encoder. For each
 * picture the loop first writes the tone blocks that start by that picture's time, then draws and
 * writes the picture, so both streams advance together; leftover samples follow the last picture.
 * The drawing helpers write straight into the planes of frames taken from the allocators, and the
 * running sample count ties one tone block to the next. FinishWriting comes last, and a failure on
 * the way deletes the output file.
 */
#include "Synthetic.h"

#include <cmath>
#include <filesystem>
#include <numbers>

extern "C" {
#include <libavutil/frame.h>
}

#include "Error.h"
#include "Interrupt.h"
#include "OutputFormat.h"
#include "video/ffmpeg/FrameAllocationStrategy.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/StreamWriterStrategy.h"

namespace vff {
namespace {

// 3x5 digits, one row per 3 bits (most significant bit on the left).
constexpr unsigned char kDigits[10][5] = {
    {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7}, {5, 5, 7, 1, 1},
    {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};

// Clips the rectangle to the frame, so callers may pass one that lies partly or wholly outside.
void FillRect(AVFrame& f, int x0, int y0, int w, int h, unsigned char luma) {
    for (int y = std::max(0, y0); y < std::min(f.height, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(f.width, x0 + w); ++x) f.data[0][y * f.linesize[0] + x] = luma;
}

// The number must not be negative: a minus sign would index outside kDigits. Each digit takes 4
// cells, 3 drawn and 1 blank, so two digits at scale 2 get a dark box 2 * 8 + 2 = 18 pixels wide.
void DrawNumber(AVFrame& f, long number, int x0, int y0, int scale) {
    std::string digits = std::to_string(number);
    FillRect(f, x0 - scale, y0 - scale, int(digits.size()) * 4 * scale + scale, 7 * scale, 16);
    for (std::size_t i = 0; i < digits.size(); ++i)
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (kDigits[digits[i] - '0'][row] & (4 >> col))
                    FillRect(f, x0 + int(i) * 4 * scale + col * scale, y0 + row * scale, scale, scale, 235);
}

void DrawPicture(AVFrame& f, long n) {
    // Luma stays within 16 to 215, and the diagonal ramp shifts by 3 pixels per frame. It goes
    // first because the shapes below overwrite it.
    for (int y = 0; y < f.height; ++y)
        for (int x = 0; x < f.width; ++x) f.data[0][y * f.linesize[0] + x] = static_cast<unsigned char>(16 + (x + y + 3 * n) % 200);
    for (int y = 0; y < f.height / 2; ++y)
        for (int x = 0; x < f.width / 2; ++x) {
            f.data[1][y * f.linesize[1] + x] = static_cast<unsigned char>(64 + (x * 128) / (f.width / 2));
            f.data[2][y * f.linesize[2] + x] = static_cast<unsigned char>(64 + (y * 128) / (f.height / 2));
        }
    int box = f.height / 4;
    // The max keeps the modulo away from zero when the box is as wide as the frame or wider.
    FillRect(f, static_cast<int>((n * 4) % std::max(1, f.width - box)), f.height / 2, box, box, 235);
    // Frame 5 (binary 101) lights the blocks at x = 0 and x = 40. All 16 bits need a width above
    // 300.
    for (int bit = 0; bit < 16 && 20 * bit < f.width; ++bit)
        FillRect(f, 20 * bit, 0, 20, 16, (n >> bit) & 1 ? 255 : 0);
    DrawNumber(f, n, 16, 32, std::max(2, f.height / 60));
}

// `first` is the block's position in the whole clip, which keeps the sine's phase continuous
// across blocks.
void FillTone(AVFrame& f, std::int64_t first, double hz, int rate) {
    for (int ch = 0; ch < f.ch_layout.nb_channels; ++ch) {
        auto* samples = reinterpret_cast<float*>(f.extended_data[ch]);
        for (int i = 0; i < f.nb_samples; ++i)
            samples[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * double(first + i) / rate));
    }
}

}  // namespace

void WriteSyntheticClip(SyntheticClip const& clip) {
    OutputSettings const& format = clip.format;
    auto audioFormat = OutputAudio(format, format.path);
    // Checked before the try block, so a refused format does not delete a file already at that
    // path.
    if (!audioFormat || audioFormat->Format() != video::AudioFormat_t::FloatPlanar)
        throw Error("synthetic clips need a container with float planar audio: " + format.path);
    try {
        video::ffmpeg::StreamWriterStrategy_t writer(nullptr);
        writer.Open(OutputDescription(format, format.path), video::Quality_t::Medium);
        video::ffmpeg::FrameAllocationStrategy_t pictures(format.width, format.height, video::VideoFormat_t::YUV420P);
        video::ffmpeg::AudioFrameAllocationStrategy_t blocks(audioFormat->Clone());
        double frameDuration = double(format.frameRate.den) / format.frameRate.num;
        long frames = std::lround(clip.seconds / frameDuration);
        std::int64_t samples = std::llround(clip.seconds * format.sampleRate), written = 0;
        for (long n = 0; n < frames; ++n) {
            CheckInterrupted();
            double time = n * frameDuration;
            // At 48000 Hz and 30 frames per second, picture 0 is preceded by samples 0 to 1023 and
            // picture 1 (0.033 s) by the next 1024.
            while (written < samples && double(written) / format.sampleRate <= time) {
                int count = static_cast<int>(std::min<std::int64_t>(1024, samples - written));
                auto block = blocks.AllocateFrame(count);
                FillTone(*video::ffmpeg::FrameOf(block.get()), written, clip.toneHz, format.sampleRate);
                block->TimeStamp(double(written) / format.sampleRate);
                block->Duration(double(count) / format.sampleRate);
                writer.WriteAudioFrame(block);
                written += count;
            }
            auto picture = pictures.AllocateFrame();
            DrawPicture(*video::ffmpeg::FrameOf(picture.get()), n);
            picture->TimeStamp(time);
            picture->Duration(frameDuration);
            writer.WriteVideoFrame(picture);
        }
        while (written < samples) {
            int count = static_cast<int>(std::min<std::int64_t>(1024, samples - written));
            auto block = blocks.AllocateFrame(count);
            FillTone(*video::ffmpeg::FrameOf(block.get()), written, clip.toneHz, format.sampleRate);
            writer.WriteAudioFrame(block);
            written += count;
        }
        writer.FinishWriting();
    } catch (std::exception const& error) {
        // Unwinding has already destroyed the writer here. The error code overload keeps a failed
        // removal from replacing the original error.
        std::error_code ignored;
        std::filesystem::remove(format.path, ignored);
        if (Interrupted()) throw Error("interrupted");
        throw Error("cannot make " + format.path + ": " + MessageOf(error));
    }
}

}  // namespace vff
