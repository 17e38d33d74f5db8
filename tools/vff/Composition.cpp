/*
 * Turns the JSON text of a composition into checked settings, or throws an Error that names the
 * file and the field. LoadComposition reads the file and passes its folder on to ParseComposition,
 * which parses the text while DuplicateKeys follows the parser's events, then reads each object
 * through a Fields of its own. ParseOutput and ParseClip check ranges, fill in defaults and
 * resolve local paths against that folder. The place of an object, such as "c.json: clips[0]", is
 * handed down as text and becomes the start of its messages.
 */
#include "Composition.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "Error.h"
#include "base/string/WStrToStr.h"
#include "video/metadata/AVFormatContextHandle.h"

namespace vff {
namespace {

using Json = nlohmann::json;

// Times on a file's time line (start, end, fades) stay below this, so that every conversion to
// microseconds or ticks down the line stays far from overflow.
constexpr double kLatestTime = 1e7;

// The stream's default of six significant digits applies: 2.50 gives "2.5" and 10000000 gives
// "1e+07".
std::string Number(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Reads the fields of one JSON object, each at most once, and refuses those it does not know.
class Fields {
public:
    // Unknown names are refused at once, so a misspelt "fadein" is an error and not a silent
    // default. Only a reference to the object is kept: the parsed JSON must outlive this reader.
    Fields(Json const& object, std::string where, std::initializer_list<char const*> known)
        : object_(object), where_(std::move(where)) {
        if (!object_.is_object()) Fail("must be an object");
        for (auto const& item : object_.items()) {
            if (std::none_of(known.begin(), known.end(), [&](char const* k) { return item.key() == k; }))
                Fail("unknown field \"" + item.key() + "\"");
        }
    }

    bool Has(char const* key) const { return object_.contains(key); }
    // The key must be present; callers ask Has() first.
    Json const& At(char const* key) const { return object_.at(key); }

    // Empty only when the field is absent. A JSON null is present and not a number, so it is
    // refused.
    std::optional<double> Real(char const* key) const {
        if (!Has(key)) return std::nullopt;
        Json const& value = At(key);
        if (!value.is_number()) Fail(key, "must be a number");
        double number = value.get<double>();
        if (!std::isfinite(number)) Fail(key, "must be a finite number");
        return number;
    }

    // A whole number within [low, high], checked as a double before it is converted.
    std::optional<long long> Integer(char const* key, long long low, long long high) const {
        auto number = Real(key);
        if (!number) return std::nullopt;
        // 1920.0 and 1.92e3 pass as 1920, while 1920.5 does not. A huge value such as 1e30 is
        // whole too, and converting it would be undefined, so the range check has to come before
        // the cast.
        if (std::floor(*number) != *number) Fail(key, "must be a whole number");
        CheckRange(key, *number, double(low), double(high));
        return static_cast<long long>(*number);
    }

    // A number within [low, high]; `fallback` when the field is absent.
    double RealIn(char const* key, double fallback, double low, double high) const {
        double number = Real(key).value_or(fallback);
        // The fallback is checked as well, so it must lie within the range itself.
        CheckRange(key, number, low, high);
        return number;
    }

    // Both bounds are allowed values. A NaN would pass these comparisons; Real() has refused it
    // before.
    void CheckRange(char const* key, double value, double low, double high) const {
        if (value < low || value > high) Fail(key, Number(value) + " is outside " + Number(low) + " .. " + Number(high));
    }

    std::optional<std::string> Text(char const* key) const {
        if (!Has(key)) return std::nullopt;
        if (!At(key).is_string()) Fail(key, "must be a string");
        return At(key).get<std::string>();
    }

    [[noreturn]] void Fail(char const* key, std::string const& what) const {
        // Nested fields read "file: clips[0].start", top-level ones "file: clips".
        throw Error(where_ + (where_.back() == ':' ? " " : ".") + key + ": " + what);
    }
    // For a fault of the object as a whole: "c.json:" gives "c.json: must be an object", and
    // "c.json: output" gives "c.json: output: must be an object". The place must not be empty,
    // since its last character is read.
    [[noreturn]] void Fail(std::string const& what) const {
        throw Error(where_ + (where_.back() == ':' ? " " : ": ") + what);
    }
    std::string const& Where() const { return where_; }

private:
    Json const& object_;
    std::string where_;
};

// A location or path as text: a NUL byte would cut it short where it is handed to FFmpeg.
std::string PathText(Fields const& fields, char const* key) {
    auto text = fields.Text(key);
    if (!text) fields.Fail(key, "is missing");
    if (text->empty()) fields.Fail(key, "must not be empty");
    if (text->find('\0') != std::string::npos) fields.Fail(key, "must not hold a NUL character");
    return *text;
}

// Refuses a key given twice in one object (the parser would keep the last one silently), and
// names the object by its path ("clips[1]"). Fed the parser's events in order.
class DuplicateKeys {
public:
    struct Found {
        std::string where;
        std::string key;
    };

    // For {"clips": [{}, {"start": 1, "start": 2}]} the array opens with path "clips" and index 0,
    // the end of the first object moves the index to 1, and the second object opens as "clips[1]".
    // Its second "start" is then thrown as Found, which is no JSON exception and so reaches its
    // own handler in ParseComposition. Returning true keeps the parsed value.
    bool See(Json::parse_event_t event, Json const& parsed) {
        using Event = Json::parse_event_t;
        switch (event) {
        case Event::object_start:
        case Event::array_start:
            // Where() is evaluated before the push, so it still describes the new level's place
            // within its parent.
            open_.push_back(Level{event == Event::array_start, Where(), 0, {}, {}});
            break;
        case Event::key:
            // insert() reports false for a key already in the set of this object; the same key in
            // another object has a set of its own.
            if (!open_.back().keys.insert(parsed.get<std::string>()).second) throw Found{open_.back().path, parsed.get<std::string>()};
            open_.back().key = parsed.get<std::string>();
            break;
        case Event::object_end:
        case Event::array_end:
            // The closed level was itself a value of its parent, so it is popped first and then
            // counted there.
            open_.pop_back();
            Next();
            break;
        case Event::value:
            Next();
            break;
        }
        return true;
    }

private:
    struct Level {
        bool array;
        std::string path;     // of this object or array
        std::size_t index;    // arrays: of the next element
        std::string key;      // objects: of the value being read
        std::set<std::string> keys;
    };

    // The path of the value being read: "clips[0]", "output".
    std::string Where() const {
        // The outermost object has no path, and ParseComposition leaves the place out of its
        // message then.
        if (open_.empty()) return "";
        Level const& level = open_.back();
        if (level.array) return level.path + "[" + std::to_string(level.index) + "]";
        return level.path.empty() ? level.key : level.path + "." + level.key;
    }
    // Only arrays count their values; in an object the next key event sets the place.
    void Next() {
        if (!open_.empty() && open_.back().array) ++open_.back().index;
    }

    // The objects and arrays still open, innermost last.
    std::vector<Level> open_;
};

OutputSettings ParseOutput(Json const& json, std::string const& where, std::filesystem::path const& folder) {
    Fields fields(json, where, {"width", "height", "frameRate", "sampleRate", "channels", "videoBitRate",
                                "audioBitRate", "quality", "path"});
    OutputSettings output;
    auto width = fields.Integer("width", 2, 8192);
    auto height = fields.Integer("height", 2, 8192);
    // The H.264 encoder takes 4:2:0 pictures, whose sizes must be even.
    for (auto [key, value] : {std::pair{"width", width}, std::pair{"height", height}}) {
        if (value && *value % 2 != 0) fields.Fail(key, Number(double(*value)) + " must be even");
    }
    // Fields left out keep the defaults that OutputSettings starts with, here and below.
    output.width = static_cast<int>(width.value_or(output.width));
    output.height = static_cast<int>(height.value_or(output.height));

    if (fields.Has("frameRate")) {
        Json const& rate = fields.At("frameRate");
        if (rate.is_string()) {
            output.frameRate = ParseFrameRate(rate.get<std::string>(), where + ".frameRate");
        } else if (rate.is_number()) {
            // A number goes through its text to share the parsing of strings. The text has six
            // digits, so 23.976024 arrives as "23.976".
            output.frameRate = ParseFrameRate(Number(rate.get<double>()), where + ".frameRate");
        } else {
            fields.Fail("frameRate", "must be a number or a string like \"30000/1001\"");
        }
    }
    output.sampleRate = static_cast<int>(fields.Integer("sampleRate", 8000, 192000).value_or(output.sampleRate));
    output.channels = static_cast<int>(fields.Integer("channels", 1, 8).value_or(output.channels));
    output.videoBitRate =
        static_cast<unsigned int>(fields.Integer("videoBitRate", 10000, 400000000).value_or(output.videoBitRate));
    output.audioBitRate =
        static_cast<unsigned int>(fields.Integer("audioBitRate", 8000, 1000000).value_or(output.audioBitRate));
    if (auto quality = fields.Text("quality")) output.quality = ParseQuality(*quality, where + ".quality");
    // An absolute path replaces the folder when joined to it. The normalising works on the text
    // alone, so symbolic links are not followed.
    if (fields.Has("path")) output.path = (folder / PathText(fields, "path")).lexically_normal().string();
    return output;
}

// "file:PATH" is a local path in FFmpeg's spelling: without the prefix it is resolved against the
// composition's folder like any other and compared with the output ("file://" stays refused).
std::string WithoutFileScheme(std::string location) {
    constexpr char kScheme[] = "file:";
    // Without the terminating NUL that sizeof counts: 5.
    constexpr std::size_t kLength = sizeof kScheme - 1;
    // The location must be longer than the prefix, so a bare "file:" is left as it is. Letter case
    // is ignored: "FILE:a.mp4" becomes "a.mp4".
    bool local = location.size() > kLength &&
                 std::equal(kScheme, kScheme + kLength, location.begin(),
                            [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
    if (local && location.compare(kLength, 2, "//") != 0) location.erase(0, kLength);
    return location;
}

ClipSettings ParseClip(Json const& json, std::string const& where, std::filesystem::path const& folder) {
    Fields fields(json, where, {"location", "start", "end", "speed", "volume", "fadeIn", "fadeOut"});
    ClipSettings clip;
    std::string location = WithoutFileScheme(PathText(fields, "location"));
    // Remote locations are kept as written, because normalising them as paths would fold the
    // double slash after the scheme into one.
    if (IsRemote(location)) {
        clip.location = location;
    } else if (location.find("://") != std::string::npos) {
        fields.Fail("location", "\"" + base::string::RedactLocation(location) +
                                    "\" is neither a local path nor an http(s) address");
    } else {
        clip.location = (folder / location).lexically_normal().string();
    }

    clip.start = fields.Real("start").value_or(0.0);
    // The sign is checked apart from the range for a plainer message; RealIn then reads the same
    // field again for both bounds. Speed and volume below follow the same pattern.
    if (clip.start < 0) fields.Fail("start", Number(clip.start) + " must not be negative");
    clip.start = fields.RealIn("start", 0.0, 0.0, kLatestTime);
    clip.end = fields.Real("end");
    // An end equal to the start is refused too, so a clip with an end always has a length above 0.
    if (clip.end && *clip.end <= clip.start)
        fields.Fail("end (" + Number(*clip.end) + ") must be after start (" + Number(clip.start) + ")");
    if (clip.end) fields.CheckRange("end", *clip.end, 0.0, kLatestTime);
    clip.speed = fields.Real("speed").value_or(1.0);
    // Must hold before CheckClipLength divides by the speed.
    if (clip.speed <= 0) fields.Fail("speed", Number(clip.speed) + " must be above 0");
    clip.speed = fields.RealIn("speed", 1.0, kSlowestSpeed, kFastestSpeed);
    clip.volume = fields.Real("volume").value_or(1.0);
    if (clip.volume < 0) fields.Fail("volume", Number(clip.volume) + " must not be negative");
    clip.volume = fields.RealIn("volume", 1.0, 0.0, 16.0);
    for (auto [key, fade] : {std::pair{"fadeIn", &clip.fadeIn}, std::pair{"fadeOut", &clip.fadeOut}}) {
        *fade = fields.Real(key);
        // The first star follows the pointer into `clip`, the second opens the optional. An absent
        // fade stays empty, which is kept apart from a fade of 0.
        if (*fade && **fade < 0) fields.Fail(key, Number(**fade) + " must not be negative");
        if (*fade) fields.CheckRange(key, **fade, 0.0, kLatestTime);
    }
    // Comes last because it needs the start, the speed and both fades. Without an end the length
    // is not known here, so nothing is checked.
    if (clip.end) CheckClipLength(clip, *clip.end, where);
    return clip;
}

}  // namespace

bool IsRemote(std::string const& location) { return video::ffmpeg::IsRemoteLocation(location); }

void CheckClipLength(ClipSettings const& clip, double end, std::string const& what) {
    // Seconds in the output, after the speed: from 2 to 10 at speed 2 the clip lasts 4 s.
    double length = (end - clip.start) / clip.speed;
    if (length > kLongestOutput)
        throw Error(what + ": the clip lasts " + Number(length) + " s, longer than the longest export (" +
                    Number(kLongestOutput) + " s)");
    // Fades are measured in output seconds and must fit one after the other: 2 s in and 2.5 s out
    // are refused for a clip of 4 s.
    double fades = clip.fadeIn.value_or(0.0) + clip.fadeOut.value_or(0.0);
    // The margin absorbs rounding: fades of 0.1 and 0.2 add up to slightly more than 0.3 as
    // doubles, and still fit a clip of 0.3 s.
    if (fades > length + 1e-9)
        throw Error(what + ": the fades (" + Number(fades) + " s) are longer than the clip (" + Number(length) + " s)");
}

video::Quality_t ParseQuality(std::string const& text, std::string const& what) {
    static constexpr std::pair<char const*, video::Quality_t> kNames[] = {
        {"low", video::Quality_t::Low},
        {"medium", video::Quality_t::Medium},
        {"high", video::Quality_t::High},
        {"best", video::Quality_t::Best}};
    // The match is exact, so "High" is refused.
    for (auto const& [name, quality] : kNames)
        if (text == name) return quality;
    throw Error(what + ": \"" + text + "\" is not one of low, medium, high, best");
}

// The reverse of ParseQuality: each name returned for a known quality parses back to it.
char const* QualityName(video::Quality_t quality) {
    switch (quality) {
    case video::Quality_t::Low: return "low";
    case video::Quality_t::Medium: return "medium";
    case video::Quality_t::High: return "high";
    case video::Quality_t::Best: return "best";
    }
    return "?";
}

video::Rational_t ParseFrameRate(std::string const& text, std::string const& what) {
    // It only throws; the return type lets the checks below write `return fail()`.
    auto fail = [&]() -> video::Rational_t {
        throw Error(what + ": \"" + text + "\" is not a frame rate between 1 and 240 (like 30 or \"30000/1001\")");
    };
    std::istringstream in(text);
    video::Rational_t rate;
    double value = 0;
    if (text.find('/') != std::string::npos) {
        long long num = 0, den = 0;
        char slash = 0;
        // Reading the last number must reach the end of the text, so "30/1x" and a trailing space
        // are refused, while spaces around the slash pass. The upper limits keep both parts within
        // an int. The fraction is not reduced: "60/2" stays 60/2.
        if (!(in >> num >> slash >> den) || slash != '/' || !in.eof() || den <= 0 || num <= 0 ||
            num > 1000000 || den > 1000000)
            return fail();
        rate = {static_cast<int>(num), static_cast<int>(den)};
        value = double(num) / double(den);
    } else {
        // Written as a negated range so that a NaN would fail it too; it also bounds the value
        // before it is scaled and rounded.
        if (!(in >> value) || !in.eof() || !(value >= 1 && value <= 240)) return fail();
        // Whole rates stay exact; others keep three decimals (29.97 -> 2997/100).
        long long thousandths = std::llround(value * 1000);
        // Picks the smallest power of ten that keeps the three decimals: 12.5 is 12500
        // thousandths, a multiple of 100, so the rate is 125/10; 23.976 needs 23976/1000.
        long long den = thousandths % 1000 == 0 ? 1 : (thousandths % 100 == 0 ? 10 : (thousandths % 10 == 0 ? 100 : 1000));
        rate = {static_cast<int>(thousandths / (1000 / den)), static_cast<int>(den)};
    }
    // Needed for fractions, which have not been range-checked yet: "1/2" and "500/1" are refused
    // here.
    if (!(value >= 1 && value <= 240)) return fail();
    return rate;
}

Composition ParseComposition(std::string const& text, std::string const& name, std::filesystem::path const& folder) {
    Json json;
    try {
        DuplicateKeys duplicates;
        // The callback sees the events while the text is parsed, since the finished object no
        // longer shows that a key came twice.
        json = Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) { return duplicates.See(event, parsed); });
    } catch (DuplicateKeys::Found const& found) {
        throw Error(name + ":" + (found.where.empty() ? "" : " " + found.where + ":") + " duplicate field \"" + found.key +
                    "\"");
    } catch (Json::exception const& error) {
        // Syntax errors and numbers out of a double's range alike. Drop nlohmann's
        // "[json.exception.parse_error.101] " tag: the user wants the place.
        std::string message = error.what();
        if (auto close = message.find("] "); close != std::string::npos) message = message.substr(close + 2);
        throw Error(name + ": not valid JSON: " + message);
    }
    // The colon at the end tells Fail() that this is the top level, giving "c.json: clips: is
    // missing"; "c.json: output" without one gives "c.json: output.width: ...".
    Fields top(json, name + ":", {"output", "clips"});
    Composition composition;
    // Without an "output" object all its settings keep their defaults.
    if (top.Has("output")) composition.output = ParseOutput(top.At("output"), name + ": output", folder);
    if (!top.Has("clips")) top.Fail("clips", "is missing");
    Json const& clips = top.At("clips");
    if (!clips.is_array()) top.Fail("clips", "must be an array");
    if (clips.empty()) top.Fail("clips", "must hold at least one clip");
    for (std::size_t i = 0; i < clips.size(); ++i)
        composition.clips.push_back(ParseClip(clips[i], name + ": clips[" + std::to_string(i) + "]", folder));
    return composition;
}

Composition LoadComposition(std::filesystem::path const& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw Error("cannot read composition " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw Error("cannot read composition " + file.string());
    std::filesystem::path folder = file.parent_path();
    // A bare file name has an empty parent path, so "." stands in and its clips resolve against
    // the current folder.
    return ParseComposition(text.str(), file.string(), folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace vff
