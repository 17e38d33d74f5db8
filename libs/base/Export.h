// Export macro of the base support library (video_base).
#pragma once

#if defined(_WIN32)
#  if defined(VIDEO_BASE_BUILDING)
#    define BASE_EXPORT __declspec(dllexport)
#  else
#    define BASE_EXPORT __declspec(dllimport)
#  endif
#else
#  define BASE_EXPORT __attribute__((visibility("default")))
#endif

// Header-only polymorphic types shared across libraries: their type information must be one
// symbol in the process so that dynamic_cast works across shared-library boundaries.
#if defined(_WIN32)
#  define BASE_INTERFACE
#else
#  define BASE_INTERFACE __attribute__((visibility("default")))
#endif
