// Owners of FFmpeg objects: one type per FFmpeg type, each freeing its object with the matching
// FFmpeg function, so that every object has one owner type and one free site. Where a class
// must hold a raw pointer (its documented data model says so), its destructor frees it and is
// the only place that does.
//
// Header-only on purpose, and kept beside the FFmpeg error layer: it needs nothing but FFmpeg's
// own headers, so the metadata stand-in (which does not link the library), the D3D9 stand-in,
// the library and the host tool can all include it without a new link dependency. Its CMake
// target is video_ffmpeg_owners.
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libavutil/sha.h>
#include <libswresample/swresample.h>
}

namespace video::ffmpeg {

// FFmpeg's free functions come in two forms: most take the address of the pointer (and empty
// it), a few take the pointer. Both accept null.
template <typename T, void (*Free)(T**)>
struct FreeByAddress {
    void operator()(T* object) const { Free(&object); }
};
template <typename T, void (*Free)(T*)>
struct FreeByPointer {
    void operator()(T* object) const { Free(object); }
};

// An output from avformat_alloc_output_context2: the file it opened is closed (formats that do
// their own I/O have none; one not opened yet is null), then the context is freed.
inline void FreeOutputContext(AVFormatContext* context) {
    if (context && context->oformat && !(context->oformat->flags & AVFMT_NOFILE)) avio_closep(&context->pb);
    avformat_free_context(context);
}

using PacketPtr = std::unique_ptr<AVPacket, FreeByAddress<AVPacket, av_packet_free>>;
using FramePtr = std::unique_ptr<AVFrame, FreeByAddress<AVFrame, av_frame_free>>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, FreeByAddress<AVCodecContext, avcodec_free_context>>;
using CodecParametersPtr =
    std::unique_ptr<AVCodecParameters, FreeByAddress<AVCodecParameters, avcodec_parameters_free>>;
// An input opened with avformat_open_input.
using InputContextPtr =
    std::unique_ptr<AVFormatContext, FreeByAddress<AVFormatContext, avformat_close_input>>;
using OutputContextPtr = std::unique_ptr<AVFormatContext, FreeByPointer<AVFormatContext, FreeOutputContext>>;
// An I/O context of avio_alloc_context over callbacks: its buffer (FFmpeg may have replaced the
// one it was given) goes with it.
inline void FreeCustomIoContext(AVIOContext* context) {
    if (context) av_freep(&context->buffer);
    avio_context_free(&context);
}
using CustomIoContextPtr = std::unique_ptr<AVIOContext, FreeByPointer<AVIOContext, FreeCustomIoContext>>;
using FilterGraphPtr = std::unique_ptr<AVFilterGraph, FreeByAddress<AVFilterGraph, avfilter_graph_free>>;
using SwrContextPtr = std::unique_ptr<SwrContext, FreeByAddress<SwrContext, swr_free>>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, FreeByPointer<AVAudioFifo, av_audio_fifo_free>>;
using BsfPtr = std::unique_ptr<AVBSFContext, FreeByAddress<AVBSFContext, av_bsf_free>>;
using BufferRefPtr = std::unique_ptr<AVBufferRef, FreeByAddress<AVBufferRef, av_buffer_unref>>;
// Buffers still in use keep a pool alive until they come back.
using BufferPoolPtr = std::unique_ptr<AVBufferPool, FreeByAddress<AVBufferPool, av_buffer_pool_uninit>>;

// av_sha_alloc's context is plain memory: av_free releases it.
inline void FreeSha(AVSHA* sha) { av_free(sha); }
using ShaPtr = std::unique_ptr<AVSHA, FreeByPointer<AVSHA, FreeSha>>;

// An AVDictionary of options, built up by the caller, handed to FFmpeg through Address() (which
// may consume entries and leave the unused ones) and freed on every path.
class Dictionary {
public:
    Dictionary() = default;
    Dictionary(Dictionary const&) = delete;
    Dictionary& operator=(Dictionary const&) = delete;
    ~Dictionary() { av_dict_free(&dict_); }
    void Set(char const* key, char const* value) { av_dict_set(&dict_, key, value, 0); }
    void Set(char const* key, std::int64_t value) { av_dict_set_int(&dict_, key, value, 0); }
    AVDictionary** Address() { return &dict_; }
    AVDictionary* Get() const { return dict_; }
    int Count() const { return av_dict_count(dict_); }

private:
    AVDictionary* dict_ = nullptr;
};

}  // namespace video::ffmpeg
