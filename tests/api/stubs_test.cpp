// The typed stubs: a call description for every RPC of the schema, and every
// operation of every stub reaching its own procedure on the wire.
#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/access_policy_service.h"
#include "api/admin_service.h"
#include "api/api_key_service.h"
#include "api/decision_model_service.h"
#include "api/embedder_service.h"
#include "api/extension_service.h"
#include "api/llm_service.h"
#include "api/memory_service.h"
#include "api/ocr_service.h"
#include "api/ping_service.h"
#include "api/registry.h"
#include "api/reranker_service.h"
#include "api/service_identity_service.h"
#include "api/space_service.h"
#include "api/stub.h"
#include "api/system_service.h"
#include "api/user_service.h"
#include "base/error.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "schema/register_all.h"

namespace velmora::api {
namespace {

using google::protobuf::MethodDescriptor;
using net::StreamKind;

// Every RPC of the compiled-in schema by procedure path.
std::map<std::string, const MethodDescriptor*> SchemaProcedures() {
  // Keys look like "/velmora.v1.SpaceService/GetSpace", the same spelling as the procedure in a
  // call description and the path a server sees, so both tests below compare against them
  // directly.
  std::map<std::string, const MethodDescriptor*> out;
  for (const auto* table : schema::Tables()) {
    const std::string name = table->filename;
    // Limits the map to this API's own files. A service from another file would otherwise get the
    // velmora.v1 prefix below and be demanded of the stubs.
    if (!name.starts_with("velmora/v1/")) continue;
    const auto* file = SchemaFile(name);
    if (file == nullptr) {
      // A non-fatal failure, because the ASSERT macros need a function that returns void. The loop
      // goes on, so the procedures of the remaining files are still compared.
      ADD_FAILURE() << name << " is not in the generated pool";
      continue;
    }
    for (int i = 0; i < file->service_count(); ++i) {
      const auto* service = file->service(i);
      for (int j = 0; j < service->method_count(); ++j) {
        const auto* method = service->method(j);
        out["/velmora.v1." + service->name() + "/" + method->name()] = method;
      }
    }
  }
  return out;
}

// The three RPCs that stream; every other one is unary.
StreamKind WantedKind(const std::string& procedure) {
  // A procedure not listed here counts as unary, so an RPC that starts to stream fails the kind
  // check until it is entered in this map.
  static const std::map<std::string, StreamKind> streaming = {
      {"/velmora.v1.MemoryService/GetMemoryContent", StreamKind::kServerStream},
      {"/velmora.v1.MemoryService/RetrieveMemory", StreamKind::kServerStream},
      {"/velmora.v1.PingService/Ping", StreamKind::kBidiStream},
  };
  auto it = streaming.find(procedure);
  return it != streaming.end() ? it->second : StreamKind::kUnary;
}

// Kept by hand. The order has no meaning, as the test below indexes the entries by procedure. A
// new RPC needs an entry here and one in kOperations; each test compares its list with the schema,
// so an RPC left out of either shows as a failure.
const MethodSpec* const kHolders[] = {
    &accessPolicyServiceCheckAuthorizationsSpec,
    &accessPolicyServiceCreateAuthorizationGrantSpec,
    &accessPolicyServiceGetAuthorizationGrantSpec,
    &accessPolicyServiceListAuthorizationGrantsSpec,
    &accessPolicyServiceRevokeAuthorizationGrantSpec,
    &accessPolicyServiceAssignRoleSpec,
    &accessPolicyServiceGetRoleAssignmentSpec,
    &accessPolicyServiceListRoleAssignmentsSpec,
    &accessPolicyServiceRevokeRoleAssignmentSpec,
    &adminServiceDrainSpec,
    &adminServicePurgeBackgroundJobsSpec,
    &adminServiceGetInstanceSpec,
    &adminServiceTransferInstanceOwnershipSpec,
    &adminServiceCreateRetrieveMemoryLogPolicySpec,
    &adminServiceGetRetrieveMemoryLogPolicySpec,
    &adminServiceListRetrieveMemoryLogPoliciesSpec,
    &adminServiceDeleteRetrieveMemoryLogPolicySpec,
    &apiKeyServiceCreateApiKeySpec,
    &apiKeyServiceGetApiKeySpec,
    &apiKeyServiceListApiKeysSpec,
    &apiKeyServiceUpdateApiKeySpec,
    &apiKeyServiceDeleteApiKeySpec,
    &decisionModelServiceCreateDecisionModelSpec,
    &decisionModelServiceGetDecisionModelSpec,
    &decisionModelServiceListDecisionModelsSpec,
    &decisionModelServiceUpdateDecisionModelSpec,
    &decisionModelServiceDeleteDecisionModelSpec,
    &decisionModelServiceDecideSpec,
    &embedderServiceCreateEmbedderSpec,
    &embedderServiceGetEmbedderSpec,
    &embedderServiceListEmbeddersSpec,
    &embedderServiceUpdateEmbedderSpec,
    &embedderServiceDeleteEmbedderSpec,
    &extensionServiceCreateExtensionSpec,
    &extensionServiceGetExtensionSpec,
    &extensionServiceDownloadExtensionSpec,
    &extensionServiceListExtensionsSpec,
    &extensionServiceDeleteExtensionSpec,
    &lLMServiceCreateLLMSpec,
    &lLMServiceGetLLMSpec,
    &lLMServiceListLLMsSpec,
    &lLMServiceUpdateLLMSpec,
    &lLMServiceDeleteLLMSpec,
    &memoryServiceCreateMemorySpec,
    &memoryServiceGetMemorySpec,
    &memoryServiceGetMemoryContentSpec,
    &memoryServiceListMemoryPageImagesSpec,
    &memoryServiceGetMemoryPageImageContentSpec,
    &memoryServiceBatchGetMemoryPageImageContentSpec,
    &memoryServiceListMemoriesSpec,
    &memoryServiceDeleteMemorySpec,
    &memoryServiceBatchCreateMemorySpec,
    &memoryServiceBatchGetMemorySpec,
    &memoryServiceBatchDeleteMemorySpec,
    &memoryServiceRetrieveMemorySpec,
    &ocrServiceOcrDocumentSpec,
    &pingServicePingSpec,
    &pingServicePingOnceSpec,
    &rerankerServiceCreateRerankerSpec,
    &rerankerServiceGetRerankerSpec,
    &rerankerServiceListRerankersSpec,
    &rerankerServiceUpdateRerankerSpec,
    &rerankerServiceDeleteRerankerSpec,
    &serviceIdentityServiceCreateServiceIdentitySpec,
    &serviceIdentityServiceGetServiceIdentitySpec,
    &serviceIdentityServiceListServiceIdentitiesSpec,
    &serviceIdentityServiceUpdateServiceIdentitySpec,
    &serviceIdentityServiceDeleteServiceIdentitySpec,
    &serviceIdentityServiceTransferServiceIdentityOwnershipSpec,
    &spaceServiceCreateSpaceSpec,
    &spaceServiceGetSpaceSpec,
    &spaceServiceListSpacesSpec,
    &spaceServiceUpdateSpaceSpec,
    &spaceServiceTransferSpaceOwnershipSpec,
    &spaceServiceDeleteSpaceSpec,
    &systemServiceGetServerInfoSpec,
    &userServiceCreateUserSpec,
    &userServiceGetUserSpec,
    &userServiceListUsersSpec,
    &userServiceUpdateUserSpec,
    &userServiceDeleteUserSpec,
    &userServiceCreateUserEnrollmentSpec,
    &userServiceGetUserEnrollmentSpec,
    &userServiceListUserEnrollmentsSpec,
    &userServiceRevokeUserEnrollmentSpec,
    &userServiceCompleteUserEnrollmentSpec,
    &userServiceInitializeSystemSpec,
};

TEST(CallDescriptions, OneForEveryRPCOfTheSchema) {
  std::map<std::string, const MethodSpec*> byProcedure;
  // Indexes the holders by the path each one itself reports, not by its variable name. A holder
  // that carries another RPC's path therefore shows up twice: as a duplicate here and as a
  // procedure without a description in the next loop.
  for (const MethodSpec* holder : kHolders) {
    const net::CallSpec& spec = holder->Get();
    EXPECT_NE(spec.schema, nullptr) << spec.procedure << " does not resolve";
    // On a duplicate, emplace keeps the first holder and returns false in second.
    EXPECT_TRUE(byProcedure.emplace(spec.procedure, holder).second)
        << spec.procedure << " has two holders";
  }

  const auto procedures = SchemaProcedures();
  for (const auto& [procedure, method] : procedures) {
    auto it = byProcedure.find(procedure);
    if (it == byProcedure.end()) {
      ADD_FAILURE() << "no call description for " << procedure;
      continue;
    }
    const net::CallSpec& spec = it->second->Get();
    // Compares descriptor pointers, not names. A pool holds one descriptor for each method, so
    // equality means the description resolved to this very method in the generated pool.
    EXPECT_EQ(spec.schema, method) << procedure;
    EXPECT_EQ(spec.kind, WantedKind(procedure)) << procedure;
    // Even the Get and List calls are expected to carry kUnknown, so giving one RPC another level
    // means changing this check too.
    EXPECT_EQ(spec.idempotency, net::IdempotencyLevel::kUnknown) << procedure;
  }
  // The loop above walks the schema alone. Comparing the sizes catches the opposite case, a holder
  // whose procedure the schema does not have.
  EXPECT_EQ(byProcedure.size(), procedures.size());
}

// A loopback server that records the path of every call and the number of
// messages the client sent, and answers each call with one empty message (a
// valid encoding of every reply type) once the client has finished sending.
class RecordingServer : public grpc::CallbackGenericService {
 public:
  struct Call {
    std::string path;
    int messages = 0;
  };

  RecordingServer() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, so test runs on one machine do not collide.
    // BuildAndStart stores the chosen number in port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
  }
  ~RecordingServer() override {
    // Shutdown waits for the calls in progress. It runs in the destructor body, while mu_ and
    // calls_, which the reactors reach through owner_, still exist. The pointer is null if the
    // server did not start.
    if (server_) server_->Shutdown();
  }

  // Both conditions matter: BuildAndStart returns null on failure, and port_ stays 0 when the
  // address could not be bound.
  bool Started() const { return server_ != nullptr && port_ != 0; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Hands over the recorded calls and empties the list under one lock, so each Take returns just
  // the calls added since the one before. The lock is needed because Add runs on gRPC's threads
  // while the test calls Take on its own.
  std::vector<Call> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // One reactor for each call, allocated here and owned by nobody else; it deletes itself in
    // OnDone.
    return new Reactor(this, ctx->method());
  }

 private:
  // Carries one call from its first read to its final status: the constructor starts a read,
  // OnReadDone repeats it until no message is left and then records and answers, and OnDone frees
  // the object. It works on raw bytes, so it needs no message types and treats unary and streaming
  // calls alike.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingServer* owner, std::string path) : owner_(owner) {
      call_.path = std::move(path);
      StartRead(&in_);
    }
    void OnReadDone(bool ok) override {
      if (ok) {
        // Counts messages, not bytes: a default request encodes to zero bytes and still arrives as
        // one message.
        ++call_.messages;
        in_.Clear();
        StartRead(&in_);
        return;
      }
      // A read that is not ok means no further message will come. The call is recorded before the
      // reply goes out, because the test calls Take as soon as the client has its reply, and the
      // entry must be there by then.
      owner_->Add(call_);
      // A buffer with one slice of length zero is an empty message. A default-constructed
      // ByteBuffer holds no message at all and cannot be sent.
      grpc::Slice empty;
      out_ = grpc::ByteBuffer(&empty, 1);
      // The write goes on after this method returns, so the buffer has to be a member and not a
      // local. Message and OK status go out together, which suits a unary reply as well as a
      // stream of one message.
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    }
    // gRPC calls this last, when no other callback of the reactor can follow, so nothing touches
    // the object after the delete.
    void OnDone() override { delete this; }

   private:
    RecordingServer* owner_;
    Call call_;
    grpc::ByteBuffer in_;
    grpc::ByteBuffer out_;
  };

  void Add(Call call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::vector<Call> calls_;
};

// One stub for each service, all built over the same client. The member names are what the table
// macros below take as their first argument.
struct Stubs {
  explicit Stubs(const net::RPCClient& c)
      : access_policy(NewAccessPolicyServiceClient(c)),
        admin(NewAdminServiceClient(c)),
        api_key(NewApiKeyServiceClient(c)),
        decision_model(NewDecisionModelServiceClient(c)),
        embedder(NewEmbedderServiceClient(c)),
        extension(NewExtensionServiceClient(c)),
        llm(NewLLMServiceClient(c)),
        memory(NewMemoryServiceClient(c)),
        ocr(NewOcrServiceClient(c)),
        ping(NewPingServiceClient(c)),
        reranker(NewRerankerServiceClient(c)),
        service_identity(NewServiceIdentityServiceClient(c)),
        space(NewSpaceServiceClient(c)),
        system(NewSystemServiceClient(c)),
        user(NewUserServiceClient(c)) {}
  std::unique_ptr<AccessPolicyServiceClient> access_policy;
  std::unique_ptr<AdminServiceClient> admin;
  std::unique_ptr<ApiKeyServiceClient> api_key;
  std::unique_ptr<DecisionModelServiceClient> decision_model;
  std::unique_ptr<EmbedderServiceClient> embedder;
  std::unique_ptr<ExtensionServiceClient> extension;
  std::unique_ptr<LLMServiceClient> llm;
  std::unique_ptr<MemoryServiceClient> memory;
  std::unique_ptr<OcrServiceClient> ocr;
  std::unique_ptr<PingServiceClient> ping;
  std::unique_ptr<RerankerServiceClient> reranker;
  std::unique_ptr<ServiceIdentityServiceClient> service_identity;
  std::unique_ptr<SpaceServiceClient> space;
  std::unique_ptr<SystemServiceClient> system;
  std::unique_ptr<UserServiceClient> user;
};

// Reduces a unary result to a Status, so that operations with different reply types fit one
// function pointer type in the table. A call that succeeds but yields a null message counts as a
// failure.
template <typename Reply>
Status Replied(Result<std::unique_ptr<Reply>> reply) {
  if (!reply) return std::unexpected(reply.error());
  if (*reply == nullptr) return std::unexpected(Error("no reply message"));
  return {};
}

// Reads the stream to its end and closes it.
template <typename Stream>
Status Drained(Result<std::unique_ptr<Stream>> stream) {
  if (!stream) return std::unexpected(stream.error());
  for (;;) {
    auto msg = (*stream)->Receive();
    // The end of the stream arrives as an error from Receive. That one error ends the loop as a
    // success; another is returned as it is, so a stream that breaks off does not pass for a
    // finished one.
    if (!msg) {
      if (!net::IsEndOfStream(msg.error())) return std::unexpected(msg.error());
      break;
    }
  }
  return (*stream)->Close();
}

// Ping needs its own function because the client sends on the stream itself. It sends one message,
// so the count the test expects is the same as for the other operations.
Status PingOnStream(const Stubs& s, const net::Context& ctx) {
  auto stream = s.ping->Ping(ctx);
  if (!stream) return std::unexpected(stream.error());
  if (auto st = (*stream)->Send(v1::PingClientMessage()); !st) return st;
  // Must come before the reading in Drained: RecordingServer answers only once the client has
  // finished sending, so with the sending side still open both ends would wait for each other.
  if (auto st = (*stream)->CloseSend(); !st) return st;
  return Drained(std::move(stream));
}

// One row of the test table. A plain function pointer is enough because the lambdas in the rows
// capture nothing; the stubs and the context come in as arguments.
struct Operation {
  const char* procedure;
  Status (*call)(const Stubs&, const net::Context&);
};

// The procedure is spelled from the same service and operation names the call
// uses, so an operation wired to another RPC's description reaches the wrong path.
#define UNARY(stub, Service, Method)                                                             \
  {                                                                                              \
    "/velmora.v1." #Service "/" #Method,                                                         \
        [](const Stubs& s, const net::Context& ctx) { return Replied(s.stub->Method(ctx, {})); } \
  }
// Differs from UNARY in reading the stream to its end, since an opened stream alone does not show
// how the call finished. With (memory, MemoryService, RetrieveMemory) the path is
// "/velmora.v1.MemoryService/RetrieveMemory" and the call is s.memory->RetrieveMemory(ctx, {}).
#define SERVER_STREAM(stub, Service, Method)                                                     \
  {                                                                                              \
    "/velmora.v1." #Service "/" #Method,                                                         \
        [](const Stubs& s, const net::Context& ctx) { return Drained(s.stub->Method(ctx, {})); } \
  }

// The order is free, as the test compares sets. Ping is written out at the end because neither
// macro fits a stream the client sends on; its path is spelled by hand and has to match the
// schema.
const Operation kOperations[] = {
    UNARY(access_policy, AccessPolicyService, CheckAuthorizations),
    UNARY(access_policy, AccessPolicyService, CreateAuthorizationGrant),
    UNARY(access_policy, AccessPolicyService, GetAuthorizationGrant),
    UNARY(access_policy, AccessPolicyService, ListAuthorizationGrants),
    UNARY(access_policy, AccessPolicyService, RevokeAuthorizationGrant),
    UNARY(access_policy, AccessPolicyService, AssignRole),
    UNARY(access_policy, AccessPolicyService, GetRoleAssignment),
    UNARY(access_policy, AccessPolicyService, ListRoleAssignments),
    UNARY(access_policy, AccessPolicyService, RevokeRoleAssignment),
    UNARY(admin, AdminService, Drain),
    UNARY(admin, AdminService, PurgeBackgroundJobs),
    UNARY(admin, AdminService, GetInstance),
    UNARY(admin, AdminService, TransferInstanceOwnership),
    UNARY(admin, AdminService, CreateRetrieveMemoryLogPolicy),
    UNARY(admin, AdminService, GetRetrieveMemoryLogPolicy),
    UNARY(admin, AdminService, ListRetrieveMemoryLogPolicies),
    UNARY(admin, AdminService, DeleteRetrieveMemoryLogPolicy),
    UNARY(api_key, ApiKeyService, CreateApiKey),
    UNARY(api_key, ApiKeyService, GetApiKey),
    UNARY(api_key, ApiKeyService, ListApiKeys),
    UNARY(api_key, ApiKeyService, UpdateApiKey),
    UNARY(api_key, ApiKeyService, DeleteApiKey),
    UNARY(decision_model, DecisionModelService, CreateDecisionModel),
    UNARY(decision_model, DecisionModelService, GetDecisionModel),
    UNARY(decision_model, DecisionModelService, ListDecisionModels),
    UNARY(decision_model, DecisionModelService, UpdateDecisionModel),
    UNARY(decision_model, DecisionModelService, DeleteDecisionModel),
    UNARY(decision_model, DecisionModelService, Decide),
    UNARY(embedder, EmbedderService, CreateEmbedder),
    UNARY(embedder, EmbedderService, GetEmbedder),
    UNARY(embedder, EmbedderService, ListEmbedders),
    UNARY(embedder, EmbedderService, UpdateEmbedder),
    UNARY(embedder, EmbedderService, DeleteEmbedder),
    UNARY(extension, ExtensionService, CreateExtension),
    UNARY(extension, ExtensionService, GetExtension),
    UNARY(extension, ExtensionService, DownloadExtension),
    UNARY(extension, ExtensionService, ListExtensions),
    UNARY(extension, ExtensionService, DeleteExtension),
    UNARY(llm, LLMService, CreateLLM),
    UNARY(llm, LLMService, GetLLM),
    UNARY(llm, LLMService, ListLLMs),
    UNARY(llm, LLMService, UpdateLLM),
    UNARY(llm, LLMService, DeleteLLM),
    UNARY(memory, MemoryService, CreateMemory),
    UNARY(memory, MemoryService, GetMemory),
    SERVER_STREAM(memory, MemoryService, GetMemoryContent),
    UNARY(memory, MemoryService, ListMemoryPageImages),
    UNARY(memory, MemoryService, GetMemoryPageImageContent),
    UNARY(memory, MemoryService, BatchGetMemoryPageImageContent),
    UNARY(memory, MemoryService, ListMemories),
    UNARY(memory, MemoryService, DeleteMemory),
    UNARY(memory, MemoryService, BatchCreateMemory),
    UNARY(memory, MemoryService, BatchGetMemory),
    UNARY(memory, MemoryService, BatchDeleteMemory),
    SERVER_STREAM(memory, MemoryService, RetrieveMemory),
    UNARY(ocr, OcrService, OcrDocument),
    UNARY(ping, PingService, PingOnce),
    UNARY(reranker, RerankerService, CreateReranker),
    UNARY(reranker, RerankerService, GetReranker),
    UNARY(reranker, RerankerService, ListRerankers),
    UNARY(reranker, RerankerService, UpdateReranker),
    UNARY(reranker, RerankerService, DeleteReranker),
    UNARY(service_identity, ServiceIdentityService, CreateServiceIdentity),
    UNARY(service_identity, ServiceIdentityService, GetServiceIdentity),
    UNARY(service_identity, ServiceIdentityService, ListServiceIdentities),
    UNARY(service_identity, ServiceIdentityService, UpdateServiceIdentity),
    UNARY(service_identity, ServiceIdentityService, DeleteServiceIdentity),
    UNARY(service_identity, ServiceIdentityService, TransferServiceIdentityOwnership),
    UNARY(space, SpaceService, CreateSpace),
    UNARY(space, SpaceService, GetSpace),
    UNARY(space, SpaceService, ListSpaces),
    UNARY(space, SpaceService, UpdateSpace),
    UNARY(space, SpaceService, TransferSpaceOwnership),
    UNARY(space, SpaceService, DeleteSpace),
    UNARY(system, SystemService, GetServerInfo),
    UNARY(user, UserService, CreateUser),
    UNARY(user, UserService, GetUser),
    UNARY(user, UserService, ListUsers),
    UNARY(user, UserService, UpdateUser),
    UNARY(user, UserService, DeleteUser),
    UNARY(user, UserService, CreateUserEnrollment),
    UNARY(user, UserService, GetUserEnrollment),
    UNARY(user, UserService, ListUserEnrollments),
    UNARY(user, UserService, RevokeUserEnrollment),
    UNARY(user, UserService, CompleteUserEnrollment),
    UNARY(user, UserService, InitializeSystem),
    {"/velmora.v1.PingService/Ping", PingOnStream},
};

#undef UNARY
#undef SERVER_STREAM

TEST(ServiceStubs, EveryOperationReachesItsOwnProcedure) {
  RecordingServer server;
  ASSERT_TRUE(server.Started());
  const std::string hostPort = server.HostPort();
  // H2C is HTTP/2 without TLS, which matches the insecure credentials of the server. The port is
  // known only once the server has started, so the client is built after that check.
  Stubs stubs(net::NewGRPCClient(net::BuildH2CClient(hostPort, std::chrono::seconds(10)),
                                 "http://" + hostPort));
  const net::Context ctx;

  std::set<std::string> covered;
  // Runs one operation at a time, each finished before the next begins, so what Take returns
  // belongs to the current operation.
  for (const Operation& op : kOperations) {
    // Entered before the call, so an operation that fails is reported once and not again as
    // uncovered in the comparison at the end.
    covered.insert(op.procedure);
    Status st = op.call(stubs, ctx);
    // The text after the check is evaluated only when the check fails, so error() is not asked of
    // a successful Status.
    EXPECT_TRUE(st) << op.procedure << ": " << st.error().message();
    auto calls = server.Take();
    // Asserted because the next lines read calls[0]. Zero means the call never arrived, and two or
    // more mean it was sent more than once. A failure ends the whole test, so the later operations
    // are not tried.
    ASSERT_EQ(calls.size(), 1u) << op.procedure;
    // The stub's own path comes back from the wire here. If DeleteSpace used GetSpace's
    // description, the call would still succeed with its empty reply, and this comparison is what
    // would tell.
    EXPECT_EQ(calls[0].path, op.procedure);
    EXPECT_EQ(calls[0].messages, 1) << op.procedure;
  }

  std::set<std::string> all;
  for (const auto& [procedure, method] : SchemaProcedures()) all.insert(procedure);
  // Equality works both ways: an RPC of the schema without a row fails, and so does a row whose
  // path the schema does not have.
  EXPECT_EQ(covered, all);
}

}  // namespace
}  // namespace velmora::api
