// Export macro of video_metadata.
#pragma once

#if defined(_WIN32)
#  if defined(VIDEO_METADATA_BUILDING)
#    define VIDEO_METADATA_EXPORT __declspec(dllexport)
#  else
// Code that includes the headers imports the symbols; only a build defining
// VIDEO_METADATA_BUILDING exports them.
#    define VIDEO_METADATA_EXPORT __declspec(dllimport)
#  endif
#else
#  define VIDEO_METADATA_EXPORT __attribute__((visibility("default")))
#endif
