// demux_bench: packets per second reading every packet of a 1080p H.264 + AAC file, from the
// local file and over an in-process HTTP server on 127.0.0.1, three ways side by side:
//   Read/<where>/TwoReaders  an audio and a video Demuxer_t::StreamReader_t on two threads
//   Read/<where>/OneThread   the same two readers taking turns on one thread (the demuxer's own
//                            cost, without the threads' hand-overs of packets and locks)
//   Read/<where>/BareLoop    one thread, av_read_frame until the end on a plain AVFormatContext
//   Read/<where>/FfmpegCli   ffmpeg -i FILE -c copy -f null -   (a whole process)
// Each run opens the input and reads it to the end. VideoOnly reads only the video stream and
// reports how many audio packets were ever queued (none: memory follows what is read). The
// closing lines give the medians over the repetitions and the ratios to the bare loop.
//
// For insight, not goals (the rows above are what is compared):
//   Read/Local60s/<way>      the same three ways on a 60 s file of the same kind: reading
//                            outweighs opening there, so the ratios show the cost per packet
//   ReadPhase/Local60s/<way> (closing lines only) the same runs timed from the moment the input
//                            is open (readers made, stream information found) to the end: the
//                            cost per packet without the open's share
//   Open/<where>/Readers     opens per second: a demuxer and its audio and video readers made
//                            (the container opened) and released, nothing read
//   Open/<where>/BareLoop    the same for avformat_open_input and avformat_find_stream_info
//
//   demux_bench --benchmark_repetitions=7
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "base/string/WStrToStr.h"
#include "support/HttpServer.h"
#include "video/ffmpeg/Demuxer.h"

namespace {

using video::ffmpeg::Demuxer_t;
using Clock = std::chrono::steady_clock;

constexpr int kSeconds = 20;

std::string const& MediaDir() {
    static std::string const dir = [] {
        std::filesystem::create_directories(VFF_BENCH_MEDIA_DIR);
        return std::string(VFF_BENCH_MEDIA_DIR);
    }();
    return dir;
}

std::string const kName = "demux_1080p30_aac.mp4";
std::string const kLongName = "demux_1080p30_aac_60s.mp4";
constexpr int kLongSeconds = 60;

// The test file `name`, `length` seconds long, made with the ffmpeg CLI when missing.
std::string MakeFile(std::string const& name, int length) {
    std::string file = MediaDir() + "/" + name;
    if (!std::filesystem::exists(file)) {
        std::string const seconds = std::to_string(length);
        std::string const command =
            "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=" + seconds +
            " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + seconds +
            " -c:v libx264 -preset ultrafast -b:v 8M -g 60 -pix_fmt yuv420p -c:a aac -ac 2 -shortest '" + file +
            ".tmp.mp4' && mv '" + file + ".tmp.mp4' '" + file + "'";
        if (std::system(command.c_str()) != 0) std::fprintf(stderr, "demux_bench: cannot make %s\n", file.c_str());
    }
    return file;
}

std::string const& File() {
    static std::string const path = MakeFile(kName, kSeconds);
    return path;
}

std::string const& LongFile() {
    static std::string const path = MakeFile(kLongName, kLongSeconds);
    return path;
}

vff::test::HttpServer& Server() {
    static vff::test::HttpServer server(MediaDir());
    return server;
}

std::string Location(bool remote) { return remote ? Server().Url(kName) : File(); }

std::map<std::string, std::vector<double>>& Figures() {
    static std::map<std::string, std::vector<double>> figures;
    return figures;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n == 0 ? 0.0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// When the latest run's input was open and its reading began; set by each way of reading.
Clock::time_point& Opened() {
    static Clock::time_point opened;
    return opened;
}

// Records packets per second of one run.
void Record(benchmark::State& state, std::string const& name, std::size_t packets, double seconds) {
    state.SetIterationTime(seconds);
    state.counters["packets_per_s"] = static_cast<double>(packets) / seconds;
    Figures()[name].push_back(static_cast<double>(packets) / seconds);
}

std::size_t BareLoop(std::string const& location) {
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, location.c_str(), nullptr, nullptr) < 0) return 0;
    avformat_find_stream_info(context, nullptr);
    Opened() = Clock::now();
    AVPacket* packet = av_packet_alloc();
    std::size_t packets = 0;
    while (av_read_frame(context, packet) >= 0) {
        ++packets;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return packets;
}

std::size_t Drain(Demuxer_t::StreamReader_t& reader) {
    std::size_t packets = 0;
    while (reader.NextPacket()) ++packets;
    return packets;
}

std::size_t TwoReaders(std::string const& location) {
    auto demuxer = std::make_shared<Demuxer_t>(base::string::StrToWStr(location), video::ffmpeg::AVFormatContextOptions_t());
    auto video = Demuxer_t::VideoStreamReader(demuxer);
    auto audio = Demuxer_t::AudioStreamReader(demuxer);
    Opened() = Clock::now();
    std::size_t audioPackets = 0;
    std::thread audioThread([&] { audioPackets = Drain(*audio); });
    std::size_t videoPackets = Drain(*video);
    audioThread.join();
    return videoPackets + audioPackets;
}

std::size_t OneThread(std::string const& location) {
    auto demuxer = std::make_shared<Demuxer_t>(base::string::StrToWStr(location), video::ffmpeg::AVFormatContextOptions_t());
    auto video = Demuxer_t::VideoStreamReader(demuxer);
    auto audio = Demuxer_t::AudioStreamReader(demuxer);
    Opened() = Clock::now();
    std::size_t packets = 0;
    for (bool more = true; more;) {
        bool gotVideo = video->NextPacket() != nullptr;
        bool gotAudio = audio->NextPacket() != nullptr;
        packets += gotVideo + gotAudio;
        more = gotVideo || gotAudio;
    }
    return packets;
}

// A demuxer and both readers made, nothing read; one open.
std::size_t OpenReaders(std::string const& location) {
    auto demuxer = std::make_shared<Demuxer_t>(base::string::StrToWStr(location), video::ffmpeg::AVFormatContextOptions_t());
    auto video = Demuxer_t::VideoStreamReader(demuxer);
    auto audio = Demuxer_t::AudioStreamReader(demuxer);
    return video && audio ? 1 : 0;
}

std::size_t OpenBare(std::string const& location) {
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, location.c_str(), nullptr, nullptr) < 0) return 0;
    avformat_find_stream_info(context, nullptr);
    avformat_close_input(&context);
    return 1;
}

// `phase`, when not empty, names the figure of the same runs' reading alone (see Opened()).
void RunOn(benchmark::State& state, std::string const& name, std::size_t (*read)(std::string const&),
           std::string const& location, std::string const& phase = "") {
    for (auto _ : state) {
        auto start = Clock::now();
        std::size_t packets = read(location);
        auto const end = Clock::now();
        Record(state, name, packets, std::chrono::duration<double>(end - start).count());
        if (!phase.empty())
            Figures()[phase].push_back(static_cast<double>(packets) / std::chrono::duration<double>(end - Opened()).count());
    }
}

void Run(benchmark::State& state, std::string const& name, std::size_t (*read)(std::string const&), bool remote) {
    RunOn(state, name, read, Location(remote));
}

void FfmpegCli(benchmark::State& state, std::string const& name, bool remote) {
    std::size_t const packets = BareLoop(File());
    std::string const command = "ffmpeg -nostdin -v error -i '" + Location(remote) + "' -map 0 -c copy -f null -";
    for (auto _ : state) {
        auto start = Clock::now();
        if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
        Record(state, name, packets, SecondsSince(start));
    }
}

// Reads only the video stream; counts the audio packets ever queued.
void VideoOnly(benchmark::State& state) {
    for (auto _ : state) {
        auto demuxer = std::make_shared<Demuxer_t>(base::string::StrToWStr(File()), video::ffmpeg::AVFormatContextOptions_t());
        auto video = Demuxer_t::VideoStreamReader(demuxer);
        auto strategy = std::dynamic_pointer_cast<video::ffmpeg::DemuxerStrategyGeneral_t>(demuxer->Strategy());
        int const audioIndex = 1 - video->StreamIndex();
        std::size_t queuedAudio = 0, packets = 0;
        auto start = Clock::now();
        while (video->NextPacket()) {
            ++packets;
            queuedAudio = std::max(queuedAudio, strategy->QueuedPackets(audioIndex));
        }
        state.SetIterationTime(SecondsSince(start));
        state.counters["video_packets"] = static_cast<double>(packets);
        state.counters["audio_queued_max"] = static_cast<double>(queuedAudio);
    }
}

void Register() {
    for (bool remote : {false, true}) {
        std::string const where = remote ? "Http" : "Local";
        std::string const two = "Read/" + where + "/TwoReaders", one = "Read/" + where + "/OneThread",
                          bare = "Read/" + where + "/BareLoop", cli = "Read/" + where + "/FfmpegCli";
        benchmark::RegisterBenchmark(two.c_str(), [=](benchmark::State& s) { Run(s, two, TwoReaders, remote); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(one.c_str(), [=](benchmark::State& s) { Run(s, one, OneThread, remote); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(bare.c_str(), [=](benchmark::State& s) { Run(s, bare, BareLoop, remote); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(cli.c_str(), [=](benchmark::State& s) { FfmpegCli(s, cli, remote); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("VideoOnly/Local", VideoOnly)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    struct Way_t {
        char const* name;
        std::size_t (*read)(std::string const&);
    };
    for (Way_t way : {Way_t{"TwoReaders", TwoReaders}, Way_t{"OneThread", OneThread}, Way_t{"BareLoop", BareLoop}}) {
        std::string const name = std::string("Read/Local60s/") + way.name;
        std::string const phase = std::string("ReadPhase/Local60s/") + way.name;
        benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { RunOn(s, name, way.read, LongFile(), phase); })
            ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
    }
    for (bool remote : {false, true}) {
        std::string const where = remote ? "Http" : "Local";
        for (Way_t way : {Way_t{"Readers", OpenReaders}, Way_t{"BareLoop", OpenBare}}) {
            std::string const name = "Open/" + where + "/" + way.name;
            benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& s) { Run(s, name, way.read, remote); })
                ->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
}

void Summarise() {
    std::printf("\nPackets (Open/: opens) per second, medians over the repetitions\n");
    for (auto const& [name, values] : Figures()) {
        std::string const where = name.substr(0, name.rfind('/'));
        double const bare = Median(Figures()[where + "/BareLoop"]);
        std::printf("  %-28s %12.0f   %.3f x the bare loop\n", name.c_str(), Median(values), bare > 0 ? Median(values) / bare : 0.0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // One untimed pass, so that the file is in the page cache for every side.
    BareLoop(File());
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    Summarise();
    return 0;
}
