// Export macro of video_ffmpeg.
#pragma once

#if defined(_WIN32)
#  if defined(VIDEO_FFMPEG_BUILDING)
#    define VIDEO_FFMPEG_EXPORT __declspec(dllexport)
#  else
#    define VIDEO_FFMPEG_EXPORT __declspec(dllimport)
#  endif
#else
#  define VIDEO_FFMPEG_EXPORT __attribute__((visibility("default")))
#endif

// The FFmpeg error layer is its own small library (video_ffmpeg_errors).
#if defined(_WIN32)
#  if defined(VIDEO_FFMPEG_ERRORS_BUILDING)
#    define VIDEO_FFMPEG_ERRORS_EXPORT __declspec(dllexport)
#  else
#    define VIDEO_FFMPEG_ERRORS_EXPORT __declspec(dllimport)
#  endif
#else
#  define VIDEO_FFMPEG_ERRORS_EXPORT __attribute__((visibility("default")))
#endif
