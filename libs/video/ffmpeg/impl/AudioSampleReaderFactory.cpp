/*
 * Decides what a clip's audio is read from: its own audio stream, generated silence or nothing.
 * Reader gives silence for a file that has only video and for clips whose audio is muted, changed
 * in speed or in an unsupported format. Otherwise it joins a demuxer and a stream strategy into a
 * reader bounded by the clip's start and end times. Callers must expect null.
 */
#include "base/system/Log.h"
#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/ffmpeg/SilentAudioSource.h"
#include "video/ffmpeg/StreamReaderStrategy.h"
#include "video/ffmpeg/impl/ClipContinuation.h"
#include "video/ffmpeg/impl/ClipLength.h"
#include "video/metadata/FormatTables.h"
#include "video/pipeline/SampleReader.h"

namespace video::ffmpeg {

AudioSampleReaderFactory_t::AudioSampleReaderFactory_t(base::memory::chk_shared_ptr<DemuxerManager_t> manager,
                                                       std::unique_ptr<AudioMetadataIntf_t> format)
    : SampleReaderFactory_t(std::move(manager)), format_(std::move(format)) {}

AudioSampleReaderFactory_t::~AudioSampleReaderFactory_t() = default;

std::shared_ptr<SeekableSourceIntf_t> AudioSampleReaderFactory_t::Reader(
    std::shared_ptr<EditableMediaIntf_t> const& media) {
    if (!media) return {};
    FileMetadataIntf_t const& file = media->File();
    auto const audio = file.AudioMetadata();
    if (!audio) return file.VideoMetadata() ? Silence(*media) : nullptr;
    // Exact comparisons: any other speed, and a muted clip, get silence. A source format the
    // transforms cannot convert is treated as muted rather than fed to them.
    bool const unchanged = media->PlaybackSpeedAdjustment() == 1.0 && media->Volume() != 0.0;
    if (!unchanged || !IsValidAudioFormat(audio->Format())) return Silence(*media);
    std::shared_ptr<Demuxer_t> demuxer = Manager().GetDemuxer(media);
    // A missing demuxer yields no source at all, unlike the cases above, which fall back to
    // silence.
    if (!demuxer) return {};
    auto strategy = std::make_unique<AudioDemuxerStreamReaderStrategy_t>(demuxer);
    // Besides path and stream index, the key holds the local file's identity, size and
    // modification time, so a file replaced at the same path does not go on with the old one's
    // reading.
    strategy->ContinueReadings(Manager().Readings(), ReadingKey(file.Path(), "audio", audio->StreamIndex()));
    double const end = media->EndTime();
    double const start = media->StartTime();
    return std::make_shared<SampleReader_t>(std::move(strategy), start, end, std::string());
}

std::shared_ptr<SeekableSourceIntf_t> AudioSampleReaderFactory_t::Silence(EditableMediaIntf_t const& media) const {
    // The silence is made in format_, not in the file's own format; without it there is nothing to
    // make.
    if (!format_) return {};
    double const speed = media.PlaybackSpeedAdjustment();
    // Only warns: the source is still built below, from the length ClipPlaybackLength gives.
    if (!UsablePlaybackSpeed(speed)) {
        base::system::Log(base::system::LogLevel::Warning,
                          "WARNING: AudioSampleReaderFactory_t::Reader: playback speed %f is not finite and "
                          "positive, the silence lasts the clip's length",
                          speed);
    }
    return std::make_shared<SilentAudioSource_t>(0.0, ClipPlaybackLength(media), *format_);
}

}  // namespace video::ffmpeg
