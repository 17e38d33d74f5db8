// vff export --jobs: a segmented export on this machine. The segment and audio jobs run as
// worker processes of this same program (`vff export --frames A:B --video-only`, `--audio-only`),
// at most N at once, each with a share of the processors; their files live in a hidden folder
// beside the output, which goes when the export ends, whatever the outcome.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Commands.h"
#include "Composition.h"
#include "Error.h"
#include "ExportPlan.h"
#include "Interrupt.h"
#include "Join.h"
#include "MediaInfo.h"
#include "OutputFile.h"
#include "Progress.h"
#include "SegmentPlan.h"

extern char** environ;

namespace vff {
namespace {

// The most workers --jobs auto starts (half the processors up to this). Measured with
// bench/vff/compare on 15 processors: 4 workers were the fastest for both jobs; 6 and 8 only
// added CPU time (each worker decodes its own pre-roll and runs its own encoder start-up).
constexpr int kDefaultJobs = 4;
constexpr auto kPoll = std::chrono::milliseconds(20);

int JobCount(std::string const& text) {
    if (text == "auto") return std::clamp<int>(static_cast<int>(std::thread::hardware_concurrency()) / 2, 1, kDefaultJobs);
    try {
        std::size_t used = 0;
        int const count = std::stoi(text, &used);
        if (used == text.size() && count >= 1 && count <= 256) return count;
    } catch (std::exception const&) {
    }
    throw Error("--jobs " + text + ": give a number of workers from 1 to 256, or auto");
}

struct Task {
    std::string name;  // "segment 2 (frames 24:36)" or "the audio"
    std::vector<std::string> args;
    std::string log;   // the worker's stderr
    double seconds = 0.0;  // of the output's video it renders (0 for the audio)
};

// The last line a worker wrote on stderr: its one-line error.
std::string LastLine(std::string const& file) {
    std::ifstream in(file);
    std::string line, last;
    while (std::getline(in, line))
        if (!line.empty()) last = line;
    if (last.rfind("vff: ", 0) == 0) last = last.substr(5);
    return last;
}

// Runs the tasks, at most `width` at once; throws Error naming the first task that failed,
// after stopping and reaping the others.
class WorkerPool {
public:
    // `done` is called with each task that succeeded.
    WorkerPool(int width, std::function<void(Task const&)> done) : width_(width), done_(std::move(done)) {
        // The workers' environment: this one, and this process named as their parent, so that
        // they stop when it ends (StopWithParent), also when it is killed outright.
        std::string const prefix = std::string(kWorkerParentVariable) + "=";
        for (char** variable = environ; *variable; ++variable)
            if (std::string(*variable).rfind(prefix, 0) != 0) variables_.emplace_back(*variable);
        variables_.push_back(prefix + std::to_string(getpid()));
        for (std::string& variable : variables_) environment_.push_back(variable.data());
        environment_.push_back(nullptr);
    }
    ~WorkerPool() { StopAll(); }

    void Run(std::vector<Task> const& tasks) {
        std::size_t next = 0;
        while (next < tasks.size() || !running_.empty()) {
            if (Interrupted()) {
                StopAll();
                CheckInterrupted();
            }
            while (next < tasks.size() && static_cast<int>(running_.size()) < width_) {
                Start(tasks[next]);
                running_.emplace(pid_, &tasks[next]);
                ++next;
            }
            Reap();
        }
    }

private:
    void Start(Task const& task) {
        std::vector<char*> argv;
        for (std::string const& arg : task.args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&files, STDERR_FILENO, task.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int const result = posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environment_.data());
        posix_spawn_file_actions_destroy(&files);
        if (result != 0) throw Error("cannot start a worker for " + task.name + ": " + std::strerror(result));
    }

    void Reap() {
        int status = 0;
        pid_t const pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) {
            std::this_thread::sleep_for(kPoll);
            return;
        }
        auto found = running_.find(pid);
        if (found == running_.end()) return;
        Task const& task = *found->second;
        running_.erase(found);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            done_(task);
            return;
        }
        std::string reason = WIFSIGNALED(status) ? std::string("its worker was killed by signal ") +
                                                       std::to_string(WTERMSIG(status))
                                                 : LastLine(task.log);
        StopAll();
        throw Error(task.name + " failed: " + (reason.empty() ? "its worker failed" : reason));
    }

    // Asks every running worker to stop (each removes its partial file) and waits for them.
    void StopAll() {
        for (auto const& [pid, task] : running_) kill(pid, SIGTERM);
        for (auto const& [pid, task] : running_) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        running_.clear();
    }

    int width_;
    std::function<void(Task const&)> done_;
    std::vector<std::string> variables_;  // the workers' environment
    std::vector<char*> environment_;      // pointers into variables_, ending in a null pointer
    pid_t pid_ = 0;
    std::map<pid_t, Task const*> running_;
};

constexpr char kWorkFolderPrefix[] = ".vff-segments-";
constexpr char kWorkFolderLock[] = "lock";

// The hidden folder of the jobs' files; removed with everything in it when it goes. Its lock
// file is held while the export runs: the folder of an export that was killed outright (no
// destructor ran) is found by its free lock and removed by the next export to that output.
class WorkFolder {
public:
    explicit WorkFolder(std::filesystem::path const& output) {
        std::filesystem::path const folder = std::filesystem::absolute(output).parent_path();
        std::string const name = output.filename().string();
        RemoveStale(folder, name);
        path_ = folder / (kWorkFolderPrefix + std::to_string(getpid()) + "-" + name);
        std::error_code error;
        std::filesystem::create_directory(path_, error);
        if (error) throw Error("cannot create " + path_.string() + ": " + error.message());
        lockFd_ = ::open((path_ / kWorkFolderLock).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX | LOCK_NB);
    }
    ~WorkFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        if (lockFd_ >= 0) ::close(lockFd_);
    }
    std::filesystem::path const& Path() const { return path_; }

private:
    // The folders of this output's exports by this user whose lock nobody holds. A folder
    // without its lock (another user's, or one being made) is left alone.
    static void RemoveStale(std::filesystem::path const& folder, std::string const& name) {
        std::string const suffix = "-" + name;
        std::error_code error;
        for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
            std::string const entry = it->path().filename().string();
            std::size_t const prefix = sizeof kWorkFolderPrefix - 1;
            if (entry.size() <= prefix + suffix.size() || entry.rfind(kWorkFolderPrefix, 0) != 0 ||
                entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) != 0 ||
                entry.substr(prefix, entry.size() - prefix - suffix.size()).find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::error_code ignored;
            if (!std::filesystem::is_directory(std::filesystem::symlink_status(it->path(), ignored))) continue;
            int const fd = ::open((it->path() / kWorkFolderLock).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) continue;
            struct stat info{};
            if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                std::filesystem::remove_all(it->path(), ignored);
            ::close(fd);
        }
    }

    std::filesystem::path path_;
    int lockFd_ = -1;  // holds the lock on the folder's lock file while the export runs
};

std::string Self() {
    std::error_code error;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw Error("cannot find this program to start its workers: " + error.message());
    return self.string();
}

std::vector<std::string> JobArgs(std::string const& self, SegmentPlan const& plan) {
    std::vector<std::string> args{self, "--quiet", "-y", "export", plan.composition};
    if (plan.quality) args.insert(args.end(), {"--quality", QualityName(*plan.quality)});
    return args;
}

}  // namespace

int ExportInParallel(ExportRequest const& request, RunOptions const& options, std::ostream& out) {
    int const jobs = JobCount(request.jobs);
    if (request.part.videoOnly || request.part.audioOnly || !request.part.frames.empty())
        throw Error("--jobs renders the whole export: leave out --frames, --video-only and --audio-only");
    double const started = Progress::SteadySeconds();
    Composition composition = LoadComposition(request.composition);
    // The output's settings and what is at its path are judged before any work starts.
    OutputFile file(CheckedOutputPath(composition, request.composition, request.output), options.overwrite);
    ExportPlan plan = PlanExport(std::move(composition), request.output, request.quality);
    std::string const output = plan.output.path;
    int segments = request.segments > 0 ? request.segments
                                        : static_cast<int>(std::min<std::int64_t>(jobs, MostSegments(plan.timeline.FrameCount())));
    WorkFolder folder(output);
    SegmentPlan segmentPlan = MakeSegmentPlan(plan, request.composition, request.quality, segments, folder.Path() / "part");
    ExportCoverage const coverage = CoverageOf(plan, segmentPlan.composition);
    plan.clips.clear();  // the workers open the inputs; this process keeps none open
    int const cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int const threads = request.threads > 0 ? request.threads : std::max(1, (cpus + jobs - 1) / jobs);

    std::string const self = Self();
    std::vector<Task> tasks;
    // The audio job first: it is short and the join needs it whole.
    if (!segmentPlan.audio.empty()) {
        Task audio{"the audio", JobArgs(self, segmentPlan), (folder.Path() / "audio.log").string()};
        audio.args.insert(audio.args.end(), {"--audio-only", "--threads", "1", "-o", segmentPlan.audio});
        tasks.push_back(std::move(audio));
    }
    for (std::size_t i = 0; i < segmentPlan.segments.size(); ++i) {
        SegmentJob const& job = segmentPlan.segments[i];
        Task task{SegmentName(segmentPlan, i), JobArgs(self, segmentPlan),
                  (folder.Path() / ("seg-" + std::to_string(i) + ".log")).string()};
        task.args.insert(task.args.end(), {"--video-only", "--frames",
                                           std::to_string(job.firstFrame) + ":" + std::to_string(job.endFrame),
                                           "--threads", std::to_string(threads), "-o", job.file});
        task.seconds = double(job.endFrame - job.firstFrame) * plan.output.frameRate.den / plan.output.frameRate.num;
        tasks.push_back(std::move(task));
    }
    std::shared_ptr<video::FileMetadataIntf_t const> written;
    try {
        // Progress counts the finished segments; the join's own is not shown (it is quick).
        Progress progress(Progress::ModeForStderr(options.quiet), "export", segmentPlan.duration, std::cerr);
        double finished = 0.0;
        WorkerPool(jobs + (segmentPlan.audio.empty() ? 0 : 1), [&](Task const& task) {
            finished += task.seconds;
            progress.Update(finished);
        }).Run(tasks);
        Progress joining(Progress::Mode::Quiet, "join", segmentPlan.duration, std::cerr);
        written = JoinSegments(segmentPlan, coverage, file, joining);
        progress.Finish();
    } catch (Error const& error) {
        throw Error("export to " + output + " failed: " + error.what());
    }
    out << Summary(output, written.get(), Progress::SteadySeconds() - started) << "\n";
    return 0;
}

}  // namespace vff
