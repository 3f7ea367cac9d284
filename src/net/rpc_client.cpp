#include "net/rpc_client.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::net {
namespace {

constexpr const char* kCodeNames[] = {
    "ok",
    "canceled",
    "unknown",
    "invalid_argument",
    "deadline_exceeded",
    "not_found",
    "already_exists",
    "permission_denied",
    "resource_exhausted",
    "failed_precondition",
    "aborted",
    "out_of_range",
    "unimplemented",
    "internal",
    "unavailable",
    "data_loss",
    "unauthenticated",
};

bool legalHeaderKey(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool legalHeaderValue(std::string_view key, std::string_view value) {
  if (key.ends_with("-bin")) return true;
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7e) return false;
  }
  return true;
}

Metadata fromGRPC(const std::multimap<grpc::string_ref, grpc::string_ref>& m) {
  Metadata out;
  for (const auto& [k, v] : m) {
    out.Add(std::string_view(k.data(), k.size()), std::string_view(v.data(), v.size()));
  }
  return out;
}

std::chrono::system_clock::time_point toSystem(Context::Clock::time_point t) {
  auto left = t - Context::Clock::now();
  auto now = std::chrono::system_clock::now();
  auto leftSys = std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  if (leftSys > std::chrono::system_clock::time_point::max() - now) {
    return std::chrono::system_clock::time_point::max();
  }
  return now + leftSys;
}

std::shared_ptr<RPCStatus> makeStatus(int code, std::string message) {
  auto st = std::make_shared<RPCStatus>();
  st->code = code;
  st->message = std::move(message);
  return st;
}

// A context that ended before the call could start gives a call error that
// still unwraps to the context's own error.
std::optional<Error> contextEndedError(const Context& ctx) {
  auto st = ctx.Err();
  if (st) return std::nullopt;
  const Error& cause = st.error();
  int code = cause.Is(ErrDeadlineExceeded) ? CodeDeadlineExceeded : CodeCanceled;
  Error e = Error::WithCause(CodeName(code) + ": " + cause.message(), cause);
  e.set_kind(ErrorKind::kRpc).set_code(code).set_detail(makeStatus(code, cause.message()));
  return e;
}

// Headers and deadline of one call; the deadline set (the earlier of the
// context's and the client's whole-request limit) goes to *deadlineOut.
Status prepare(const Context& ctx, const HTTPClient& http, grpc::ClientContext* cctx,
               std::optional<Context::Clock::time_point>* deadlineOut) {
  if (!http) return Fail("no connection to the server");
  if (CallInfo* info = ctx.Info()) {
    for (const auto& [k, v] : info->requestHeaders.Entries()) {
      if (!legalHeaderKey(k)) return Failf("invalid header field name {}", base::Quote(k));
      if (!legalHeaderValue(k, v))
        return Failf("invalid header field value for {}", base::Quote(k));
      cctx->AddMetadata(k, v);
    }
  }
  std::optional<Context::Clock::time_point> deadline = ctx.Deadline();
  if (http.Timeout().count() > 0) {
    auto limit = SaturatingAdd(Context::Clock::now(), http.Timeout());
    if (!deadline || limit < *deadline) deadline = limit;
  }
  if (deadline) cctx->set_deadline(toSystem(*deadline));
  *deadlineOut = deadline;
  return Ok();
}

grpc::ByteBuffer encode(const google::protobuf::Message& msg) {
  // The slice takes the serialized bytes over instead of copying them, so a
  // large request is held twice at most (message and wire form), not three times.
  auto* body = new std::string();
  msg.SerializeToString(body);
  grpc::Slice slice(
      body->data(), body->size(), [](void* p) { delete static_cast<std::string*>(p); }, body);
  return grpc::ByteBuffer(&slice, 1);
}

// The slices of a reply as the parser reads them, each let go once the
// parser has moved on to the next: the wire form of a large reply is not
// held beside the whole decoded message.
class sliceStream : public google::protobuf::io::ZeroCopyInputStream {
 public:
  explicit sliceStream(std::vector<grpc::Slice> slices) : slices_(std::move(slices)) {}

  bool Next(const void** data, int* size) override {
    if (backedUp_ > 0) {
      const grpc::Slice& s = slices_[next_ - 1];
      *data = s.begin() + (s.size() - backedUp_);
      *size = static_cast<int>(backedUp_);
      count_ += backedUp_;
      backedUp_ = 0;
      return true;
    }
    // The parser keeps nothing of a buffer once it asks for the next one.
    if (next_ > 0) slices_[next_ - 1] = grpc::Slice();
    while (next_ < slices_.size() && slices_[next_].size() == 0) ++next_;
    if (next_ >= slices_.size()) return false;
    const grpc::Slice& s = slices_[next_++];
    *data = s.begin();
    *size = static_cast<int>(s.size());
    count_ += static_cast<int64_t>(s.size());
    return true;
  }
  void BackUp(int count) override {
    backedUp_ = static_cast<size_t>(count);
    count_ -= count;
  }
  bool Skip(int count) override {
    const void* data = nullptr;
    int size = 0;
    while (count > 0) {
      if (!Next(&data, &size)) return false;
      if (size > count) {
        BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return true;
  }
  int64_t ByteCount() const override { return count_; }

 private:
  std::vector<grpc::Slice> slices_;
  size_t next_ = 0;
  size_t backedUp_ = 0;
  int64_t count_ = 0;
};

// A reply that is not a msg on the wire.
Error unmarshalError(const google::protobuf::Message& msg) {
  return NewCallError(CodeInternal, fmt::format("unmarshal into {}: invalid wire data",
                                                msg.GetDescriptor()->full_name()));
}

// Parses the reply straight from the buffer's slices, without a contiguous
// copy of it; the buffer is empty afterwards.
Status decode(grpc::ByteBuffer& bb, google::protobuf::Message* msg) {
  std::vector<grpc::Slice> slices;
  if (bb.Valid() && !bb.Dump(&slices).ok()) {
    return Fail(NewCallError(CodeInternal, "unreadable reply"));
  }
  bb.Clear();
  sliceStream in(std::move(slices));
  const bool parsed = msg->ParseFromZeroCopyStream(&in);
  if (!parsed) return Fail(unmarshalError(*msg));
  return Ok();
}

void* tagOf(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

// How often a wait on a call's completion queue looks at the call's context
// and deadline, and how long a call cancelled or past its deadline is given
// to end before it is given up.
constexpr auto kQueueTick = std::chrono::milliseconds(100);
constexpr auto kEndGrace = std::chrono::seconds(1);

// What one call's waits watch: its context, its deadline and the call itself.
struct CallWatch {
  const Context& ctx;
  std::optional<Context::Clock::time_point> deadline;
  grpc::ClientContext* cctx;
};

struct QueueWait {
  bool ok = false;
  // CodeCanceled or CodeDeadlineExceeded when the operation was given up.
  int abandoned = CodeOK;
};

// Waits for the one outstanding operation of a call. The runtime ends an
// operation on cancellation and at the deadline with threads of its own,
// which a process at its thread limit may not have, so the wait looks at the
// context (which sees the signal's record) and the deadline at every tick: a
// cancelled context cancels the call, and an operation still outstanding a
// grace period after the cancellation (or the deadline) is given up. The
// runtime may still write into a call given up: its state must be left
// alone, never freed. cancelled: the caller has cancelled the call already.
QueueWait await(grpc::CompletionQueue& cq, const CallWatch& watch, bool cancelled = false) {
  using Clock = Context::Clock;
  std::optional<Clock::time_point> giveUp;
  int why = CodeCanceled;
  if (cancelled) giveUp = SaturatingAdd(Clock::now(), kEndGrace);
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    switch (cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + kQueueTick)) {
      case grpc::CompletionQueue::GOT_EVENT:
        return {ok, CodeOK};
      case grpc::CompletionQueue::SHUTDOWN:
        return {false, CodeOK};
      case grpc::CompletionQueue::TIMEOUT:
        break;
    }
    const Clock::time_point now = Clock::now();
    if (!giveUp) {
      const Status ended = watch.ctx.Err();
      if (!ended && ended.error().Is(ErrCanceled)) {
        watch.cctx->TryCancel();
        giveUp = SaturatingAdd(now, kEndGrace);
      } else if (watch.deadline && now >= *watch.deadline) {
        // The runtime's own deadline says so first when it can.
        why = CodeDeadlineExceeded;
        giveUp = SaturatingAdd(*watch.deadline, kEndGrace);
      }
    }
    if (giveUp && now >= *giveUp) {
      watch.cctx->TryCancel();
      return {false, why};
    }
  }
}

// The status of a call given up, as the runtime words it.
grpc::Status abandonedStatus(int code) {
  return code == CodeDeadlineExceeded
             ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded")
             : grpc::Status(grpc::StatusCode::CANCELLED, "CANCELLED");
}

void drain(grpc::CompletionQueue& cq) {
  cq.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (cq.Next(&tag, &ok)) {
  }
}

// The names of request fields that carry a secret: a provider key sent
// inline, an enrollment token, an API key the caller chose.
bool secretField(const google::protobuf::FieldDescriptor* f) {
  static constexpr std::string_view kNames[] = {"inline_secret", "enrollment_token", "raw_api_key",
                                                "root_api_key"};
  return f->type() == google::protobuf::FieldDescriptor::TYPE_STRING &&
         std::find(std::begin(kNames), std::end(kNames), f->name()) != std::end(kNames);
}

// Appends the values of every secret field in msg and the messages it holds.
void collectSecrets(const google::protobuf::Message& msg, std::vector<std::string>& out,
                    int depth = 0) {
  if (depth > 32) return;
  const google::protobuf::Reflection* r = msg.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  r->ListFields(msg, &fields);
  for (const auto* f : fields) {
    if (f->is_map()) continue;
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          collectSecrets(r->GetRepeatedMessage(msg, f, i), out, depth + 1);
        }
      } else {
        collectSecrets(r->GetMessage(msg, f), out, depth + 1);
      }
    } else if (secretField(f)) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i)
          out.push_back(r->GetRepeatedString(msg, f, i));
      } else {
        out.push_back(r->GetString(msg, f));
      }
    }
  }
}

// What a failed call's server text must not show: the API key it sent, the
// secrets its caller named and those of its requests.
std::vector<std::string> callSecrets(const CallInfo* info, std::vector<std::string> fromRequests) {
  if (info != nullptr) {
    for (const char* header : {"x-api-key", "authorization"}) {
      for (auto& v : info->requestHeaders.Values(header)) fromRequests.push_back(std::move(v));
    }
    fromRequests.insert(fromRequests.end(), info->secrets.begin(), info->secrets.end());
  }
  return fromRequests;
}

// A request that asks for the stored credentials of a record (a get with
// include_credentials): its reply's credential fields are what was asked for.
bool asksForCredentials(const google::protobuf::Message& req) {
  const auto* f = req.GetDescriptor()->FindFieldByName("include_credentials");
  return f != nullptr && f->type() == google::protobuf::FieldDescriptor::TYPE_BOOL &&
         !f->is_repeated() && req.GetReflection()->GetBool(req, f);
}

using PBField = google::protobuf::FieldDescriptor;

// Whether a string field of msg may keep what it holds: the stored secrets a
// caller asked for.
bool keptField(const PBField* f, bool keepCredentials) {
  return keepCredentials && f->name() == "inline_secret";
}

// Whether any string of msg (in the messages it holds, map entries included)
// holds a secret. Reads only.
bool holdsSecret(const google::protobuf::Message& msg, const base::SecretRedactor& secrets,
                 bool keepCredentials, int depth) {
  if (depth > 100) return false;
  if (const auto* st = dynamic_cast<const google::protobuf::Struct*>(&msg); st != nullptr) {
    for (const auto& [key, value] : st->fields()) {
      if (secrets.Redact(key) || holdsSecret(value, secrets, keepCredentials, depth + 1)) {
        return true;
      }
    }
    return false;
  }
  const google::protobuf::Reflection* r = msg.GetReflection();
  std::vector<const PBField*> fields;
  r->ListFields(msg, &fields);
  std::string scratch;
  for (const auto* f : fields) {
    const int n = f->is_repeated() ? r->FieldSize(msg, f) : 1;
    if (f->cpp_type() == PBField::CPPTYPE_MESSAGE) {
      for (int i = 0; i < n; ++i) {
        const auto& sub =
            f->is_repeated() ? r->GetRepeatedMessage(msg, f, i) : r->GetMessage(msg, f);
        if (holdsSecret(sub, secrets, keepCredentials, depth + 1)) return true;
      }
    } else if (f->type() == PBField::TYPE_STRING && !keptField(f, keepCredentials)) {
      for (int i = 0; i < n; ++i) {
        const std::string& v = f->is_repeated() ? r->GetRepeatedStringReference(msg, f, i, &scratch)
                                                : r->GetStringReference(msg, f, &scratch);
        if (secrets.Redact(v)) return true;
      }
    }
  }
  return false;
}

// Replaces the secrets in the strings of msg that hold one; every other
// string, and every message that holds none, stays as it is. A map is only
// read unless an entry of it holds a secret: writing to one through
// reflection turns it into a list that every later lookup rebuilds.
void redactStrings(google::protobuf::Message& msg, const base::SecretRedactor& secrets,
                   bool keepCredentials, int depth) {
  // As deep as a parsed message can be: the parser stops at 100 levels.
  if (depth > 100) return;
  if (auto* st = dynamic_cast<google::protobuf::Struct*>(&msg); st != nullptr) {
    // A record's metadata, read through its own map: its entries are
    // changed only where one holds a secret, a key that does taken out and
    // put back redacted.
    std::vector<std::string> keys;
    for (const auto& [key, value] : st->fields()) {
      if (secrets.Redact(key) || holdsSecret(value, secrets, keepCredentials, depth + 1)) {
        keys.push_back(key);
      }
    }
    auto& fields = *st->mutable_fields();
    for (const std::string& key : keys) {
      redactStrings(fields.at(key), secrets, keepCredentials, depth + 1);
      if (auto red = secrets.Redact(key)) {
        google::protobuf::Value value = std::move(fields.at(key));
        fields.erase(key);
        fields[*red] = std::move(value);
      }
    }
    return;
  }
  const google::protobuf::Reflection* r = msg.GetReflection();
  std::vector<const PBField*> fields;
  r->ListFields(msg, &fields);
  std::string scratch;
  for (const auto* f : fields) {
    if (f->cpp_type() == PBField::CPPTYPE_MESSAGE) {
      if (f->is_map()) {
        // Map entries too: their keys and values are strings of the reply.
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          if (holdsSecret(r->GetRepeatedMessage(msg, f, i), secrets, keepCredentials, depth + 1)) {
            redactStrings(*r->MutableRepeatedMessage(&msg, f, i), secrets, keepCredentials,
                          depth + 1);
          }
        }
      } else if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          redactStrings(*r->MutableRepeatedMessage(&msg, f, i), secrets, keepCredentials,
                        depth + 1);
        }
      } else {
        redactStrings(*r->MutableMessage(&msg, f), secrets, keepCredentials, depth + 1);
      }
    } else if (f->type() == PBField::TYPE_STRING && !keptField(f, keepCredentials)) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(msg, f); ++i) {
          if (auto red = secrets.Redact(r->GetRepeatedStringReference(msg, f, i, &scratch))) {
            r->SetRepeatedString(&msg, f, i, std::move(*red));
          }
        }
      } else if (auto red = secrets.Redact(r->GetStringReference(msg, f, &scratch))) {
        r->SetString(&msg, f, std::move(*red));
      }
    }
  }
}

// The server's message reaches no error value with a secret of the call in
// it: it is redacted here, before any wording or escaping.
Error statusError(const grpc::Status& st, const grpc::ClientContext& cctx,
                  const std::vector<std::string>& secrets) {
  return NewCallError(st.error_code(), base::RedactSecrets(st.error_message(), secrets),
                      st.error_details(), fromGRPC(cctx.GetServerInitialMetadata()),
                      fromGRPC(cctx.GetServerTrailingMetadata()));
}

void recordReply(CallInfo* info, const grpc::ClientContext& cctx) {
  if (info == nullptr) return;
  info->responseHeaders = fromGRPC(cctx.GetServerInitialMetadata());
  info->responseTrailers = fromGRPC(cctx.GetServerTrailingMetadata());
}

// The error of a call given up, with no reply metadata to read.
Error abandonedError(int code) {
  grpc::Status st = abandonedStatus(code);
  return NewCallError(st.error_code(), st.error_message());
}

void forgetReply(CallInfo* info) {
  if (info == nullptr) return;
  info->responseHeaders.clear();
  info->responseTrailers.clear();
}

// A call on a generic bidirectional stream, one operation at a time on a
// private completion queue.
class GRPCStream : public ClientStream {
 public:
  explicit GRPCStream(const Context& ctx)
      : ctx_(ctx), info_(ctx.InfoPtr()), call_(std::make_unique<Call>()) {}
  ~GRPCStream() override {
    if (call_->rw && !finished_) (void)Close();
    reg_ = {};
    if (abandoned_ != CodeOK) {
      // The runtime may still complete the operation given up into it.
      (void)call_.release();
      return;
    }
    drain(call_->cq);
  }

  Status Open(const Context& ctx, const HTTPClient& http, const std::string& path) {
    if (auto ended = contextEndedError(ctx)) return Fail(*ended);
    VELMORA_TRY(prepare(ctx, http, &call_->cctx, &deadline_));
    grpc::ClientContext* cctx = &call_->cctx;
    reg_ = ctx.OnCancel([cctx] { cctx->TryCancel(); });
    grpc::GenericStub stub(http.Channel());
    call_->rw = stub.PrepareCall(&call_->cctx, path, &call_->cq);
    call_->rw->StartCall(tagOf(1));
    if (!wait()) {
      finish();
      return result();
    }
    return Ok();
  }

  Status SendHeaders() override {
    if (finished_) return result();
    return Ok();  // the headers went out with the opening
  }

  Status Send(const google::protobuf::Message& msg) override {
    if (finished_) return result();
    if (sendClosed_) return Fail("send on a stream whose sending side is closed");
    if (auto bad = FindInvalidUTF8(msg)) return Fail(InvalidUTF8Error(*bad));
    collectSecrets(msg, sent_);
    grpc::ByteBuffer bb = encode(msg);
    call_->rw->Write(bb, tagOf(2));
    if (!wait()) {
      // The call has ended; its status tells why.
      finish();
      return result();
    }
    return Ok();
  }

  Status CloseSend() override {
    if (finished_ || sendClosed_) return Ok();
    sendClosed_ = true;
    call_->rw->WritesDone(tagOf(3));
    if (!wait() && abandoned_ != CodeOK) {
      finish();
      return result();
    }
    return Ok();
  }

  Status Receive(google::protobuf::Message* msg) override {
    if (finished_) return result();
    call_->read = grpc::ByteBuffer();
    call_->rw->Read(&call_->read, tagOf(4));
    if (!wait()) {
      finish();
      return result();
    }
    VELMORA_TRY(decode(call_->read, msg));
    RedactReply(msg, callSecrets(info_.get(), sent_));
    return Ok();
  }

  Status Close() override {
    if (!call_->rw || finished_) return Ok();
    call_->cctx.TryCancel();
    finish(true);
    closed_ = true;
    return Ok();
  }

 private:
  // What the runtime writes into while an operation is outstanding.
  struct Call {
    grpc::ClientContext cctx;
    grpc::CompletionQueue cq;
    std::unique_ptr<grpc::GenericClientAsyncReaderWriter> rw;
    grpc::ByteBuffer read;
    grpc::Status status;
  };

  // Waits for the operation just started: false when it failed or was given
  // up (then no further operation is started on the call).
  bool wait(bool cancelled = false) {
    if (abandoned_ != CodeOK) return false;
    const QueueWait w = await(call_->cq, {ctx_, deadline_, &call_->cctx}, cancelled);
    abandoned_ = w.abandoned;
    return w.ok;
  }

  void finish(bool cancelled = false) {
    if (abandoned_ == CodeOK) {
      call_->rw->Finish(&call_->status, tagOf(5));
      wait(cancelled);
    }
    finished_ = true;
    if (abandoned_ != CodeOK) {
      forgetReply(info_.get());
      return;
    }
    recordReply(info_.get(), call_->cctx);
  }

  Status result() const {
    if (closed_) return Fail(NewCallError(CodeCanceled, "stream closed"));
    if (abandoned_ != CodeOK) return Fail(abandonedError(abandoned_));
    if (call_->status.ok()) return Fail(Error::From(EndOfStream));
    return Fail(statusError(call_->status, call_->cctx, callSecrets(info_.get(), sent_)));
  }

  Context ctx_;
  std::shared_ptr<CallInfo> info_;
  std::unique_ptr<Call> call_;
  std::optional<Context::Clock::time_point> deadline_;
  Context::Registration reg_;
  std::vector<std::string> sent_;  // the secret fields of the messages sent
  int abandoned_ = CodeOK;
  bool finished_ = false;
  bool sendClosed_ = false;
  bool closed_ = false;
};

std::string pathOfBaseURL(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  size_t start = base.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t slash = base.find('/', start);
  if (slash == std::string_view::npos) return "";
  std::string_view path = base.substr(slash);
  size_t end = path.find_first_of("?#");
  if (end != std::string_view::npos) path = path.substr(0, end);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

namespace {

std::optional<InvalidUTF8Field> findInvalidUTF8(const google::protobuf::Message& msg,
                                                const std::string& prefix) {
  using FD = google::protobuf::FieldDescriptor;
  const google::protobuf::Reflection* r = msg.GetReflection();
  std::vector<const FD*> fields;
  r->ListFields(msg, &fields);
  for (const FD* f : fields) {
    const std::string path = prefix.empty() ? f->name() : prefix + "." + f->name();
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      // Map entries too: their keys and values are strings of the request.
      const int n = f->is_repeated() ? r->FieldSize(msg, f) : 1;
      for (int i = 0; i < n; ++i) {
        const auto& sub =
            f->is_repeated() ? r->GetRepeatedMessage(msg, f, i) : r->GetMessage(msg, f);
        if (auto bad = findInvalidUTF8(sub, path)) return bad;
      }
    } else if (f->type() == FD::TYPE_STRING) {
      const int n = f->is_repeated() ? r->FieldSize(msg, f) : 1;
      for (int i = 0; i < n; ++i) {
        const std::string& v =
            f->is_repeated() ? r->GetRepeatedString(msg, f, i) : r->GetString(msg, f);
        if (!base::ValidUTF8(v)) return InvalidUTF8Field{path, v};
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<InvalidUTF8Field> FindInvalidUTF8(const google::protobuf::Message& msg) {
  return findInvalidUTF8(msg, "");
}

Error InvalidUTF8Error(const InvalidUTF8Field& field) {
  return Error(
      fmt::format("invalid UTF-8 in request field {}: {}", field.path, base::Quote(field.text)));
}

void RedactReply(google::protobuf::Message* reply, const std::vector<std::string>& secrets,
                 bool keepCredentials) {
  if (reply == nullptr) return;
  const base::SecretRedactor redactor(secrets);
  if (redactor.Empty()) return;
  redactStrings(*reply, redactor, keepCredentials, 0);
}

std::string CodeName(int code) {
  if (code >= 0 && code < static_cast<int>(std::size(kCodeNames))) return kCodeNames[code];
  return fmt::format("code_{}", code);
}

Error NewCallError(int code, std::string message, std::string details, Metadata headers,
                   Metadata trailers) {
  // The error's text shows the server's message on one line, controls
  // escaped, wherever it is printed; the status keeps the message as sent.
  std::string text =
      message.empty() ? CodeName(code) : CodeName(code) + ": " + base::EscapeControls(message);
  auto st = makeStatus(code, message);
  st->details = std::move(details);
  st->headers = std::move(headers);
  st->trailers = std::move(trailers);
  Error e(std::move(text), ErrorKind::kRpc);
  e.set_code(code);
  e.set_detail(std::move(st));
  return e;
}

const RPCStatus* CallStatusOf(const Error& err) { return err.As<RPCStatus>(); }

int CodeOf(const Error& err) {
  const RPCStatus* st = CallStatusOf(err);
  return st != nullptr ? st->code : CodeUnknown;
}

RPCClient::RPCClient(HTTPClient http, std::string pathPrefix)
    : http_(std::move(http)), prefix_(std::move(pathPrefix)) {}

namespace {

// What a unary call does with the reply it got: decodes the wire bytes and
// takes the secrets out as RedactReply does with secrets and keepCredentials.
using ReplyDecoder = std::function<Status(
    grpc::ByteBuffer& wire, const std::vector<std::string>& secrets, bool keepCredentials)>;

Status unaryCall(const HTTPClient& http, const std::string& path, const Context& ctx,
                 const google::protobuf::Message& req, const ReplyDecoder& decodeReply) {
  if (auto ended = contextEndedError(ctx)) return Fail(*ended);
  if (auto bad = FindInvalidUTF8(req)) return Fail(InvalidUTF8Error(*bad));
  // What the runtime writes into while the call is outstanding.
  struct Call {
    grpc::ClientContext cctx;
    grpc::CompletionQueue cq;
    grpc::ByteBuffer reply;
    grpc::Status status;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  };
  auto call = std::make_unique<Call>();
  grpc::ClientContext& cctx = call->cctx;
  std::optional<Context::Clock::time_point> deadline;
  VELMORA_TRY(prepare(ctx, http, &cctx, &deadline));
  QueueWait waited;
  {
    grpc::GenericStub stub(http.Channel());
    call->reader = stub.PrepareUnaryCall(&cctx, path, encode(req), &call->cq);
    auto reg = ctx.OnCancel([&cctx] { cctx.TryCancel(); });
    call->reader->StartCall();
    call->reader->Finish(&call->reply, &call->status, tagOf(1));
    waited = await(call->cq, {ctx, deadline, &cctx});
  }
  if (waited.abandoned != CodeOK) {
    // The runtime may still complete the call given up into its state.
    (void)call.release();
    forgetReply(ctx.Info());
    return Fail(abandonedError(waited.abandoned));
  }
  drain(call->cq);
  recordReply(ctx.Info(), cctx);
  std::vector<std::string> sent;
  collectSecrets(req, sent);
  if (!call->status.ok()) {
    return Fail(statusError(call->status, cctx, callSecrets(ctx.Info(), std::move(sent))));
  }
  return decodeReply(call->reply, callSecrets(ctx.Info(), std::move(sent)),
                     asksForCredentials(req));
}

// Decodes the reply into msg and redacts it.
ReplyDecoder decodeInto(google::protobuf::Message* msg) {
  return [msg](grpc::ByteBuffer& wire, const std::vector<std::string>& secrets,
               bool keepCredentials) -> Status {
    VELMORA_TRY(decode(wire, msg));
    RedactReply(msg, secrets, keepCredentials);
    return Ok();
  };
}

}  // namespace

Status RPCClient::CallUnary(const Context& ctx, const CallSpec& spec,
                            const google::protobuf::Message& req,
                            google::protobuf::Message* reply) const {
  return unaryCall(http_, prefix_ + spec.procedure, ctx, req, decodeInto(reply));
}

Result<RecordReply> RPCClient::CallUnaryRecords(const Context& ctx, const CallSpec& spec,
                                                const google::protobuf::Message& req,
                                                const google::protobuf::Message& pagePrototype,
                                                int recordField) const {
  RecordReply out;
  VELMORA_TRY(unaryCall(
      http_, prefix_ + spec.procedure, ctx, req,
      [&](grpc::ByteBuffer& wire, const std::vector<std::string>& secrets, bool keepCredentials) {
        return out.read(wire, pagePrototype, recordField, secrets, keepCredentials);
      }));
  return out;
}

Status RecordReply::read(grpc::ByteBuffer& wire, const google::protobuf::Message& pagePrototype,
                         int recordField, const std::vector<std::string>& secrets,
                         bool keepCredentials) {
  using WFL = google::protobuf::internal::WireFormatLite;
  const google::protobuf::FieldDescriptor* field =
      pagePrototype.GetDescriptor()->FindFieldByNumber(recordField);
  if (field == nullptr || !field->is_repeated() ||
      field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) {
    return Fail(unmarshalError(pagePrototype));
  }
  record_type_ = field->message_type();
  page_.reset(pagePrototype.New());
  // The bytes in one piece, each slice let go once it is copied.
  std::vector<grpc::Slice> slices;
  if (wire.Valid() && !wire.Dump(&slices).ok()) {
    return Fail(NewCallError(CodeInternal, "unreadable reply"));
  }
  const size_t size = wire.Length();
  wire.Clear();
  if (size > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return Fail(unmarshalError(pagePrototype));
  }
  wire_.reserve(size);
  for (grpc::Slice& s : slices) {
    wire_.append(reinterpret_cast<const char*>(s.begin()), s.size());
    s = grpc::Slice();
  }
  // The page's fields one by one. Each record's field is decoded once here
  // as a page of that one record, so that the parser and its limits are
  // those of the whole page and a reply that does not decode fails now; the
  // other fields are decoded together as the page.
  std::unique_ptr<google::protobuf::Message> one(pagePrototype.New());
  std::string rest;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(wire_.data()),
                                            static_cast<int>(wire_.size()));
  for (;;) {
    const int start = in.CurrentPosition();
    const uint32_t tag = in.ReadTag();
    if (tag == 0) {
      if (!in.ConsumedEntireMessage()) return Fail(unmarshalError(pagePrototype));
      break;
    }
    if (WFL::GetTagFieldNumber(tag) == recordField &&
        WFL::GetTagWireType(tag) == WFL::WIRETYPE_LENGTH_DELIMITED) {
      uint32_t length = 0;
      if (!in.ReadVarint32(&length)) return Fail(unmarshalError(pagePrototype));
      const int record = in.CurrentPosition();
      if (!in.Skip(static_cast<int>(length)) ||
          !one->ParseFromArray(wire_.data() + start, in.CurrentPosition() - start)) {
        return Fail(unmarshalError(pagePrototype));
      }
      records_.emplace_back(record, static_cast<int>(length));
      continue;
    }
    if (!WFL::SkipField(&in, tag)) return Fail(unmarshalError(pagePrototype));
    rest.append(wire_, static_cast<size_t>(start),
                static_cast<size_t>(in.CurrentPosition() - start));
  }
  if (!page_->ParseFromString(rest)) return Fail(unmarshalError(pagePrototype));
  RedactReply(page_.get(), secrets, keepCredentials);
  redactor_ = std::make_shared<const base::SecretRedactor>(secrets);
  for (const std::string& secret : secrets) {
    if (!secret.empty()) secrets_.push_back(secret);
  }
  keepCredentials_ = keepCredentials;
  return Ok();
}

Status RecordReply::DecodeRecord(int i, google::protobuf::Message* record) const {
  if (record->GetDescriptor() != record_type_) {
    return Failf("a record of {} decoded into a {}", record_type_->full_name(),
                 record->GetDescriptor()->full_name());
  }
  const auto [start, length] = records_[static_cast<size_t>(i)];
  const std::string_view bytes(wire_.data() + start, static_cast<size_t>(length));
  // It decoded when the reply was read, within the page's limits.
  if (!record->ParseFromArray(bytes.data(), length)) return Fail(unmarshalError(*record));
  // A string of the record is a run of its bytes as they came: where
  // neither a secret nor an escape that could spell one is among them, no
  // string holds a secret and the walk is spared. The record stands one
  // level below its page.
  const bool maySpellOne =
      bytes.find('\\') != std::string_view::npos ||
      std::any_of(secrets_.begin(), secrets_.end(), [&](const std::string& secret) {
        return bytes.find(secret) != std::string_view::npos;
      });
  if (maySpellOne && !redactor_->Empty()) redactStrings(*record, *redactor_, keepCredentials_, 1);
  return Ok();
}

RecordReply::RecordReply() = default;
RecordReply::RecordReply(RecordReply&&) noexcept = default;
RecordReply& RecordReply::operator=(RecordReply&&) noexcept = default;
RecordReply::~RecordReply() = default;

Result<std::unique_ptr<ClientStream>> RPCClient::CallServerStream(
    const Context& ctx, const CallSpec& spec, const google::protobuf::Message& req) const {
  auto stream = std::make_unique<GRPCStream>(ctx);
  VELMORA_TRY(stream->Open(ctx, http_, prefix_ + spec.procedure));
  VELMORA_TRY(stream->Send(req));
  VELMORA_TRY(stream->CloseSend());
  return std::unique_ptr<ClientStream>(std::move(stream));
}

Result<std::unique_ptr<ClientStream>> RPCClient::CallBidiStream(const Context& ctx,
                                                                const CallSpec& spec) const {
  auto stream = std::make_unique<GRPCStream>(ctx);
  VELMORA_TRY(stream->Open(ctx, http_, prefix_ + spec.procedure));
  return std::unique_ptr<ClientStream>(std::move(stream));
}

RPCClient NewGRPCClient(const HTTPClient& http, std::string_view baseURL) {
  return RPCClient(http, pathOfBaseURL(baseURL));
}

RPCClient NewGRPCClient(const ConnectionResult& conn) {
  return NewGRPCClient(conn.Client, conn.Address);
}

Context WithAPIKeyHeader(const Context& ctx, std::string_view key) {
  auto info = std::make_shared<CallInfo>();
  if (const CallInfo* parent = ctx.Info()) info->secrets = parent->secrets;
  info->requestHeaders.Set("x-api-key", key);
  return ctx.WithCallInfo(std::move(info));
}

}  // namespace velmora::net
