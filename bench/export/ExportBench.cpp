// Export speed and memory against the ffmpeg CLI.
//
// A raw source (yuv420p pictures and 48 kHz stereo float audio, made once by the ffmpeg CLI) is
// exported to MP4 at each quality twice per repetition, side by side: by this program through
// StreamWriterStrategy_t, and by the ffmpeg CLI with the settings x264 wrote into our stream
// (preset, crf, keyint, threads). Each run is a child process, so CPU seconds and peak memory are
// its own (wait4). The closing note gives the medians and the ratios library / CLI.
//
//   EXPORT_BENCH_SIZE=1280x720 EXPORT_BENCH_FRAMES=120 EXPORT_BENCH_REPETITIONS=5 export_bench
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "base/string/WStrToStr.h"
#include "video/ffmpeg/Frame.h"
#include "video/ffmpeg/StreamWriterStrategy.h"
#include "video/metadata/MediaDescriptions.h"

namespace {

namespace fs = std::filesystem;
using video::Quality_t;

// MakeSource and CliCommand spell the same rate as the text 48000; change all of them together.
constexpr int kRate = 48000;
// Samples per channel in one block, which is also the usual AAC frame length; at 48 kHz it lasts
// about 21.3 ms.
constexpr int kAudioBlock = 1024;
// The ffmpeg commands repeat this as rate=30 and -r 30, so it cannot be changed here alone.
constexpr int kFps = 30;

struct Source {
    int width = 1280;
    int height = 720;
    int frames = 120;
    fs::path dir;
    fs::path Video() const { return dir / "src.yuv"; }
    fs::path Audio() const { return dir / "src.f32"; }
};

// Called in the parent and again in each export child. The child inherits the environment and so
// arrives at the same source, which is why its command line carries only the quality and the
// output path.
Source Configured() {
    Source source;
    if (char const* size = std::getenv("EXPORT_BENCH_SIZE")) std::sscanf(size, "%dx%d", &source.width, &source.height);
    if (char const* frames = std::getenv("EXPORT_BENCH_FRAMES")) source.frames = std::atoi(frames);
    // Size and frame count are part of the directory name, e.g. export_bench_1280x720_120, so
    // files made for one configuration are not picked up by another.
    source.dir = fs::temp_directory_path() /
                 ("export_bench_" + std::to_string(source.width) + "x" + std::to_string(source.height) + "_" +
                  std::to_string(source.frames));
    return source;
}

int Shell(std::string const& command) { return std::system(command.c_str()); }

void MakeSource(Source const& source) {
    fs::create_directories(source.dir);
    // Only existence is checked. After changing the commands below, delete the directory to have
    // the files made again.
    if (fs::exists(source.Video()) && fs::exists(source.Audio())) return;
    std::string const size = std::to_string(source.width) + "x" + std::to_string(source.height);
    // The sound lasts as long as the pictures: 120 frames at 30 fps make 4 s, or 192000 samples
    // per channel.
    double const seconds = static_cast<double>(source.frames) / kFps;
    Shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=" + size + ":rate=30 -frames:v " +
          std::to_string(source.frames) + " -pix_fmt yuv420p -f rawvideo '" + source.Video().string() + "'");
    Shell("ffmpeg -nostdin -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t " + std::to_string(seconds) +
          " -ac 2 -f f32le '" + source.Audio().string() + "'");
}

char const* Name(Quality_t quality) {
    switch (quality) {
        case Quality_t::Low: return "Low";
        case Quality_t::Medium: return "Medium";
        case Quality_t::High: return "High";
        case Quality_t::Best: return "Best";
    }
    return "?";
}

// --- the library side, run in a child process ------------------------------------------------

std::shared_ptr<video::ffmpeg::Frame_t> ReadPicture(std::ifstream& in, Source const& source, int index) {
    auto frame = std::make_shared<video::ffmpeg::Frame_t>();
    AVFrame* f = frame->Frame();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = source.width;
    f->height = source.height;
    // Format, width and height must be set first, because the plane sizes are worked out from
    // them.
    av_frame_get_buffer(f, 0);
    for (int plane = 0; plane < 3; ++plane) {
        // Planes 1 and 2 hold colour at half size in both directions. At 1280x720 they are
        // 640x360, so one picture takes 921600 + 2 * 230400 = 1382400 bytes in the file.
        int const w = plane ? source.width / 2 : source.width;
        int const h = plane ? source.height / 2 : source.height;
        // Read row by row, because linesize may be larger than the visible width while the raw
        // file has no padding between rows.
        for (int y = 0; y < h; ++y) in.read(reinterpret_cast<char*>(f->data[plane] + y * f->linesize[plane]), w);
    }
    frame->TimeStamp(static_cast<double>(index) / kFps);
    frame->Duration(1.0 / kFps);
    return frame;
}

// `start` is the number of samples per channel before this block and sets its time stamp. Returns
// null at the end of the file, which ends the loops in RunLibraryExport.
std::shared_ptr<video::ffmpeg::AudioFrame_t> ReadAudio(std::ifstream& in, std::int64_t start) {
    std::vector<float> interleaved(2 * kAudioBlock);
    in.read(reinterpret_cast<char*>(interleaved.data()), static_cast<std::streamsize>(interleaved.size() * sizeof(float)));
    // One stereo sample is 8 bytes, so a full block of 8192 bytes gives 1024. The last block may
    // be shorter: 192000 samples are 187 full blocks and one of 512.
    int const samples = static_cast<int>(in.gcount() / (2 * sizeof(float)));
    if (samples == 0) return nullptr;
    auto frame = std::make_shared<video::ffmpeg::AudioFrame_t>();
    AVFrame* f = frame->Frame();
    f->format = AV_SAMPLE_FMT_FLTP;
    f->sample_rate = kRate;
    f->nb_samples = samples;
    av_channel_layout_default(&f->ch_layout, 2);
    av_frame_get_buffer(f, 0);
    // The file alternates left and right, while the frame has one plane per channel: sample 3
    // comes from interleaved[6] and interleaved[7].
    for (int i = 0; i < samples; ++i)
        for (int c = 0; c < 2; ++c) reinterpret_cast<float*>(f->data[c])[i] = interleaved[2 * i + c];
    frame->TimeStamp(static_cast<double>(start) / kRate);
    frame->Duration(static_cast<double>(samples) / kRate);
    return frame;
}

// Runs in the child process, so that the time, CPU and memory seen by Measure belong to one
// export. The return value becomes the child's exit status.
int RunLibraryExport(Source const& source, Quality_t quality, std::string const& out) {
    video::VideoInfo_t videoInfo;
    videoInfo.width = static_cast<unsigned>(source.width);
    videoInfo.height = static_cast<unsigned>(source.height);
    videoInfo.format = video::VideoFormat_t::YUV420P;
    videoInfo.timeBase = {1, kFps};
    videoInfo.frameRate = {kFps, 1};
    video::AudioInfo_t audioInfo;
    audioInfo.sampleRate = kRate;
    audioInfo.channels = 2;
    audioInfo.channelLayout = 3;
    audioInfo.format = video::AudioFormat_t::FloatPlanar;
    // Must agree with -b:a 128k in CliCommand; the settings check compares only the video options.
    audioInfo.bitRate = 128000;
    audioInfo.timeBase = {1, kRate};
    video::ffmpeg::StreamWriterStrategy_t writer(nullptr);
    writer.Open(std::make_unique<video::FileMetadata_t>(base::string::StrToWStr(out),
                                                        std::make_unique<video::VideoMetadata_t>(videoInfo),
                                                        std::make_unique<video::AudioMetadata_t>(audioInfo)),
                quality);
    std::ifstream pictures(source.Video(), std::ios::binary);
    std::ifstream audio(source.Audio(), std::ios::binary);
    // Counts the samples already handed to the writer, which is also the start of the block
    // waiting in nextAudio.
    std::int64_t audioSamples = 0;
    auto nextAudio = ReadAudio(audio, 0);
    for (int n = 0; n < source.frames; ++n) {
        // Audio up to this picture's time first, as an interleaving pipeline hands it over.
        while (nextAudio && audioSamples * kFps <= static_cast<std::int64_t>(n) * kRate) {
            // Comparing audioSamples / 48000 with n / 30 is done by cross-multiplying in 64-bit
            // integers, without rounding. Picture 0 lets the block at 0 through, picture 1 the one
            // at 1024 (30720 <= 48000); the block at 2048 waits for picture 2 (61440 > 48000). The
            // count must grow before the next ReadAudio, which takes it as the start.
            audioSamples += nextAudio->Frame()->nb_samples;
            writer.WriteAudioFrame(nextAudio);
            nextAudio = ReadAudio(audio, audioSamples);
        }
        writer.WriteVideoFrame(ReadPicture(pictures, source, n));
    }
    // Writes the blocks that start after the last picture's time. With 120 frames that picture is
    // at sample 190400, so the blocks at 190464 and 191488 are left.
    for (; nextAudio; nextAudio = ReadAudio(audio, audioSamples)) {
        audioSamples += nextAudio->Frame()->nb_samples;
        writer.WriteAudioFrame(nextAudio);
    }
    writer.FinishWriting();
    return 0;
}

// --- measuring ---------------------------------------------------------------------------------

struct Run {
    double seconds = 0;
    // User and system time summed over all threads, so it can exceed the elapsed seconds.
    double cpuSeconds = 0;
    double peakMegabytes = 0;
};

Run Measure(std::vector<std::string> const& argv) {
    // Taken before fork, so process start and program loading count, equally for the library's
    // child and the CLI.
    auto const start = std::chrono::steady_clock::now();
    pid_t const child = fork();
    if (child == 0) {
        // Hides the encoder's log on stderr, which would otherwise mix with the benchmark table.
        int const quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDERR_FILENO);
        std::vector<char*> args;
        for (std::string const& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and buffered output that
        // the child copied from the parent; 127 then shows up as a failed run.
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. getrusage for children would add up CPU time over
    // all runs so far and keep only the largest peak.
    wait4(child, &status, 0, &usage);
    Run run;
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto cpu = [](timeval t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    run.cpuSeconds = cpu(usage.ru_utime) + cpu(usage.ru_stime);
    // Linux reports ru_maxrss in kilobytes: 262144 becomes 256.
    run.peakMegabytes = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "run failed: %s\n", argv[0].c_str());
    return run;
}

// The options string x264 wrote into a file's first packets.
std::string X264Options(fs::path const& file) {
    // Searches only the first megabyte. A file that cannot be read, or has no such text there,
    // gives an empty string, which BM_Export treats as differing settings.
    std::ifstream in(file, std::ios::binary);
    std::string bytes(1 << 20, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<size_t>(in.gcount()));
    size_t const begin = bytes.find("x264 - core");
    if (begin == std::string::npos) return {};
    // The text ends at a zero byte in the stream, which marks where to cut.
    return bytes.substr(begin, bytes.find('\0', begin) - begin);
}

std::string Option(std::string const& options, std::string const& name) {
    // The leading space and the equals sign make the whole name match, so asking for threads does
    // not find lookahead_threads.
    size_t const at = options.find(" " + name + "=");
    if (at == std::string::npos) return {};
    // Skips the space, the name and the equals sign: for crf that is 5 characters. If the option
    // is the last one, the find below returns npos and substr stops at the end of the text.
    size_t const begin = at + name.size() + 2;
    return options.substr(begin, options.find(' ', begin) - begin);
}

// x264's options text does not name the preset, so this table has to match what the library picks
// for each quality. A mismatch that changes the options appears as differing settings in
// BM_Export.
char const* Preset(Quality_t quality) {
    switch (quality) {
        case Quality_t::Low: return "ultrafast";
        case Quality_t::Medium: return "superfast";
        case Quality_t::High: return "faster";
        case Quality_t::Best: return "medium";
    }
    return "ultrafast";
}

struct Side {
    std::vector<Run> runs;
};
// Filled by BM_Export and read by PrintClosingNote, so both must build the keys in the same way.
std::map<std::string, Side> results;  // "Low/library", "Low/ffmpeg_cli", ...
std::map<Quality_t, bool> sameSettings;
// Set at the start of main, before any LibraryCommand is built.
std::string self;

std::vector<std::string> LibraryCommand(Quality_t quality, fs::path const& out) {
    // main recognises exactly this shape, four arguments with the program name, and casts the
    // number back to Quality_t.
    return {self, "--export-child", std::to_string(static_cast<int>(quality)), out.string()};
}

// The CLI with what x264 says it used for our export: preset, rate factor, GOP and threads.
std::vector<std::string> CliCommand(Source const& source, Quality_t quality, std::string const& ours, fs::path const& out) {
    std::string const size = std::to_string(source.width) + "x" + std::to_string(source.height);
    // Raw files have no header, so size, pixel format and rates must be given before the -i they
    // describe. The video settings come from `ours`, which must hold the options of a finished
    // library export.
    return {"ffmpeg", "-nostdin", "-y", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", size, "-r", "30",
            "-i", source.Video().string(), "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", source.Audio().string(),
            "-c:v", "libx264", "-preset", Preset(quality), "-crf", Option(ours, "crf"), "-g", Option(ours, "keyint"),
            "-threads", Option(ours, "threads"), "-c:a", "aac", "-b:a", "128k", out.string()};
}

// One iteration exports once through the library and once through the CLI, one after the
// other, so both see the same machine load. The reported time is the library's.
void BM_Export(benchmark::State& state, Quality_t quality) {
    Source const source = Configured();
    fs::path const ours = source.dir / (std::string("lib_") + Name(quality) + ".mp4");
    fs::path const cli = source.dir / (std::string("cli_") + Name(quality) + ".mp4");
    Measure(LibraryCommand(quality, ours));  // warm-up, and the settings x264 used
    std::string const options = X264Options(ours);
    // References into a std::map stay valid when other keys are added, so the next line's
    // insertion does not disturb this one.
    Side& lib = results[std::string(Name(quality)) + "/library"];
    Side& ffmpeg = results[std::string(Name(quality)) + "/ffmpeg_cli"];
    // One pass per call. The function is called again for each repetition and appends to the same
    // lists, which is how the medians get their values.
    for (auto _ : state) {
        Run const a = Measure(LibraryCommand(quality, ours));
        Run const b = Measure(CliCommand(source, quality, options, cli));
        lib.runs.push_back(a);
        ffmpeg.runs.push_back(b);
        // The work happens in child processes, so the time is handed over by hand instead of being
        // taken from this process.
        state.SetIterationTime(a.seconds);
        state.counters["lib_fps"] = source.frames / a.seconds;
        state.counters["cli_fps"] = source.frames / b.seconds;
        // Times, so the CLI goes on top: 4.0 s against 3.2 s gives 1.25, and above 1 the library
        // is faster.
        state.counters["speed"] = b.seconds / a.seconds;
        state.counters["lib_cpu_s"] = a.cpuSeconds;
        state.counters["cli_cpu_s"] = b.cpuSeconds;
        state.counters["lib_MB"] = a.peakMegabytes;
        state.counters["cli_MB"] = b.peakMegabytes;
    }
    // Identical settings, as x264 reports them, or the comparison says nothing.
    std::string const theirs = X264Options(cli);
    // The empty check matters because two unreadable outputs would otherwise compare as equal.
    sameSettings[quality] = !options.empty() && options == theirs;
    if (!sameSettings[quality]) state.SkipWithError(("x264 settings differ:\n ours: " + options + "\n cli:  " + theirs).c_str());
}

double Median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t const n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

template <typename Field>
double MedianOf(Side const& side, Field field) {
    std::vector<double> values;
    for (Run const& run : side.runs) values.push_back(field(run));
    return Median(values);
}

void PrintClosingNote(Source const& source) {
    std::printf("\nExport %dx%d, %d frames at 30 fps + 48 kHz stereo AAC, medians of %zu runs each:\n",
                source.width, source.height, source.frames, results.empty() ? 0 : results.begin()->second.runs.size());
    std::printf("%-8s %10s %10s %8s %10s %10s %8s %9s %9s %7s  %s\n", "quality", "lib fps", "cli fps", "speed",
                "lib cpu s", "cli cpu s", "cpu", "lib MB", "cli MB", "memory", "settings");
    for (Quality_t quality : {Quality_t::Low, Quality_t::Medium, Quality_t::High, Quality_t::Best}) {
        Side const& lib = results[std::string(Name(quality)) + "/library"];
        Side const& cli = results[std::string(Name(quality)) + "/ffmpeg_cli"];
        // A quality left out by a benchmark filter has no runs; the lookups above have just
        // created empty entries for it.
        if (lib.runs.empty() || cli.runs.empty()) continue;
        double const libFps = source.frames / MedianOf(lib, [](Run const& r) { return r.seconds; });
        double const cliFps = source.frames / MedianOf(cli, [](Run const& r) { return r.seconds; });
        double const libCpu = MedianOf(lib, [](Run const& r) { return r.cpuSeconds; });
        double const cliCpu = MedianOf(cli, [](Run const& r) { return r.cpuSeconds; });
        double const libMb = MedianOf(lib, [](Run const& r) { return r.peakMegabytes; });
        double const cliMb = MedianOf(cli, [](Run const& r) { return r.peakMegabytes; });
        // The three ratios read differently: a higher speed favours the library, while for CPU and
        // memory a lower value does.
        std::printf("%-8s %10.1f %10.1f %8.3f %10.2f %10.2f %8.3f %9.1f %9.1f %7.3f  %s\n", Name(quality), libFps, cliFps,
                    libFps / cliFps, libCpu, cliCpu, libCpu / cliCpu, libMb, cliMb, libMb / cliMb,
                    sameSettings[quality] ? "identical" : "DIFFER");
    }
    std::printf("speed = lib fps / cli fps (goal >= 0.95); memory = lib peak / cli peak (goal <= 1.2)\n");
}

}  // namespace

int main(int argc, char** argv) {
    // An absolute path to the running program, so the children start the same binary however it
    // was called.
    self = fs::canonical("/proc/self/exe").string();
    Source const source = Configured();
    // Must come before the benchmark setup: a child that went past this point would register and
    // run the benchmarks itself.
    if (argc == 4 && std::strcmp(argv[1], "--export-child") == 0)
        return RunLibraryExport(source, static_cast<Quality_t>(std::atoi(argv[2])), argv[3]);
    MakeSource(source);
    char const* repetitions = std::getenv("EXPORT_BENCH_REPETITIONS");
    // Text that is not a number, or a value below 1, still gives one run, so the medians have
    // something to work on.
    int const runs = repetitions ? std::max(1, std::atoi(repetitions)) : 5;
    for (Quality_t quality : {Quality_t::Low, Quality_t::Medium, Quality_t::High, Quality_t::Best})
        benchmark::RegisterBenchmark((std::string("Export/") + Name(quality)).c_str(), BM_Export, quality)
            ->UseManualTime()->Iterations(1)->Repetitions(runs)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintClosingNote(source);
    return 0;
}
