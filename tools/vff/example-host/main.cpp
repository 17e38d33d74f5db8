// example-host IN START END OUT: reads the clip [START, END) of IN, letterboxes its pictures
// into 1280x720 and exports them with the clip's audio (48 kHz stereo AAC) into OUT.
#include <cstdlib>
#include <iostream>
#include <memory>

#include "base/string/WStrToStr.h"
#include "video/composition/TransformMetadata.h"
#include "video/ffmpeg/AudioTransformFactory.h"
#include "video/ffmpeg/ContextSharingEditableMedia.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/ffmpeg/StreamWriterStrategy.h"
#include "video/ffmpeg/VideoFilterGraph.h"
#include "video/metadata/AVFormatContextHandle.h"
#include "video/metadata/MediaDescriptions.h"
#include "video/metadata/RawMovieMetaDataProvider.h"

using namespace video;
using namespace video::ffmpeg;

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: example-host IN START END OUT\n";
        return 2;
    }
    try {
        // The clip: its file opened once, its description, its place in the file.
        auto handle = std::make_shared<AVFormatContextHandle_t>(argv[1], AVFormatContextOptions_t{});
        auto file = RawMovieMetaDataProvider_t(handle, 0.0, {}).Metadata();
        auto clip = std::make_shared<ContextSharingEditableMedia_t>(file->Clone(), handle, std::atof(argv[2]),
                                                                    std::atof(argv[3]), 1.0, 1.0,
                                                                    base::containers::optional<double>(),
                                                                    base::containers::optional<double>());
        clip->Transforms().push_back(std::make_unique<PreEncodingTransformMetadata_t>());

        // The export's formats.
        VideoInfo_t video;
        video.width = 1280;
        video.height = 720;
        video.format = VideoFormat_t::YUV420P;
        video.frameRate = {30, 1};
        video.timeBase = {1, 30};
        video.bitRate = 4000000;
        AudioInfo_t audio;
        audio.sampleRate = 48000;
        audio.channels = 2;
        audio.format = AudioFormat_t::FloatPlanar;
        audio.bitsPerSample = 32;
        audio.channelLayout = 3;  // front left and right
        audio.bitRate = 160000;
        audio.timeBase = {1, 48000};  // the encoder stamps its frames in this time base

        // Readers share one demuxer; the audio goes through the clip's chain, the video
        // through the letterbox.
        auto manager = std::make_shared<DemuxerManager_t>();
        VideoSampleReaderFactory_t videoReaders(manager);
        AudioSampleReaderFactory_t audioReaders(manager, std::make_unique<AudioMetadata_t>(audio));
        auto pictures = videoReaders.Reader(clip);
        auto sound = audioReaders.Reader(clip);
        VideoFilterGraph_t letterbox(file->VideoMetadata()->Clone(), std::make_unique<VideoMetadata_t>(video));
        auto chain = AudioTransformFactory_t(std::make_unique<AudioMetadata_t>(audio), nullptr, nullptr).CreateTransforms(clip);

        StreamWriterStrategy_t writer(nullptr);
        writer.Open(std::make_unique<FileMetadata_t>(base::string::StrToWStr(argv[4]),
                                                     std::make_unique<VideoMetadata_t>(video),
                                                     std::make_unique<AudioMetadata_t>(audio)),
                    Quality_t::Medium);
        // Audio up to each picture's time, then the picture: the writer interleaves the rest.
        auto writeAudioUntil = [&](double time) {
            while (sound && sound->CurrentTime() <= time) {
                auto block = sound->NextSample();
                chain->ProcessSample(block);  // an empty block ends the clip: the chain drains
                while (auto out = chain->NextSample()) writer.WriteAudioFrame(out);
                if (!block) sound.reset();
            }
        };
        while (auto picture = pictures ? pictures->NextSample() : nullptr) {
            writeAudioUntil(picture->TimeStamp());
            letterbox.ProcessSample(picture);
            while (auto out = letterbox.NextSample()) writer.WriteVideoFrame(out);
        }
        writeAudioUntil(1e300);
        writer.FinishWriting();
    } catch (std::exception const& error) {
        std::cerr << "example-host: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
