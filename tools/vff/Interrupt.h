// Ctrl-C and SIGTERM during a long job: the first one asks the job to stop (it then fails like
// any other failure and removes its partial output); a second one ends the process at once.
#pragma once

namespace vff {

void CatchInterrupts();
bool Interrupted();
// Throws Error("interrupted") once an interrupt came.
void CheckInterrupted();

}  // namespace vff
