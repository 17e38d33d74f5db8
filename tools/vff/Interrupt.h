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
bool Interrupted();
// Throws Error("interrupted") once an interrupt came.
void CheckInterrupted();
// Set by the first signal; for AVFormatContextOptions_t::interrupt.
std::shared_ptr<std::atomic<bool> const> InterruptFlag();

}  // namespace vff
