#include "commands/shared/rpc_errors.h"

#include <memory>

#include "base/text.h"
#include "net/rpc_client.h"

namespace velmora::commands::shared {

net::Options WordedCallOptions(const RPCWording& wording) {
  auto kept = std::make_shared<const RPCWording>(wording);
  net::Options opts;
  for (int code = net::CodeCanceled; code <= net::CodeUnauthenticated; ++code) {
    opts.Messages[code] = [kept](const net::RPCStatus& st) {
      RPCFailure f{st.code, base::EscapeControls(base::TrimSpace(st.message))};
      if (auto it = kept->find(st.code); it != kept->end()) return it->second(f);
      return f.msg.empty() ? net::CodeName(st.code) : f.msg;
    };
  }
  return opts;
}

}  // namespace velmora::commands::shared
