// The DXVA2 set-up functions the DXVA2 decoder calls around avcodec_open2:
//   av_dxva2_init   once on a configured, not yet opened codec context: the decoder opened next
//                   decodes on the device's hardware when it has one, otherwise in software;
//                   holds one device reference until av_dxva2_uninit;
//   av_dxva2_uninit once after avcodec_close and before the context is freed: releases what
//                   av_dxva2_init set up, and nothing else.
// The binding lives in the codec context itself (opaque, get_format); no global state.
#pragma once

#include "platform/d3d9/Device.h"
#include "platform/d3d9/Export.h"

struct AVCodecContext;

// Returns 0, or a negative FFmpeg code when the binding could not be made (decoding then
// stays in software).
D3D9_SHIM_EXPORT int av_dxva2_init(AVCodecContext* context, IDirect3DDevice9Ex* device);
D3D9_SHIM_EXPORT void av_dxva2_uninit(AVCodecContext* context);
