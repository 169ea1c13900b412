// The signals that end the command while it writes files, for the outputs:
// the temporary files in progress, removed when a signal ends the command,
// and the stretches during which a signal waits (see output.h).
#pragma once

#include <string>

namespace hkcli {

// Installs the handler, once.
void watch_signals();
// While held (by any thread), a signal that would end the process waits;
// the last holder to let go carries it out. A thread that would start to
// hold after such a signal came never returns.
void hold_signals();
void release_signals();
// Lists path for removal at a signal: the slot holding it, or -1 when the
// path is too long or no slot is free (the file is then left at a signal).
int add_pending(const std::string& path);
// Takes the path out of its slot, and sets slot to -1.
void remove_pending(int& slot);

}  // namespace hkcli
