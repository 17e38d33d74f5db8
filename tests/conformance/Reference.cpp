// The ffmpeg CLI's side of the check: its per-frame checksums (framemd5) of the first video and
// audio stream, and the audio samples themselves as raw float.
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>

#include "conformance/Conformance.h"

namespace vff::conformance {
namespace {

std::string Quoted(std::string const& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

// Standard output of a shell command; throws when it cannot run or fails.
std::string Output(std::string const& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run: " + command);
    std::string output;
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    return output;
}

// What the CLI is asked for: decoded pictures unrotated and unconverted (at their own size when
// it changes mid-stream), in their own time base (no frame rate conversion rounds the times),
// audio as interleaved float. Audio is decoded on one thread: the CLI restarts its count of
// samples at a packet whose stamp lies further from the previous packet's than its duration, and
// judges each block by the packet sent last; a decoder with frame threads (FLAC) gives its blocks
// packets later, so the times would depend on the machine's processor count.
std::string const kDecodeOptions = " -autorotate 0 -reinit_filter 0 -threads:a 1 -i ";
std::string const kVideoOptions = " -fps_mode passthrough -enc_time_base:v -1 -c:v rawvideo";
std::string const kAudioOptions = " -c:a pcm_f32le";

struct Stream_t {
    std::string type;
    double timeBase = 0.0;
    int rate = 0;
};

// One "stream, dts, pts, duration, size, hash" row.
struct Row_t {
    int stream = 0;
    long long pts = 0;
    long long duration = 0;
    long size = 0;
    std::string hash;
};

bool ParseRow(std::string const& line, Row_t& row) {
    std::istringstream in(line);
    char comma = 0;
    long long dts = 0;
    if (!(in >> row.stream >> comma >> dts >> comma >> row.pts >> comma >> row.duration >> comma >> row.size >> comma))
        return false;
    in >> row.hash;
    return !row.hash.empty();
}

// "#tb 0: 1/25", "#media_type 0: video", "#sample_rate 1: 48000".
void ParseHeader(std::string const& line, std::map<int, Stream_t>& streams) {
    std::istringstream in(line);
    std::string key;
    int index = 0;
    char colon = 0;
    if (!(in >> key >> index >> colon)) return;
    if (key == "#tb") {
        long num = 0, den = 1;
        char slash = 0;
        if (in >> num >> slash >> den && den != 0) streams[index].timeBase = static_cast<double>(num) / den;
    } else if (key == "#media_type") {
        in >> streams[index].type;
    } else if (key == "#sample_rate") {
        in >> streams[index].rate;
    }
}

// The rows do not give a picture's size (the header gives the first one only).
void AddPicture(Row_t const& row, Stream_t const& stream, Decoded_t& decoded) {
    Picture_t picture;
    picture.hash = row.hash;
    picture.time = static_cast<double>(row.pts) * stream.timeBase;
    picture.duration = static_cast<double>(row.duration) * stream.timeBase;
    decoded.pictures.push_back(picture);
}

// The audio encoder's time base is 1/rate: a row's duration is its sample count.
void AddAudioBlock(Row_t const& row, Stream_t const& stream, Decoded_t& decoded) {
    Audio_t& audio = decoded.audio;
    audio.rate = stream.rate;
    if (row.duration > 0 && audio.channels == 0)
        audio.channels = static_cast<int>(row.size / (4 * row.duration));
    long const offset = audio.blocks.empty() ? 0 : audio.blocks.back().offset + audio.blocks.back().count;
    audio.blocks.push_back({offset, static_cast<long>(row.duration), static_cast<double>(row.pts) * stream.timeBase});
}

// A picture lasts until the next one; the last keeps the duration the CLI gave it.
void DurationsFromTimes(std::vector<Picture_t>& pictures) {
    for (std::size_t i = 0; i + 1 < pictures.size(); ++i) {
        double const gap = pictures[i + 1].time - pictures[i].time;
        if (gap > 0) pictures[i].duration = gap;
    }
}

}  // namespace

Decoded_t ReferenceDecode(std::string const& path) {
    std::string const checksums =
        Output("ffmpeg -nostdin -hide_banner -v error" + kDecodeOptions + Quoted(path) + " -map 0:V:0? -map 0:a:0?" +
               kVideoOptions + kAudioOptions + " -f framemd5 -");
    Decoded_t decoded;
    std::map<int, Stream_t> streams;
    std::istringstream lines(checksums);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '#') {
            ParseHeader(line, streams);
        } else if (Row_t row; ParseRow(line, row)) {
            Stream_t const& stream = streams[row.stream];
            if (stream.type == "video") AddPicture(row, stream, decoded);
            if (stream.type == "audio") AddAudioBlock(row, stream, decoded);
        }
    }
    for (auto const& [index, stream] : streams) {
        decoded.hasVideo |= stream.type == "video";
        decoded.hasAudio |= stream.type == "audio";
    }
    DurationsFromTimes(decoded.pictures);
    if (decoded.hasAudio) {
        std::string const raw = Output("ffmpeg -nostdin -hide_banner -v error" + kDecodeOptions + Quoted(path) +
                                       " -map 0:a:0" + kAudioOptions + " -f f32le -");
        decoded.audio.samples.resize(raw.size() / sizeof(float));
        std::copy(raw.data(), raw.data() + decoded.audio.samples.size() * sizeof(float),
                  reinterpret_cast<char*>(decoded.audio.samples.data()));
    }
    return decoded;
}

bool Remux(std::string const& path, std::string const& format, std::string const& output) {
    try {
        Output("ffmpeg -nostdin -hide_banner -v quiet -y -i " + Quoted(path) +
               " -map 0:V:0? -map 0:a:0? -c copy -f " + format + " " + Quoted(output));
        return true;
    } catch (std::runtime_error const&) {
        std::remove(output.c_str());
        return false;
    }
}

}  // namespace vff::conformance
