#include "api/stub.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <new>

#include "api/registry.h"

namespace velmora::api {

void MethodSpec::build(net::CallSpec& spec) const {
  spec.procedure = fmt::format("/velmora.v1.{}/{}", service_, method_);
  spec.idempotency = net::IdempotencyLevel::kUnknown;
  const auto* file = SchemaFile(file_);
  const auto* service = file != nullptr ? file->FindServiceByName(service_) : nullptr;
  const auto* method = service != nullptr ? service->FindMethodByName(method_) : nullptr;
  spec.schema = method;
  if (method == nullptr) return;
  if (method->client_streaming() && method->server_streaming()) {
    spec.kind = net::StreamKind::kBidiStream;
  } else if (method->server_streaming()) {
    spec.kind = net::StreamKind::kServerStream;
  } else if (method->client_streaming()) {
    spec.kind = net::StreamKind::kClientStream;
  } else {
    spec.kind = net::StreamKind::kUnary;
  }
}

const net::CallSpec& MethodSpec::Get() const {
  // Every holder is a non-const object (see the class).
  auto& self = const_cast<MethodSpec&>(*this);
  net::CallSpec& spec = self.spec_;
  // A description that memory ran out for stays unbuilt: the once is done
  // and every call throws, so no other thread builds over what was half made.
  std::call_once(self.once_, [&] {
    try {
      build(spec);
    } catch (const std::bad_alloc&) {
      self.failed_ = true;
    }
  });
  if (self.failed_) throw std::bad_alloc();
  return spec;
}

Error unknownProcedure(const MethodSpec& spec) {
  // Worded as before, with the status a server without the RPC answers.
  return Error::WithCause(fmt::format("no schema for procedure {}", spec.Get().procedure),
                          net::NewCallError(net::CodeUnimplemented, ""));
}

}  // namespace velmora::api
