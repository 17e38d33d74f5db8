# Decoding: decoders, stream reader strategies, sample reader factories, silence.
# Listed once the frames, packets and pipeline core they link against have landed.
list(APPEND VFF_FFMPEG_SOURCES)
