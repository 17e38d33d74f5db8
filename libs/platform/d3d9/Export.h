// Export macro of d3d9_shim.
#pragma once

#if defined(_WIN32)
#  if defined(D3D9_SHIM_BUILDING)
#    define D3D9_SHIM_EXPORT __declspec(dllexport)
#  else
#    define D3D9_SHIM_EXPORT __declspec(dllimport)
#  endif
#else
// Keeps the marked symbols visible even when the library is built with hidden visibility.
#  define D3D9_SHIM_EXPORT __attribute__((visibility("default")))
#endif
