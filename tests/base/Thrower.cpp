#include "Thrower.h"

#include <memory>

#include "base/containers/Optional.h"
#include "base/memory/ChkSharedPtr.h"
#include "video/VideoException.h"
#include "video/Writers.h"
#include "video/ffmpeg/FfmpegError.h"

namespace vff::test {

void ThrowFromLibrary(ThrownKind kind) {
    switch (kind) {
        case ThrownKind::Video: VIDEO_THROW(video::VideoException_t, "video failure");
        case ThrownKind::VideoExport: VIDEO_THROW(video::VideoExportException_t, "export failure");
        case ThrownKind::FfmpegError: CHECK_FFMPEG(-22); break;
        case ThrownKind::StreamWriterFinished:
            throw video::StreamWriterStrategyIntf_t::FinishedWritingException_t();
        case ThrownKind::EncodedDataFinished:
            throw video::EncodedDataStreamWriterStrategyIntf_t::FinishedWritingException_t();
        case ThrownKind::NullPacket:
            throw video::EncodedDataStreamWriterStrategyIntf_t::NullPacketException_t();
        case ThrownKind::SpsPpsNotFound:
            throw video::EncodedDataStreamWriterStrategyIntf_t::SpsPpsNotFoundPacketException_t();
        case ThrownKind::EmptyChkSharedPtr:
            (void)base::memory::chk_shared_ptr<int>{std::shared_ptr<int>()};
            break;
        case ThrownKind::DisengagedOptional: base::containers::optional<int>().value(); break;
    }
    throw 0;  // not reached: every kind throws above
}

}  // namespace vff::test
