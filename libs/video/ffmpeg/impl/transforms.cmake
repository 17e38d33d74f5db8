# Audio and video transforms: filter graphs, re-batching, picture conversion, the audio chain.
list(APPEND VFF_FFMPEG_SOURCES
  FilterGraphUtils.cpp
  AudioFilterGraph.cpp
  VideoFilterGraph.cpp
  LetterboxGeometry.cpp
  AudioFifo.cpp
  AudioFrameAccumTransform.cpp
  FrameScaler.cpp
  ColorspaceConversionTransform.cpp
  AlphaFlattening.cpp
  AudioTransformFactory.cpp)
