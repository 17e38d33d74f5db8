#include "ExportPlan.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "Error.h"
#include "OutputFormat.h"
#include "base/string/WStrToStr.h"
#include "video/ffmpeg/ColorDescription.h"
#include "video/metadata/FormatTables.h"

namespace vff {
namespace {

std::string Seconds(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

bool SameLocalFile(std::string const& a, std::string const& b) {
    std::error_code error;
    if (IsRemote(a) || IsRemote(b)) return false;
    return std::filesystem::equivalent(a, b, error);
}

// How far past the length a file declares a clip's end may lie before it is refused.
constexpr double kLengthMargin = 0.5;

double FrameLength(video::Rational_t rate) { return rate.num > 0 && rate.den > 0 ? double(rate.den) / rate.num : 0.0; }

void CheckVideoDecodable(PlannedClip const& clip, std::string const& shown) {
    auto video = clip.media->metadata->VideoMetadata();
    // Without a known pixel format (a damaged parameter set) no picture can be converted.
    if (video && video::ffmpeg::ToFfmpegVideoFormat(video->Format()) == AV_PIX_FMT_NONE)
        throw Error(clip.name + ": " + shown + ": the video's pixel format is unknown (damaged or unsupported video)");
}

void Resolve(PlannedClip& clip, OutputSettings const& output) {
    video::FileMetadataIntf_t const& file = *clip.media->metadata;
    std::string shown = base::string::RedactLocation(clip.settings.location);
    if (!file.VideoMetadata() && !file.AudioMetadata()) throw Error(shown + " has neither video nor audio");
    CheckVideoDecodable(clip, shown);
    // Refused before any output is made: shown as SDR, PQ or HLG pictures would look washed out.
    if (auto picture = file.VideoMetadata()) {
        video::ColorDescription_t const color = picture->ColorDescription();
        if (video::ffmpeg::IsHdr(color))
            throw Error(clip.name + ": " + shown + " is HDR video (" +
                        (color.transfer == video::ColorTransfer_t::PQ ? "PQ" : "HLG") +
                        " transfer), which cannot be exported: tone mapping to SDR is not supported");
    }
    double sourceFrame = file.VideoMetadata() ? FrameLength(file.VideoMetadata()->FrameRate()) : 0.0;
    clip.tolerance = std::max(FrameLength(output.frameRate), sourceFrame);
    // A still has no end of its own: it lasts as long as its clip.
    bool still = clip.media->singlePicture;
    double fileEnd = still ? 0.0 : file.Duration();
    if (fileEnd > 0 && !clip.media->lengthUncertain && clip.settings.start >= fileEnd)
        throw Error(clip.name + ": start (" + Seconds(clip.settings.start) + ") is not before the end of " + shown +
                    " (" + Seconds(fileEnd) + " s)");
    if (clip.settings.end) {
        clip.end = *clip.settings.end;
    } else if (still) {
        throw Error(clip.name + ": give an end: " + shown + " is a single picture, shown for as long as its clip lasts");
    } else if (fileEnd > 0) {
        clip.end = fileEnd;
    } else {
        throw Error(clip.name + ": give an end: the length of " + shown + " is not known");
    }
    // A length from time stamps can miss the last frames (MPEG-TS with B-frames): it refuses no
    // end close to it. One from the bit rate is a guess, and one of a format whose time stamps may
    // break can be one joined part's: those refuse no end at all. The reading finds any early end.
    double margin = std::max(clip.tolerance, kLengthMargin);
    if (fileEnd > 0 && !clip.media->lengthUncertain && clip.end > fileEnd + margin)
        throw Error(clip.name + ": end (" + Seconds(clip.end) + ") is past the end of " + shown + " (" +
                    Seconds(fileEnd) + " s)");
    if (clip.end <= clip.settings.start)
        throw Error(clip.name + ": end (" + Seconds(clip.end) + ") must be after start (" +
                    Seconds(clip.settings.start) + ")");
    CheckClipLength(clip.settings, clip.end, clip.name);
    clip.length = (clip.end - clip.settings.start) / clip.settings.speed;
}

}  // namespace

std::string OutputPathOf(Composition const& composition, std::string const& outputOverride) {
    std::string path = outputOverride.empty() ? composition.output.path : outputOverride;
    if (path.empty()) throw Error("no output file: give -o OUT or output.path");
    return path;
}

std::string CheckedOutputPath(Composition const& composition, std::string const& compositionPath,
                              std::string const& outputOverride) {
    std::string path = OutputPathOf(composition, outputOverride);
    CheckEncodable(composition.output, path, outputOverride.empty() ? compositionPath + ": output.path" : "-o",
                   compositionPath + ": output");
    return path;
}

ExportPlan PlanExport(Composition composition, std::string const& outputOverride,
                      std::optional<video::Quality_t> quality) {
    ExportPlan plan;
    plan.output = composition.output;
    plan.output.path = OutputPathOf(composition, outputOverride);
    if (quality) plan.output.quality = *quality;

    std::map<std::string, int> uses;
    for (ClipSettings const& clip : composition.clips) ++uses[clip.location];
    std::map<std::string, std::shared_ptr<OpenedMedia>> opened;
    for (std::size_t i = 0; i < composition.clips.size(); ++i) {
        PlannedClip clip;
        clip.settings = composition.clips[i];
        clip.name = "clips[" + std::to_string(i) + "]";
        if (SameLocalFile(clip.settings.location, plan.output.path))
            throw Error("the output " + plan.output.path + " is also the input of " + clip.name);
        auto& media = opened[clip.settings.location];
        if (!media) media = std::make_shared<OpenedMedia>(OpenMedia(clip.settings.location));
        clip.media = media;
        Resolve(clip, plan.output);
        // Only the containers a later step reads stay open: the first clip's (the tracks start
        // on it) and those of locations used again. The others are opened again in their
        // turn, so that descriptors and memory do not grow with the number of locations.
        if (i > 0 && uses[clip.settings.location] == 1) media->handle.reset();
        plan.clips.push_back(std::move(clip));
    }

    std::vector<double> lengths;
    double total = 0.0;
    for (PlannedClip const& clip : plan.clips) {
        lengths.push_back(clip.length);
        total += clip.length;
    }
    if (total > kLongestOutput)
        throw Error("the export would last " + Seconds(total) + " s, longer than the longest export (" +
                    Seconds(kLongestOutput) + " s)");
    plan.timeline = Timeline(lengths, plan.output.frameRate, plan.output.sampleRate);
    for (std::size_t i = 0; i < plan.clips.size(); ++i)
        if (plan.timeline.Slots()[i].frameCount == 0)
            throw Error(plan.clips[i].name + " is shorter than one output frame");
    plan.threads = ChooseThreadBudget(UsableProcessors(), plan.output, DecodedPerEncoded(plan.clips, plan.timeline));
    return plan;
}

}  // namespace vff
