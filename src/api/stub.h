// The machinery under every typed service stub: the call description of one
// RPC (built on first use from the registered schema), the three call shapes
// over the RPC client, and the typed stream wrappers.
//
// A service adds one holder per RPC:
//   inline MethodSpec spaceServiceGetSpaceSpec{"velmora/v1/space.proto", "SpaceService",
//   "GetSpace"};
// and one line per operation:
//   return CallUnary<v1::Space>(client_, ctx, spaceServiceGetSpaceSpec, req);
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::api {

// The holder of one RPC's call description.
class MethodSpec {
 public:
  MethodSpec(const char* file, const char* service, const char* method)
      : file_(file), service_(service), method_(method) {}
  MethodSpec(const MethodSpec&) = delete;
  MethodSpec& operator=(const MethodSpec&) = delete;

  // The description: stream kind and method descriptor from the schema, the
  // unknown idempotency level, the procedure "/velmora.v1.<Service>/<Method>".
  // Built once, on the first call from any thread.
  const net::CallSpec& Get() const;

 private:
  const char* file_;
  const char* service_;
  const char* method_;
  mutable std::once_flag once_;
  mutable net::CallSpec spec_;
};

// The error of an RPC whose description did not resolve against the schema.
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
