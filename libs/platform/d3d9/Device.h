// Direct3D 9Ex device stand-in: a reference-counted device object as the DXVA2 decoder takes
// it. It may carry an FFmpeg hardware device (for example VAAPI), which av_dxva2_init binds to a
// decoder; without one, decoding stays in software. The device also records the DXVA2 set-up
// calls made for it, so that callers can check their order.
#pragma once

#include <string>
#include <vector>

#include "platform/d3d9/ComPtr.h"
#include "platform/d3d9/Export.h"

struct AVBufferRef;

using ULONG = unsigned long;

class D3D9_SHIM_EXPORT IDirect3DDevice9Ex {
public:
    virtual ULONG AddRef() = 0;   // returns the new reference count
    virtual ULONG Release() = 0;  // returns the new reference count; 0 destroys the device

    // Stand-in extras.
    virtual ULONG RefCount() const = 0;
    // The FFmpeg hardware device the decoder should use, or null for none.
    virtual AVBufferRef* HardwareDevice() const = 0;
    // The DXVA2 set-up calls made for this device, oldest first.
    virtual std::vector<std::string> SetupCalls() const = 0;
    virtual void RecordSetupCall(std::string call) = 0;

protected:
    virtual ~IDirect3DDevice9Ex();
};

// A new device holding one reference for the caller. `hardware` (may be null) is referenced,
// not taken over.
D3D9_SHIM_EXPORT ATL::CComPtr<IDirect3DDevice9Ex> CreateDevice9Ex(AVBufferRef* hardware = nullptr);
