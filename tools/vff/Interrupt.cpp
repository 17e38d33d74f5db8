#include "Interrupt.h"

#include <csignal>
#include <cstdlib>
#include <string>

#include <sys/prctl.h>
#include <unistd.h>

#include "Error.h"

namespace vff {
namespace {

std::atomic<bool> interrupted{false};  // set from the signal handler only (lock-free)

extern "C" void OnInterrupt(int signal) {
    if (!interrupted.exchange(true)) return;
    // A second signal, of any of the three: the process ends at once, as that signal ends it
    // by default (delivered once this handler returns).
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a call blocked in the kernel (opening a FIFO that has no reader) returns
    // with EINTR instead of waiting on.
    action.sa_flags = 0;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

void StopWithParent() {
    char const* parent = std::getenv(kWorkerParentVariable);
    if (!parent) return;
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // A parent that died before the request was made is not signalled for: the worker was
    // handed to another process by then.
    if (std::to_string(getppid()) != parent) std::raise(SIGTERM);
}

bool Interrupted() { return interrupted.load(); }

void CheckInterrupted() {
    if (Interrupted()) throw Error("interrupted");
}

std::shared_ptr<std::atomic<bool> const> InterruptFlag() {
    // The flag lives as long as the process; the pointer owns nothing.
    return std::shared_ptr<std::atomic<bool> const>(std::shared_ptr<void>(), &interrupted);
}

}  // namespace vff
