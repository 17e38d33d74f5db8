// Where a command writes one output, so that nothing at the output path is lost or replaced
// that the command did not make:
// - a regular file (new, or an existing one with -y) is written under a temporary name in the
//   output's folder, "NAME.vff-partial-PID-N.EXT" (the extension kept, it picks the container),
//   and renamed over the target only once the command has succeeded; the file that was there
//   survives every failure, and a killed run leaves at most that temporary file, which the next
//   run for the same output removes (a live run keeps a lock on its own);
// - anything else that exists at the path (a device such as /dev/null, a FIFO) is written in
//   place and never removed or renamed over;
// - a folder is refused, and so is an existing file without -y (as the ffmpeg CLI does).
#pragma once

#include <string>

namespace vff {

class OutputFile {
public:
    // Refuses (Error, one line) what may not be written; removes stale temporary files of this
    // output. Nothing is created yet.
    OutputFile(std::string target, bool overwrite);
    OutputFile(OutputFile const&) = delete;
    OutputFile& operator=(OutputFile const&) = delete;
    // Removes the temporary file unless it was committed.
    ~OutputFile();

    // Creates the temporary file (an in-place output has none); throws Error with the system's
    // reason ("No such file or directory").
    void Open();
    // The path to hand to the writer: the temporary file, or the target when written in place.
    std::string const& WritePath() const { return writePath_; }
    std::string const& Target() const { return target_; }
    // True for an output that is not a regular file: written in place, never removed.
    bool InPlace() const { return inPlace_; }
    // Renames the temporary file over the target; an existing file is replaced only with -y.
    void Commit();
    // Removes the temporary file (nothing happens to an in-place output).
    void Discard();

private:
    void RemoveStaleTemporaries() const;
    void RenameWithoutReplacing();

    std::string target_;           // the file a symbolic link names, or the path as given
    std::string extension_;        // of the path as given: it picks the container
    bool overwrite_ = false;
    bool inPlace_ = false;
    bool replacing_ = false;       // a regular file is there now (with -y)
    unsigned int replacedMode_ = 0;  // its permission bits, given to the new file
    std::string writePath_;
    int lockFd_ = -1;              // open on the temporary file, holding its lock
};

// Writes a small text file the tool makes itself (a plan, a job script, a tally) in one go,
// replacing what is there; throws Error "cannot write FILE: REASON" with the system's reason.
void WriteTextFile(std::string const& file, std::string const& text);

}  // namespace vff
