# Decoding: decoders, stream reader strategies, sample reader factories, silence.
list(APPEND VFF_FFMPEG_SOURCES
  DecodingLoop.cpp
  AudioClock.cpp
  DecodedPackets.cpp
  AudioDecodingStrategy.cpp
  VideoDecodingStrategy.cpp
  SoftwareVideoDecodingStrategy.cpp
  Mpeg4UserData.cpp
  DXVAVideoDecodingStrategy.cpp
  SilentAudioSource.cpp
  ClipContinuation.cpp
  DemuxerStreamReaderStrategy.cpp
  AudioDemuxerStreamReaderStrategy.cpp
  VideoDemuxerStreamReaderStrategy.cpp
  DxvaStreamReaderStrategy.cpp
  SampleReaderFactory.cpp
  AudioSampleReaderFactory.cpp
  VideoSampleReaderFactory.cpp)
