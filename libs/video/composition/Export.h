// Export macro of video_composition.
#pragma once

#if defined(_WIN32)
#  if defined(VIDEO_COMPOSITION_BUILDING)
#    define VIDEO_COMPOSITION_EXPORT __declspec(dllexport)
#  else
// Without VIDEO_COMPOSITION_BUILDING the classes count as imported, so the library's own sources
// need it defined.
#    define VIDEO_COMPOSITION_EXPORT __declspec(dllimport)
#  endif
#else
#  define VIDEO_COMPOSITION_EXPORT __attribute__((visibility("default")))
#endif
