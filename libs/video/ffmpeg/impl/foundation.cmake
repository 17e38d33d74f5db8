# Packets, frames and allocation strategies.
list(APPEND VFF_FFMPEG_SOURCES EncodedPacket.cpp Frame.cpp FrameAllocationStrategy.cpp AudioFrameAllocationStrategy.cpp)
