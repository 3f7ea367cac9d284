// Error values and Result<T>: errors travel up the call chain as values, each
// wrapping its cause with lower-case context. Nothing is thrown across modules.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace velmora {

// What kind of failure an error is, for callers that branch on it.
enum class ErrorKind {
  kGeneric,
  kUsage,     // a flag or argument error: the framework prints usage before it
  kCanceled,  // the user interrupted the operation
  kRpc,       // a server call failed; `code` holds the gRPC status code
  kNotFound,
};

// Structured facts that a module attaches to an error (the status of a failed
// server call, say); found again through any wrapping with Error::As<T>().
struct ErrorDetail {
  virtual ~ErrorDetail() = default;
};

// An error reported by a line of its own (the failed connection to the
// server): printed as it is, with no "Error: " in front and no usage before
// it, wherever it was wrapped on the way up.
struct StandaloneLine : ErrorDetail {
  explicit StandaloneLine(std::string l) : line(std::move(l)) {}
  std::string line;  // with its line end
};

// A sentinel identifies an error value that callers test for (like a named
// error constant); compare with Error::Is.
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // A fresh error made from a sentinel; Is(sentinel) is true for it.
  static Error From(const Sentinel& s) {
    Error e{std::string(s.text)};
    e.sentinel_ = &s;
    return e;
  }

  // "context: cause" with the cause kept for unwrapping.
  static Error Wrap(std::string context, Error cause) {
    Error e{context + ": " + cause.message_, cause.kind_};
    e.code_ = cause.code_;
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  // An error with its own text that still unwraps to `cause`.
  static Error WithCause(std::string message, Error cause) {
    Error e{std::move(message), cause.kind_};
    e.code_ = cause.code_;
    e.cause_ = std::make_shared<Error>(std::move(cause));
    return e;
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  int code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  const Sentinel* sentinel() const { return sentinel_; }

  Error& set_kind(ErrorKind k) {
    kind_ = k;
    return *this;
  }
  Error& set_code(int c) {
    code_ = c;
    return *this;
  }
  Error& set_detail(std::shared_ptr<const ErrorDetail> d) {
    detail_ = std::move(d);
    return *this;
  }

  // The first detail of type T in this error or the errors it wraps.
  template <typename T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const T* d = dynamic_cast<const T*>(e->detail_.get())) return d;
    }
    return nullptr;
  }

  // True when this error or any error it wraps came from the sentinel.
  bool Is(const Sentinel& s) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->sentinel_ == &s) return true;
    }
    return false;
  }

  // The innermost error of the chain.
  const Error& Root() const {
    const Error* e = this;
    while (e->cause() != nullptr) e = e->cause();
    return *e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int code_ = -1;
  std::shared_ptr<const Error> cause_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// Wraps a failed result's error with context: Wrapf(err, "failed to x") gives
// "failed to x: <cause>".
inline std::unexpected<Error> WrapErr(std::string context, Error cause) {
  return std::unexpected<Error>(Error::Wrap(std::move(context), std::move(cause)));
}

inline Status Ok() { return {}; }

}  // namespace velmora

// Propagates the error of an expression yielding Result/Status.
#define VELMORA_TRY(expr)                                                \
  do {                                                                   \
    auto velmora_try_r_ = (expr);                                        \
    if (!velmora_try_r_) return std::unexpected(velmora_try_r_.error()); \
  } while (0)
