// Arbitrary bytes as a media file, through everything a clip's reading touches: the container
// handle's open, the file description, the shared demuxer, the decoders (video in software,
// audio converted by the reader factory), a seek into the middle and reading on. Exceptions are
// the expected outcome of most inputs; crashes, hangs, leaks and undefined behaviour are not.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "FuzzSupport.h"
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

// Enough samples to run decoders past their first frames; few enough to keep inputs fast.
constexpr int kSamplesPerPass = 24;
constexpr double kLongestClip = 30.0;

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

void Drain(std::shared_ptr<SeekableSourceIntf_t> const& reader) {
    if (!reader) return;
    for (int i = 0; i < kSamplesPerPass; ++i)
        if (!reader->NextSample()) break;
    double middle = (reader->StartTime() + reader->EndTime()) / 2;
    if (std::isfinite(middle)) reader->Seek(middle);
    for (int i = 0; i < kSamplesPerPass; ++i)
        if (!reader->NextSample()) break;
}

void ReadClip(std::string const& path) {
    AVFormatContextOptions_t options;
    options.ioTimeoutMicroseconds = 1000000;
    auto handle = std::make_shared<AVFormatContextHandle_t>(path, options);
    auto file = RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata();
    double duration = file->Duration();
    double end = std::isfinite(duration) && duration > 0 ? std::min(duration, kLongestClip) : kLongestClip;
    auto clip = std::make_shared<ContextSharingEditableMedia_t>(file->Clone(), handle, 0.0, end, 1.0, 1.0,
                                                                base::containers::optional<double>(),
                                                                base::containers::optional<double>());
    clip->Transforms().push_back(std::make_unique<PreEncodingTransformMetadata_t>());
    auto manager = std::make_shared<DemuxerManager_t>(options);
    VideoSampleReaderFactory_t videoReaders(manager);
    AudioSampleReaderFactory_t audioReaders(manager, StereoFloat());
    auto pictures = videoReaders.Reader(clip);
    auto sound = audioReaders.Reader(clip);
    Drain(pictures);
    Drain(sound);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vff::fuzz::QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static vff::fuzz::InputFile file;
    try {
        ReadClip(file.Write(data, size));
    } catch (std::exception const&) {
        // refused or failed input: the expected outcome
    }
    return 0;
}
