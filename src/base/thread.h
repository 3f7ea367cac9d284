// Threads and exhausted resources: a thread the system cannot start, or
// memory that cannot be had (std::system_error, std::bad_alloc), becomes an
// error value that ends the command with a message, never an abort.
#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace velmora::base {

// The text of memory that could not be had.
inline constexpr const char* kOutOfMemoryText = "out of memory";
// The context of a thread that could not be started.
inline constexpr const char* kStartWorkerText = "failed to start worker";

// The error an exception stands for: "out of memory" for std::bad_alloc, the
// system's reason in lower case for std::system_error, the exception's own
// text otherwise.
Error ExceptionError(const std::exception_ptr& e);

// Runs fn; an exception it throws comes back as the error it stands for.
Status RunCatching(const std::function<Status()>& fn);

// The first error of a group of threads, kept for the one that joins them.
class FirstError {
 public:
  // Keeps e unless an error is kept already; safe from any thread.
  void Keep(const Error& e);
  std::optional<Error> Get() const;

 private:
  mutable std::mutex mu_;
  std::optional<Error> err_;
};

// Starts a thread that runs entry. An exception that escapes entry is kept
// in errors (without errors, it ends the process as an uncaught exception
// would). When the system cannot start the thread, the result is
// "failed to start worker: <reason>" ("resource temporarily unavailable",
// "out of memory") and entry never runs.
Result<std::thread> StartThread(std::function<void()> entry, FirstError* errors = nullptr);

// Loads the C library's unwinder now. An exception that passes through the C
// library (std::call_once runs its function inside pthread_once) makes it load
// the shared unwinder at that moment; where memory has run out that load fails
// and the C library aborts. Loaded while there is room, memory that cannot be
// had later ends the command with its message instead.
void LoadUnwinderNow();

}  // namespace velmora::base
