// vff_conformance FOLDER [FILE...] [--seeks N] [--case NAME]... [--repeat N]: runs the
// differential check on every file of FOLDER (or the files named), or only the cases named, N
// times each (timing-dependent differences show in some runs only), and prints one row per file
// and run, one column per case, then what differs. Exit code 0 when every case agrees or does not apply, 1 when some differ, 2 on
// wrong usage.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <vector>

#include "conformance/Conformance.h"

namespace {

namespace fs = std::filesystem;
using vff::conformance::CaseResult_t;
using vff::conformance::Outcome_t;

std::vector<std::string> FilesOf(std::string const& folder) {
    std::vector<std::string> names;
    for (auto const& entry : fs::directory_iterator(folder))
        if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

char const* Mark(Outcome_t outcome) {
    switch (outcome) {
    case Outcome_t::Agrees: return "ok";
    case Outcome_t::Differs: return "DIFF";
    case Outcome_t::NotApplicable: return "-";
    }
    return "?";
}

int Usage() {
    std::cerr << "usage: vff_conformance FOLDER [FILE...] [--seeks N] [--case NAME]... [--repeat N]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    vff::conformance::CheckOptions_t options;
    std::vector<std::string> positional;
    int repeats = 1;
    auto const& allCases = vff::conformance::CaseNames();
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--seeks" && i + 1 < args.size())
            options.seeks = std::atoi(args[++i].c_str());
        else if (args[i] == "--repeat" && i + 1 < args.size())
            repeats = std::max(1, std::atoi(args[++i].c_str()));
        else if (args[i] == "--case" && i + 1 < args.size() &&
                 std::find(allCases.begin(), allCases.end(), args[i + 1]) != allCases.end())
            options.cases.push_back(args[++i]);
        else if (args[i].rfind("--", 0) == 0)
            return Usage();
        else
            positional.push_back(args[i]);
    }
    if (positional.empty() || !fs::is_directory(positional[0])) return Usage();
    std::string const folder = positional[0];
    std::vector<std::string> names(positional.begin() + 1, positional.end());
    if (names.empty()) names = FilesOf(folder);

    fs::path const scratch = fs::temp_directory_path() / ("vff-conformance-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    options.scratchDir = scratch.string();

    std::vector<std::string> const cases = options.cases.empty() ? allCases : options.cases;
    std::cout << std::left << std::setw(24) << "file";
    for (auto const& name : cases) std::cout << std::setw(std::max<int>(6, name.size() + 2)) << name;
    std::cout << "\n";
    std::vector<std::pair<std::string, CaseResult_t>> differences;
    std::vector<std::string> runs;
    for (auto const& name : names)
        for (int run = 0; run < repeats; ++run) runs.push_back(name);
    for (auto const& name : runs) {
        std::vector<CaseResult_t> results;
        // A file the CLI cannot decode has no case that agrees: every column says so, whichever
        // cases were asked for, and the reason is listed once.
        bool refused = false;
        try {
            results = vff::conformance::Check(folder, name, options);
        } catch (std::exception const& error) {
            refused = true;
            differences.emplace_back(name, CaseResult_t{"reference", Outcome_t::Differs,
                                                        std::string("the CLI cannot decode it: ") + error.what()});
        }
        std::cout << std::setw(24) << name;
        for (auto const& caseName : cases) {
            Outcome_t outcome = refused ? Outcome_t::Differs : Outcome_t::NotApplicable;
            for (auto const& result : results)
                if (result.name == caseName) {
                    outcome = result.outcome;
                    if (outcome == Outcome_t::Differs) differences.emplace_back(name, result);
                }
            std::cout << std::setw(std::max<int>(6, caseName.size() + 2)) << Mark(outcome);
        }
        std::cout << std::endl;
    }
    fs::remove_all(scratch);
    if (!differences.empty()) std::cout << "\nDifferences:\n";
    for (auto const& [name, result] : differences)
        std::cout << "  " << name << " " << result.name << ": " << result.detail << "\n";
    return differences.empty() ? 0 : 1;
}
