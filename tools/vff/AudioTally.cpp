/*
 * Keeps the packet and byte counts of an audio file as one line of JSON beside it. SaveTally
 * writes and renames, LoadTally parses and checks, and both agree on the field names and on
 * TallyPath. A missing tally is an empty result, while a malformed one is an Error.
 */
#include "AudioTally.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Error.h"
#include "OutputFile.h"

namespace vff {

std::string TallyPath(std::string const& audioFile) { return audioFile + ".tally"; }

void SaveTally(std::string const& audioFile, AudioTally const& tally) {
    std::string const path = TallyPath(audioFile);
    // Renamed into place: a reader finds the whole tally or none.
    std::string const partial = path + ".partial-" + std::to_string(getpid());
    nlohmann::json const text = {{"identity", tally.identity}, {"packets", tally.packets}, {"bytes", tally.bytes}};
    std::error_code error;
    try {
        WriteTextFile(partial, text.dump() + "\n");
    } catch (Error const&) {
        // The non-throwing overload is used so that a failed clean-up cannot replace the error
        // being passed on.
        std::filesystem::remove(partial, error);
        throw;
    }
    std::filesystem::rename(partial, path, error);
    if (error) {
        std::filesystem::remove(partial, error);
        throw Error("cannot write " + path + ": " + error.message());
    }
}

void RemoveTally(std::string const& audioFile) {
    std::error_code error;
    // Removing a file that does not exist sets no error, so a first run passes.
    std::filesystem::remove(TallyPath(audioFile), error);
    if (error) throw Error("cannot remove " + TallyPath(audioFile) + ": " + error.message());
}

std::optional<AudioTally> LoadTally(std::string const& audioFile, std::string const& name) {
    std::string const path = TallyPath(audioFile);
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    try {
        nlohmann::json const json = nlohmann::json::parse(text.str());
        AudioTally tally{json.at("identity").get<std::string>(), json.at("packets").get<std::int64_t>(),
                         json.at("bytes").get<std::int64_t>()};
        // Negative counts fall through to the throw below, as do bad syntax and missing or
        // mistyped fields after the empty catch.
        if (tally.packets >= 0 && tally.bytes >= 0) return tally;
    } catch (nlohmann::json::exception const&) {
    }
    throw Error(name + " has a tally that is not one: " + path);
}

}  // namespace vff
