# Demuxing and connection management.
list(APPEND VFF_FFMPEG_SOURCES
  DemuxerStrategy.cpp
  DemuxerStrategyRemoteStream.cpp
  TimeLineJoiner.cpp
  MpegAudioFrameStart.cpp
  UnstampedFrames.cpp
  JoinedParts.cpp
  OggLinks.cpp
  ReaderPositions.cpp
  PayloadPool.cpp
  PayloadSpares.cpp
  Demuxer.cpp
  DemuxerManager.cpp
  ContextSharingEditableMedia.cpp)
