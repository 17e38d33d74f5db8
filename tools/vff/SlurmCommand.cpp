// vff slurm: a segmented export as Slurm jobs. It writes the plan and two batch scripts beside
// the output: an array job whose tasks are the segments and, as the last task, the audio, and a
// join job that runs once every task has succeeded (--dependency=afterok on the array). A
// submit script submits both in that order; --submit does the same through sbatch and prints
// the job ids. Every node must reach the inputs, the folder and vff at the same paths (a shared
// folder, or http(s) inputs).
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "Commands.h"
#include "Composition.h"
#include "Error.h"
#include "ExportPlan.h"
#include "OutputFile.h"
#include "SegmentPlan.h"

namespace vff {
namespace {

std::string Quote(std::string const& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

void WriteScript(std::filesystem::path const& file, std::string const& text) {
    WriteTextFile(file.string(), text);
    std::filesystem::permissions(file, std::filesystem::perms::owner_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add);
}

// An #SBATCH line is a shell comment: a line break in its value would end the comment and run
// the rest as a command on every node, so such a value is refused. sbatch itself splits the
// line into options at white space and ends it at a '#': a name with a space would give it
// options of the name's choosing ("x --export=ALL,LD_PRELOAD=..."), so the value goes in
// double quotes, in which sbatch takes a backslash to keep the next character as it is.
std::string DirectiveValue(std::string const& value, std::string const& what) {
    if (value.find_first_of("\n\r") != std::string::npos) throw Error(what + " cannot hold a line break: " + Quote(value));
    std::string quoted = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Slurm reads %x in a log file name as a pattern; %% stands for the character itself.
std::string LogPattern(std::string const& stem) {
    std::string pattern;
    for (char c : stem) pattern += c == '%' ? std::string("%%") : std::string(1, c);
    return pattern;
}

void CheckPartition(std::string const& partition) {
    // Partition names (and comma-separated lists of them), as slurm.conf allows them.
    for (char c : partition)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-' && c != '.' && c != ',')
            throw Error("--partition: not a partition name: " + Quote(partition));
}

std::string Header(std::string const& name, std::string const& partition, std::string const& log) {
    std::string text = "#!/bin/sh\n#SBATCH --job-name=" + DirectiveValue(name, "the job name (the output's name)") + "\n";
    text += "#SBATCH --output=" + DirectiveValue(log, "the log file (in --folder)") + "\n";
    if (!partition.empty()) text += "#SBATCH --partition=" + partition + "\n";
    return text;
}

std::string ExportCommand(std::string const& vff, SegmentPlan const& plan) {
    // -y: a task run again replaces the file it wrote before.
    std::string command = "exec " + Quote(vff) + " --quiet -y export " + Quote(plan.composition);
    if (plan.quality) command += " --quality " + std::string(QualityName(*plan.quality));
    // A task uses the processors Slurm gave it (all of the node's when it says nothing).
    return command + " --threads \"${SLURM_CPUS_PER_TASK:-0}\"";
}

std::string ArrayScript(SegmentPlan const& plan, std::string const& vff, std::string const& header) {
    std::size_t const tasks = plan.segments.size() + (plan.audio.empty() ? 0 : 1);
    std::ostringstream text;
    text << header << "#SBATCH --array=0-" << tasks - 1 << "\n"
         << "# Task i < " << plan.segments.size() << " renders segment i of the plan";
    if (!plan.audio.empty()) text << ", the last task the audio";
    text << ".\ncase \"$SLURM_ARRAY_TASK_ID\" in\n";
    for (std::size_t i = 0; i < plan.segments.size(); ++i) {
        SegmentJob const& job = plan.segments[i];
        text << "  " << i << ") " << ExportCommand(vff, plan) << " --video-only --frames " << job.firstFrame << ":"
             << job.endFrame << " -o " << Quote(job.file) << " ;;\n";
    }
    if (!plan.audio.empty())
        text << "  " << plan.segments.size() << ") " << ExportCommand(vff, plan) << " --audio-only -o "
             << Quote(plan.audio) << " ;;\n";
    text << "  *) echo \"vff: the plan has no task $SLURM_ARRAY_TASK_ID\" >&2; exit 1 ;;\nesac\n";
    return text.str();
}

// Runs sbatch and returns the job id it prints (--parsable: "id" or "id;cluster").
std::string Submit(std::string const& arguments) {
    std::string const command = "sbatch --parsable " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw Error("cannot run sbatch");
    std::string text;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), buffer.size(), pipe)) text += buffer.data();
    int const status = pclose(pipe);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (status != 0 || text.empty()) {
        std::string const last = text.substr(text.find_last_of('\n') == std::string::npos ? 0 : text.find_last_of('\n') + 1);
        throw Error("sbatch failed: " + (last.empty() ? "no job id" : last));
    }
    return text.substr(0, text.find(';'));
}

}  // namespace

int Slurm(SlurmRequest const& request, std::ostream& out) {
    CheckPartition(request.partition);
    Composition composition = LoadComposition(request.composition);
    ExportPlan plan = PlanExport(std::move(composition), request.output, request.quality);
    std::filesystem::path const output = std::filesystem::absolute(plan.output.path);
    std::filesystem::path const folder =
        std::filesystem::absolute(request.folder.empty() ? output.parent_path() : std::filesystem::path(request.folder));
    std::string const name = output.stem().string();
    std::filesystem::path const stem = folder / name;
    // The headers first: a name they cannot hold is refused before any file is written.
    std::string const arrayHeader = Header("vff-" + name, request.partition, LogPattern(stem.string()) + ".%a.log");
    std::string const joinHeader = Header("vff-" + name + "-join", request.partition, LogPattern(stem.string()) + ".join.log");
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw Error("cannot create " + folder.string() + ": " + error.message());
    SegmentPlan segments = MakeSegmentPlan(plan, request.composition, request.quality, request.segments, stem);
    segments.output = output.string();
    std::string vff = request.vff;
    if (vff.empty()) vff = std::filesystem::read_symlink("/proc/self/exe", error).string();

    std::filesystem::path const planFile = stem.string() + ".plan.json";
    std::filesystem::path const arrayFile = stem.string() + ".segments.sbatch";
    std::filesystem::path const joinFile = stem.string() + ".join.sbatch";
    std::filesystem::path const submitFile = stem.string() + ".submit.sh";
    SavePlan(segments, planFile);
    WriteScript(arrayFile, ArrayScript(segments, vff, arrayHeader));
    WriteScript(joinFile, joinHeader + "exec " +
                              Quote(vff) + " --quiet join " + Quote(planFile.string()) + " -o " +
                              Quote(output.string()) + "\n");
    // The join waits for every task of the array; if one fails it can never run, and Slurm
    // removes it instead of keeping it pending.
    std::string const joinOptions = "--kill-on-invalid-dep=yes --dependency=afterok:";
    WriteScript(submitFile, "#!/bin/sh\n# Submits the segmented export of " + name + ": the array, then the join.\nset -e\n"
                            "array=$(sbatch --parsable " + Quote(arrayFile.string()) + ")\narray=${array%%;*}\n"
                            "join=$(sbatch --parsable " + joinOptions + "\"$array\" " + Quote(joinFile.string()) + ")\n"
                            "echo \"segments job $array, join job ${join%%;*}\"\n");
    if (!request.submit) {
        out << "wrote " << planFile.string() << " and the batch scripts; submit with: sh " << Quote(submitFile.string()) << "\n";
        return 0;
    }
    std::string const array = Submit(Quote(arrayFile.string()));
    std::string const join = Submit(joinOptions + array + " " + Quote(joinFile.string()));
    out << "segments job " << array << ", join job " << join << "\n";
    return 0;
}

}  // namespace vff
