// The process's interrupt mark and its one signal handler.
//
// The interrupt, termination and hang-up signals reach the program through
// one handler (InstallInterruptHandlers): the first records the interrupt,
// the second ends the process. Everything else learns of the interrupt from
// here: a wait that can block (standard input and output, lock waits) checks
// the mark first and polls InterruptFd() beside what it waits for; loops of
// other calls see the mark when a call comes back with EINTR. The cancellation
// of the command's context (net/context.h) and the screens (tui/) hang off
// the same record, so every part of the program words an interrupt alike.
#pragma once

#include <signal.h>

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// The signals that interrupt the command: the first cancels it, the second
// ends the process.
inline constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Gives sig its default action back, unblocks it and raises it, so the
// process ends (or stops) as the signal would have it; async-signal-safe.
void RaiseWithDefaultAction(int sig) noexcept;

// Records an interrupt by signal sig (a number of 0 or less counts as
// SIGINT) and wakes the waits on InterruptFd(); async-signal-safe. The first
// recorded signal is the one kept. A note that finds one recorded already is
// a second interrupt, whether a handler or ordinary code made it: it ends the
// process (EndBySignal) and does not return.
void NoteInterrupt(int sig) noexcept;
// True once an interrupt or termination signal has been recorded.
bool Interrupted() noexcept;
// The signal of the first recorded interrupt, or 0.
int InterruptSignal() noexcept;
// A descriptor that polls readable from the first recorded interrupt on (it
// is never drained), for waits that must end on the signal; -1 until
// InstallInterruptHandlers has made it.
int InterruptFd() noexcept;

// The handler of SIGINT, SIGTERM and SIGHUP: NoteInterrupt, so the first
// signal records the interrupt and a second ends the process.
void OnInterruptSignal(int sig) noexcept;
// Installs OnInterruptSignal for SIGINT, SIGTERM and SIGHUP unless inherited
// ignored (those stay so), without automatic restart, so that a blocked call
// returns EINTR and its loop sees the mark. Starts no thread; idempotent.
void InstallInterruptHandlers();

// Ends the process the way sig does, now: runs the functions given to
// AtSignalEnd (last given first, each once however many threads end the
// process), removes the tracked temporary files, kills the tracked child
// groups, then takes the signal's default action. The reserved slots of both
// kinds are waited for within one bound together (kReservedSlotWaitMs).
// Async-signal-safe; crash signals end the process by it too.
[[noreturn]] void EndBySignal(int sig) noexcept;

// Called as the program ends on its own: when a second signal has come, a
// thread that took it is ending the process by it, so this one waits for
// that end rather than outrun it with the command's own status. Two signals
// that come together may be taken by two threads at once. The wait has a
// bound: an end that has not come by then (its thread stopped) is made here.
void YieldToASecondSignal() noexcept;
// Adds an async-signal-safe function that EndBySignal runs before the process
// ends (a terminal put back the way it was). At most 8 are kept; adding one
// that is kept already does nothing.
void AtSignalEnd(void (*fn)()) noexcept;

// Process groups of child programs that are running, so that the process can
// end them when it is about to die of a second signal. A slot is reserved
// before the child starts (ReserveChildGroup: the slot, or -1 when the group
// goes untracked, at most 64 at once), then confirmed with the child's group
// or released when it did not start; start the child under an InterruptHold.
// Each call is async-signal-safe.
int ReserveChildGroup() noexcept;
void ConfirmChildGroup(int slot, int pgid) noexcept;
void ReleaseChildGroup(int slot) noexcept;
void UntrackChildGroup(int pgid) noexcept;
// Sends SIGKILL to every tracked group, waiting a moment for reserved slots.
void KillChildGroups() noexcept;

// How long the second signal's end waits, at most, for reserved slots (child
// groups and temporary files together) to be confirmed or released.
inline constexpr long kReservedSlotWaitMs = 250;

// Temporary files that have a name of their own until they are renamed into
// place, so that the process can remove them when it is about to die of a
// second signal. A name is reserved before the file is made under it
// (ReserveTempFile: the slot, or -1 when the path goes untracked, at most 32
// files at once, each at most PATH_MAX - 1 bytes), then confirmed once the
// file exists or released when it could not be made. A removal that finds a
// slot still reserved waits a moment for its outcome, so reserve and make the
// file under an InterruptHold. Untrack a file after it is renamed or removed.
// Each call is async-signal-safe.
int ReserveTempFile(const char* path) noexcept;
void ConfirmTempFile(int slot) noexcept;
void ReleaseTempFile(int slot) noexcept;
void UntrackTempFile(int slot) noexcept;
// Removes every tracked file.
void RemoveTempFiles() noexcept;

// Holds the interrupt signals and SIGQUIT off the calling thread while
// something the second signal's end must know of (a temporary file, a
// child's group) is made and tracked. One that comes meanwhile is taken by
// another thread: a command with threads keeps one that never holds them
// (net::InstallSignalCancellation), whose end waits for the reserved slot up
// to kReservedSlotWaitMs; in a process of one thread it is taken once the
// hold ends.
class InterruptHold {
 public:
  InterruptHold() noexcept;
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

 private:
  sigset_t old_;
  bool held_ = false;
};

// The text of an operation the user broke off.
inline constexpr const char* kInterruptedText = "interrupted";
// "<what>: interrupted" with the cancellation kind.
Error InterruptedError(std::string_view what);

// Reads one line of an answer into line: true when a line (or its last part
// before the end of input) was read, false at the end of input or on a read
// error. A read the first signal broke off or came before fails as "<what>:
// interrupted", so a question never takes an interrupt for an empty answer.
Result<bool> ReadAnswerLine(std::istream& in, std::string& line, std::string_view what);

// Writes that may block and that the first interrupt must break off at once,
// whichever thread takes the signal. A thread arms one around each such write
// and writes to Fd(), a private duplicate of the descriptor, once it has
// checked Interrupted() after arming. The interrupt's record (NoteInterrupt)
// points every armed duplicate at a descriptor that takes no writes and sends
// its thread a signal whose handler does nothing, without restart: a write
// that has not begun fails at once (EBADF), one that is blocked returns
// (EINTR, or the count it got out). An interrupt recorded before the arming
// is seen by the check after it.
class InterruptibleWrite {
 public:
  // Arms a write to fd on the calling thread: Fd() is -1 when it cannot be
  // armed (no slot free among 16, no descriptor left), and the write must
  // then not block.
  explicit InterruptibleWrite(int fd) noexcept;
  ~InterruptibleWrite() { Disarm(); }
  InterruptibleWrite(const InterruptibleWrite&) = delete;
  InterruptibleWrite& operator=(const InterruptibleWrite&) = delete;

  // The descriptor to write to, or -1.
  int Fd() const { return fd_; }
  // Ends the arming and closes the duplicate; true when the interrupt broke
  // the write off. Idempotent; keeps errno.
  bool Disarm() noexcept;

 private:
  int slot_ = -1;
  int fd_ = -1;
  bool brokenOff_ = false;
};

// Breaks off every armed write as above; async-signal-safe. NoteInterrupt
// calls it once the interrupt is recorded.
void BreakOffInterruptibleWrites() noexcept;

}  // namespace velmora::base
