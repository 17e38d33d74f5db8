// vff demo: the embedded default for a fresh machine. Makes two short synthetic clips of
// different sizes, frame rates and sample rates with the library's encoder, writes a
// composition of them (trims, a fade-in, a fade-out, letterboxing, resampling) next to the
// output, exports it and says what it wrote.
#include <filesystem>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "Commands.h"
#include "Error.h"
#include "ExportPlan.h"
#include "Exporter.h"
#include "OutputFile.h"
#include "Synthetic.h"

namespace vff {
namespace {

SyntheticClip Clip(std::filesystem::path const& path, int width, int height, video::Rational_t rate,
                   int sampleRate, int channels, double hz) {
    SyntheticClip clip;
    clip.format.width = width;
    clip.format.height = height;
    clip.format.frameRate = rate;
    clip.format.sampleRate = sampleRate;
    clip.format.channels = channels;
    clip.format.path = path.string();
    clip.seconds = 4.0;
    clip.toneHz = hz;
    return clip;
}

nlohmann::json CompositionJson(std::filesystem::path const& output) {
    return {{"output", {{"width", 1280}, {"height", 720}, {"frameRate", 30}, {"sampleRate", 48000}, {"channels", 2},
                        {"quality", "medium"}, {"path", output.filename().string()}}},
            {"clips", nlohmann::json::array({
                          {{"location", "demo-clip-a.mp4"}, {"start", 0.5}, {"end", 3.5}, {"fadeIn", 0.5}},
                          {{"location", "demo-clip-b.mp4"}, {"start", 1.0}, {"end", 3.5}, {"fadeOut", 0.5}},
                      })}};
}

}  // namespace

int Demo(std::string const& output, RunOptions const& options, std::ostream& out) {
    std::filesystem::path target = std::filesystem::absolute(output);
    std::filesystem::path folder = target.parent_path();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    std::filesystem::path compositionPath = target;
    compositionPath.replace_extension(".json");

    // 16:9 at 30 fps with 48 kHz stereo, and 4:3 at 25 fps with 44.1 kHz mono: the export
    // letterboxes, re-times and resamples.
    SyntheticClip clips[] = {Clip(folder / "demo-clip-a.mp4", 640, 360, {30, 1}, 48000, 2, 440.0),
                             Clip(folder / "demo-clip-b.mp4", 480, 360, {25, 1}, 44100, 1, 660.0)};
    // Every file the demo writes is judged before the first is made (-y replaces them).
    OutputFile clipFiles[] = {{clips[0].format.path, options.overwrite}, {clips[1].format.path, options.overwrite}};
    OutputFile compositionFile(compositionPath.string(), options.overwrite);
    OutputFile exportFile(target.string(), options.overwrite);
    for (std::size_t i = 0; i < std::size(clips); ++i) {
        SyntheticClip clip = clips[i];
        clipFiles[i].Open();
        clip.format.path = clipFiles[i].WritePath();
        WriteSyntheticClip(clip);
        clipFiles[i].Commit();
        out << "made " << clips[i].format.path << " (" << clip.format.width << "x" << clip.format.height << ", "
            << clip.format.frameRate.num << " fps, " << clip.toneHz << " Hz tone)\n";
    }
    compositionFile.Open();
    {
        std::ofstream file(compositionFile.WritePath());
        file << CompositionJson(target).dump(2) << "\n";
        if (!file) throw Error("cannot write " + compositionPath.string());
    }
    compositionFile.Commit();
    out << "wrote " << compositionPath.string() << "\n";

    ExportWithProgress(PlanExport(LoadComposition(compositionPath), target.string(), std::nullopt), exportFile,
                       options.quiet, out);
    return 0;
}

}  // namespace vff
