#include "OutputFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Error.h"
#include "OutputFormat.h"

namespace vff {
namespace {

namespace fs = std::filesystem;

constexpr char kPartial[] = ".vff-partial-";

std::string SystemError(int code) { return std::strerror(code); }

std::string AlreadyExists(std::string const& target) {
    return target + " already exists (give -y to overwrite it)";
}

// "NAME.vff-partial-" and ".EXT" of the temporary files of `target`.
struct TemporaryName {
    std::string prefix;
    std::string extension;

    TemporaryName(fs::path const& target, std::string extension)
        : prefix(target.filename().string() + kPartial), extension(std::move(extension)) {}

    bool Matches(std::string const& name) const {
        if (name.size() <= prefix.size() + extension.size() || name.rfind(prefix, 0) != 0) return false;
        if (name.compare(name.size() - extension.size(), extension.size(), extension) != 0) return false;
        std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - extension.size());
        return middle.find_first_not_of("0123456789-") == std::string::npos;
    }
};

// A symbolic link is followed to the path it names, also when nothing is there yet (the export
// then makes that file, as the ffmpeg CLI does): the link itself is never replaced.
std::string Resolved(std::string const& target) {
    constexpr int kMaxLinks = 40;  // the kernel's own limit on links followed in one path
    fs::path path(target);
    std::error_code error;
    for (int i = 0; i < kMaxLinks && fs::is_symlink(fs::symlink_status(path, error)); ++i) {
        fs::path next = fs::read_symlink(path, error);
        if (error) break;
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return path.lexically_normal().string();
}

}  // namespace

OutputFile::OutputFile(std::string target, bool overwrite)
    : target_(Resolved(target)), extension_(fs::path(target).extension().string()), overwrite_(overwrite) {
    struct stat info{};
    bool exists = ::stat(target_.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) throw Error(target + " is a folder, not a file");
    // A FIFO or socket cannot be moved back in; the muxer would find out only once its reader
    // came, with "Invalid argument".
    if (exists && (S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode)) && MovesBackInItsOutput(target))
        throw Error(target + " is a " + (S_ISFIFO(info.st_mode) ? "FIFO" : "socket") + ", and " +
                    ContainerName(target) +
                    " is written with moves back: give a regular file, or a container written front to back (.ts, .mkv)");
    if (exists && !S_ISREG(info.st_mode)) {
        inPlace_ = true;
        writePath_ = target;  // through a link as given, so its name picks the container
        return;
    }
    RemoveStaleTemporaries();
    if (!exists) return;
    if (!overwrite_) throw Error(AlreadyExists(target));
    replacing_ = true;
    replacedMode_ = info.st_mode & 07777;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Open() {
    if (inPlace_ || lockFd_ >= 0) return;
    static std::atomic<unsigned int> counter{0};
    fs::path target(target_);
    TemporaryName name(target, extension_);
    std::string path = (target.parent_path() / (name.prefix + std::to_string(::getpid()) + "-" +
                                                std::to_string(counter++) + name.extension))
                           .string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw Error(SystemError(errno));
    // The lock tells a later run that this temporary file is in use; it goes with the process.
    ::flock(fd, LOCK_EX | LOCK_NB);
    if (replacing_) ::fchmod(fd, static_cast<mode_t>(replacedMode_));
    lockFd_ = fd;
    writePath_ = path;
}

void OutputFile::Commit() {
    if (inPlace_ || lockFd_ < 0) return;
    if (overwrite_) {
        if (std::rename(writePath_.c_str(), target_.c_str()) != 0) throw Error(SystemError(errno));
    } else {
        RenameWithoutReplacing();
    }
    ::close(lockFd_);
    lockFd_ = -1;
    writePath_.clear();
}

// A file that appeared at the target while the command ran is not replaced without -y.
void OutputFile::RenameWithoutReplacing() {
    if (::renameat2(AT_FDCWD, writePath_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) return;
    int code = errno;
    if (code == EEXIST) throw Error(AlreadyExists(target_));
    if (code != EINVAL && code != ENOSYS) throw Error(SystemError(code));
    // A file system without the flag: a hard link is made only where nothing is.
    if (::link(writePath_.c_str(), target_.c_str()) == 0) {
        ::unlink(writePath_.c_str());
        return;
    }
    code = errno;
    if (code == EEXIST) throw Error(AlreadyExists(target_));
    throw Error(SystemError(code));
}

void OutputFile::Discard() {
    if (lockFd_ < 0) return;
    ::unlink(writePath_.c_str());
    ::close(lockFd_);
    lockFd_ = -1;
    writePath_.clear();
}

// Temporary files of this output left by a run of this user that was killed: nobody holds their
// lock. Another user's file of that name (a shared folder) is not ours to remove.
void OutputFile::RemoveStaleTemporaries() const {
    fs::path target(target_);
    fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    TemporaryName name(target, extension_);
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string entry = it->path().filename().string();
        if (!name.Matches(entry)) continue;
        int fd = ::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        struct stat info{};
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(it->path().c_str());
        ::close(fd);
    }
}

void WriteTextFile(std::string const& file, std::string const& text) {
    auto fail = [&](int code) { return Error("cannot write " + file + ": " + SystemError(code)); };
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw fail(errno);
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int code = errno;
            ::close(fd);
            throw fail(code);
        }
        done += static_cast<std::size_t>(n);
    }
    // close() reports a write the file system could not keep (a full disk over NFS).
    if (::close(fd) != 0) throw fail(errno);
}

}  // namespace vff
