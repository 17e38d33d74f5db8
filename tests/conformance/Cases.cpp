// The cases of the check, each run on one file: the whole file, trims, random seeks, two clips
// of one handle at once, HTTP with and without byte ranges, and the content remuxed.
#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "conformance/Conformance.h"
#include "support/HttpServer.h"
#include "video/SampleSource.h"

namespace vff::conformance {
namespace {

// How far a clip that reads "the whole file" reaches when the file gives no duration.
constexpr double kUnknownLength = 3600.0;
// Samples compared after an audio seek.
constexpr long kSamplesAfterSeek = 2048;
// How far a lossy decoder's samples may stray where it starts anew mid-stream (a trim or seek):
// after its pre-roll a decoder that starts there still differs from one that decoded from the
// start by a little (-60 dBFS); a missing pre-roll differs by far more.
constexpr float kRestartTolerance = 1e-3f;

// A trim or seek to `start` that lies at or before the audio's first sample (a stream that
// begins late) has no packet before it to start from: the decoder starts at the first packet, as
// the CLI's does, and the samples must be the same bits. Later starts restart mid-stream.
float RestartTolerance(Audio_t const& audio, double start) {
    return start > std::max(0.0, audio.TimeAt(0)) ? kRestartTolerance : 0.0f;
}

using Task_t = std::function<std::string()>;

std::string Joined(std::string const& a, std::string const& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + "; " + b;
}

std::string Labelled(std::string const& label, std::string const& detail) {
    return detail.empty() ? detail : label + ": " + detail;
}

// How the readers of one clip are driven: one after the other on this thread (what they
// deliver does not depend on timing), or each on a thread of its own, at once.
enum class Mode_t { Serial, Threads };

std::string Reported(Task_t const& task) {
    try {
        return task();
    } catch (std::exception const& error) {
        return std::string("threw: ") + error.what();
    }
}

// Runs the tasks; what they report, joined (an exception counts).
std::string Run(std::vector<Task_t> const& tasks, Mode_t mode) {
    std::vector<std::string> reports(tasks.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (mode == Mode_t::Serial)
            reports[i] = Reported(tasks[i]);
        else
            threads.emplace_back([&, i] { reports[i] = Reported(tasks[i]); });
    }
    for (auto& thread : threads) thread.join();
    std::string all;
    for (auto const& report : reports) all = Joined(all, report);
    return all;
}

double ClipEnd(Library_t const& library) {
    return library.Duration() > 0 ? library.Duration() : kUnknownLength;
}

// The whole file reaches past the file's stated duration where the CLI decodes more (joined
// files whose header gives the first part's length).
double WholeEnd(Library_t const& library, Decoded_t const& reference) {
    double end = ClipEnd(library);
    if (!reference.pictures.empty())
        end = std::max(end, reference.pictures.back().time + reference.pictures.back().duration);
    if (reference.audio.Count() > 0)
        end = std::max(end, reference.audio.TimeAt(reference.audio.Count()));
    return end;
}

// Reading clip [start, end): the pictures and samples the CLI shows in it.
Task_t ReadVideo(Library_t& library, std::shared_ptr<video::SeekableSourceIntf_t> reader, Decoded_t const& reference,
                 double start, double end) {
    return [&library, reader, &reference, start, end]() -> std::string {
        if (!reference.hasVideo) return reader ? "a video reader for a file without video" : "";
        if (!reader) return library.HasVideo() ? "no video reader" : "no video stream in the file's description";
        return Labelled("video", ComparePictures(PicturesOfClip(reference.pictures, start, end),
                                                 ReadPictures(*reader), start));
    };
}

Task_t ReadAudioClip(Library_t& library, std::shared_ptr<video::SeekableSourceIntf_t> reader,
                     Decoded_t const& reference, double start, double end) {
    return [&library, reader, &reference, start, end]() -> std::string {
        if (!reference.hasAudio) return {};
        if (!reader) return library.HasAudio() ? "no audio reader" : "no audio stream in the file's description";
        Audio_t const& audio = reference.audio;
        return Labelled("audio", CompareAudio(audio, audio.PositionAt(start), audio.PositionAt(end),
                                              ReadAudio(*reader), start, RestartTolerance(audio, start)));
    };
}

std::string ReadClip(Library_t& library, Decoded_t const& reference, double start, double end, Mode_t mode) {
    auto clip = library.Clip(start, end);
    return Run({ReadVideo(library, library.VideoReader(clip), reference, start, end),
                ReadAudioClip(library, library.AudioReader(clip), reference, start, end)},
               mode);
}

std::string WholeFile(Library_t& library, Decoded_t const& reference, Mode_t mode) {
    return ReadClip(library, reference, 0.0, WholeEnd(library, reference), mode);
}

std::string Trims(Library_t& library, Decoded_t const& reference, Mode_t mode) {
    double const length = ClipEnd(library) == kUnknownLength ? 1.0 : library.Duration();
    std::string report;
    for (auto [a, b] : {std::pair{0.3, 0.7}, std::pair{0.55, 1.0}}) {
        double const start = a * length, end = b * length;
        std::string const label = "[" + std::to_string(start) + ", " + std::to_string(end) + ")";
        report = Joined(report, Labelled(label, ReadClip(library, reference, start, end, mode)));
    }
    return report;
}

std::vector<double> Targets(double last, int count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> target(0.0, std::max(last, 0.0));
    std::vector<double> targets;
    for (int i = 0; i < count; ++i) targets.push_back(target(random));
    return targets;
}

// After Seek(T): the picture showing at T, then the next.
Task_t SeekVideo(std::shared_ptr<video::SeekableSourceIntf_t> reader, Decoded_t const& reference, int seeks) {
    return [reader, &reference, seeks]() -> std::string {
        if (!reader || reference.pictures.empty()) return {};
        auto const& all = reference.pictures;
        for (double target : Targets(all.back().time, seeks, 1)) {
            reader->Seek(target);
            std::size_t const first = PictureShowingAt(all, target);
            std::vector<Picture_t> const expected(all.begin() + first, all.begin() + std::min(first + 2, all.size()));
            std::string const differs = ComparePictures(expected, ReadPictures(*reader, 2), 0.0);
            if (!differs.empty()) return "video after a seek to " + std::to_string(target) + ": " + differs;
        }
        return {};
    };
}

// After Seek(T): the samples from the one at T.
Task_t SeekAudio(std::shared_ptr<video::SeekableSourceIntf_t> reader, Decoded_t const& reference, int seeks) {
    return [reader, &reference, seeks]() -> std::string {
        Audio_t const& audio = reference.audio;
        if (!reader || audio.Count() == 0) return {};
        double const last = audio.TimeAt(audio.Count() - 1) - static_cast<double>(kSamplesAfterSeek) / audio.rate;
        for (double target : Targets(last, seeks, 2)) {
            reader->Seek(target);
            Audio_t got = ReadAudio(*reader, kSamplesAfterSeek);
            if (got.Count() > kSamplesAfterSeek) got.samples.resize(static_cast<std::size_t>(kSamplesAfterSeek) * got.channels);
            long const from = audio.PositionAt(target);
            std::string const differs = CompareAudio(audio, from, from + got.Count(), got, 0.0, RestartTolerance(audio, target));
            if (got.Count() < std::min(kSamplesAfterSeek, audio.Count() - from))
                return "audio after a seek to " + std::to_string(target) + ": only " + std::to_string(got.Count()) +
                       " samples";
            if (!differs.empty()) return "audio after a seek to " + std::to_string(target) + ": " + differs;
        }
        return {};
    };
}

// The clip reaches as far as the whole file's (the seeks go as far as the CLI decodes).
std::string Seeks(Library_t& library, Decoded_t const& reference, int seeks, Mode_t mode) {
    auto clip = library.Clip(0.0, WholeEnd(library, reference));
    return Run({SeekVideo(library.VideoReader(clip), reference, seeks),
                SeekAudio(library.AudioReader(clip), reference, seeks)},
               mode);
}

// The whole file, the trims and the seeks with the two readers of each clip on two threads.
std::string OnTwoThreads(std::string const& path, Decoded_t const& reference, int seeks) {
    std::string report;
    {
        Library_t library(path);
        report = Labelled("whole", WholeFile(library, reference, Mode_t::Threads));
    }
    {
        Library_t library(path);
        report = Joined(report, Labelled("trim", Trims(library, reference, Mode_t::Threads)));
    }
    Library_t library(path);
    return Joined(report, Labelled("seek", Seeks(library, reference, seeks, Mode_t::Threads)));
}

// Two clips on the open handle, both readers made before either reads (as a host builds its
// time line), then read at once.
std::string TwoClips(Library_t& library, Decoded_t const& reference) {
    double const length = ClipEnd(library) == kUnknownLength ? 1.0 : library.Duration();
    std::vector<Task_t> tasks;
    for (auto [a, b] : {std::pair{0.1, 0.6}, std::pair{0.4, 0.9}}) {
        double const start = a * length, end = b * length;
        auto clip = library.ClipOnHandle(start, end);
        std::string const label = "clip [" + std::to_string(start) + ", " + std::to_string(end) + ")";
        Task_t video = ReadVideo(library, library.VideoReader(clip), reference, start, end);
        Task_t audio = ReadAudioClip(library, library.AudioReader(clip), reference, start, end);
        tasks.push_back([=] { return Labelled(label, Joined(video(), audio())); });
    }
    return Run(tasks, Mode_t::Threads);
}

std::string OverHttp(std::string const& folder, std::string const& name, Decoded_t const& reference,
                     bool ranges) {
    test::HttpServer server(folder);
    if (!ranges) server.SetFault(test::HttpServer::Fault_t::IgnoreRanges);
    Library_t library(server.Url(name));
    return WholeFile(library, reference, Mode_t::Serial);
}

CaseResult_t Remuxed(std::string const& path, std::string const& format, std::string const& extension,
                     CheckOptions_t const& options, std::string const& caseName) {
    std::filesystem::path const output = std::filesystem::path(options.scratchDir) /
                                         (std::filesystem::path(path).stem().string() + "." + extension);
    Decoded_t reference;
    try {
        if (!Remux(path, format, output.string())) throw std::runtime_error("refused");
        reference = ReferenceDecode(output.string());
    } catch (std::runtime_error const&) {
        return {caseName, Outcome_t::NotApplicable, "the container does not carry these streams"};
    }
    if (reference.pictures.empty() && reference.audio.Count() == 0)
        return {caseName, Outcome_t::NotApplicable, "the container does not carry these streams"};
    Library_t library(output.string());
    std::string const differs =
        Joined(Labelled("whole", WholeFile(library, reference, Mode_t::Serial)),
               Labelled("seek", Seeks(library, reference, options.seeks, Mode_t::Serial)));
    return {caseName, differs.empty() ? Outcome_t::Agrees : Outcome_t::Differs, differs};
}

CaseResult_t Outcome(std::string const& name, std::function<std::string()> const& run) {
    try {
        std::string const differs = run();
        return {name, differs.empty() ? Outcome_t::Agrees : Outcome_t::Differs, differs};
    } catch (std::exception const& error) {
        return {name, Outcome_t::Differs, std::string("threw: ") + error.what()};
    }
}

}  // namespace

std::vector<std::string> const& CaseNames() {
    static std::vector<std::string> const names{"whole", "trim", "seek", "threads", "two-clips",
                                                "http", "http-no-ranges", "ts", "mkv"};
    return names;
}

std::vector<CaseResult_t> Check(std::string const& folder, std::string const& name, CheckOptions_t const& options) {
    std::string const path = (std::filesystem::path(folder) / name).string();
    Decoded_t const reference = ReferenceDecode(path);
    std::vector<CaseResult_t> results;
    auto wanted = [&](std::string const& caseName) {
        return options.cases.empty() ||
               std::find(options.cases.begin(), options.cases.end(), caseName) != options.cases.end();
    };
    auto run = [&](std::string const& caseName, std::function<std::string()> const& step) {
        if (wanted(caseName)) results.push_back(Outcome(caseName, step));
    };
    auto local = [&](auto step) {
        return [&, step] {
            Library_t library(path);
            return step(library);
        };
    };
    run("whole", local([&](Library_t& l) { return WholeFile(l, reference, Mode_t::Serial); }));
    run("trim", local([&](Library_t& l) { return Trims(l, reference, Mode_t::Serial); }));
    run("seek", local([&](Library_t& l) { return Seeks(l, reference, options.seeks, Mode_t::Serial); }));
    run("threads", [&] { return OnTwoThreads(path, reference, options.seeks); });
    run("two-clips", local([&](Library_t& l) { return TwoClips(l, reference); }));
    run("http", [&] { return OverHttp(folder, name, reference, true); });
    run("http-no-ranges", [&] { return OverHttp(folder, name, reference, false); });
    for (auto [format, extension, caseName] : {std::tuple{"mpegts", "ts", "ts"}, std::tuple{"matroska", "mkv", "mkv"}}) {
        if (!wanted(caseName)) continue;
        try {
            results.push_back(Remuxed(path, format, extension, options, caseName));
        } catch (std::exception const& error) {
            results.push_back({caseName, Outcome_t::Differs, std::string("threw: ") + error.what()});
        }
    }
    return results;
}

}  // namespace vff::conformance
