// The machinery under every typed service stub: the call description of one
// RPC (built on first use from the registered schema), the three call shapes
// over the RPC client, the typed stream wrappers, and the macros that make a
// service's stub from its list in api/rpcs.def.
//
// A service's header declares its stub with one line,
//   VELMORA_DECLARE_STUB(SpaceService)
// which gives, per RPC, the call description (spaceServiceGetSpaceSpec), the
// stream type of a streaming RPC (MemoryServiceRetrieveMemoryClientStream),
// the virtual method of the client interface (SpaceServiceClient) and the
// factory NewSpaceServiceClient. VELMORA_DEFINE_STUB(SpaceService), once in
// the library, defines them over the RPC client.
//
// A method of the interface that a subclass does not override answers as a
// server without the RPC: an error with status code unimplemented. So a test
// fake overrides only the RPCs it answers.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "api/rpcs.def"
#include "base/error.h"
#include "net/rpc_client.h"

namespace velmora::net {
class Context;
}  // namespace velmora::net

namespace velmora::api {

// The holder of one RPC's call description. The program's holders are
// constants made without code at start-up (never const objects: Get fills
// in the description on first use).
class MethodSpec {
 public:
  constexpr MethodSpec(const char* file, const char* service, const char* method)
      : file_(file), service_(service), method_(method) {}
  MethodSpec(const MethodSpec&) = delete;
  MethodSpec& operator=(const MethodSpec&) = delete;

  // The description: stream kind and method descriptor from the schema, the
  // unknown idempotency level, the procedure "/velmora.v1.<Service>/<Method>".
  // Built once, on the first call from any thread. Throws std::bad_alloc,
  // then and on every later call, when memory ran out while building it.
  const net::CallSpec& Get() const;

 private:
  const char* file_;
  const char* service_;
  const char* method_;
  // Not `mutable`: the compiler cannot then make a holder a constant. Get
  // writes them through a non-const view of the holder.
  std::once_flag once_;
  bool failed_ = false;
  net::CallSpec spec_;

  void build(net::CallSpec& spec) const;
};

// The error of an RPC whose description did not resolve against the schema,
// and of a client method that was not overridden: "no schema for procedure
// <procedure>", with status code unimplemented.
Error unknownProcedure(const MethodSpec& spec);

// Unary: a new reply message, or the call's error and no reply.
template <typename Resp, typename Req>
Result<std::unique_ptr<Resp>> CallUnary(const net::RPCClient& client, const net::Context& ctx,
                                        const MethodSpec& holder, const Req& req) {
  const net::CallSpec& spec = holder.Get();
  if (spec.schema == nullptr) return std::unexpected(unknownProcedure(holder));
  auto reply = std::make_unique<Resp>();
  auto st = client.CallUnary(ctx, spec, req, reply.get());
  if (!st) return std::unexpected(st.error());
  return reply;
}

// The stream of a server-streaming RPC.
template <typename Resp>
class ServerStream {
 public:
  explicit ServerStream(std::unique_ptr<net::ClientStream> stream) : stream_(std::move(stream)) {}
  // The next message (a new one every time), net::EndOfStream when the server
  // ended the stream normally, else the status the call ended with.
  Result<std::unique_ptr<Resp>> Receive() {
    auto msg = std::make_unique<Resp>();
    auto st = stream_->Receive(msg.get());
    if (!st) return std::unexpected(st.error());
    return msg;
  }
  Status Close() { return stream_->Close(); }

 private:
  std::unique_ptr<net::ClientStream> stream_;
};

// The stream of a bidirectional RPC.
template <typename Req, typename Resp>
class BidiStream {
 public:
  explicit BidiStream(std::unique_ptr<net::ClientStream> stream) : stream_(std::move(stream)) {}
  Status SendHeaders() { return stream_->SendHeaders(); }
  Status Send(const Req& msg) { return stream_->Send(msg); }
  Status CloseSend() { return stream_->CloseSend(); }
  Result<std::unique_ptr<Resp>> Receive() {
    auto msg = std::make_unique<Resp>();
    auto st = stream_->Receive(msg.get());
    if (!st) return std::unexpected(st.error());
    return msg;
  }
  Status Close() { return stream_->Close(); }

 private:
  std::unique_ptr<net::ClientStream> stream_;
};

// Server stream: sends req as the only message, then returns the wrapper.
template <typename Resp, typename Req>
Result<std::unique_ptr<ServerStream<Resp>>> CallServerStream(const net::RPCClient& client,
                                                             const net::Context& ctx,
                                                             const MethodSpec& holder,
                                                             const Req& req) {
  const net::CallSpec& spec = holder.Get();
  if (spec.schema == nullptr) return std::unexpected(unknownProcedure(holder));
  auto stream = client.CallServerStream(ctx, spec, req);
  if (!stream) return std::unexpected(stream.error());
  return std::make_unique<ServerStream<Resp>>(std::move(*stream));
}

// Bidirectional stream: opened, nothing sent yet.
template <typename Req, typename Resp>
Result<std::unique_ptr<BidiStream<Req, Resp>>> CallBidiStream(const net::RPCClient& client,
                                                              const net::Context& ctx,
                                                              const MethodSpec& holder) {
  const net::CallSpec& spec = holder.Get();
  if (spec.schema == nullptr) return std::unexpected(unknownProcedure(holder));
  auto stream = client.CallBidiStream(ctx, spec);
  if (!stream) return std::unexpected(stream.error());
  return std::make_unique<BidiStream<Req, Resp>>(std::move(*stream));
}

}  // namespace velmora::api

// ---- stubs from the list of a service's RPCs (api/rpcs.def) ----

#define VELMORA_STUB_CAT3_(a, b, c) a##b##c
#define VELMORA_STUB_CAT3(a, b, c) VELMORA_STUB_CAT3_(a, b, c)
// The call description of Service/Method: <prefix of Service><Method>Spec.
#define VELMORA_STUB_SPEC(Service, Method) \
  VELMORA_STUB_CAT3(VELMORA_SPEC_PREFIX_##Service, Method, Spec)

#define VELMORA_STUB_SPEC_DECLARATION(Service, Method, Req, Reply, Shape) \
  extern MethodSpec VELMORA_STUB_SPEC(Service, Method);
#define VELMORA_STUB_SPEC_DEFINITION(Service, Method, Req, Reply, Shape)                           \
  constinit MethodSpec VELMORA_STUB_SPEC(Service, Method){VELMORA_SCHEMA_FILE_##Service, #Service, \
                                                          #Method};

// The stream of a streaming RPC: <Service><Method>ClientStream.
#define VELMORA_STUB_STREAM(Service, Method, Req, Reply, Shape) \
  VELMORA_STUB_STREAM_##Shape(Service##Method##ClientStream, Req, Reply)
#define VELMORA_STUB_STREAM_Unary(Stream, Req, Reply)
#define VELMORA_STUB_STREAM_ServerStream(Stream, Req, Reply) using Stream = ServerStream<Reply>;
#define VELMORA_STUB_STREAM_BidiStream(Stream, Req, Reply) using Stream = BidiStream<Req, Reply>;

// The method of the client interface: unimplemented unless overridden.
#define VELMORA_STUB_VIRTUAL(Service, Method, Req, Reply, Shape)                    \
  VELMORA_STUB_VIRTUAL_##Shape(Method, Req, Reply, Service##Method##ClientStream) { \
    return std::unexpected(unknownProcedure(VELMORA_STUB_SPEC(Service, Method)));   \
  }
#define VELMORA_STUB_VIRTUAL_Unary(Method, Req, Reply, Stream) \
  virtual Result<std::unique_ptr<Reply>> Method(const net::Context&, const Req&)
// Sends req as the only message and opens the stream of replies.
#define VELMORA_STUB_VIRTUAL_ServerStream(Method, Req, Reply, Stream) \
  virtual Result<std::unique_ptr<Stream>> Method(const net::Context&, const Req&)
// Opens the stream; nothing is sent yet.
#define VELMORA_STUB_VIRTUAL_BidiStream(Method, Req, Reply, Stream) \
  virtual Result<std::unique_ptr<Stream>> Method(const net::Context&)

// The method of the stub: the call over the RPC client.
#define VELMORA_STUB_CALL(Service, Method, Req, Reply, Shape)                  \
  VELMORA_STUB_CALL_##Shape(Method, Req, Reply, Service##Method##ClientStream, \
                            VELMORA_STUB_SPEC(Service, Method))
#define VELMORA_STUB_CALL_Unary(Method, Req, Reply, Stream, Spec)                           \
  Result<std::unique_ptr<Reply>> Method(const net::Context& ctx, const Req& req) override { \
    return CallUnary<Reply>(client_, ctx, Spec, req);                                       \
  }
#define VELMORA_STUB_CALL_ServerStream(Method, Req, Reply, Stream, Spec)                     \
  Result<std::unique_ptr<Stream>> Method(const net::Context& ctx, const Req& req) override { \
    return CallServerStream<Reply>(client_, ctx, Spec, req);                                 \
  }
#define VELMORA_STUB_CALL_BidiStream(Method, Req, Reply, Stream, Spec)       \
  Result<std::unique_ptr<Stream>> Method(const net::Context& ctx) override { \
    return CallBidiStream<Req, Reply>(client_, ctx, Spec);                   \
  }

// clang-format off
// In the service's header: the call descriptions, the stream types, the client
// interface and its factory. The stub over the RPC client does no other work
// and cannot fail.
#define VELMORA_DECLARE_STUB(Service)                   \
  VELMORA_RPCS_##Service(VELMORA_STUB_SPEC_DECLARATION) \
  VELMORA_RPCS_##Service(VELMORA_STUB_STREAM)           \
  class Service##Client {                               \
   public:                                              \
    virtual ~Service##Client() = default;               \
    VELMORA_RPCS_##Service(VELMORA_STUB_VIRTUAL)        \
  };                                                    \
  std::unique_ptr<Service##Client> New##Service##Client(net::RPCClient client);

// Once in the library: the call descriptions and the stub.
#define VELMORA_DEFINE_STUB(Service)                                              \
  VELMORA_RPCS_##Service(VELMORA_STUB_SPEC_DEFINITION)                            \
  namespace {                                                                     \
  class Service##Stub final : public Service##Client {                            \
   public:                                                                        \
    explicit Service##Stub(net::RPCClient client) : client_(std::move(client)) {} \
    VELMORA_RPCS_##Service(VELMORA_STUB_CALL)                                     \
                                                                                  \
   private:                                                                       \
    net::RPCClient client_;                                                       \
  };                                                                              \
  }                                                                               \
  std::unique_ptr<Service##Client> New##Service##Client(net::RPCClient client) {  \
    return std::make_unique<Service##Stub>(std::move(client));                    \
  }
// clang-format on
