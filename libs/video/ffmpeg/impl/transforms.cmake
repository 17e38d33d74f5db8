# Audio and video transforms: filter graphs, re-batching, picture conversion, the audio chain.
# Held back (VFF_WITH_TRANSFORMS) until the frames, format tables and pipeline core they link
# against have landed.
option(VFF_WITH_TRANSFORMS "Build the transforms (needs frames, metadata and pipeline core)" OFF)
if(VFF_WITH_TRANSFORMS)
  list(APPEND VFF_FFMPEG_SOURCES
    FilterGraphUtils.cpp
    AudioFilterGraph.cpp
    VideoFilterGraph.cpp
    AudioFifo.cpp
    AudioFrameAccumTransform.cpp
    FrameScaler.cpp
    ColorspaceConversionTransform.cpp
    AudioTransformFactory.cpp)
endif()
