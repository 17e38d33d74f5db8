# Export: output containers, encoders and the two stream writers.
list(APPEND VFF_FFMPEG_SOURCES
  OutputFileConfiguration.cpp
  EncoderSession.cpp
  VideoEncodingStrategy.cpp
  AudioEncodingStrategy.cpp
  StreamWriterStrategy.cpp
  EncodedDataStreamWriterStrategy.cpp)
