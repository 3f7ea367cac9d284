// The process's interrupt mark: set by the handlers of the interrupt and
// termination signals once a command has installed them, read by the loops
// that wait on the system (writes, opens, reads of standard input), so that a
// call the signal broke off (EINTR) ends the command instead of being retried.
#pragma once

#include "base/error.h"

namespace velmora::base {

// Gives sig its default action back, unblocks it and raises it, so the
// process ends (or stops) as the signal would have it; async-signal-safe.
void RaiseWithDefaultAction(int sig) noexcept;

// Records an interrupt by signal sig; async-signal-safe.
void NoteInterrupt(int sig) noexcept;
// True once an interrupt or termination signal has been recorded.
bool Interrupted() noexcept;

// Process groups of child programs that are running, so that the process can
// end them when it is about to die of a second signal. Each call is
// async-signal-safe; at most 64 groups are tracked at once (more go untracked).
void TrackChildGroup(int pgid) noexcept;
void UntrackChildGroup(int pgid) noexcept;
// Sends SIGKILL to every tracked group.
void KillChildGroups() noexcept;

// Temporary files that have a name of their own until they are renamed into
// place, so that the process can remove them when it is about to die of a
// second signal. TrackTempFile returns the slot to untrack, or -1 when the
// path goes untracked (at most 32 files at once, each at most PATH_MAX - 1
// bytes). Untrack a file after it is renamed or removed. Each call is
// async-signal-safe.
int TrackTempFile(const char* path) noexcept;
void UntrackTempFile(int slot) noexcept;
// Removes every tracked file.
void RemoveTempFiles() noexcept;

// The text of an operation the user broke off.
inline constexpr const char* kInterruptedText = "interrupted";
// "<what>: interrupted" with the cancellation kind.
Error InterruptedError(std::string_view what);

}  // namespace velmora::base
