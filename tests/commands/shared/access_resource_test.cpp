// The resource-scoped `access` subtree, attached to stand-in resource
// commands and run in-process against a recording fake client.
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/access_policy_service.h"
#include "base/error.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/shared/access_policy_commands.h"
#include "env/env.h"
#include "net/context.h"

namespace velmora::commands::shared {
namespace {

constexpr const char* kSpace = "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a";
constexpr const char* kPrincipal = "5a1d0000-0000-4000-8000-000000000001";

template <typename T>
Result<std::unique_ptr<T>> reply(T msg) {
  return std::make_unique<T>(std::move(msg));
}

struct Recorded {
  int clients = 0;
  std::vector<v1::CreateAuthorizationGrantRequest> creates;
  std::vector<v1::ListAuthorizationGrantsRequest> lists;
  std::vector<v1::AssignRoleRequest> assigns;
  std::string nextToken;
};

class FakeClient : public api::AccessPolicyServiceClient {
 public:
  explicit FakeClient(Recorded* r) : r_(r) {}
  Result<std::unique_ptr<v1::AuthorizationGrant>> CreateAuthorizationGrant(
      const net::Context&, const v1::CreateAuthorizationGrantRequest& req) override {
    r_->creates.push_back(req);
    v1::AuthorizationGrant g;
    g.set_grant_id(std::string(16, '\x11'));
    *g.mutable_audience() = req.audience();
    *g.mutable_rule() = req.rule();
    return reply(g);
  }
  Result<std::unique_ptr<v1::ListAuthorizationGrantsResponse>> ListAuthorizationGrants(
      const net::Context&, const v1::ListAuthorizationGrantsRequest& req) override {
    r_->lists.push_back(req);
    v1::ListAuthorizationGrantsResponse page;
    if (!r_->nextToken.empty()) page.set_next_token(r_->nextToken);
    return reply(page);
  }
  Result<std::unique_ptr<v1::RoleAssignment>> AssignRole(
      const net::Context&, const v1::AssignRoleRequest& req) override {
    r_->assigns.push_back(req);
    v1::RoleAssignment a;
    a.set_role_assignment_id(std::string(16, '\x22'));
    a.set_principal_id(req.principal_id());
    a.set_role(req.role());
    *a.mutable_assigned_resource() = req.assigned_resource();
    return reply(a);
  }
  Result<std::unique_ptr<v1::ListRoleAssignmentsResponse>> ListRoleAssignments(
      const net::Context&, const v1::ListRoleAssignmentsRequest&) override {
    return reply(v1::ListRoleAssignmentsResponse());
  }

 private:
  Recorded* r_;
};

struct Ran {
  std::string out, err;
  bool ok = false;
};

class AccessSubtree : public ::testing::Test {
 protected:
  // Runs `velmora <args...>` with `space` and `embedder` resource commands.
  Ran Run(std::vector<std::string> args) {
    cli::Command root(cli::Command::Spec{.use = "velmora"});
    auto env = std::make_shared<env::Env>();
    env->settings.apiKey = "test-key";
    env->SetClient<api::AccessPolicyServiceClient>([this] {
      ++rec.clients;
      return std::unique_ptr<api::AccessPolicyServiceClient>(new FakeClient(&rec));
    });
    env::Attach(root, env);
    root.Add(cli::Command::Spec{.use = "space"})
        .AddCommand(newAccessPolicyResourceCommand("space", "space-id",
                                                   v1::ACCESS_POLICY_RESOURCE_KIND_SPACE, true));
    root.Add(cli::Command::Spec{.use = "embedder"})
        .AddCommand(newAccessPolicyResourceCommand(
            "embedder", "embedder-id", v1::ACCESS_POLICY_RESOURCE_KIND_EMBEDDER, false));
    std::ostringstream out, err;
    root.SetStreams({.out = &out, .err = &err});
    auto outcome = root.Execute(args);
    Ran r{out.str(), err.str(), static_cast<bool>(outcome.status)};
    if (!outcome.status) r.err += "Error: " + outcome.status.error().message() + "\n";
    return r;
  }
  Recorded rec;
};

std::string lastLine(std::string s) {
  if (s.ends_with('\n')) s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

TEST_F(AccessSubtree, RefusalsComeBeforeAnyClient) {
  const std::string grant = "grant";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"space", "access", "grant", "create", kSpace, "--principal", kPrincipal, "--operation",
        "READ_SPACE", "--selector", "any"},
       "selector ANY is not available on resource-scoped commands; use \"velmora access-policy "
       "grant create\""},
      {{"space", "access", "grant", "create", kSpace, "--principal", "bad", "--operation",
        "READ_SPACE", "--selector", "nonsense"},
       "invalid selector \"nonsense\" (expected EXACT or DIRECT_MEMBERS_OF)"},
      {{"space", "access", "grant", "create", "--principal", kPrincipal, "--operation",
        "READ_SPACE", "--selector", "exact"},
       "accepts 1 arg(s), received 0"},
      {{"space", "access", "grant", "create", kSpace, kSpace, "--principal", kPrincipal,
        "--operation", "READ_SPACE", "--selector", "exact"},
       "accepts 1 arg(s), received 2"},
      {{"space", "access", "grant", "create", "", "--principal", kPrincipal, "--operation",
        "READ_SPACE", "--selector", "exact"},
       "--resource-id is required for resource kind SPACE"},
      {{"space", "access", "grant", "list", kSpace, "--resource-kind", "SPACE"},
       "unknown flag: --resource-kind"},
      {{"space", "access", "role", "assign", kSpace, "--principal", kPrincipal, "--role", "nobody"},
       "invalid role \"nobody\" (expected one of: ADMIN, ROOT, SPACE_ADMIN, "
       "SPACE_CONTENT_MANAGER, SPACE_CONTRIBUTOR, SPACE_VIEWER, USER)"},
  };
  for (const auto& c : cases) {
    Ran r = Run(c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(lastLine(r.err), "Error: " + c.err);
    EXPECT_TRUE(r.out.empty());
  }
  EXPECT_EQ(rec.clients, 0);
}

TEST_F(AccessSubtree, CreateAndAssignTargetTheResource) {
  Ran g = Run({"space", "access", "grant", "create", kSpace, "--principal", kPrincipal,
               "--operation", "read-space", "--selector", "direct-members-of", "-f", "compact"});
  ASSERT_TRUE(g.ok) << g.err;
  EXPECT_EQ(g.out, std::string("11111111-1111-1111-1111-111111111111\t") + kPrincipal +
                       "\tREAD_SPACE\tDIRECT_MEMBERS_OF\tSPACE:" + kSpace + "\tACTIVE\n");
  ASSERT_EQ(rec.creates.size(), 1u);
  EXPECT_EQ(rec.creates[0].rule().assigned_resource().space_id(), *base::uuidStringToBytes(kSpace));

  Ran a = Run({"space", "access", "role", "assign", kSpace, "--principal", kPrincipal, "--role",
               "space-admin", "-f", "quiet"});
  ASSERT_TRUE(a.ok) << a.err;
  EXPECT_EQ(a.out, "22222222-2222-2222-2222-222222222222\n");
  ASSERT_EQ(rec.assigns.size(), 1u);
  EXPECT_EQ(rec.assigns[0].role(), v1::BUILT_IN_ROLE_SPACE_ADMIN);
  EXPECT_TRUE(rec.assigns[0].assigned_resource().has_space_id());
}

TEST_F(AccessSubtree, HintNamesTheResourceAndQuotesTheToken) {
  rec.nextToken = "n$(id)";
  Ran r = Run({"space", "access", "grant", "list", kSpace, "--max-results", "0", "-q"});
  ASSERT_TRUE(r.ok) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("\nNext page:\n  velmora space access grant list \"") + kSpace +
                       "\" --max-results 0 --next-token 'n$(id)' --quiet\n");
  ASSERT_EQ(rec.lists.size(), 1u);
  EXPECT_FALSE(rec.lists[0].has_next_token());
  EXPECT_TRUE(rec.lists[0].assigned_resource().has_space_id());

  Ran t = Run({"space", "access", "grant", "list", kSpace, "--next-token", ""});
  ASSERT_TRUE(t.ok) << t.err;
  EXPECT_EQ(t.out, std::string("No authorization grants found.\n\nNext page:\n  velmora space "
                               "access grant list \"") +
                       kSpace + "\" --next-token 'n$(id)'\n");
  EXPECT_TRUE(rec.lists[1].has_next_token());
}

TEST_F(AccessSubtree, TreesOfferOnlyCreateAndList) {
  Ran embedder = Run({"embedder", "access", "role", "list", kSpace});
  EXPECT_FALSE(embedder.ok);
  for (const char* sub : {"get", "revoke"}) {
    Ran r = Run({"space", "access", "grant", sub, kSpace});
    EXPECT_FALSE(r.ok) << sub;
  }
  Ran help = Run({"space", "access", "--help"});
  EXPECT_NE(help.out.find("grant"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("role"), std::string::npos) << help.out;
  Ran ehelp = Run({"embedder", "access", "--help"});
  EXPECT_EQ(ehelp.out.find("role"), std::string::npos) << ehelp.out;
  EXPECT_EQ(rec.clients, 0);
}

}  // namespace
}  // namespace velmora::commands::shared
