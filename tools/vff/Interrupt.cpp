#include "Interrupt.h"

#include <atomic>
#include <csignal>

#include "Error.h"

namespace vff {
namespace {

std::atomic<bool> interrupted{false};  // set from the signal handler only (lock-free)

extern "C" void OnInterrupt(int signal) {
    interrupted.store(true);
    std::signal(signal, SIG_DFL);
}

}  // namespace

void CatchInterrupts() {
    std::signal(SIGINT, OnInterrupt);
    std::signal(SIGTERM, OnInterrupt);
}

bool Interrupted() { return interrupted.load(); }

void CheckInterrupted() {
    if (Interrupted()) throw Error("interrupted");
}

}  // namespace vff
