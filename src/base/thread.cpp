/*
 * Turns exceptions into error values where a call or a thread ends. RunCatching and StartThread
 * catch what escapes and hand it to ExceptionError, which chooses the message. A worker's failure
 * goes to a FirstError, whose mutex lets several threads report to the same one.
 */
#include "base/thread.h"

#include <execinfo.h>

#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "base/os_error.h"

namespace velmora::base {
namespace {

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] - 'A' + 'a');
  return text;
}

}  // namespace

Error ExceptionError(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return Error(kOutOfMemoryText);
  } catch (const std::system_error& se) {
    const std::error_code& code = se.code();
    // Codes of these two categories are worded by ErrnoText; a code of another category supplies
    // its own message.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
      return Error(ErrnoText(code.value()));
    }
    return Error(lowerFirst(code.message()));
  } catch (const std::exception& other) {
    return Error(lowerFirst(other.what()));
  } catch (...) {
    return Error("unknown failure");
  }
}

Status RunCatching(const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (...) {
    return std::unexpected(ExceptionError(std::current_exception()));
  }
}

void FirstError::Keep(const Error& e) {
  std::lock_guard<std::mutex> l(mu_);
  if (!err_) err_ = e;
}

std::optional<Error> FirstError::Get() const {
  std::lock_guard<std::mutex> l(mu_);
  return err_;
}

Result<std::thread> StartThread(std::function<void()> entry, FirstError* errors) {
  try {
    // Only the pointer is captured, so errors must outlive the thread.
    return std::thread([entry = std::move(entry), errors] {
      if (errors == nullptr) {
        entry();
        return;
      }
      try {
        entry();
      } catch (...) {
        errors->Keep(ExceptionError(std::current_exception()));
      }
    });
  } catch (...) {
    // Only a failure to create the thread arrives here; what entry throws is raised on the new
    // thread.
    return std::unexpected(Error::Wrap(kStartWorkerText, ExceptionError(std::current_exception())));
  }
}

void LoadUnwinderNow() {
  // The first backtrace loads it.
  void* frame[1];
  (void)::backtrace(frame, 1);
}

}  // namespace velmora::base
