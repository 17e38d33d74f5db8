// Export macro of video_pipeline.
#pragma once

#if defined(_WIN32)
#  if defined(VIDEO_PIPELINE_BUILDING)
#    define VIDEO_PIPELINE_EXPORT __declspec(dllexport)
#  else
// Code that uses the library imports the same symbols.
#    define VIDEO_PIPELINE_EXPORT __declspec(dllimport)
#  endif
#else
// Stays visible even under -fvisibility=hidden.
#  define VIDEO_PIPELINE_EXPORT __attribute__((visibility("default")))
#endif
