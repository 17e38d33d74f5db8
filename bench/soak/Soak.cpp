// soak [CYCLES]: open, read, seek and close clips again and again, and watch what stays behind.
// Cycles go in pairs over four clips (H.264 + AAC in MP4, VP9 + Opus in Matroska; each from the
// local file and over an in-process HTTP server on 127.0.0.1). Each cycle opens the clip's
// container, reads its description, gets a video and an audio reader from the factories (one
// demuxer manager for the whole run), reads 30 samples of each, seeks into the middle, reads 30
// more and lets everything go. The first cycle of a pair persists the connections while its
// readers still read, so its demuxer is parked when they go; the second, a new clip of the same
// location, takes that demuxer over and releases the unused connections at its end.
// Every 100 cycles (each the end of a pair) it prints the resident memory and the open
// descriptors; at the end the growth of the memory after the warm-up (the first 100 cycles)
// and whether the descriptors are back at their count before the first cycle. Goal: growth
// below 5 %, descriptors back.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "base/system/Log.h"
#include "support/HttpServer.h"
#include "video/composition/TransformMetadata.h"
#include "video/ffmpeg/ContextSharingEditableMedia.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/MediaDescriptions.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

namespace {

using namespace video;
using namespace video::ffmpeg;

constexpr int kReport = 100;
constexpr int kSamples = 30;

long ResidentKilobytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

int OpenDescriptors() {
    int count = 0;
    for ([[maybe_unused]] auto const& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The clips, made with the ffmpeg CLI on the first run: 4 s each, 320x240 at 25 fps.
std::vector<std::string> MakeClips() {
    std::string dir = VFF_BENCH_MEDIA_DIR;
    std::filesystem::create_directories(dir);
    struct Clip {
        char const* name;
        char const* codecs;
    } const clips[] = {{"soak_h264_aac.mp4", "-c:v libx264 -g 25 -pix_fmt yuv420p -c:a aac -f mp4"},
                       {"soak_vp9_opus.mkv", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -c:a libopus -f matroska"}};
    std::vector<std::string> names;
    for (Clip const& clip : clips) {
        std::string path = dir + "/" + clip.name;
        if (!std::filesystem::exists(path)) {
            std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=4 "
                                  "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=4 -shortest " +
                                  std::string(clip.codecs) + " '" + path + "'";
            if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make " + path);
        }
        names.push_back(clip.name);
    }
    return names;
}

std::unique_ptr<AudioMetadataIntf_t> StereoFloat() {
    AudioInfo_t audio;
    audio.sampleRate = 48000;
    audio.channels = 2;
    audio.format = AudioFormat_t::FloatPlanar;
    audio.bitsPerSample = 32;
    audio.channelLayout = 3;
    audio.timeBase = {1, 48000};
    return std::make_unique<AudioMetadata_t>(audio);
}

void Drain(SeekableSourceIntf_t& reader) {
    for (int i = 0; i < kSamples && reader.NextSample(); ++i) {
    }
    reader.Seek((reader.StartTime() + reader.EndTime()) / 2);
    for (int i = 0; i < kSamples && reader.NextSample(); ++i) {
    }
}

struct Factories {
    std::shared_ptr<DemuxerManager_t> manager = std::make_shared<DemuxerManager_t>();
    VideoSampleReaderFactory_t video{manager};
    AudioSampleReaderFactory_t audio{manager, StereoFloat()};
};

void Cycle(std::string const& location, Factories& factories, bool persist) {
    auto handle = std::make_shared<AVFormatContextHandle_t>(location, AVFormatContextOptions_t{});
    auto file = RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata();
    auto clip = std::make_shared<ContextSharingEditableMedia_t>(file->Clone(), handle, 0.0, file->Duration(), 1.0, 1.0,
                                                                base::containers::optional<double>(),
                                                                base::containers::optional<double>());
    clip->Transforms().push_back(std::make_unique<PreEncodingTransformMetadata_t>());
    {
        auto pictures = factories.video.Reader(clip);
        auto sound = factories.audio.Reader(clip);
        if (!pictures || !sound) throw std::runtime_error("no reader for " + location);
        Drain(*pictures);
        Drain(*sound);
        if (persist && !factories.video.PersistConnections())
            throw std::runtime_error("nothing parked for " + location);
    }
    if (!persist) factories.video.ReleaseUnusedConnections();
}

}  // namespace

int main(int argc, char** argv) {
    int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    av_log_set_level(AV_LOG_QUIET);
    base::system::SetLogSink([](base::system::LogLevel, std::string const&) {});
    try {
        std::vector<std::string> names = MakeClips();
        vff::test::HttpServer server(VFF_BENCH_MEDIA_DIR);
        std::vector<std::string> locations;
        for (std::string const& name : names) {
            locations.push_back(std::string(VFF_BENCH_MEDIA_DIR) + "/" + name);
            locations.push_back(server.Url(name));
        }
        Factories factories;
        int descriptorsBefore = OpenDescriptors();
        long warm = 0, last = 0;
        std::printf("%8s %10s %12s\n", "cycle", "RSS (KB)", "descriptors");
        std::printf("%8d %10ld %12d\n", 0, ResidentKilobytes(), descriptorsBefore);
        for (int cycle = 1; cycle <= cycles; ++cycle) {
            // Cycles 1 and 2 read the first location, 3 and 4 the second, ...
            std::size_t pair = static_cast<std::size_t>(cycle - 1) / 2;
            Cycle(locations[pair % locations.size()], factories, cycle % 2 == 1);
            if (cycle % kReport != 0 && cycle != cycles) continue;
            last = ResidentKilobytes();
            if (cycle == kReport) warm = last;
            std::printf("%8d %10ld %12d\n", cycle, last, OpenDescriptors());
            std::fflush(stdout);
        }
        factories.video.ReleaseUnusedConnections();
        int descriptorsAfter = OpenDescriptors();
        double growth = warm > 0 ? 100.0 * double(last - warm) / double(warm) : 0.0;
        std::printf("RSS growth after warm-up: %.1f %% (goal < 5 %%); descriptors %d before, %d after (goal: equal)\n",
                    growth, descriptorsBefore, descriptorsAfter);
        return growth < 5.0 && descriptorsAfter == descriptorsBefore ? 0 : 1;
    } catch (std::exception const& error) {
        std::fprintf(stderr, "soak: %s\n", error.what());
        return 2;
    }
}
