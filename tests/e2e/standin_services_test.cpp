// The stand-in's services through the typed stubs over a real connection:
// the resource life cycle (client-chosen identifiers, paging, label
// selectors, partial label updates, deletion and tombstones), server
// initialisation, the ping stream, the frames of a synthesised memory's
// content stream, and two wire properties of the client:
// fields and enum numbers the schema does not know survive decoding, and
// received messages have no size limit.
#include <google/protobuf/empty.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "api/embedder_service.h"
#include "api/extension_service.h"
#include "api/memory_service.h"
#include "api/ping_service.h"
#include "api/record_json.h"
#include "api/service_identity_service.h"
#include "api/space_service.h"
#include "api/user_service.h"
#include "base/error.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "standin/launch.h"
#include "velmora/v1/common.pb.h"
#include "velmora/v1/credentials.pb.h"
#include "velmora/v1/memory.pb.h"

namespace velmora {
namespace {

using standin::StandIn;
using Labels = std::map<std::string, std::string>;
using Client = net::RPCClient;

Client ClientFor(const StandIn& server) {
  return net::NewGRPCClient(net::BuildH2CClient(server.hostPort(), std::chrono::seconds(60)),
                            server.url("http"));
}

// Makes a 16-byte binary identifier: fifteen bytes of 0x11, then the given byte. ID(7) is 0x11
// fifteen times followed by 0x07, so different arguments give different identifiers, and the
// length matches the 16 bytes the tests demand of identifiers the server hands out.
std::string ID(unsigned char last) {
  std::string id(16, '\x11');
  id[15] = static_cast<char>(last);
  return id;
}

// A record as the life-cycle test sees it.
struct Seen {
  // The raw identifier bytes, not a printed form.
  std::string id;
  // A sorted map, so whole label sets compare with == whatever order the server sent them in.
  Labels labels;
  bool removed = false;  // a tombstone
};

// Reduces a reply to the parts the life-cycle test compares. The accessor is passed as a member
// pointer because each message type names its identifier field differently. An error goes through
// unchanged, so the test can still read its code.
template <typename R>
Result<Seen> seen(Result<std::unique_ptr<R>> r, const std::string& (R::*id)() const) {
  if (!r) return std::unexpected(r.error());
  // The result holds a unique_ptr, so **r is the message itself. The labels are copied out because
  // the reply is destroyed when this function returns.
  Seen s{((**r).*id)(), Labels((*r)->labels().begin(), (*r)->labels().end())};
  // Message types without has_deleted_at compile too: the branch is dropped for them and removed
  // stays false.
  if constexpr (requires { (*r)->has_deleted_at(); }) s.removed = (*r)->has_deleted_at();
  return s;
}

// One page of a listing. An empty token means that no page follows.
struct PageOf {
  std::vector<std::string> ids;
  std::string token;
};

// The list counterpart of seen: it takes one accessor for the repeated field and one for the
// identifier of a record, and passes an error on as it came.
template <typename R, typename Rec>
Result<PageOf> page(Result<std::unique_ptr<R>> r,
                    const google::protobuf::RepeatedPtrField<Rec>& (R::*items)() const,
                    const std::string& (Rec::*id)() const) {
  if (!r) return std::unexpected(r.error());
  PageOf p;
  // Keeps the order of the reply, which the test compares with the order of creation.
  for (const auto& rec : ((**r).*items)()) p.ids.push_back((rec.*id)());
  p.token = (*r)->next_token();
  return p;
}

// Puts the labels into one of the two label changes an update request can carry: merge or replace.
// The other one is left unset.
template <typename Req>
void fill(Req* req, const Labels& labels, bool merge) {
  // The mutable_ call marks the chosen field as present even when the loop below adds nothing.
  // Clearing the labels rests on this: a replacement with an empty set has to be sent as such, or
  // the request would name no label change at all.
  auto* m = merge ? req->mutable_merge_labels() : req->mutable_replace_labels();
  for (const auto& [k, v] : labels) (*m->mutable_labels())[k] = v;
}

// One kind of resource through its typed stub.
struct Kind {
  // Also becomes the suffix of the test's name, once its spaces are taken out.
  const char* name;
  bool tombstones;  // deleted records stay readable with include_deleted
  // Without an identifier the field stays unset and the server picks one. The int goes into the
  // record's name or e-mail address, so that records made with different numbers differ there too.
  std::function<Result<Seen>(const Client&, std::optional<std::string>, int, const Labels&)> create;
  // includeRemoved: ask for tombstones too.
  std::function<Result<Seen>(const Client&, const std::string&, bool includeRemoved)> get;
  // Takes the page size, the token of the page wanted and the label selector. An empty token asks
  // for the first page. With a size of 0 the test expects all its matches on one page.
  std::function<Result<PageOf>(const Client&, int, const std::string&, const Labels&)> list;
  // With merge set, the given labels are added to the record's own and overwrite equal keys.
  // Otherwise they take the place of the whole set.
  std::function<Result<Seen>(const Client&, const std::string&, bool merge, const Labels&)> update;
  std::function<Status(const Client&, const std::string&)> remove;
};

// For calls whose reply does not matter: drops the value and keeps the error.
Status done(const auto& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// Shared by the calls in this file. It has static storage, so the lambdas below can use it without
// capturing it.
const net::Context kCtx;

// Spaces leave no tombstone, so the test expects a deleted one to be unreadable however it is
// asked for.
const Kind kSpaces{
    "spaces",
    false,
    [](const Client& c, std::optional<std::string> id, int n, const Labels& labels) {
      v1::CreateSpaceRequest req;
      if (id) req.set_space_id(*id);
      req.set_name("space-" + std::to_string(n));
      req.add_space_embedders()->set_embedder_id(ID(200));
      req.mutable_labels()->insert(labels.begin(), labels.end());
      return seen(api::NewSpaceServiceClient(c)->CreateSpace(kCtx, req), &v1::Space::space_id);
    },
    [](const Client& c, const std::string& id, bool) {
      // The unnamed bool is includeRemoved. Nothing in this request carries it, so both of the
      // test's reads of a deleted space send the same message.
      v1::GetSpaceRequest req;
      req.set_space_id(id);
      return seen(api::NewSpaceServiceClient(c)->GetSpace(kCtx, req), &v1::Space::space_id);
    },
    [](const Client& c, int max, const std::string& token, const Labels& selector) {
      v1::ListSpacesRequest req;
      req.set_max_results(max);
      // The token is set just when continuing a listing. The first request goes out without the
      // field.
      if (!token.empty()) req.set_next_token(token);
      req.mutable_label_selectors()->insert(selector.begin(), selector.end());
      return page(api::NewSpaceServiceClient(c)->ListSpaces(kCtx, req),
                  &v1::ListSpacesResponse::spaces, &v1::Space::space_id);
    },
    [](const Client& c, const std::string& id, bool merge, const Labels& labels) {
      v1::UpdateSpaceRequest req;
      req.set_space_id(id);
      fill(&req, labels, merge);
      return seen(api::NewSpaceServiceClient(c)->UpdateSpace(kCtx, req), &v1::Space::space_id);
    },
    [](const Client& c, const std::string& id) {
      v1::DeleteSpaceRequest req;
      req.set_space_id(id);
      return done(api::NewSpaceServiceClient(c)->DeleteSpace(kCtx, req));
    }};

// The same five operations for service identities. Unlike spaces, these can be read after
// deletion.
const Kind kServiceIdentities{
    "service identities",
    true,
    [](const Client& c, std::optional<std::string> id, int n, const Labels& labels) {
      v1::CreateServiceIdentityRequest req;
      if (id) req.set_service_identity_id(*id);
      req.set_display_name("worker-" + std::to_string(n));
      req.mutable_labels()->insert(labels.begin(), labels.end());
      return seen(api::NewServiceIdentityServiceClient(c)->CreateServiceIdentity(kCtx, req),
                  &v1::ServiceIdentity::service_identity_id);
    },
    [](const Client& c, const std::string& id, bool includeRemoved) {
      v1::GetServiceIdentityRequest req;
      req.set_service_identity_id(id);
      // This flag alone separates the two reads of a deleted record: not found without it, a
      // tombstone with it.
      req.set_include_deleted(includeRemoved);
      return seen(api::NewServiceIdentityServiceClient(c)->GetServiceIdentity(kCtx, req),
                  &v1::ServiceIdentity::service_identity_id);
    },
    [](const Client& c, int max, const std::string& token, const Labels& selector) {
      v1::ListServiceIdentitiesRequest req;
      req.set_max_results(max);
      if (!token.empty()) req.set_next_token(token);
      req.mutable_label_selectors()->insert(selector.begin(), selector.end());
      return page(api::NewServiceIdentityServiceClient(c)->ListServiceIdentities(kCtx, req),
                  &v1::ListServiceIdentitiesResponse::service_identities,
                  &v1::ServiceIdentity::service_identity_id);
    },
    [](const Client& c, const std::string& id, bool merge, const Labels& labels) {
      v1::UpdateServiceIdentityRequest req;
      req.set_service_identity_id(id);
      fill(&req, labels, merge);
      return seen(api::NewServiceIdentityServiceClient(c)->UpdateServiceIdentity(kCtx, req),
                  &v1::ServiceIdentity::service_identity_id);
    },
    [](const Client& c, const std::string& id) {
      v1::DeleteServiceIdentityRequest req;
      req.set_service_identity_id(id);
      return done(api::NewServiceIdentityServiceClient(c)->DeleteServiceIdentity(kCtx, req));
    }};

// The same operations for users, which are also kept as tombstones.
const Kind kUsers{
    "users",
    true,
    [](const Client& c, std::optional<std::string> id, int n, const Labels& labels) {
      v1::CreateUserRequest req;
      if (id) req.set_user_id(*id);
      req.set_email("user" + std::to_string(n) + "@example.com");
      req.mutable_labels()->insert(labels.begin(), labels.end());
      return seen(api::NewUserServiceClient(c)->CreateUser(kCtx, req), &v1::User::user_id);
    },
    [](const Client& c, const std::string& id, bool includeRemoved) {
      v1::GetUserRequest req;
      req.set_user_id(id);
      req.set_include_deleted(includeRemoved);
      return seen(api::NewUserServiceClient(c)->GetUser(kCtx, req), &v1::User::user_id);
    },
    [](const Client& c, int max, const std::string& token, const Labels& selector) {
      v1::ListUsersRequest req;
      req.set_max_results(max);
      if (!token.empty()) req.set_next_token(token);
      req.mutable_label_selectors()->insert(selector.begin(), selector.end());
      return page(api::NewUserServiceClient(c)->ListUsers(kCtx, req), &v1::ListUsersResponse::users,
                  &v1::User::user_id);
    },
    [](const Client& c, const std::string& id, bool merge, const Labels& labels) {
      v1::UpdateUserRequest req;
      req.set_user_id(id);
      fill(&req, labels, merge);
      return seen(api::NewUserServiceClient(c)->UpdateUser(kCtx, req), &v1::User::user_id);
    },
    [](const Client& c, const std::string& id) {
      v1::DeleteUserRequest req;
      req.set_user_id(id);
      return done(api::NewUserServiceClient(c)->DeleteUser(kCtx, req));
    }};

// The parameter points to one of the constant tables above. The fixture holds no state of its own,
// and each test starts its own StandIn, so records of one kind cannot show up in the listing of
// another.
class LifeCycle : public ::testing::TestWithParam<const Kind*> {};

// The steps share one server and build on each other. Record 0 is relabelled and record 1 deleted
// along the way, so the paging and selector checks, which expect all five records with their first
// labels, have to come before that.
TEST_P(LifeCycle, CreateGetListUpdateDelete) {
  const Kind& k = *GetParam();
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  Client c = ClientFor(server);

  // Five records, the first under an identifier the client chose.
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    // Records 0, 2 and 4 are gold, 1 and 3 plain. The label n tells each record from the others
    // when it is read back.
    Labels labels{{"tier", i % 2 == 0 ? "gold" : "plain"}, {"n", std::to_string(i)}};
    auto made = k.create(c, i == 0 ? std::optional(ID(7)) : std::nullopt, i, labels);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->labels, labels);
    ASSERT_EQ(made->id.size(), 16u);
    ids.push_back(made->id);
  }
  EXPECT_EQ(ids[0], ID(7));
  // The set drops duplicates, so a size of 5 shows that the server's identifiers differ from each
  // other and from the chosen one.
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 5u);
  // The number 9 was used for none of the five records, so the name or address is new and the
  // identifier is what collides.
  auto again = k.create(c, ID(7), 9, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(net::CodeOf(again.error()), net::CodeAlreadyExists);

  auto got = k.get(c, ids[3], false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, ids[3]);
  EXPECT_EQ(got->labels.at("n"), "3");

  // Two per page over five: three pages, tokens passed back as received.
  std::vector<std::string> listed;
  std::vector<size_t> sizes;
  std::string token;
  // Three rounds are expected. The limit of five ends the loop even if the server kept returning a
  // token.
  for (int pages = 0; pages < 5; ++pages) {
    auto p = k.list(c, 2, token, {});
    ASSERT_TRUE(p) << p.error().message();
    listed.insert(listed.end(), p->ids.begin(), p->ids.end());
    sizes.push_back(p->ids.size());
    token = p->token;
    if (token.empty()) break;
  }
  // Five records at two a page give 2, 2 and 1. The third page must come without a token: a
  // further, empty page would add a 0 here.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  // Joined together, the pages give each record once, in the order of creation.
  EXPECT_EQ(listed, ids);

  // The selector keeps records 0, 2 and 4. With no page size given they arrive together, so the
  // token is empty.
  auto gold = k.list(c, 0, "", {{"tier", "gold"}});
  ASSERT_TRUE(gold) << gold.error().message();
  EXPECT_EQ(gold->ids, (std::vector<std::string>{ids[0], ids[2], ids[4]}));
  EXPECT_EQ(gold->token, "");

  // Record 0 starts with tier=gold and n=0. The merge overwrites tier, adds extra and leaves n
  // alone, which makes three labels.
  auto merged = k.update(c, ids[0], true, {{"tier", "silver"}, {"extra", "1"}});
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->labels, (Labels{{"tier", "silver"}, {"extra", "1"}, {"n", "0"}}));
  // A replacement with no labels removes all three.
  auto cleared = k.update(c, ids[0], false, {});
  ASSERT_TRUE(cleared) << cleared.error().message();
  EXPECT_TRUE(cleared->labels.empty());
  // Reads the record again, to show that the change was stored and not just echoed in the update's
  // reply.
  got = k.get(c, ids[0], false);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->labels.empty());

  auto removed = k.remove(c, ids[1]);
  ASSERT_TRUE(removed) << removed.error().message();
  // Without the flag a deleted record is not found, for the kinds with tombstones as well, and the
  // listing below leaves it out.
  auto gone = k.get(c, ids[1], false);
  ASSERT_FALSE(gone);
  EXPECT_EQ(net::CodeOf(gone.error()), net::CodeNotFound);
  auto after = k.list(c, 0, "", {});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->ids, (std::vector<std::string>{ids[0], ids[2], ids[3], ids[4]}));
  auto tomb = k.get(c, ids[1], true);
  if (k.tombstones) {
    ASSERT_TRUE(tomb) << tomb.error().message();
    EXPECT_TRUE(tomb->removed);
  } else {
    // For a space, asking for deleted records changes nothing: the read fails again.
    EXPECT_FALSE(tomb);
  }
}

// Runs the life cycle once for each table. Test names may not contain spaces, so "service
// identities" becomes "serviceidentities".
INSTANTIATE_TEST_SUITE_P(StandInServices, LifeCycle,
                         ::testing::Values(&kSpaces, &kServiceIdentities, &kUsers),
                         [](const auto& info) {
                           std::string n = info.param->name;
                           std::erase(n, ' ');
                           return n;
                         });

TEST(StandInServices, InitializeSystemIssuesTheRootKeyOnce) {
  // The scenario still overrides a served RPC: the first call fails.
  StandIn server({.scenario = R"({"methods": {"velmora.v1.UserService/InitializeSystem":
                                  {"times": 1, "code": "unavailable", "message": "warming up"}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  auto users = api::NewUserServiceClient(ClientFor(server));
  auto first = users->InitializeSystem(kCtx, v1::InitializeSystemRequest());
  ASSERT_FALSE(first);
  EXPECT_EQ(net::CodeOf(first.error()), net::CodeUnavailable);

  auto init = users->InitializeSystem(kCtx, v1::InitializeSystemRequest());
  ASSERT_TRUE(init) << init.error().message();
  EXPECT_FALSE((*init)->already_initialized());
  // regex_match covers the whole string: the prefix vx_ and exactly 26 characters from a to z and
  // 2 to 7, which makes 29 in all.
  EXPECT_TRUE(std::regex_match((*init)->root_api_key(), std::regex("vx_[a-z2-7]{26}")))
      << (*init)->root_api_key();
  ASSERT_EQ((*init)->user_id().size(), 16u);
  auto me = users->GetUser(kCtx, v1::GetUserRequest());  // no selector: the caller
  ASSERT_TRUE(me) << me.error().message();
  EXPECT_EQ((*me)->user_id(), (*init)->user_id());

  // Repeating the call is no error. The reply says that the server was already initialised and
  // leaves the key empty, so the key can be had from the first successful call alone.
  auto second = users->InitializeSystem(kCtx, v1::InitializeSystemRequest());
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_TRUE((*second)->already_initialized());
  EXPECT_EQ((*second)->root_api_key(), "");
  EXPECT_NE((*second)->message(), "");
}

// One configuration message asks for two probes. The client then ends its side and reads until the
// server ends the stream.
TEST(StandInServices, PingStreamAnswersEveryProbeThenSummarises) {
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto ping = api::NewPingServiceClient(ClientFor(server));
  auto stream = ping->Ping(kCtx);
  ASSERT_TRUE(stream) << stream.error().message();
  v1::PingClientMessage msg;
  msg.mutable_config()->set_target_id(ID(3));
  msg.mutable_config()->set_target_type_hint(v1::TARGET_TYPE_EMBEDDER);
  msg.mutable_config()->set_count(2);
  msg.mutable_config()->set_payload("abc");
  ASSERT_TRUE((*stream)->Send(msg));
  // Closes the sending direction alone. The replies still arrive on the other one.
  ASSERT_TRUE((*stream)->CloseSend());
  std::vector<uint32_t> seqs;
  int summaries = 0;
  // Receive reports the normal end of the stream as an error too, so each failure is checked with
  // IsEndOfStream to tell the end from a broken stream.
  for (;;) {
    auto in = (*stream)->Receive();
    if (!in) {
      EXPECT_TRUE(net::IsEndOfStream(in.error())) << in.error().message();
      break;
    }
    if ((*in)->has_result()) {
      seqs.push_back((*in)->result().seq());
      EXPECT_TRUE((*in)->result().ok());
      // The payload "abc" has three bytes.
      EXPECT_EQ((*in)->result().bytes_sent(), 3u);
      EXPECT_EQ((*in)->result().endpoint().target_id(), ID(3));
    } else if ((*in)->has_summary()) {
      ++summaries;
      EXPECT_EQ((*in)->summary().requests(), 2u);
    }
  }
  EXPECT_TRUE((*stream)->Close());
  // A count of 2 gives the results 1 and 2, numbered from one and in order, besides a single
  // summary that counts both requests.
  EXPECT_EQ(seqs, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(summaries, 1);

  // The unary form works on the same stub after the stream has been closed, and needs just a
  // target.
  v1::PingOnceRequest once;
  once.set_target_id(ID(3));
  auto one = ping->PingOnce(kCtx, once);
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_TRUE((*one)->ok());
}

TEST(StandInServices, DecodingKeepsUnknownFieldsAndEnumNumbers) {
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  Client c = ClientFor(server);
  auto embedders = api::NewEmbedderServiceClient(c);
  // The stand-in stores what it receives: a provider number the schema does
  // not name and credentials carrying a field it does not know.
  v1::CreateEmbedderRequest req;
  req.set_embedder_id(ID(5));
  req.set_display_name("future");
  // No enumerator has this number, hence the cast. The check further down reads it back as an int.
  req.set_provider_type(static_cast<v1::ProviderType>(99));
  req.mutable_credentials()->set_kind(v1::CredentialKind(1));
  // A field outside the schema has no generated setter, so it is added to the message's unknown
  // fields by reflection, as number 4242 with a length-delimited value. Serialising the request
  // writes it out with the known fields.
  req.mutable_credentials()
      ->GetReflection()
      ->MutableUnknownFields(req.mutable_credentials())
      ->AddLengthDelimited(4242, "from a newer server");
  ASSERT_TRUE(embedders->CreateEmbedder(kCtx, req));

  v1::GetEmbedderRequest get;
  get.set_embedder_id(ID(5));
  // The unknown field sits inside the credentials, so the reply has to include them.
  get.set_include_credentials(true);
  auto typed = embedders->GetEmbedder(kCtx, get);
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(static_cast<int>((*typed)->provider_type()), 99);
  // The reference points into the reply held by typed, which has to outlive the checks below.
  const auto& unknown =
      (*typed)->credentials().GetReflection()->GetUnknownFields((*typed)->credentials());
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 4242);
  EXPECT_EQ(unknown.field(0).length_delimited(), "from a newer server");

  // The same reply decoded as a message without fields keeps every byte as
  // it came; the typed decoding re-serialises to exactly those bytes.
  google::protobuf::Empty raw;
  // Goes past the typed stub, using the same method description and the same request, because the
  // stub would fix the type of the reply.
  auto st = c.CallUnary(kCtx, api::embedderServiceGetEmbedderSpec.Get(), get, &raw);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ((*typed)->SerializeAsString(), raw.SerializeAsString());

  // A number without a name cannot be printed as one, so the JSON has to show the bare 99 and not
  // fail or drop the field.
  auto json = api::formatProtoMessageAsJSON(**typed);
  ASSERT_TRUE(json) << json.error().message();
  EXPECT_NE(json->find("\"providerType\": 99"), std::string::npos) << *json;
}

TEST(StandInServices, ExtensionDownloadGivesBackTheUploadedBytes) {
  StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  auto extensions = api::NewExtensionServiceClient(ClientFor(server));
  v1::CreateExtensionRequest create;
  create.set_extension_id(ID(9));
  create.set_display_name("proc");
  create.set_extension_type("JAVA_PROCESSOR");
  create.set_filename("proc.jar");
  create.set_media_type("application/java-archive");
  // The length is given because the content has a NUL after its first four bytes, where a plain C
  // string would end. The ten bytes are the nine written ones and the literal's own terminating
  // NUL, which is why file_size is 10 below.
  create.set_plugin_content(std::string("PK\x03\x04\0body", 10));
  auto made = extensions->CreateExtension(kCtx, create);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->file_size(), 10);
  EXPECT_EQ((*made)->status(), "ACTIVE");

  v1::GetExtensionRequest get;
  get.set_extension_id(ID(9));
  auto record = extensions->GetExtension(kCtx, get);
  ASSERT_TRUE(record) << record.error().message();
  // The hash is compared with the one the creation returned: both replies must describe the same
  // stored file.
  EXPECT_EQ((*record)->file_hash(), (*made)->file_hash());

  v1::DownloadExtensionRequest dl;
  dl.set_extension_id(ID(9));
  auto got = extensions->DownloadExtension(kCtx, dl);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->filename(), "proc.jar");
  EXPECT_EQ((*got)->file_size(), 10);
  EXPECT_EQ((*got)->plugin_content(), create.plugin_content());

  v1::DeleteExtensionRequest del;
  del.set_extension_id(ID(9));
  ASSERT_TRUE(extensions->DeleteExtension(kCtx, del));
  // The same request that worked before must now fail, so the content goes together with the
  // record.
  auto gone = extensions->DownloadExtension(kCtx, dl);
  ASSERT_FALSE(gone);
  EXPECT_EQ(net::CodeOf(gone.error()), net::CodeNotFound);
}

TEST(StandInServices, LargeExtensionDownloadArrivesWhole) {
  // 16 MiB, well over gRPC's usual 4 MiB receive limit, as a canned reply
  // (uploading it first would only time the stand-in's call recording).
  std::string content(16u << 20, '\0');
  // The bytes rise in steps of 7 and shift by one more every 4096 bytes: byte 0 is 0, byte 1 is 7
  // and byte 4096 is 1. Neighbouring 4 KiB blocks therefore differ, and a block that is lost,
  // doubled or swapped with its neighbour changes the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 12));
  v1::DownloadExtensionResponse canned;
  canned.set_filename("big.jar");
  canned.set_file_size(static_cast<int64_t>(content.size()));
  canned.set_plugin_content(content);
  std::string json;
  // Protobuf's JSON form writes bytes as base64, so the binary content fits into the scenario
  // text.
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(canned, &json).ok());
  // The reply is spliced in as an object, not as a quoted string. The three closing braces end the
  // method's entry, the methods and the scenario.
  StandIn server({.scenario = R"({"methods": {"velmora.v1.ExtensionService/DownloadExtension":
                                  {"reply": )" +
                              json + "}}}"});
  ASSERT_TRUE(server.ok()) << server.error();
  v1::DownloadExtensionRequest dl;
  dl.set_extension_id(ID(1));
  auto got = api::NewExtensionServiceClient(ClientFor(server))->DownloadExtension(kCtx, dl);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->filename(), "big.jar");
  EXPECT_EQ((*got)->file_size(), static_cast<int64_t>(content.size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size received and not 16 MiB of
  // content.
  EXPECT_TRUE((*got)->plugin_content() == content) << (*got)->plugin_content().size();
}

TEST(StandInServices, SynthesisedContentStreamsInCanonicalFrames) {
  // Two whole frames and a short one: offsets and lengths of one and three
  // varint bytes, and the first frame's offset of zero, which is left out.
  constexpr size_t kSize = (2u << 20) + 100;
  // The same 16 bytes as the textual identifier in the argument below. The two have to be changed
  // together, or the request asks for a memory that was not synthesised.
  const std::string id = "\x6b\x0e\x3a\x52\x8c\x1d\x4f\x7e\x9a\x2b\x3c\x4d\x5e\x6f\x7a\x8b";
  StandIn server({.extraArgs = {"--synth-memory",
                                "6b0e3a52-8c1d-4f7e-9a2b-3c4d5e6f7a8b:" + std::to_string(kSize)}});
  ASSERT_TRUE(server.ok()) << server.error();
  v1::GetMemoryContentRequest req;
  req.set_memory_id(id);
  // Called through the method description and not a typed stub, so that each message can be
  // received into a type of the test's choosing.
  auto stream =
      ClientFor(server).CallServerStream(kCtx, api::memoryServiceGetMemoryContentSpec.Get(), req);
  ASSERT_TRUE(stream) << stream.error().message();

  // Each message is taken as the bytes that came (a message without fields
  // keeps them all) and must be what serialising its decoded form gives.
  std::vector<v1::GetMemoryContentResponse> frames;
  for (;;) {
    google::protobuf::Empty raw;
    auto in = (*stream)->Receive(&raw);
    if (!in) {
      EXPECT_TRUE(net::IsEndOfStream(in.error())) << in.error().message();
      break;
    }
    const std::string wire = raw.SerializeAsString();
    // The reference is good until the next emplace_back, which comes in the next round at the
    // earliest.
    v1::GetMemoryContentResponse& f = frames.emplace_back();
    ASSERT_TRUE(f.ParseFromString(wire)) << frames.size();
    // Parsing alone would accept other encodings of the same values. A zero offset written out
    // explicitly, for instance, decodes to the same frame but makes the wire bytes longer than the
    // re-serialised ones.
    EXPECT_TRUE(f.SerializeAsString() == wire) << "frame " << frames.size() - 1;
  }
  EXPECT_TRUE((*stream)->Close());
  // One metadata frame and three content frames. The check stops the test before the indexing
  // below could run past the end.
  ASSERT_EQ(frames.size(), 4u);
  ASSERT_TRUE(frames[0].has_metadata());
  EXPECT_EQ(frames[0].metadata().original_content_length(), static_cast<int64_t>(kSize));

  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr), 1);
  // Offset and length of each content frame. Each offset is the one before plus its length: 0,
  // 1048576, 2097152. The last 100 bytes complete the total.
  const std::vector<std::pair<int64_t, size_t>> want = {
      {0, 1u << 20}, {1 << 20, 1u << 20}, {2 << 20, 100}};
  for (size_t i = 0; i < want.size(); ++i) {
    // Frame 0 is the metadata, so content frame i is at i + 1.
    const auto& f = frames[i + 1];
    ASSERT_EQ(f.payload_case(), v1::GetMemoryContentResponse::kContent) << i;
    EXPECT_EQ(f.offset(), want[i].first) << i;
    EXPECT_EQ(f.content().size(), want[i].second) << i;
    // Hashing the frames in order gives the digest of the whole content without joining them.
    EVP_DigestUpdate(md.get(), f.content().data(), f.content().size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The digest is raw bytes, and so is the one in the metadata. They are compared without a
  // conversion to hex.
  EVP_DigestFinal_ex(md.get(), digest, &len);
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(digest), len) ==
              frames[0].metadata().original_content_sha256());
}

}  // namespace
}  // namespace velmora
