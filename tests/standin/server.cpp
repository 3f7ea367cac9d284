/*
 * Serves gRPC calls through one generic reactor that deals in raw bytes and finds message types by
 * descriptor. A CallReactor is made for each call; it reads until the client has no more to send,
 * then Handle parses the requests, records them if asked to, and settles the answer: a rule's
 * status, its canned replies or the registered handler. Respond adds the metadata, after which
 * WriteNext and OnWriteDone take turns, one write at a time, until Finish. Delays and pauses run
 * on detached threads, which may use the reactor because it lives until OnDone, and that cannot
 * come before Finish.
 */
#include "standin/server.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "api/registry.h"
#include "standin/recorder.h"
#include "standin/scenario.h"

namespace velmora::standin {
namespace {

using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::MethodDescriptor;

std::string bytesOf(const grpc::ByteBuffer& bb) {
  std::string out;
  std::vector<grpc::Slice> slices;
  if (!bb.Valid() || !bb.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer bufferOf(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

const MethodDescriptor* methodOf(const std::string& procedure) {
  // "/velmora.v1.SystemService/GetServerInfo"
  if (!procedure.starts_with('/')) return nullptr;
  // In "/velmora.v1.SystemService/GetServerInfo" the second slash is at 25, so the service name is
  // the 24 characters from 1.
  size_t slash = procedure.find('/', 1);
  if (slash == std::string::npos) return nullptr;
  const auto* service = api::FindService(procedure.substr(1, slash - 1));
  return service != nullptr ? service->FindMethodByName(procedure.substr(slash + 1)) : nullptr;
}

std::unique_ptr<Message> newOf(const google::protobuf::Descriptor* d) {
  return std::unique_ptr<Message>(MessageFactory::generated_factory()->GetPrototype(d)->New());
}

nlohmann::json jsonOf(const Message& msg) {
  std::string text;
  google::protobuf::util::JsonPrintOptions opts;
  opts.preserve_proto_field_names = true;
  (void)google::protobuf::util::MessageToJsonString(msg, &text, opts);
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json(nullptr) : j;
}

class CallReactor : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(const ServerConfig& cfg, grpc::GenericCallbackServerContext* ctx)
      : cfg_(cfg), ctx_(ctx) {
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (ok) {
      raw_.push_back(bytesOf(in_));
      in_.Clear();
      StartRead(&in_);
      return;
    }
    Handle();
  }

  void OnWriteDone(bool ok) override {
    ++written_;
    out_[written_ - 1].Clear();  // sent: its bytes are no longer needed
    // Pulls the next message only once the earlier ones are sent, so a long reply need not be held
    // whole. An empty result drops more_, which is then not asked again.
    if (ok && written_ >= out_.size() && more_) {
      if (auto next = more_())
        out_.push_back(std::move(*next));
      else
        more_ = nullptr;
    }
    // A pause may fall after the last message: with 2 messages and a pause after 2, the stream is
    // held before it finishes, so WriteNext is called even though nothing is left to write.
    const bool pauseHere = pauseAfter_ >= 0 && written_ == static_cast<size_t>(pauseAfter_);
    if (!ok || (written_ >= out_.size() && !pauseHere)) {
      Finish(status_);
      return;
    }
    WriteNext();
  }

  void OnCancel() override { cancelled_.store(true); }

  // gRPC calls this last and does not free the reactor itself.
  void OnDone() override { delete this; }

 private:
  void Handle() {
    Call call;
    call.path = ctx_->method();
    for (const auto& [k, v] : ctx_->client_metadata()) {
      call.metadata.Add(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()));
    }
    bool underPrefix = true;
    call.procedure = call.path;
    if (!cfg_.prefix.empty()) {
      // The added slash keeps prefix "/a" from matching "/ab/...". A path outside the prefix
      // leaves method null and ends as UNIMPLEMENTED.
      underPrefix = call.path.starts_with(cfg_.prefix + "/");
      if (underPrefix) call.procedure = call.path.substr(cfg_.prefix.size());
    }
    const MethodDescriptor* method = underPrefix ? methodOf(call.procedure) : nullptr;

    Requests requests;
    nlohmann::json entry;
    entry["method"] = call.path;
    entry["procedure"] = call.procedure;
    nlohmann::json md = nlohmann::json::object();
    for (const auto& [k, v] : call.metadata.Entries()) md[k].push_back(v);
    entry["metadata"] = md;
    // The time the client left for the call, when it set a deadline.
    const auto deadline = ctx_->deadline();
    if (deadline != std::chrono::system_clock::time_point::max()) {
      // Measured after the client's last message, so it is the time that remains, not the time
      // first set.
      entry["deadline_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 deadline - std::chrono::system_clock::now())
                                 .count();
    }
    entry["requests"] = nlohmann::json::array();
    // The record (hex and JSON of every request) is built only when it is
    // written: for a large upload it costs more than the call itself.
    const bool recording = cfg_.recorder != nullptr && cfg_.recorder->Enabled();
    for (const auto& bytes : raw_) {
      nlohmann::json one;
      if (recording) one["hex"] = HexOf(bytes);
      if (method != nullptr) {
        auto msg = newOf(method->input_type());
        // Bytes that do not parse are recorded as hex alone and left out of requests, so a handler
        // may see fewer messages than were sent, or none.
        if (msg->ParseFromString(bytes)) {
          if (recording) one["json"] = jsonOf(*msg);
          requests.push_back(std::move(msg));
        }
      }
      entry["requests"].push_back(one);
    }
    if (recording) {
      entry["request"] = raw_.empty() || !entry["requests"][0].contains("json")
                             ? nlohmann::json(nullptr)
                             : entry["requests"][0]["json"];
      entry["request_hex"] = raw_.empty() ? "" : HexOf(raw_[0]);
      cfg_.recorder->Write(entry);
    }

    int delayMs = cfg_.scenario != nullptr ? cfg_.scenario->latencyMs() : 0;
    if (method == nullptr) {
      status_ = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "unknown method " + call.path);
    } else {
      std::optional<Rule> rule;
      // Uses up one turn of the rule, for known methods only; the key is the path without the
      // prefix.
      if (cfg_.scenario != nullptr) rule = cfg_.scenario->Next(call.procedure);
      if (rule) {
        headers_ = rule->headers;
        trailers_ = rule->trailers;
        // Replaces latency_ms rather than adding to it: 50 and 100 give 100. A delay_ms of 0
        // leaves the latency in force.
        if (rule->delayMs > 0) delayMs = rule->delayMs;
        pauseAfter_ = rule->pauseAfter;
        resumeFile_ = rule->resumeFile;
      }
      if (rule && rule->code != 0) {
        // A lost reply: the service does the work, the client sees the failure.
        if (rule->afterHandler) {
          if (const Handler* h = cfg_.registry->Find(call.procedure)) (void)(*h)(call, requests);
        }
        status_ = grpc::Status(
            static_cast<grpc::StatusCode>(rule->code),
            FillMessage(rule->message, requests.empty() ? nullptr : requests[0].get()));
      } else if (rule && rule->replies) {
        for (const auto& j : *rule->replies) {
          auto msg = newOf(method->output_type());
          auto st = google::protobuf::util::JsonStringToMessage(j.dump(), msg.get());
          if (!st.ok()) {
            status_ = grpc::Status(grpc::StatusCode::INTERNAL,
                                   "stand-in: canned reply does not fit: " + st.ToString());
            // Replies already built are dropped, so the client gets the error and no part of the
            // script.
            out_.clear();
            break;
          }
          out_.push_back(bufferOf(msg->SerializeAsString()));
        }
      } else if (const Handler* h = cfg_.registry->Find(call.procedure)) {
        Reply reply = (*h)(call, requests);
        status_ = reply.status;
        for (auto& m : reply.messages) out_.push_back(bufferOf(m->SerializeAsString()));
        more_ = std::move(reply.more);
        // Respond finishes a call that has no messages, so the first one of a pulled reply must be
        // fetched here.
        if (out_.empty() && more_) {
          if (auto first = more_()) out_.push_back(std::move(*first));
        }
        for (auto& kv : reply.headers) headers_.push_back(kv);
        for (auto& kv : reply.trailers) trailers_.push_back(kv);
        // The rule's pause wins; the handler's is used only when the rule set none.
        if (pauseAfter_ < 0) {
          pauseAfter_ = reply.pauseAfter;
          resumeFile_ = reply.resumeFile;
        }
      } else {
        status_ = grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                               "stand-in has no handler for " + call.procedure);
      }
    }
    // Sleeping on another thread keeps gRPC's callback thread free for other calls.
    if (delayMs > 0) {
      std::thread([this, delayMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        Respond();
      }).detach();
    } else {
      Respond();
    }
  }

  void Respond() {
    for (const auto& [k, v] : headers_) ctx_->AddInitialMetadata(k, v);
    for (const auto& [k, v] : trailers_) ctx_->AddTrailingMetadata(k, v);
    // A pause after 0 must hold the stream even when there is nothing to write.
    if (out_.empty() && pauseAfter_ != 0) {
      Finish(status_);
      return;
    }
    WriteNext();
  }

  // Writes message written_, first holding the stream where the rule says.
  void WriteNext() {
    if (pauseAfter_ >= 0 && written_ == static_cast<size_t>(pauseAfter_)) {
      std::thread([this] {
        struct stat st {};
        // Polls every 20 ms for the file or the cancel; with no resume file only the cancel ends
        // the wait.
        while (!cancelled_.load() && (resumeFile_.empty() || stat(resumeFile_.c_str(), &st) != 0)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (cancelled_.load() || written_ >= out_.size()) {
          Finish(cancelled_.load() ? grpc::Status::CANCELLED : status_);
          return;
        }
        // Writes directly: WriteNext would see the same written_ and pause again.
        StartWrite(&out_[written_]);
      }).detach();
      return;
    }
    StartWrite(&out_[written_]);
  }

  // Held by reference, so the configuration must outlive each call.
  const ServerConfig& cfg_;
  grpc::GenericCallbackServerContext* ctx_;
  grpc::ByteBuffer in_;
  std::vector<std::string> raw_;
  // Elements must stay in place while a write is under way, since StartWrite is given a pointer to
  // one; more are added only between writes.
  std::vector<grpc::ByteBuffer> out_;
  std::function<std::optional<grpc::ByteBuffer>()> more_;
  size_t written_ = 0;
  int pauseAfter_ = -1;
  std::string resumeFile_;
  // Atomic because OnCancel may run while the pause thread polls it.
  std::atomic<bool> cancelled_{false};
  grpc::Status status_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<std::pair<std::string, std::string>> trailers_;
};

}  // namespace

// Gives an empty message of the procedure's reply type, or null when the path names no known
// method.
std::unique_ptr<google::protobuf::Message> NewReply(const std::string& procedure) {
  const MethodDescriptor* m = methodOf(procedure);
  return m != nullptr ? newOf(m->output_type()) : nullptr;
}

grpc::ServerGenericBidiReactor* Dispatcher::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  return new CallReactor(cfg_, ctx);
}

}  // namespace velmora::standin
