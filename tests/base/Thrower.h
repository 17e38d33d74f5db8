// Throws each exception kind of the libraries from inside a shared library of its own.
#pragma once

#define VFF_THROWER_EXPORT __attribute__((visibility("default")))

namespace vff::test {

enum class ThrownKind {
    Video,
    VideoExport,
    FfmpegError,
    StreamWriterFinished,
    EncodedDataFinished,
    NullPacket,
    SpsPpsNotFound,
    EmptyChkSharedPtr,
    DisengagedOptional,
};

[[noreturn]] VFF_THROWER_EXPORT void ThrowFromLibrary(ThrownKind kind);

}  // namespace vff::test
