// vff slurm against a real Slurm: a cluster of one node that scripts/test starts
// (scripts/local-slurm) and names in SLURM_CONF. The array job's segments and audio, joined by the
// dependent join job, equal the single export; a task cancelled with scancel leaves the join
// refusing with one line and no output.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "SegmentTestSupport.h"
#include "ToolRunner.h"
#include "support/TestMedia.h"

namespace vff::test {
namespace {

bool HaveCluster() { return std::getenv("VFF_TEST_SLURM") != nullptr; }

// Waits until none of the jobs is pending or running (at most a minute).
void WaitForJobs(std::string const& ids) {
    for (int i = 0; i < 1200; ++i) {
        RunResult queue = RunShell("squeue -h -o %i -j " + ids);
        if (queue.status == 0 && queue.out.empty()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the jobs " << ids << " did not end within a minute";
}

std::string JobState(std::string const& id) {
    std::string text = RunShell("scontrol -o show job " + id).out;
    std::smatch match;
    return std::regex_search(text, match, std::regex("JobState=(\\S+)")) ? match[1].str() : "unknown";
}

std::string Submit(std::string const& args) {
    RunResult run = RunShell("sbatch --parsable " + args);
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, run.out.find_first_of(";\n"));
}

TEST(VffSlurm, ArrayJobAndJoinEqualTheSingleExport) {
    if (!HaveCluster()) GTEST_SKIP() << "no local Slurm cluster (scripts/test starts one as root)";
    std::string const dir = OutputDir("VffSlurm.ArrayJobAndJoinEqualTheSingleExport");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const single = SingleExport(dir, composition);
    for (int segments : {3, 7}) {
        std::string const folder = dir + "/slurm-" + std::to_string(segments);
        std::string const out = folder + "/out.mp4";
        SCOPED_TRACE(folder);
        RunResult run = RunVff({"slurm", composition, "--segments", std::to_string(segments), "--partition", "main",
                                "--folder", folder, "-o", out, "--submit"});
        ASSERT_EQ(run.status, 0) << run.err;
        std::smatch ids;
        ASSERT_TRUE(std::regex_match(run.out, ids, std::regex("segments job (\\d+), join job (\\d+)\n"))) << run.out;
        WaitForJobs(ids[1].str() + "," + ids[2].str());
        EXPECT_EQ(JobState(ids[2].str()), "COMPLETED") << ReadText(folder + "/out.join.log");
        ExpectSameExport(single, out, PlanJoins(folder + "/out.plan.json"));
    }
}

TEST(VffSlurm, CancelledTaskLeavesTheJoinRefusing) {
    if (!HaveCluster()) GTEST_SKIP() << "no local Slurm cluster (scripts/test starts one as root)";
    std::string const dir = OutputDir("VffSlurm.CancelledTaskLeavesTheJoinRefusing");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const folder = dir + "/slurm";
    std::string const out = folder + "/out.mp4";
    RunResult run = RunVff({"slurm", composition, "--segments", "3", "--folder", folder, "-o", out});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "wrote " + folder + "/out.plan.json and the batch scripts; submit with: sh '" + folder +
                           "/out.submit.sh'\n");
    // The array is held while task 1 is cancelled, as a user cancels a task of a running export.
    std::string const array = Submit("--hold " + Quote(folder + "/out.segments.sbatch"));
    ASSERT_EQ(RunShell("scancel " + array + "_1").status, 0);
    ASSERT_EQ(RunShell("scontrol release " + array).status, 0);
    std::string const join =
        Submit("--kill-on-invalid-dep=yes --dependency=afterok:" + array + " " + Quote(folder + "/out.join.sbatch"));
    WaitForJobs(array + "," + join);
    EXPECT_NE(JobState(join), "COMPLETED");
    EXPECT_FALSE(std::filesystem::exists(out));

    RunResult joined = RunVff({"--quiet", "join", folder + "/out.plan.json", "-o", out});
    EXPECT_EQ(joined.status, 1);
    EXPECT_EQ(joined.err, "vff: cannot join " + folder + "/out.plan.json: segment 1 (frames 36:72) is missing: " +
                              folder + "/out.seg-001.mp4\n");
    EXPECT_FALSE(std::filesystem::exists(out));
}

// The batch scripts hold the partition and the output's name on #SBATCH comment lines: a line
// break there would make the rest a command on every node, so it is refused before any file is
// written; a '%' in a folder's name stays itself in the log's name (Slurm reads %x as a pattern).
TEST(VffSlurm, NamesTheScriptsCannotHoldAreRefused) {
    std::string const dir = OutputDir("VffSlurm.NamesTheScriptsCannotHoldAreRefused");
    std::string const composition = WriteSegmentComposition(dir);
    struct Case {
        std::vector<std::string> args;
        std::string folder;
        std::string err;
    };
    std::string const injected = "touch ran";
    std::vector<Case> const cases = {
        {{"--partition", "main\n" + injected}, dir + "/p",
         "vff: --partition: not a partition name: 'main\n" + injected + "'\n"},
        {{"--partition", "main;" + injected}, dir + "/q", "vff: --partition: not a partition name: 'main;" + injected + "'\n"},
        {{"-o", dir + "/o/a\n" + injected + " #.mp4"}, dir + "/o",
         "vff: the job name (the output's name) cannot hold a line break: 'vff-a\n" + injected + " #'\n"},
        {{"--folder", dir + "/f\n" + injected}, dir + "/f\n" + injected,
         "vff: the log file (in --folder) cannot hold a line break: '" + dir + "/f\n" + injected + "/out.%a.log'\n"},
    };
    for (Case const& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = {"slurm", composition, "--segments", "2"};
        if (c.args[0] != "--folder") args.insert(args.end(), {"--folder", c.folder});
        if (c.args[0] != "-o") args.insert(args.end(), {"-o", c.folder + "/out.mp4"});
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult run = RunVff(args);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(c.folder));
    }

    std::string const percent = dir + "/100%j";
    RunResult run = RunVff({"slurm", composition, "--segments", "2", "--folder", percent, "-o", percent + "/out.mp4"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(ReadText(percent + "/out.segments.sbatch").find("#SBATCH --output=\"" + dir + "/100%%j/out.%a.log\"\n"),
              std::string::npos);
}

// The arguments sbatch finds on a script's #SBATCH lines, as its own parser reads them. sbatch
// parses the script before it asks the controller; the controller named here does not exist and
// is given up on at once.
std::vector<std::string> DirectivesReadBySbatch(std::string const& dir, std::string const& script) {
    std::string const conf = dir + "/parse-only.conf";
    std::ofstream(conf) << (
              "ClusterName=parse\nSlurmctldHost=localhost\nSlurmctldPort=1\nMessageTimeout=1\n"
              "NodeName=localhost CPUs=1\nPartitionName=main Nodes=localhost Default=YES\n");
    RunResult run = RunShell("SLURM_CONF=" + Quote(conf) + " sbatch -vvv --test-only " + Quote(script));
    std::vector<std::string> found;
    std::regex const line("sbatch: debug2: Found in script, argument \"(.*)\"");
    std::istringstream text(run.err + run.out);
    for (std::string each; std::getline(text, each);) {
        std::smatch match;
        if (std::regex_match(each, match, line)) found.push_back(match[1].str());
    }
    return found;
}

// sbatch splits an #SBATCH line at white space and ends it at a '#': an output or folder name
// holding either still reaches it whole, and never as options of its own.
TEST(VffSlurm, NamesReachSbatchAsTheyAre) {
    if (RunShell("command -v sbatch").status != 0) GTEST_SKIP() << "no sbatch";
    std::string const dir = OutputDir("VffSlurm.NamesReachSbatchAsTheyAre");
    std::string const composition = WriteSegmentComposition(dir);
    std::string const folder = dir + "/take #2 \"a\" \\b";
    std::string const name = "my film --export=ALL,LD_PRELOAD=x.so #2";
    RunResult run =
        RunVff({"slurm", composition, "--segments", "2", "--folder", folder, "-o", dir + "/" + name + ".mp4"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(DirectivesReadBySbatch(dir, folder + "/" + name + ".segments.sbatch"),
              (std::vector<std::string>{"--job-name=vff-" + name, "--output=" + folder + "/" + name + ".%a.log",
                                        "--array=0-2"}));
    EXPECT_EQ(DirectivesReadBySbatch(dir, folder + "/" + name + ".join.sbatch"),
              (std::vector<std::string>{"--job-name=vff-" + name + "-join", "--output=" + folder + "/" + name + ".join.log"}));
}

}  // namespace
}  // namespace vff::test
