// Sample reader factories: the host asks them for one seekable sample source per clip. They
// decide between a decoding reader and silence, take the clip's shared demuxer from the demuxer
// manager, and wrap a stream reader strategy in one of the pipeline core's readers with the
// clip's start and end times in the file (the readers deliver on the clip's own time line, as
// silence does). Connection calls are forwarded to the manager. No locks and no per-clip state:
// Reader may run for different clips at once as far as the manager allows. A reader goes on
// with the reading the previous clip's reader of the same stream left in the manager (see
// ContinueReadings): a clip that follows on in the file is not sought and decoded again.
#pragma once

#include <memory>
#include <string>

#include "base/memory/ChkSharedPtr.h"
#include "platform/d3d9/ComPtr.h"
#include "platform/d3d9/Device.h"
#include "video/Factories.h"
#include "video/Metadata.h"
#include "video/StreamReader.h"
#include "video/ffmpeg/Export.h"

namespace video::ffmpeg {

class Demuxer_t;
class DemuxerManager_t;
class DemuxerStreamReaderStrategy_t;

class VIDEO_FFMPEG_EXPORT SampleReaderFactory_t : public SampleReaderFactoryIntf_t,
                                                  public MediaConnectionIntf_t,
                                                  public SampleReaderMutableFlushPolicyIntf_t {
public:
    // Throws base::memory::bad_chk_shared_ptr for an empty manager.
    explicit SampleReaderFactory_t(base::memory::chk_shared_ptr<DemuxerManager_t> manager);
    ~SampleReaderFactory_t() override;

    std::shared_ptr<SeekableSourceIntf_t> Reader(std::shared_ptr<EditableMediaIntf_t> const& media) override = 0;
    // Readers already handed out are not touched.
    void Flush() override;

    bool PersistConnections() override;        // the manager's answer
    void ReleaseUnusedConnections() override;

    // Stored only; the readers do not receive it.
    void FlushOnSeek(FlushPolicy_t policy) override;

protected:
    DemuxerManager_t& Manager() const { return *manager_; }

private:
    base::memory::chk_shared_ptr<DemuxerManager_t> manager_;
    FlushPolicy_t flushPolicy_ = 1;
};

// Audio: a SampleReader_t for a clip played unchanged; silence in the factory's output format
// for a clip that is muted, played at another speed, has a source format the transforms cannot
// read, or has video but no audio; empty otherwise.
class VIDEO_FFMPEG_EXPORT AudioSampleReaderFactory_t : public SampleReaderFactory_t {
public:
    // `format` (may be empty) describes the silence; without it no silence is made.
    AudioSampleReaderFactory_t(base::memory::chk_shared_ptr<DemuxerManager_t> manager,
                               std::unique_ptr<AudioMetadataIntf_t> format);
    ~AudioSampleReaderFactory_t() override;

    std::shared_ptr<SeekableSourceIntf_t> Reader(std::shared_ptr<EditableMediaIntf_t> const& media) override;

private:
    // Silence from 0 for the clip's length on the output time line; a speed that is not finite
    // and positive counts as 1, so the silence always ends.
    std::shared_ptr<SeekableSourceIntf_t> Silence(EditableMediaIntf_t const& media) const;

    std::unique_ptr<AudioMetadataIntf_t> format_;
};

// Video, decoded in software: a PrerollableSampleReader_t named "video". `decoderThreads` is the
// worker threads of each clip's decoder, 0 for one per processor (CodecThreadCount).
class VIDEO_FFMPEG_EXPORT VideoSampleReaderFactory_t : public SampleReaderFactory_t {
public:
    explicit VideoSampleReaderFactory_t(base::memory::chk_shared_ptr<DemuxerManager_t> manager,
                                        int decoderThreads = 0);
    ~VideoSampleReaderFactory_t() override;

    std::shared_ptr<SeekableSourceIntf_t> Reader(std::shared_ptr<EditableMediaIntf_t> const& media) override;

protected:
    // The clip's demuxer; empty for no clip or a file without video.
    std::shared_ptr<Demuxer_t> VideoDemuxer(std::shared_ptr<EditableMediaIntf_t> const& media) const;
    // Lets the strategy go on with the clip's stream where the previous clip's reader left it.
    void ContinueVideo(DemuxerStreamReaderStrategy_t& strategy, EditableMediaIntf_t const& media,
                       std::string const& decoding) const;

private:
    int decoderThreads_;
};

// Video, decoded through DXVA2 on the factory's device.
class VIDEO_FFMPEG_EXPORT DxvaVideoSampleReaderFactory_t : public VideoSampleReaderFactory_t {
public:
    DxvaVideoSampleReaderFactory_t(base::memory::chk_shared_ptr<DemuxerManager_t> manager,
                                   ATL::CComPtr<IDirect3DDevice9Ex> device);
    ~DxvaVideoSampleReaderFactory_t() override;

    std::shared_ptr<SeekableSourceIntf_t> Reader(std::shared_ptr<EditableMediaIntf_t> const& media) override;

private:
    ATL::CComPtr<IDirect3DDevice9Ex> device_;  // one reference of its own
};

}  // namespace video::ffmpeg
