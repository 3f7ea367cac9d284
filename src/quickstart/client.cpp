/*
 * Turns each quick-start operation into RPCs on the stub of its resource kind and maps the replies
 * to the module's own types. Input that needs it is converted first (UUID text to bytes, a spec to
 * a request), then invokeQuickstart makes the call with the key, the time limit and the error
 * code, and a mapper reads the returned record. Get and ReadKey share getModel for the model
 * kinds, and listing spaces takes one call per page. The client is built after the key has been
 * checked and a connection made, and its stubs and key are only read from then on.
 */
#include "quickstart/client.h"

#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "base/uuid.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/keyed_call.h"
#include "net/rpc_client.h"
#include "quickstart/requests.h"
#include "velmora/v1/access_policy.pb.h"
#include "velmora/v1/embedder.pb.h"
#include "velmora/v1/llm.pb.h"
#include "velmora/v1/ping.pb.h"
#include "velmora/v1/reranker.pb.h"
#include "velmora/v1/space.pb.h"

namespace velmora::quickstart {
namespace {

using std::chrono::nanoseconds;

// One call: its own time limit, the server API key, the call layer's wording
// without rate-limit retries, and an APIError for every failure.
template <typename Resp, typename Req, typename Call>
Result<std::unique_ptr<Resp>> invokeQuickstart(const std::string& apiKey,
                                               const net::Context& parent, const Req& req,
                                               Call&& call, const std::string& operation,
                                               const std::string& kind, const std::string& id,
                                               nanoseconds timeout) {
  // The cancel scope ends with this function, on success and on error alike, so nothing tied to
  // scoped outlives the call. The time limit is derived from scoped, and through it from the
  // caller's context.
  auto [scoped, cancel] = parent.WithCancel();
  const net::CancelOnExit guard{cancel};
  // The client is made only with a key (newQuickstartRPCClient).
  net::Options opts{.Operation = operation, .Resource = kind, .ResourceID = id};
  // With no retries a ResourceExhausted status comes back at once and ends up as kCodeRejected,
  // instead of using up the time limit in waits.
  opts.MaxRateLimitRetries = 0;
  auto reply = net::InvokeKeyed(
      scoped.WithTimeout(timeout), {.api_key = apiKey, .empty = net::EmptyReply::kMissing},
      [&](const net::Context& c) -> Result<std::unique_ptr<Resp>> { return call(c, req); }, opts);
  if (!reply) return std::unexpected(quickstartAPIError(reply.error()));
  return std::move(*reply);
}

Error unsupportedKind(const std::string& kind) {
  return Error(fmt::format("unsupported quickstart resource kind {}", base::Quote(kind)));
}

// Errors come in two forms. A failed call carries an APIError code from invokeQuickstart, and
// Create gives one to a spec it cannot build as well. In the other methods a malformed ID or an
// unsupported kind is passed on as a plain error, since no call was made.
class QuickstartRPCClient : public Client {
 public:
  QuickstartRPCClient(QuickstartStubs stubs, std::string apiKey)
      : s_(std::move(stubs)), key_(std::move(apiKey)) {}

  Result<Resource> Create(const net::Context& ctx, const Spec& spec, const std::string& id,
                          const std::string& key) override {
    // key becomes part of the request, while key_ is the server API key sent with the call. A spec
    // that cannot be built gets kCodeRejected, the same code as a request the server refuses as
    // invalid, so a caller can treat both alike.
    auto built = buildQuickstartCreateRequest(id, key, spec);
    if (!built) return std::unexpected(MakeAPIError(kCodeRejected, built.error()));
    const nanoseconds limit = quickstartRPCTimeout;
    const std::string kind = spec.Kind;
    // The branch follows the type of the request that was built, not spec.Kind, which from here on
    // serves the error texts. A spec built into a CreateLLMRequest goes to the llms stub.
    if (auto* r = std::get_if<v1::CreateLLMRequest>(&*built)) {
      auto reply = invokeQuickstart<v1::CreateLLMResponse>(
          key_, ctx, *r,
          [&](const net::Context& c, const auto& q) { return s_.llms->CreateLLM(c, q); },
          "create LLM", kind, id, limit);
      if (!reply) return std::unexpected(reply.error());
      // This reply wraps its record in a response, so the mapper gets llm(), while the other three
      // creates answer with the record itself. The pointer leads into reply, so the mapping has to
      // happen before this block ends.
      return quickstartLLMResource(&(*reply)->llm());
    }
    if (auto* r = std::get_if<v1::CreateEmbedderRequest>(&*built)) {
      auto reply = invokeQuickstart<v1::Embedder>(
          key_, ctx, *r,
          [&](const net::Context& c, const auto& q) { return s_.embedders->CreateEmbedder(c, q); },
          "create embedder", kind, id, limit);
      if (!reply) return std::unexpected(reply.error());
      return quickstartEmbedderResource(reply->get());
    }
    if (auto* r = std::get_if<v1::CreateSpaceRequest>(&*built)) {
      auto reply = invokeQuickstart<v1::Space>(
          key_, ctx, *r,
          [&](const net::Context& c, const auto& q) { return s_.spaces->CreateSpace(c, q); },
          "create space", kind, id, limit);
      if (!reply) return std::unexpected(reply.error());
      return quickstartSpaceResource(reply->get());
    }
    if (auto* r = std::get_if<v1::CreateRerankerRequest>(&*built)) {
      auto reply = invokeQuickstart<v1::Reranker>(
          key_, ctx, *r,
          [&](const net::Context& c, const auto& q) { return s_.rerankers->CreateReranker(c, q); },
          "create reranker", kind, id, limit);
      if (!reply) return std::unexpected(reply.error());
      return quickstartRerankerResource(reply->get());
    }
    return std::unexpected(MakeAPIError(kCodeRejected, unsupportedKind(kind)));
  }

  Status Delete(const net::Context& ctx, std::string_view kindText,
                const std::string& id) override {
    const std::string kind(kindText);
    // The ID is converted before the kind is looked at, so a malformed ID is the error reported
    // even when the kind is unsupported too.
    auto bytes = base::uuidStringToBytes(id);
    if (!bytes) return std::unexpected(bytes.error());
    const nanoseconds limit = quickstartRPCTimeout;
    // A default Result is a success holding a null pointer. A branch that neither assigned it nor
    // returned would therefore report a deletion that was never sent, so a new kind needs its own
    // assignment below.
    Result<std::unique_ptr<google::protobuf::Empty>> reply;
    if (kind == kKindSpace) {
      v1::DeleteSpaceRequest req;
      req.set_space_id(*bytes);
      reply = invokeQuickstart<google::protobuf::Empty>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.spaces->DeleteSpace(c, q); },
          "delete space", kind, id, limit);
    } else if (kind == kKindEmbedder) {
      v1::DeleteEmbedderRequest req;
      req.set_embedder_id(*bytes);
      reply = invokeQuickstart<google::protobuf::Empty>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.embedders->DeleteEmbedder(c, q); },
          "delete embedder", kind, id, limit);
    } else if (kind == kKindReranker) {
      v1::DeleteRerankerRequest req;
      req.set_reranker_id(*bytes);
      reply = invokeQuickstart<google::protobuf::Empty>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.rerankers->DeleteReranker(c, q); },
          "delete reranker", kind, id, limit);
    } else if (kind == kKindLLM) {
      v1::DeleteLLMRequest req;
      req.set_llm_id(*bytes);
      reply = invokeQuickstart<google::protobuf::Empty>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.llms->DeleteLLM(c, q); },
          "delete LLM", kind, id, limit);
    } else {
      return std::unexpected(unsupportedKind(kind));
    }
    if (!reply) return std::unexpected(reply.error());
    return Ok();
  }

  Result<Resource> Get(const net::Context& ctx, std::string_view kindText,
                       const std::string& id) override {
    const std::string kind(kindText);
    auto bytes = base::uuidStringToBytes(id);
    if (!bytes) return std::unexpected(bytes.error());
    if (kind == kKindSpace) {
      v1::GetSpaceRequest req;
      req.set_space_id(*bytes);
      auto reply = invokeQuickstart<v1::Space>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.spaces->GetSpace(c, q); },
          "get space", kind, id, quickstartRPCTimeout);
      if (!reply) return std::unexpected(reply.error());
      return quickstartSpaceResource(reply->get());
    }
    // The kind is tested here because getModel takes whatever is neither an embedder nor an LLM
    // for a reranker. The false means the request does not ask for credentials.
    if (kind == kKindEmbedder || kind == kKindLLM || kind == kKindReranker) {
      auto model = getModel(ctx, kind, id, *bytes, false);
      if (!model) return std::unexpected(model.error());
      return std::move(model->resource);
    }
    return std::unexpected(unsupportedKind(kind));
  }

  Result<std::vector<Resource>> List(const net::Context& ctx, std::string_view kindText) override {
    const std::string kind(kindText);
    const nanoseconds limit = quickstartRPCTimeout;
    std::vector<Resource> out;
    // Maps and stores one record. The loops below return on the first record that fails to map, so
    // the caller gets the whole list or an error, not a list with silent gaps.
    auto add = [&](Result<Resource> r) -> Status {
      if (!r) return std::unexpected(r.error());
      out.push_back(std::move(*r));
      return Ok();
    };
    // The model kinds are each read with a single call and no page token; only spaces are paged. A
    // list concerns no single resource, so the ID passed for the error texts is empty.
    if (kind == kKindEmbedder) {
      v1::ListEmbeddersRequest req;
      auto reply = invokeQuickstart<v1::ListEmbeddersResponse>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.embedders->ListEmbedders(c, q); },
          "list quickstart embedders", kind, "", limit);
      if (!reply) return std::unexpected(reply.error());
      for (const auto& e : (*reply)->embedders()) VELMORA_TRY(add(quickstartEmbedderResource(&e)));
      return out;
    }
    if (kind == kKindLLM) {
      v1::ListLLMsRequest req;
      auto reply = invokeQuickstart<v1::ListLLMsResponse>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.llms->ListLLMs(c, q); },
          "list quickstart LLMs", kind, "", limit);
      if (!reply) return std::unexpected(reply.error());
      for (const auto& m : (*reply)->llms()) VELMORA_TRY(add(quickstartLLMResource(&m)));
      return out;
    }
    if (kind == kKindReranker) {
      v1::ListRerankersRequest req;
      auto reply = invokeQuickstart<v1::ListRerankersResponse>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.rerankers->ListRerankers(c, q); },
          "list quickstart rerankers", kind, "", limit);
      if (!reply) return std::unexpected(reply.error());
      for (const auto& m : (*reply)->rerankers()) VELMORA_TRY(add(quickstartRerankerResource(&m)));
      return out;
    }
    if (kind == kKindSpace) {
      v1::ListSpacesRequest req;
      // Asks for up to 1000 spaces a page. The request is made once outside the loop, and only its
      // token changes from page to page.
      req.set_max_results(1000);
      // Holds the tokens already followed. If the server answered with the tokens a, b, a, the
      // loop would go round without end; here the third one fails the insert and the listing ends
      // in an error.
      std::set<std::string> seen;
      for (;;) {
        auto reply = invokeQuickstart<v1::ListSpacesResponse>(
            key_, ctx, req,
            [&](const net::Context& c, const auto& q) { return s_.spaces->ListSpaces(c, q); },
            "list quickstart spaces", kind, "", limit);
        if (!reply) return std::unexpected(reply.error());
        for (const auto& sp : (*reply)->spaces()) VELMORA_TRY(add(quickstartSpaceResource(&sp)));
        // An empty token marks the last page, whose spaces have already been added. token refers
        // into the reply, so it must be copied into the set and the request before the reply is
        // destroyed at the end of this pass.
        const std::string& token = (*reply)->next_token();
        if (token.empty()) return out;
        if (!seen.insert(token).second) {
          return std::unexpected(Error("list quickstart spaces returned a repeated page token"));
        }
        req.set_next_token(token);
      }
    }
    return std::unexpected(unsupportedKind(kind));
  }

  Result<std::map<std::string, bool>> Permissions(const net::Context& ctx) override {
    // The decisions are matched to kinds by position alone, so this list must keep the order and
    // length of Kinds. A new kind needs its create operation at the same place here.
    static constexpr v1::AccessPolicyOperation kOps[] = {
        v1::ACCESS_POLICY_OPERATION_CREATE_EMBEDDER, v1::ACCESS_POLICY_OPERATION_CREATE_LLM,
        v1::ACCESS_POLICY_OPERATION_CREATE_RERANKER, v1::ACCESS_POLICY_OPERATION_CREATE_SPACE};
    v1::CheckAuthorizationsRequest req;
    for (auto op : kOps) {
      v1::AuthorizationCheck* check = req.add_checks();
      check->set_operation(op);
      // Calling the mutable accessor is what sets the target: protobuf marks the instance message
      // as present even though none of its fields is filled in.
      check->mutable_target()->mutable_instance();
    }
    auto reply = invokeQuickstart<v1::CheckAuthorizationsResponse>(
        key_, ctx, req,
        [&](const net::Context& c, const auto& q) { return s_.access->CheckAuthorizations(c, q); },
        "check quickstart permissions", "", "", quickstartRPCTimeout);
    if (!reply) return std::unexpected(reply.error());
    const auto& results = (*reply)->results();
    // A reply of another length cannot be matched by position, so it is refused as a whole. Three
    // results for four kinds give an error, not three answers and a guess, and the check also
    // keeps the indexing below in range.
    if (static_cast<size_t>(results.size()) != Kinds.size()) {
      return std::unexpected(Error(fmt::format(
          "permission check returned {} decisions for {} checks", results.size(), Kinds.size())));
    }
    std::map<std::string, bool> allowed;
    for (size_t i = 0; i < Kinds.size(); ++i) {
      allowed[std::string(Kinds[i])] = results[static_cast<int>(i)].allowed();
    }
    return allowed;
  }

  Result<Probe> Ping(const net::Context& ctx, std::string_view kindText,
                     const std::string& id) override {
    const std::string kind(kindText);
    auto bytes = base::uuidStringToBytes(id);
    if (!bytes) return std::unexpected(bytes.error());
    v1::PingOnceRequest req;
    req.set_target_id(*bytes);
    nanoseconds limit = quickstartRPCTimeout;
    if (kind == kKindLLM) {
      req.set_target_type_hint(v1::TARGET_TYPE_LLM);
      // The server is told to stop after 30,000 ms while the client waits 35 s. The 5 s between
      // them let the server's own timeout result arrive as a probe, where equal limits could end
      // in a failed call. The other kinds set no limit in the request and keep the 30 s call
      // limit.
      req.set_timeout_ms(30000);
      limit = quickstartLLMPingTimeout;
    } else if (kind == kKindEmbedder) {
      req.set_target_type_hint(v1::TARGET_TYPE_EMBEDDER);
    } else if (kind == kKindReranker) {
      req.set_target_type_hint(v1::TARGET_TYPE_RERANKER);
    } else {
      // A space ends here just like an unknown kind, before any call is made.
      return std::unexpected(Error(fmt::format("{} does not support a provider ping", kind)));
    }
    auto reply = invokeQuickstart<v1::PingResult>(
        key_, ctx, req,
        [&](const net::Context& c, const auto& q) { return s_.pings->PingOnce(c, q); },
        "ping " + kind, kind, id, limit);
    if (!reply) return std::unexpected(reply.error());
    // A provider's failure travels inside a successful reply and becomes a status of the probe. A
    // failure of the RPC itself has already been returned as an error above.
    return mapQuickstartProbe(**reply);
  }

  Result<std::optional<std::string>> ReadKey(const net::Context& ctx, std::string_view kindText,
                                             const std::string& id) override {
    const std::string kind(kindText);
    auto bytes = base::uuidStringToBytes(id);
    if (!bytes) return std::unexpected(bytes.error());
    // Besides refusing spaces, this test keeps other kinds away from getModel, which would read
    // them as rerankers.
    if (kind != kKindEmbedder && kind != kKindLLM && kind != kKindReranker) {
      return std::unexpected(Error(fmt::format("{} does not support provider credentials", kind)));
    }
    auto model = getModel(ctx, kind, id, *bytes, true);
    if (!model) return std::unexpected(model.error());
    const v1::EndpointAuthentication& cred = model->credentials;
    // Protobuf getters return empty defaults for unset fields, so presence is tested along with
    // the value. A different credential kind, a key that is not inline or an empty one all lead to
    // the empty optional below. That is a valid answer meaning no readable key, and callers must
    // tell it apart from an error.
    if (model->hasCredentials && cred.kind() == v1::CREDENTIAL_KIND_API_KEY && cred.has_api_key() &&
        cred.api_key().has_inline_secret() && !cred.api_key().inline_secret().empty()) {
      return std::optional<std::string>(cred.api_key().inline_secret());
    }
    return std::optional<std::string>();
  }

 private:
  struct Model {
    Resource resource;
    // While this is false, credentials is just a default message and says nothing about the
    // record.
    bool hasCredentials = false;
    v1::EndpointAuthentication credentials;
  };

  // The Get of a model kind, with its credentials when asked for.
  Result<Model> getModel(const net::Context& ctx, const std::string& kind, const std::string& id,
                         const std::string& bytes, bool credentials) {
    const nanoseconds limit = quickstartRPCTimeout;
    // Joins a mapped record with its credentials. It is generic because the three record types
    // have the same accessors but no common base that declares them. The credentials are copied
    // out, as record belongs to a reply that ends with the calling block.
    auto keep = [](auto&& record, Result<Resource> mapped) -> Result<Model> {
      if (!mapped) return std::unexpected(mapped.error());
      Model m{.resource = std::move(*mapped)};
      m.hasCredentials = record.has_credentials();
      if (m.hasCredentials) m.credentials = record.credentials();
      return m;
    };
    if (kind == kKindEmbedder) {
      v1::GetEmbedderRequest req;
      req.set_embedder_id(bytes);
      req.set_include_credentials(credentials);
      // The RPC is the same with or without credentials; the operation name tells the two uses
      // apart in error texts.
      auto reply = invokeQuickstart<v1::Embedder>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.embedders->GetEmbedder(c, q); },
          credentials ? "read embedder credentials" : "get embedder", kind, id, limit);
      if (!reply) return std::unexpected(reply.error());
      return keep(**reply, quickstartEmbedderResource(reply->get()));
    }
    if (kind == kKindLLM) {
      v1::GetLLMRequest req;
      req.set_llm_id(bytes);
      req.set_include_credentials(credentials);
      auto reply = invokeQuickstart<v1::LLM>(
          key_, ctx, req,
          [&](const net::Context& c, const auto& q) { return s_.llms->GetLLM(c, q); },
          credentials ? "read LLM credentials" : "get LLM", kind, id, limit);
      if (!reply) return std::unexpected(reply.error());
      return keep(**reply, quickstartLLMResource(reply->get()));
    }
    // There is no test here because both callers have already limited the kind to the three
    // models. A new model kind needs its own branch above, or its ID would be sent as a reranker
    // ID.
    v1::GetRerankerRequest req;
    req.set_reranker_id(bytes);
    req.set_include_credentials(credentials);
    auto reply = invokeQuickstart<v1::Reranker>(
        key_, ctx, req,
        [&](const net::Context& c, const auto& q) { return s_.rerankers->GetReranker(c, q); },
        credentials ? "read reranker credentials" : "get reranker", kind, id, limit);
    if (!reply) return std::unexpected(reply.error());
    return keep(**reply, quickstartRerankerResource(reply->get()));
  }

  QuickstartStubs s_;
  std::string key_;
};

}  // namespace

// Sorts gRPC statuses by what the caller can conclude from them. Those not named, such as
// DeadlineExceeded, Unavailable and Internal, become kCodeUnknown, because they do not settle
// whether the server carried out the request. A create or delete that ends so may have taken
// effect.
std::string_view quickstartErrorCode(int grpcCode) {
  switch (grpcCode) {
    case net::CodeInvalidArgument:
    case net::CodeResourceExhausted:
    case net::CodeFailedPrecondition:
    case net::CodeOutOfRange:
    case net::CodeUnimplemented:
      return kCodeRejected;
    case net::CodeNotFound:
      return kCodeNotFound;
    case net::CodeAlreadyExists:
      return kCodeConflict;
    case net::CodePermissionDenied:
      return kCodePermissionDenied;
    case net::CodeUnauthenticated:
      return kCodeUnauthenticated;
    default:
      return kCodeUnknown;
  }
}

// An error with no gRPC status in its chain counts as CodeUnknown, which falls to the default case
// and gives kCodeUnknown.
Error quickstartAPIError(const Error& err) {
  const net::RPCStatus* st = net::CallStatusOf(err);
  return MakeAPIError(quickstartErrorCode(st == nullptr ? net::CodeUnknown : st->code), err);
}

// The groups are tested in order and the first match wins, so HTTP 429 with the code
// UNAUTHENTICATED is auth_error and not quota_error. Either the HTTP status or the text code is
// enough for a match. A failure that fits no group, such as HTTP 500 without a code, is reported
// as unreachable.
Probe mapQuickstartProbe(const v1::PingResult& result) {
  Probe p;
  p.Message = result.error_message();
  // Halves round away from zero, so 12.5 becomes 13. A time of 0.4 becomes 0, which means that
  // zero can be a real measurement.
  p.LatencyMS = static_cast<int64_t>(std::llround(result.rtt_ms()));
  // find leaves the map as it is when the entry is absent, and the empty string used then matches
  // none of the codes below.
  auto it = result.metadata().find("status_code");
  const std::string code = it == result.metadata().end() ? "" : it->second;
  const uint32_t http = result.http_status();
  if (result.ok()) {
    p.Status = "ok";
  } else if (http == 401 || http == 403 || code == "UNAUTHENTICATED" ||
             code == "PERMISSION_DENIED") {
    p.Status = "auth_error";
  } else if (http == 402 || http == 429 || code == "RESOURCE_EXHAUSTED") {
    p.Status = "quota_error";
  } else if (http == 400 || http == 404 || http == 409 || http == 412 || http == 422 ||
             http == 501 || code == "INVALID_ARGUMENT" || code == "NOT_FOUND" ||
             code == "ALREADY_EXISTS" || code == "FAILED_PRECONDITION" || code == "OUT_OF_RANGE" ||
             code == "UNIMPLEMENTED") {
    p.Status = "config_error";
  } else {
    p.Status = "unreachable";
  }
  return p;
}

Result<std::unique_ptr<Client>> newQuickstartRPCClient(std::string_view address, std::string apiKey,
                                                       const net::ConnectOptions& connect) {
  if (apiKey.empty()) return Fail(Error::From(ErrNoServerKey));
  auto conn = net::ConnectWithFallback(address, quickstartConnectTimeout, connect);
  if (!conn) return std::unexpected(conn.error());
  // Each stub gets an RPC client of its own, all of them over the one connection made above.
  auto rpc = [&] { return net::NewGRPCClient(conn->Client, address); };
  QuickstartStubs stubs{
      .embedders = api::NewEmbedderServiceClient(rpc()),
      .llms = api::NewLLMServiceClient(rpc()),
      .rerankers = api::NewRerankerServiceClient(rpc()),
      .spaces = api::NewSpaceServiceClient(rpc()),
      .access = api::NewAccessPolicyServiceClient(rpc()),
      .pings = api::NewPingServiceClient(rpc()),
  };
  return std::unique_ptr<Client>(
      std::make_unique<QuickstartRPCClient>(std::move(stubs), std::move(apiKey)));
}

}  // namespace velmora::quickstart
