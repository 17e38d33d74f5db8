// Ctrl-C, SIGTERM and SIGHUP during any phase: the first one asks the job to stop. Every open
// and read of the library stops at once through its interrupt callback (InterruptFlag() is
// handed to it with the input options), the job then fails like any other failure and removes
// its partial output; a second signal ends the process at once (only the clearly named
// temporary file can remain, see OutputFile).
#pragma once

#include <atomic>
#include <memory>

namespace vff {

void CatchInterrupts();
// The environment variable by which vff export --jobs names itself to its workers.
inline constexpr char kWorkerParentVariable[] = "VFF_WORKER_OF";
// In a worker of vff export --jobs: the worker is interrupted (SIGTERM) when its parent ends,
// also when the parent is killed outright and cannot stop it. Call after CatchInterrupts().
void StopWithParent();
bool Interrupted();
// Throws Error("interrupted") once an interrupt came.
void CheckInterrupted();
// Set by the first signal; for AVFormatContextOptions_t::interrupt.
std::shared_ptr<std::atomic<bool> const> InterruptFlag();

}  // namespace vff
