# Decoding: decoders, stream reader strategies, sample reader factories, silence.
list(APPEND VFF_FFMPEG_SOURCES
  DecodingLoop.cpp
  AudioDecodingStrategy.cpp
  VideoDecodingStrategy.cpp
  SoftwareVideoDecodingStrategy.cpp
  DXVAVideoDecodingStrategy.cpp)
