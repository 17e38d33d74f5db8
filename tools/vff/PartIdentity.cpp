/*
 * Turns the identity of a rendered part into one line of text, keeps that line in the file's
 * container metadata and reads it back. ExportDigest hashes a canonical JSON description of the
 * export, and IdentityOfPart adds the frame range the plan writes. TextOf is the single writer of
 * the text and Parsed its single reader, so the two must change together. Storing goes through
 * IdentityOptions, which puts the same text under two metadata keys; StoredIdentity tries both
 * places. Text that does not parse gives an empty identity, not an error.
 */
#include "PartIdentity.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <nlohmann/json.hpp>

#include "Composition.h"
#include "video/ffmpeg/FfmpegOwners.h"

namespace vff {
namespace {

// Parsed requires this prefix at the very start of the text, which is how a file's ordinary
// comment is told from an identity.
constexpr char kPrefix[] = "vff export part: ";
constexpr char kDigestWord[] = " sha256 ";
// MP4, QuickTime and Matroska keep a comment; MPEG-TS keeps only its service's name, which
// its muxer takes from this key.
constexpr char kCommentKey[] = "comment";
constexpr char kServiceKey[] = "service_name";

// Hashes the text's bytes to 32 bytes and prints them as 64 lowercase hex digits.
std::string Sha256Hex(std::string const& text) {
    video::ffmpeg::ShaPtr sha(av_sha_alloc());
    if (!sha) throw std::bad_alloc();
    av_sha_init(sha.get(), 256);
    av_sha_update(sha.get(), reinterpret_cast<std::uint8_t const*>(text.data()), text.size());
    std::array<std::uint8_t, 32> digest{};
    av_sha_final(sha.get(), digest.data());
    std::string hex;
    for (std::uint8_t byte : digest) {
        // Two digits and the terminating NUL; %02x keeps a leading zero, so byte 10 gives "0a" and
        // the length stays fixed.
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        hex += pair;
    }
    return hex;
}

// A local location as every process names it, whatever folder it runs in (a composition named
// by a relative path gives relative locations).
std::string Located(std::string const& location) {
    if (IsRemote(location)) return location;
    return std::filesystem::absolute(location).lexically_normal().string();
}

// An unset value becomes JSON null, so a fade that is not given hashes differently from a fade of
// 0.
nlohmann::json Optional(std::optional<double> const& value) { return value ? nlohmann::json(*value) : nlohmann::json(); }

// A local input's size and modification time: a file replaced under the same name changes them.
nlohmann::json FileState(std::string const& location) {
    // Null stands for a remote input and equally for a local one whose size or time cannot be
    // read; the error_code overloads keep such a failure from throwing.
    if (IsRemote(location)) return nullptr;
    std::error_code error;
    auto const size = std::filesystem::file_size(location, error);
    if (error) return nullptr;
    auto const modified = std::filesystem::last_write_time(location, error);
    if (error) return nullptr;
    // The count is in the file clock's own ticks and epoch, good for telling two states apart but
    // not for showing as a date.
    return {size, static_cast<std::int64_t>(modified.time_since_epoch().count())};
}

// Frames 0 to 250 give "vff export part: video 0:250 sha256 " and the digest; an audio part
// starting at -481/48000 gives "vff export part: audio from -481/48000 sha256 " and the digest.
std::string TextOf(PartIdentity const& identity) {
    std::string text = kPrefix;
    if (identity.frames)
        text += "video " + std::to_string(identity.frames->first) + ":" + std::to_string(identity.frames->second);
    else
        text += "audio";
    if (identity.audioStart)
        text += " from " + std::to_string(identity.audioStart->first) + "/" + std::to_string(identity.audioStart->second);
    return text + kDigestWord + identity.digest;
}

// Accepts plain digits only, without sign or spaces. Eighteen digits always fit in 64 bits, so
// stoll cannot throw here; value is left alone on refusal.
bool FrameNumber(std::string const& text, std::int64_t& value) {
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoll(text);
    return true;
}

// "-481/48000": a time in ticks of a rate, within a second of 0. An encoder's first packet lies
// its priming before 0 (milliseconds); a start far off, which no job writes, would carry the
// join's time arithmetic past 64 bits.
bool AudioTime(std::string const& text, std::pair<std::int64_t, std::int64_t>& value) {
    std::size_t const slash = text.find('/');
    bool const negative = !text.empty() && text[0] == '-';
    std::int64_t ticks = 0, rate = 0;
    // The bool counts as 0 or 1 and skips the sign: in "-481/48000" the slash is at 4, so
    // substr(1, 3) gives "481". The test for a missing slash must come first, as the later
    // positions build on it. ticks <= rate is the one-second bound.
    if (slash == std::string::npos || !FrameNumber(text.substr(negative, slash - negative), ticks) ||
        !FrameNumber(text.substr(slash + 1), rate) || rate == 0 || rate > INT32_MAX || ticks > rate)
        return false;
    value = {negative ? -ticks : ticks, rate};
    return true;
}

std::optional<PartIdentity> Parsed(std::string const& text) {
    if (text.rfind(kPrefix, 0) != 0) return std::nullopt;
    std::size_t const digestAt = text.find(kDigestWord);
    if (digestAt == std::string::npos) return std::nullopt;
    PartIdentity identity;
    // sizeof counts the literal's NUL, hence the - 1 here and on the next line.
    identity.digest = text.substr(digestAt + sizeof kDigestWord - 1);
    std::string part = text.substr(sizeof kPrefix - 1, digestAt - (sizeof kPrefix - 1));
    // The start time is cut off first, so that what remains is either "audio" or "video
    // FIRST:END".
    if (std::size_t const from = part.find(" from "); from != std::string::npos) {
        std::pair<std::int64_t, std::int64_t> start;
        if (!AudioTime(part.substr(from + 6), start)) return std::nullopt;
        identity.audioStart = start;
        part.erase(from);
    }
    if (part == "audio") return identity;
    std::size_t const colon = part.find(':');
    std::int64_t first = 0, end = 0;
    // "video " is six characters without a colon, so once it has matched, a colon that was found
    // lies at 6 or later and colon - 6 cannot wrap.
    if (part.rfind("video ", 0) != 0 || colon == std::string::npos || !FrameNumber(part.substr(6, colon - 6), first) ||
        !FrameNumber(part.substr(colon + 1), end))
        return std::nullopt;
    identity.frames = std::make_pair(first, end);
    return identity;
}

std::optional<PartIdentity> FromDictionary(AVDictionary const* metadata, char const* key) {
    AVDictionaryEntry const* entry = av_dict_get(metadata, key, nullptr, 0);
    return entry ? Parsed(entry->value) : std::nullopt;
}

}  // namespace

std::string IdentityText(PartIdentity const& identity) { return TextOf(identity); }

std::optional<PartIdentity> ParseIdentity(std::string const& text) { return Parsed(text); }

// Clips stay in plan order, so reordering them changes the digest too.
std::string ExportDigest(ExportPlan const& plan) {
    OutputSettings const& output = plan.output;
    nlohmann::json clips = nlohmann::json::array();
    for (PlannedClip const& clip : plan.clips) {
        ClipSettings const& s = clip.settings;
        // The end comes from the planned clip, not from its settings, so it is the resolved one
        // that counts.
        clips.push_back({{"location", Located(s.location)}, {"start", s.start}, {"end", clip.end}, {"speed", s.speed},
                         {"volume", s.volume}, {"fadeIn", Optional(s.fadeIn)}, {"fadeOut", Optional(s.fadeOut)},
                         {"file", FileState(s.location)}});
    }
    // nlohmann's objects keep their keys sorted and print numbers so that they read back
    // exactly: the same export always gives the same text.
    nlohmann::json const canonical = {
        {"output",
         {{"width", output.width}, {"height", output.height}, {"frameRate", {output.frameRate.num, output.frameRate.den}},
          {"sampleRate", output.sampleRate}, {"channels", output.channels}, {"videoBitRate", output.videoBitRate},
          {"audioBitRate", output.audioBitRate}, {"quality", QualityName(output.quality)}}},
        {"frameCount", plan.timeline.FrameCount()},
        {"clips", clips},
    };
    // The digest covers the exact compact text: renaming a key, adding one or changing a value's
    // form here makes parts rendered earlier stop matching.
    return Sha256Hex(canonical.dump());
}

std::optional<PartIdentity> IdentityOfPart(ExportPlan const& plan) {
    if (plan.part.video && plan.part.audio) return std::nullopt;
    PartIdentity identity{ExportDigest(plan), std::nullopt, std::nullopt};
    // A part without an end runs to the timeline's last frame, and the stored range always has its
    // end written out. audioStart stays empty here.
    if (plan.part.video)
        identity.frames = std::make_pair(plan.part.firstFrame, plan.part.endFrame.value_or(plan.timeline.FrameCount()));
    return identity;
}

video::ffmpeg::OutputOptions_t IdentityOptions(PartIdentity const& identity) {
    std::string const text = TextOf(identity);
    return {{{kCommentKey, text}, {kServiceKey, text}}};
}

// Takes its entries from IdentityOptions, so both ways of storing write the same keys and text. An
// existing entry under either key is replaced.
void StoreIdentity(AVFormatContext& container, PartIdentity const& identity) {
    for (auto const& [key, value] : IdentityOptions(identity).metadata)
        if (av_dict_set(&container.metadata, key.c_str(), value.c_str(), 0) < 0) throw std::bad_alloc();
}

// A comment that is not an identity does not end the search: the programs' service names are tried
// next, and the first text that parses wins.
std::optional<PartIdentity> StoredIdentity(AVFormatContext const& container) {
    if (auto identity = FromDictionary(container.metadata, kCommentKey)) return identity;
    for (unsigned i = 0; i < container.nb_programs; ++i)
        if (auto identity = FromDictionary(container.programs[i]->metadata, kServiceKey)) return identity;
    return std::nullopt;
}

}  // namespace vff
