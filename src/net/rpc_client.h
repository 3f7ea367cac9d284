// The RPC client that the typed service stubs are built on: the gRPC protocol
// with binary Protocol Buffers over the shared HTTP client, each procedure path
// appended to the base URL's path. Also the API-key header of a call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "net/connection.h"
#include "net/context.h"

namespace grpc {
class ByteBuffer;
}  // namespace grpc

namespace velmora::base {
class SecretRedactor;
}  // namespace velmora::base

namespace google::protobuf {
class Descriptor;
class Message;
class MethodDescriptor;
}  // namespace google::protobuf

namespace velmora::net {

// gRPC status codes.
enum Code : int {
  CodeOK = 0,
  CodeCanceled = 1,
  CodeUnknown = 2,
  CodeInvalidArgument = 3,
  CodeDeadlineExceeded = 4,
  CodeNotFound = 5,
  CodeAlreadyExists = 6,
  CodePermissionDenied = 7,
  CodeResourceExhausted = 8,
  CodeFailedPrecondition = 9,
  CodeAborted = 10,
  CodeOutOfRange = 11,
  CodeUnimplemented = 12,
  CodeInternal = 13,
  CodeUnavailable = 14,
  CodeDataLoss = 15,
  CodeUnauthenticated = 16,
};

// "canceled", "not_found", ...; "code_%d" for numbers without a name.
std::string CodeName(int code);

// What a failed call carries: its status and the reply's metadata. Attached
// to call errors (kind kRpc, code set); read with Error::As<RPCStatus>().
struct RPCStatus : ErrorDetail {
  int code = CodeUnknown;
  std::string message;  // the server's message as sent
  std::string details;  // the encoded google.rpc.Status of the reply, if any
  Metadata headers;
  Metadata trailers;
};

// A call error: text "<code name>: <message>" (or the code name alone).
Error NewCallError(int code, std::string message, std::string details = "", Metadata headers = {},
                   Metadata trailers = {});
// The call status in err or anything it wraps, or nullptr for errors that
// did not come from a call.
const RPCStatus* CallStatusOf(const Error& err);
// The status code of a call error; 2 (unknown) for any other error.
int CodeOf(const Error& err);

// Every string of a reply (in the messages it holds and in map keys and
// values too) with the secrets of its call replaced as RedactSecrets does, so
// that no text, table, JSON or stored record made from it shows one. The
// client applies it to every reply it decodes; the secrets are the API key it
// sent, those its caller named and the secret fields of its requests. With
// keepCredentials (the reply of a request with include_credentials set) the
// stored secrets the caller asked for (inline_secret fields) stay as they are.
void RedactReply(google::protobuf::Message* reply, const std::vector<std::string>& secrets,
                 bool keepCredentials = false);

// A string field of a request that holds text other than UTF-8, which a
// Protocol Buffers string cannot carry: the names of the fields that lead to
// it from the request, joined by dots ("requests.metadata.fields.key"), and
// its text.
struct InvalidUTF8Field {
  std::string path;
  std::string text;
};

// The first string of msg (in the messages it holds and in map keys and
// values too) that is not valid UTF-8; nullopt when there is none. The client
// sends no request that holds one: the call fails with InvalidUTF8Error
// before anything goes out.
std::optional<InvalidUTF8Field> FindInvalidUTF8(const google::protobuf::Message& msg);

// "invalid UTF-8 in request field <path>: <text as Quote shows it>".
Error InvalidUTF8Error(const InvalidUTF8Field& field);

// The end of a stream that the server closed normally.
inline constexpr Sentinel EndOfStream{"EOF"};
inline bool IsEndOfStream(const Error& err) { return err.Is(EndOfStream); }

enum class StreamKind { kUnary, kClientStream, kServerStream, kBidiStream };
enum class IdempotencyLevel { kUnknown, kNoSideEffects, kIdempotent };

// The description of one RPC.
struct CallSpec {
  StreamKind kind = StreamKind::kUnary;
  IdempotencyLevel idempotency = IdempotencyLevel::kUnknown;
  const google::protobuf::MethodDescriptor* schema = nullptr;
  std::string procedure;  // "/velmora.v1.<Service>/<Method>"
};

// An open call. Operations run one at a time.
class ClientStream {
 public:
  virtual ~ClientStream() = default;
  // Sends the request headers at once (they go with the opening).
  virtual Status SendHeaders() = 0;
  virtual Status Send(const google::protobuf::Message& msg) = 0;
  // Ends the sending side; receiving goes on.
  virtual Status CloseSend() = 0;
  // Reads the next message into msg. EndOfStream when the server ended the
  // stream normally, else the status the call ended with.
  virtual Status Receive(google::protobuf::Message* msg) = 0;
  // Ends the call and releases the stream.
  virtual Status Close() = 0;
};

// A reply of a page whose records are kept as they came on the wire and
// decoded one at a time, so that a long page is never held decoded whole
// (RPCClient::CallUnaryRecords). Every record was decoded once when the
// reply was read, and each is redacted as it would be in the whole reply.
class RecordReply {
 public:
  RecordReply();
  RecordReply(RecordReply&&) noexcept;
  RecordReply& operator=(RecordReply&&) noexcept;
  ~RecordReply();

  // The reply's fields but its records, decoded and redacted.
  const google::protobuf::Message& Page() const { return *page_; }
  // The number of records.
  int Size() const { return static_cast<int>(records_.size()); }
  // Record i (0 <= i < Size()), decoded and redacted into *record, which
  // holds that record alone afterwards. The caller owns the message: the
  // reply keeps no decoded record of its own, and one message reused for
  // every record spares the allocations of each. Fails when record is not
  // of the records' type.
  Status DecodeRecord(int i, google::protobuf::Message* record) const;

 private:
  friend class RPCClient;
  Status read(grpc::ByteBuffer& wire, const google::protobuf::Message& pagePrototype,
              int recordField, const std::vector<std::string>& secrets, bool keepCredentials);

  std::string wire_;
  // Where each record's bytes (those of its message, without the field's
  // tag and length) lie in wire_: offset and length.
  std::vector<std::pair<int, int>> records_;
  const google::protobuf::Descriptor* record_type_ = nullptr;
  std::unique_ptr<google::protobuf::Message> page_;
  std::shared_ptr<const base::SecretRedactor> redactor_;
  std::vector<std::string> secrets_;  // those not empty
  bool keepCredentials_ = false;
};

class RPCClient {
 public:
  RPCClient() = default;
  RPCClient(HTTPClient http, std::string pathPrefix);

  // Sends req to the procedure and decodes the one reply into reply.
  Status CallUnary(const Context& ctx, const CallSpec& spec, const google::protobuf::Message& req,
                   google::protobuf::Message* reply) const;
  // As CallUnary, the reply a page whose records (the elements of its
  // message list recordField) are read one at a time: the reply is checked
  // to decode as a whole, and fails as CallUnary's does when it does not.
  Result<RecordReply> CallUnaryRecords(const Context& ctx, const CallSpec& spec,
                                       const google::protobuf::Message& req,
                                       const google::protobuf::Message& pagePrototype,
                                       int recordField) const;
  // Sends req as the only message and closes the sending side.
  Result<std::unique_ptr<ClientStream>> CallServerStream(
      const Context& ctx, const CallSpec& spec, const google::protobuf::Message& req) const;
  // Opens a stream on which the caller sends.
  Result<std::unique_ptr<ClientStream>> CallBidiStream(const Context& ctx,
                                                       const CallSpec& spec) const;

  const HTTPClient& HTTP() const { return http_; }
  // The path every procedure is appended to ("" or "/prefix").
  const std::string& PathPrefix() const { return prefix_; }

 private:
  HTTPClient http_;
  std::string prefix_;
};

// The RPC client over http with baseURL (trailing "/" removed) in front of
// every procedure path. No size limit on received messages, no interceptors.
RPCClient NewGRPCClient(const HTTPClient& http, std::string_view baseURL);
// Over the connection's client and settled address.
RPCClient NewGRPCClient(const ConnectionResult& conn);

// A context carrying a new call-info record with "x-api-key" set to key.
Context WithAPIKeyHeader(const Context& ctx, std::string_view key);

}  // namespace velmora::net
