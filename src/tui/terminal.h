// The terminal under a screen: raw mode, window size, and the process-wide
// guard that puts the terminal back the way it was on every way out: a normal
// return, exit(), a terminating signal or a crash.
//
// One screen runs at a time. Program (program.h) drives all of this; other
// code rarely needs it directly. The POSIX implementation is in
// terminal_posix.cpp.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace velmora::tui {

struct WindowSize {
  int width = 0;   // columns
  int height = 0;  // rows
};

// The size of the terminal on fd, or nullopt when fd is not a terminal.
std::optional<WindowSize> GetWindowSize(int fd);

// Switches fd into raw mode (no echo, no line editing, no signal keys: Ctrl-C
// arrives as a key) and remembers its settings for RestoreTerminal.
Status EnterRawMode(int fd);

// Bytes written to fd by RestoreTerminal (showing the cursor again, ending
// bracketed paste, ...). At most 255 bytes are kept.
void SetRestoreSequence(int fd, std::string_view bytes);

// Puts the terminal back: the saved settings of EnterRawMode and the restore
// sequence, each once. Safe to call from a signal handler and more than once.
void RestoreTerminal();

// Catches SIGQUIT and SIGWINCH while a screen runs and makes them readable
// from a pipe (one byte per signal: its number). SIGINT, SIGTERM and SIGHUP
// go to the process's handler (base::InstallInterruptHandlers, installed here
// too), which records them; the screen polls base::InterruptFd(). A second
// SIGQUIT or interrupt, and any crash signal, ends the process by
// base::EndBySignal: the terminal restored, the temporary files removed, the
// child groups killed. Stop puts the previous handlers of SIGQUIT,
// SIGWINCH and the crash signals back.
class SignalPipe {
 public:
  SignalPipe() = default;
  SignalPipe(const SignalPipe&) = delete;
  SignalPipe& operator=(const SignalPipe&) = delete;
  ~SignalPipe() { Stop(); }

  Status Start();
  void Stop();
  // The read end to poll, or -1.
  int fd() const;
  // The next caught signal, or 0 when none is waiting.
  int ReadSignal();
};

}  // namespace velmora::tui
