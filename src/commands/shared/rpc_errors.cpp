/*
 * Puts failed calls into a command's own words in two steps. WordedCallOptions installs one text
 * function per status code before the call; WordedFailure then chooses, after it, between a local
 * error, the interrupt text and the failure as already worded.
 */
#include "commands/shared/rpc_errors.h"

#include <memory>

#include "base/text.h"
#include "net/rpc_client.h"

namespace velmora::commands::shared {

bool OutcomeUnknown(const Error& err) {
  const net::RPCStatus* st = net::CallStatusOf(err);
  if (st == nullptr) return true;
  switch (st->code) {
    case net::CodeCanceled:
    case net::CodeUnknown:
    case net::CodeDeadlineExceeded:
    case net::CodeInternal:
    case net::CodeUnavailable:
    case net::CodeDataLoss:
      return true;
    default:
      return false;
  }
}

std::string ServerMessage(const RPCFailure& f) {
  return f.msg.empty() ? net::CodeName(f.code) : f.msg;
}

net::Options WordedCallOptions(net::Options opts, const CallWording& wording) {
  // One copy shared by the lambdas keeps them valid after the caller's wording is gone.
  auto kept = std::make_shared<const CallWording>(wording);
  for (int code = net::CodeCanceled; code <= net::CodeUnauthenticated; ++code) {
    opts.Messages[code] = [kept](const net::RPCStatus& st) {
      // Trimmed before escaping, since an escaped line break is no longer whitespace that can be
      // trimmed.
      RPCFailure f{st.code, base::EscapeControls(base::TrimSpace(st.message)),
                   base::EscapeControls(st.message)};
      if (auto it = kept->codes.find(st.code); it != kept->codes.end()) return it->second(f);
      return kept->others ? kept->others(f) : ServerMessage(f);
    };
  }
  return opts;
}

Error WordedFailure(Error failure, const std::optional<Error>& local, const CallWording& wording) {
  if (local) {
    if (wording.unexpected.empty()) return *local;
    return Error::Wrap(wording.unexpected, *local);
  }
  // A cancellation without a local signal keeps the failure's own text.
  if (failure.kind() == ErrorKind::kCanceled && base::Interrupted()) {
    return Error(wording.interrupted, ErrorKind::kCanceled);
  }
  return failure;
}

}  // namespace velmora::commands::shared
