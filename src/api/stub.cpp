#include "api/stub.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include "api/registry.h"

namespace velmora::api {

const net::CallSpec& MethodSpec::Get() const {
  std::call_once(once_, [this] {
    spec_.procedure = fmt::format("/velmora.v1.{}/{}", service_, method_);
    spec_.idempotency = net::IdempotencyLevel::kUnknown;
    const auto* file = SchemaFile(file_);
    const auto* service = file != nullptr ? file->FindServiceByName(service_) : nullptr;
    const auto* method = service != nullptr ? service->FindMethodByName(method_) : nullptr;
    spec_.schema = method;
    if (method == nullptr) return;
    if (method->client_streaming() && method->server_streaming()) {
      spec_.kind = net::StreamKind::kBidiStream;
    } else if (method->server_streaming()) {
      spec_.kind = net::StreamKind::kServerStream;
    } else if (method->client_streaming()) {
      spec_.kind = net::StreamKind::kClientStream;
    } else {
      spec_.kind = net::StreamKind::kUnary;
    }
  });
  return spec_;
}

Error unknownProcedure(const MethodSpec& spec) {
  // Worded as before, with the status a server without the RPC answers.
  return Error::WithCause(fmt::format("no schema for procedure {}", spec.Get().procedure),
                          net::NewCallError(net::CodeUnimplemented, ""));
}

}  // namespace velmora::api
