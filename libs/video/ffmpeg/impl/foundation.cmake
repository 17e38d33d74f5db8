# Packets, frames, colour descriptions and allocation strategies.
list(APPEND VFF_FFMPEG_SOURCES CodecThreads.cpp ColorDescription.cpp EncodedPacket.cpp Frame.cpp FrameAllocationStrategy.cpp AudioFrameAllocationStrategy.cpp)
