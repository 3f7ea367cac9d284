// The stand-in's dispatcher: one generic callback service that takes every
// call (under an optional path prefix), records it, applies the scenario and
// hands it to the handler registered for its procedure.
//
// A service of the stand-in registers one handler per RPC in its own file
// (system_service.cpp, ...) through a Register<Service> function listed in
// services.h; its in-memory store lives there too.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "net/context.h"
#include "standin/recorder.h"
#include "standin/scenario.h"

namespace velmora::standin {

// One incoming call as handlers see it.
struct Call {
  std::string path;       // as received, prefix included
  std::string procedure;  // "/velmora.v1.<Service>/<Method>"
  net::Metadata metadata;
};

// What a handler answers: its replies (of the RPC's reply type) and status.
struct Reply {
  grpc::Status status = grpc::Status::OK;
  std::vector<std::unique_ptr<google::protobuf::Message>> messages;
  // Extra reply headers and trailers.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> trailers;
  // Hold the stream after this many messages (-1: never) until resumeFile
  // exists, or until the client cancels when it is empty.
  int pauseAfter = -1;
  std::string resumeFile;
  // Further messages, already in their wire form, made one at a time as the
  // stream drains (after `messages`), until it returns nothing; a large reply
  // is never held whole.
  std::function<std::optional<grpc::ByteBuffer>()> more;
};

using Requests = std::vector<std::unique_ptr<google::protobuf::Message>>;
using Handler = std::function<Reply(const Call&, const Requests&)>;

// A new message of the reply type of a procedure.
std::unique_ptr<google::protobuf::Message> NewReply(const std::string& procedure);
template <typename T>
std::unique_ptr<google::protobuf::Message> Own(T msg) {
  return std::make_unique<T>(std::move(msg));
}

class Registry {
 public:
  void Add(const std::string& procedure, Handler h) { handlers_[procedure] = std::move(h); }
  const Handler* Find(const std::string& procedure) const {
    auto it = handlers_.find(procedure);
    return it == handlers_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Handler> handlers_;
};

struct ServerConfig {
  std::string prefix;  // "" or "/some/path"
  Scenario* scenario = nullptr;
  Recorder* recorder = nullptr;
  const Registry* registry = nullptr;
};

class Dispatcher : public grpc::CallbackGenericService {
 public:
  explicit Dispatcher(ServerConfig cfg) : cfg_(std::move(cfg)) {}
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

 private:
  ServerConfig cfg_;
};

}  // namespace velmora::standin
