/*
 * Turns a piece of editable media into a seekable, prerollable source of video samples, decoded
 * either with a given thread count or on a Direct3D 9 device. Both Reader methods take the same
 * path: VideoDemuxer yields a demuxer or nothing, a strategy is built around it, ContinueVideo
 * ties that strategy to the manager's readings, and a sample reader bounded by the media's start
 * and end times takes it over. Null media, or media without video, gives an empty pointer instead
 * of an exception.
 */
#include <cstdint>
#include <string>

#include "video/ffmpeg/DemuxerManager.h"
#include "video/ffmpeg/SampleReaderFactory.h"
#include "video/ffmpeg/StreamReaderStrategy.h"
#include "video/ffmpeg/impl/ClipContinuation.h"
#include "video/pipeline/SampleReader.h"

namespace video::ffmpeg {

VideoSampleReaderFactory_t::VideoSampleReaderFactory_t(base::memory::chk_shared_ptr<DemuxerManager_t> manager,
                                                       int decoderThreads)
    : SampleReaderFactory_t(std::move(manager)), decoderThreads_(decoderThreads) {}

VideoSampleReaderFactory_t::~VideoSampleReaderFactory_t() = default;

std::shared_ptr<Demuxer_t> VideoSampleReaderFactory_t::VideoDemuxer(
    std::shared_ptr<EditableMediaIntf_t> const& media) const {
    if (!media || !media->File().VideoMetadata()) return {};
    return Manager().GetDemuxer(media);
}

// Reads the stream index from the video metadata without a check, so call it only after
// VideoDemuxer has returned a demuxer for the same media.
void VideoSampleReaderFactory_t::ContinueVideo(DemuxerStreamReaderStrategy_t& strategy, EditableMediaIntf_t const& media,
                                               std::string const& decoding) const {
    FileMetadataIntf_t const& file = media.File();
    strategy.ContinueReadings(Manager().Readings(), ReadingKey(file.Path(), decoding, file.VideoMetadata()->StreamIndex()));
}

std::shared_ptr<SeekableSourceIntf_t> VideoSampleReaderFactory_t::Reader(
    std::shared_ptr<EditableMediaIntf_t> const& media) {
    std::shared_ptr<Demuxer_t> demuxer = VideoDemuxer(media);
    if (!demuxer) return {};
    auto strategy = std::make_unique<VideoDemuxerStreamReaderStrategy_t>(std::move(demuxer), decoderThreads_);
    // The thread count is part of the key: 4 threads give "video 4", which a reader with 2 threads
    // does not match.
    ContinueVideo(*strategy, *media, "video " + std::to_string(decoderThreads_));
    // The strategy is moved away here, so ContinueVideo has to come before.
    return std::make_shared<PrerollableSampleReader_t>(std::move(strategy), media->StartTime(), media->EndTime(),
                                                       "video");
}

DxvaVideoSampleReaderFactory_t::DxvaVideoSampleReaderFactory_t(base::memory::chk_shared_ptr<DemuxerManager_t> manager,
                                                               ATL::CComPtr<IDirect3DDevice9Ex> device)
    : VideoSampleReaderFactory_t(std::move(manager)), device_(std::move(device)) {}

DxvaVideoSampleReaderFactory_t::~DxvaVideoSampleReaderFactory_t() = default;

std::shared_ptr<SeekableSourceIntf_t> DxvaVideoSampleReaderFactory_t::Reader(
    std::shared_ptr<EditableMediaIntf_t> const& media) {
    std::shared_ptr<Demuxer_t> demuxer = VideoDemuxer(media);
    if (!demuxer) return {};
    // The device is copied, not moved: the factory needs it again for the key below and for later
    // readers.
    auto strategy = std::make_unique<DxvaStreamReaderStrategy_t>(device_, std::move(demuxer));
    // A decoder set up on another factory's device is no use to this one.
    ContinueVideo(*strategy, *media, "dxva " + std::to_string(reinterpret_cast<std::uintptr_t>(static_cast<IDirect3DDevice9Ex*>(device_))));
    return std::make_shared<PrerollableSampleReader_t>(std::move(strategy), media->StartTime(), media->EndTime(),
                                                       std::string());
}

}  // namespace video::ffmpeg
