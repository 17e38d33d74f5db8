// Transform speed against the ffmpeg CLI running the same filter chain on the same input.
//
// Letterbox: 1440x1080 yuv420p pictures (testsrc2, made once by the CLI as a raw file) through
// VideoFilterGraph_t into 1920x1080 (pillarbox) and 1280x720 (scaled and pillarboxed).
// Audio: 10 minutes of a 44.1 kHz mono s16 tone through the chain AudioTransformFactory_t
// builds for a clip (filter graph to 48 kHz stereo float planar with volume 0.5, 2 s fades in
// and out, re-batching into 1024-sample frames).
//
// The library side is timed on pictures and blocks already in memory. The CLI side is one
// process with the filter chain minus one without it on the same raw input (reading, decoding
// the raw input and the null output cost the same in both), so both figures are the filters'
// own cost. The CLI's filtered audio run also interleaves and copies its 48 kHz stereo output
// for the null muxer, which the baseline does not: that small cost counts against the CLI.
//
// items_per_second is per second of wall-clock time on both sides (the scaler runs on several
// threads); cpu_rate is per CPU second of all threads, which a busy machine disturbs less.
//
//   transforms_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "video/composition/EditableMedia.h"
#include "video/composition/TransformMetadata.h"
#include "video/ffmpeg/AudioTransformFactory.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/VideoFilterGraph.h"
#include "video/metadata/MediaDescriptions.h"

namespace {

namespace fs = std::filesystem;
using video::ffmpeg::AudioFrame_t;
using video::ffmpeg::Frame_t;

constexpr int kWidth = 1440, kHeight = 1080, kPictures = 100;
// The CLI reads the raw pictures this many times in one run, so that process start-up and
// timing noise stay small against the filters' cost.
constexpr int kCliLoops = 10;
// The library cycles over this many pictures (7 MB, within the last-level cache), as pictures
// reach it just decoded; the CLI's raw pictures, too, are read just before they are filtered.
constexpr std::size_t kHotPictures = 3;
constexpr int kInRate = 44100, kOutRate = 48000, kSeconds = 600, kBlock = 1024;

fs::path Dir() { return fs::temp_directory_path() / "transforms_bench"; }
fs::path Pictures() { return Dir() / "src_1440x1080.yuv"; }
fs::path Tone() { return Dir() / "tone_44k_mono.s16"; }

void Shell(std::string const& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void MakeSources() {
    fs::create_directories(Dir());
    if (!fs::exists(Pictures()))
        Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1440x1080:rate=25 -frames:v " +
              std::to_string(kPictures) + " -pix_fmt yuv420p -f rawvideo '" + Pictures().string() + "'");
    if (!fs::exists(Tone()))
        Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=1000:sample_rate=44100 -t " +
              std::to_string(kSeconds) + " -ac 1 -f s16le '" + Tone().string() + "'");
}

std::vector<char> ReadAll(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

struct Cost {
    double wall = 0.0;
    double cpu = 0.0;  // every thread
};

double ChildrenCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

Cost Run(std::string const& command) {
    double const cpu = ChildrenCpuSeconds();
    auto const start = std::chrono::steady_clock::now();
    Shell(command);
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
            ChildrenCpuSeconds() - cpu};
}

// The CLI's cost of `filters`: a run with them minus a run without them on the same input.
Cost CliFilterCost(std::string const& input, std::string const& filters, std::string const& output) {
    std::string const run = "ffmpeg -nostdin -v error -y " + input;
    Cost const with = Run(run + " " + filters + " " + output + " -f null -");
    Cost const without = Run(run + " -f null -");
    return {std::max(with.wall - without.wall, 1e-6), std::max(with.cpu - without.cpu, 1e-6)};
}

// Process CPU seconds, every thread.
double ProcessCpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void ReportCpuRate(benchmark::State& state, double items, double cpuSeconds) {
    state.counters["cpu_rate"] = items / std::max(cpuSeconds, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Letterbox

std::vector<std::shared_ptr<Frame_t>> LoadPictures() {
    std::vector<char> const raw = ReadAll(Pictures());
    std::size_t const size = kWidth * kHeight * 3 / 2;
    std::vector<std::shared_ptr<Frame_t>> pictures;
    for (std::size_t offset = 0; offset + size <= raw.size(); offset += size) {
        auto picture = std::make_shared<Frame_t>();
        AVFrame* frame = picture->Frame();
        frame->width = kWidth;
        frame->height = kHeight;
        frame->format = AV_PIX_FMT_YUV420P;
        av_frame_get_buffer(frame, 0);
        char const* plane = raw.data() + offset;
        for (int p = 0; p < 3; ++p) {
            int const w = p ? kWidth / 2 : kWidth, h = p ? kHeight / 2 : kHeight;
            for (int row = 0; row < h; ++row)
                std::copy_n(plane + row * w, w, frame->data[p] + row * frame->linesize[p]);
            plane += w * h;
        }
        pictures.push_back(picture);
    }
    return pictures;
}

std::unique_ptr<video::VideoMetadataIntf_t> Picture(unsigned int width, unsigned int height) {
    video::VideoInfo_t info;
    info.width = width;
    info.height = height;
    info.format = video::VideoFormat_t::YUV420P;
    info.timeBase = {1, 25};
    info.frameRate = {25, 1};
    return std::make_unique<video::VideoMetadata_t>(info);
}

// A new reference to the same picture: the graph takes over what it is given.
std::shared_ptr<Frame_t> Ref(Frame_t const& source, std::shared_ptr<Frame_t> fresh) {
    av_frame_ref(fresh->Frame(), source.Frame());
    fresh->TimeStamp(source.TimeStamp());
    fresh->Duration(source.Duration());
    return fresh;
}

void BM_LetterboxLibrary(benchmark::State& state) {
    MakeSources();
    auto const pictures = LoadPictures();
    auto const outW = static_cast<unsigned int>(state.range(0)),
               outH = static_cast<unsigned int>(state.range(1));
    video::ffmpeg::VideoFilterGraph_t graph(Picture(kWidth, kHeight), Picture(outW, outH));
    std::size_t index = 0;
    double const cpu = ProcessCpuSeconds();
    for (auto _ : state) {
        graph.ProcessSample(Ref(*pictures[index++ % kHotPictures], std::make_shared<Frame_t>()));
        auto out = graph.NextSample();
        benchmark::DoNotOptimize(out);
    }
    ReportCpuRate(state, static_cast<double>(state.iterations()), ProcessCpuSeconds() - cpu);
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("frames/s");
}

void BM_LetterboxCli(benchmark::State& state) {
    MakeSources();
    std::string const description = video::ffmpeg::VideoFilterGraph_t::FilterDescription(
        kWidth, kHeight, static_cast<unsigned int>(state.range(0)),
        static_cast<unsigned int>(state.range(1)));
    std::string const input = "-stream_loop " + std::to_string(kCliLoops - 1) +
                              " -f rawvideo -pix_fmt yuv420p -s 1440x1080 -r 25 -i '" + Pictures().string() +
                              "'";
    double cpu = 0.0;
    for (auto _ : state) {
        Cost const cost = CliFilterCost(input, "-vf '" + description + "'", "-pix_fmt yuv420p");
        state.SetIterationTime(cost.wall);
        cpu += cost.cpu;
    }
    ReportCpuRate(state, static_cast<double>(state.iterations() * kPictures * kCliLoops), cpu);
    state.SetItemsProcessed(state.iterations() * kPictures * kCliLoops);
    state.SetLabel("frames/s");
}

BENCHMARK(BM_LetterboxLibrary)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LetterboxCli)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Audio chain

std::vector<std::shared_ptr<AudioFrame_t>> LoadTone() {
    std::vector<char> const raw = ReadAll(Tone());
    std::size_t const samples = raw.size() / 2;
    std::vector<std::shared_ptr<AudioFrame_t>> blocks;
    for (std::size_t first = 0; first < samples; first += kBlock) {
        int const count = static_cast<int>(std::min<std::size_t>(kBlock, samples - first));
        auto block = std::make_shared<AudioFrame_t>();
        AVFrame* frame = block->Frame();
        frame->format = AV_SAMPLE_FMT_S16;
        av_channel_layout_default(&frame->ch_layout, 1);
        frame->sample_rate = kInRate;
        frame->nb_samples = count;
        av_frame_get_buffer(frame, 0);
        std::copy_n(raw.data() + first * 2, count * 2, frame->data[0]);
        block->TimeStamp(static_cast<double>(first) / kInRate);
        block->Duration(static_cast<double>(count) / kInRate);
        blocks.push_back(block);
    }
    return blocks;
}

std::unique_ptr<video::AudioMetadataIntf_t> Audio(video::AudioFormat_t format, int rate, int channels,
                                                  int layout) {
    video::AudioInfo_t info;
    info.format = format;
    info.sampleRate = rate;
    info.channels = channels;
    info.channelLayout = layout;
    info.bitsPerSample = format == video::AudioFormat_t::S16 ? 16 : 32;
    info.timeBase = {1, rate};
    return std::make_unique<video::AudioMetadata_t>(info);
}

std::unique_ptr<video::TransformIntf_t> Chain() {
    auto file = std::make_unique<video::FileMetadata_t>(L"tone.s16", nullptr,
                                                        Audio(video::AudioFormat_t::S16, kInRate, 1, 0x4));
    auto clip = std::make_shared<video::EditableMedia_t>(
        std::move(file), 0.0, double(kSeconds), 1.0, 0.5, base::containers::optional<double>{},
        base::containers::optional<double>{}, base::containers::optional<base::graphics::Size_t>{});
    clip->Transforms().push_back(std::make_unique<video::AudioFadeInMetadata_t>(2.0));
    clip->Transforms().push_back(std::make_unique<video::AudioFadeOutMetadata_t>(2.0));
    clip->Transforms().push_back(std::make_unique<video::PreEncodingTransformMetadata_t>());
    video::ffmpeg::AudioTransformFactory_t factory(Audio(video::AudioFormat_t::FloatPlanar, kOutRate, 2, 0x3),
                                                   nullptr, nullptr);
    return factory.CreateTransforms(clip);
}

void BM_AudioChainLibrary(benchmark::State& state) {
    MakeSources();
    auto const blocks = LoadTone();
    std::int64_t delivered = 0;
    double const cpu = ProcessCpuSeconds();
    for (auto _ : state) {
        auto chain = Chain();
        auto take = [&] {
            while (auto out = chain->NextSample()) delivered += video::ffmpeg::FrameOf(out.get())->nb_samples;
        };
        for (auto const& block : blocks) {
            chain->ProcessSample(Ref(*block, std::make_shared<AudioFrame_t>()));
            take();
        }
        chain->ProcessSample(nullptr);
        take();
    }
    ReportCpuRate(state, static_cast<double>(state.iterations()) * kSeconds * kInRate,
                  ProcessCpuSeconds() - cpu);
    state.counters["out_samples"] = static_cast<double>(delivered) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds) * kInRate);
    state.SetLabel("input samples/s");
}

void BM_AudioChainCli(benchmark::State& state) {
    MakeSources();
    std::string const input = "-f s16le -ar 44100 -ac 1 -i '" + Tone().string() + "'";
    std::string const filters =
        "-af 'volume=0.5,aformat=sample_fmts=fltp:channel_layouts=0x3:sample_rates=48000,"
        "afade=t=in:st=0:d=2,afade=t=out:st=" +
        std::to_string(kSeconds - 2) + ":d=2,asetnsamples=n=1024:p=0'";
    double cpu = 0.0;
    for (auto _ : state) {
        Cost const cost = CliFilterCost(input, filters, "-c:a pcm_f32le");
        state.SetIterationTime(cost.wall);
        cpu += cost.cpu;
    }
    ReportCpuRate(state, static_cast<double>(state.iterations()) * kSeconds * kInRate, cpu);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kSeconds) * kInRate);
    state.SetLabel("input samples/s");
}

BENCHMARK(BM_AudioChainLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AudioChainCli)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
