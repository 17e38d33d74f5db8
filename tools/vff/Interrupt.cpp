#include "Interrupt.h"

#include <csignal>

#include "Error.h"

namespace vff {
namespace {

std::atomic<bool> interrupted{false};  // set from the signal handler only (lock-free)

extern "C" void OnInterrupt(int) { interrupted.store(true); }

}  // namespace

void CatchInterrupts() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: a call blocked in the kernel (opening a FIFO that has no reader) returns
    // with EINTR instead of waiting on. SA_RESETHAND: the second signal ends the process.
    action.sa_flags = SA_RESETHAND;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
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
