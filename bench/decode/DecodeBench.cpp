// decode_bench: the library's video read path against the ffmpeg CLI on the same file, at the
// same decoder thread count (av_cpu_count()).
//   DecodeAll/Library     every frame through VideoSampleReaderFactory_t + PrerollableSampleReader_t
//   DecodeAll/FfmpegCli   ffmpeg -threads N -i FILE -f null -
//   SeekFirstFrame/...    seek + first frame at 10 points of the 30 s file: on a reader that is
//                         already open, on a new reader each time (opens the file, as the CLI
//                         does), and ffmpeg -ss T -i FILE -frames:v 1 -f null -
// The closing lines give the medians over the repetitions and the ratios.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "video/composition/EditableMedia.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

extern "C" {
#include <libavutil/cpu.h>
}

namespace {

// Goes into the ffmpeg command in File(). A file that already exists is reused whatever its
// length, so after changing this value delete the old file, or DecodeAllLibrary will count a
// different number of frames from kFrames.
constexpr int kSeconds = 30;
constexpr int kFrames = kSeconds * 30;
// The order jumps forward and back (1.3, 27.1, 4.9), so an open reader cannot get by with reading
// on. Each point must stay below kSeconds, since a seek without a frame is reported as an error.
constexpr double kSeekPoints[] = {1.3, 27.1, 4.9, 14.2, 8.05, 22.7, 2.5, 19.9, 11.6, 25.3};

std::string const& File() {
    // The lambda runs on the first call only; later calls return the same string, so calling
    // File() inside timed code costs no file system check.
    static std::string const path = [] {
        std::filesystem::create_directories(VFF_BENCH_MEDIA_DIR);
        std::string file = std::string(VFF_BENCH_MEDIA_DIR) + "/h264_1080p30.mp4";
        if (!std::filesystem::exists(file)) {
            // ffmpeg writes to a .tmp.mp4 name, and mv gives the final name only after it
            // succeeds. An interrupted run therefore leaves nothing that the exists() check would
            // accept next time.
            std::string const command =
                "ffmpeg -nostdin -v error -y -f lavfi -i \"testsrc2=size=1920x1080:rate=30:duration=" +
                std::to_string(kSeconds) +
                ",noise=alls=6:allf=t+u\" -c:v libx264 -preset veryfast -crf 23 -g 60 -bf 2 -pix_fmt yuv420p '" +
                file + ".tmp.mp4' && mv '" + file + ".tmp.mp4' '" + file + "'";
            if (std::system(command.c_str()) != 0) std::fprintf(stderr, "decode_bench: cannot make %s\n", file.c_str());
        }
        return file;
    }();
    return path;
}

// Each call makes a new container handle and reads the metadata again. Where it is called decides
// whether that cost is timed: DecodeAllLibrary calls it before its loop, SeekNewReader inside the
// timed callback.
std::shared_ptr<video::EditableMediaIntf_t> WholeFile() {
    auto handle = std::make_shared<video::ffmpeg::AVFormatContextHandle_t>(File(), video::ffmpeg::AVFormatContextOptions_t());
    return std::make_shared<video::EditableMedia_t>(video::ffmpeg::RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata());
}

struct Reader_t {
    // Members are initialised in declaration order: the factory takes the manager, and the
    // constructor takes source from the factory. Reordering them would use a member before it
    // exists.
    std::shared_ptr<video::ffmpeg::DemuxerManager_t> manager = std::make_shared<video::ffmpeg::DemuxerManager_t>();
    video::ffmpeg::VideoSampleReaderFactory_t factory{manager};
    std::shared_ptr<video::SeekableSourceIntf_t> source;
    explicit Reader_t(std::shared_ptr<video::EditableMediaIntf_t> const& clip) : source(factory.Reader(clip)) {}
};

// Blocks until the command has ended, so time measured around it includes starting the shell and
// the process. A missing ffmpeg also gives false, because the shell then exits with a nonzero
// status.
bool RunQuiet(std::string const& command) { return std::system(command.c_str()) == 0; }

std::string Threads() { return std::to_string(av_cpu_count()); }

// Medians per measurement name, for the closing summary.
std::map<std::string, std::vector<double>>& Figures() {
    // The name is both the printed label and the lookup key. Summarise must spell it exactly as
    // the benchmark does, or it finds an empty list and a median of 0.
    static std::map<std::string, std::vector<double>> figures;
    return figures;
}

// Takes a copy, so sorting leaves the recorded order alone. An even count averages the middle two:
// 4, 1, 3, 2 gives 2.5. Empty input gives 0, which Summarise reads as not measured.
double Median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    std::size_t const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void DecodeAllLibrary(benchmark::State& state) {
    auto const clip = WholeFile();
    for (auto _ : state) {
        auto const begin = std::chrono::steady_clock::now();
        // Built after the clock starts, because the CLI's time also includes its opening of the
        // file.
        Reader_t reader(clip);
        long frames = 0;
        while (reader.source->NextSample()) ++frames;
        // Read while the reader still exists, so its destruction is not part of the figure.
        double const elapsed = Seconds(begin);
        // Both sides' rates assume all 900 frames; a different count would compare unequal work.
        if (frames != kFrames) state.SkipWithError("frame count differs");
        Figures()["decode fps, library"].push_back(frames / elapsed);
        state.counters["fps"] = frames / elapsed;
    }
}

void DecodeAllFfmpegCli(benchmark::State& state) {
    std::string const command = "ffmpeg -nostdin -v error -threads " + Threads() + " -i '" + File() + "' -f null -";
    for (auto _ : state) {
        auto const begin = std::chrono::steady_clock::now();
        if (!RunQuiet(command)) state.SkipWithError("ffmpeg failed");
        double const elapsed = Seconds(begin);
        // The command reports no frame count, so a successful run is taken as the whole file: 900
        // frames in 1.5 s is 600 fps.
        Figures()["decode fps, ffmpeg CLI"].push_back(kFrames / elapsed);
        state.counters["fps"] = kFrames / elapsed;
    }
}

// Times `seek` at each point and records the milliseconds per seek under `name`.
template <typename Seek>
void TimeSeeks(benchmark::State& state, char const* name, Seek seek) {
    for (auto _ : state) {
        auto const begin = std::chrono::steady_clock::now();
        for (double t : kSeekPoints)
            if (!seek(t)) state.SkipWithError("no frame after the seek");
        // Averages over the ten points and converts to milliseconds: 0.5 s in total gives 50 ms
        // per seek.
        double const each = Seconds(begin) / std::size(kSeekPoints) * 1000.0;
        Figures()[name].push_back(each);
        state.counters["ms_per_seek"] = each;
    }
}

void SeekOpenReader(benchmark::State& state) {
    Reader_t reader(WholeFile());
    // One frame is read before timing, so the cost of getting the first frame from a new reader is
    // not charged to the first seek.
    reader.source->NextSample();
    TimeSeeks(state, "seek + first frame ms, library, open reader", [&](double t) {
        reader.source->Seek(t);
        return reader.source->NextSample() != nullptr;
    });
}

void SeekNewReader(benchmark::State& state) {
    TimeSeeks(state, "seek + first frame ms, library, new reader", [](double t) {
        // The reader lives only for this call, so opening and releasing it both count in the time,
        // as they do for a CLI process.
        Reader_t reader(WholeFile());
        reader.source->Seek(t);
        return reader.source->NextSample() != nullptr;
    });
}

void SeekFfmpegCli(benchmark::State& state) {
    TimeSeeks(state, "seek + first frame ms, ffmpeg CLI", [](double t) {
        // With -ss before -i, ffmpeg seeks in the input instead of decoding from the start and
        // dropping frames up to that time.
        return RunQuiet("ffmpeg -nostdin -v error -threads " + Threads() + " -ss " + std::to_string(t) + " -i '" +
                        File() + "' -frames:v 1 -f null -");
    });
}

// Side by side: the two sides of each comparison alternate, repetition by repetition.
void Register() {
    // Registered in a loop instead of with Repetitions(), which would run all repetitions of one
    // side before the other. Real time is used because the CLI's work happens in another process,
    // outside this one's CPU time.
    int const repetitions = 5;
    for (int i = 0; i < repetitions; ++i) {
        benchmark::RegisterBenchmark("DecodeAll/Library", DecodeAllLibrary)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("DecodeAll/FfmpegCli", DecodeAllFfmpegCli)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    for (int i = 0; i < repetitions; ++i) {
        benchmark::RegisterBenchmark("SeekFirstFrame/LibraryOpenReader", SeekOpenReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SeekFirstFrame/LibraryNewReader", SeekNewReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("SeekFirstFrame/FfmpegCli", SeekFfmpegCli)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
}

void Summarise() {
    std::printf("\nMedians over the repetitions (decoder threads: %s)\n", Threads().c_str());
    for (auto const& [name, values] : Figures()) std::printf("  %-46s %10.2f\n", name.c_str(), Median(values));
    // operator[] adds an empty entry for a name that was not measured, so these lookups come after
    // the loop that prints the figures.
    auto median = [](char const* name) { return Median(Figures()[name]); };
    double const library = median("decode fps, library");
    double const cli = median("decode fps, ffmpeg CLI");
    // A zero median means the CLI benchmark did not run, for instance because of a filter. 570 fps
    // against 600 prints 0.950.
    if (cli > 0) std::printf("  decode ratio library / ffmpeg CLI: %.3f (goal >= 0.95)\n", library / cli);
    double const seekCli = median("seek + first frame ms, ffmpeg CLI");
    // These figures are times, not rates, so the CLI goes on top: 60 ms against 20 ms prints 3.00,
    // and above 1 the library is faster.
    if (seekCli > 0) {
        std::printf("  seek ratio ffmpeg CLI / library, open reader: %.2f\n", seekCli / median("seek + first frame ms, library, open reader"));
        std::printf("  seek ratio ffmpeg CLI / library, new reader:  %.2f\n", seekCli / median("seek + first frame ms, library, new reader"));
    }
}

}  // namespace

int main(int argc, char** argv) {
    // One untimed pass, so that the file is in the page cache for both sides.
    RunQuiet("ffmpeg -nostdin -v error -i '" + File() + "' -f null -");
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The figures live in this program's own map, so they are still there after the benchmark
    // library has shut down.
    Summarise();
    return 0;
}
