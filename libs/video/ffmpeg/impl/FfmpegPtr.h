// The former place of the owners of FFmpeg objects, kept so that older includes still compile;
// new code includes video/ffmpeg/FfmpegOwners.h.
#pragma once

#include "video/ffmpeg/FfmpegOwners.h"
