/*
 * Pins down how command-line words become access policy messages and how those messages are
 * printed back. Enum words are normalised and matched first, targets are then built from a kind
 * and an ID, and rules combine an operation, a selector and, for some selectors, a target. Rules
 * can come from separate flags or from one colon-separated string, and the two forms word their
 * errors differently. The tests compare exact messages, so they also fix which check answers first
 * when several parts of the input are wrong.
 */
#include "commands/shared/access_vocabulary.h"

#include <gtest/gtest.h>

#include "api/registry.h"

namespace velmora::commands::shared {
namespace {

constexpr const char* kUUID = "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a";

// Turns a result into comparable text. Success becomes "<ok>", so a call that was expected to fail
// shows up as a plain mismatch instead of reading an error that is not there.
std::string errOf(const auto& r) { return r ? std::string("<ok>") : r.error().message(); }

TEST(EnumTokens, SpellingsOfOneOperation) {
  // Letter case, outer blanks, hyphen against underscore and the full enum prefix make no
  // difference to the value found.
  for (const char* raw :
       {"read-space", " Read_Space ", "READ_SPACE", "ACCESS_POLICY_OPERATION_READ_SPACE",
        "access-policy-operation-read-space"}) {
    auto op = parseAccessPolicyOperation(raw);
    ASSERT_TRUE(op) << raw << ": " << op.error().message();
    EXPECT_EQ(*op, v1::ACCESS_POLICY_OPERATION_READ_SPACE) << raw;
  }
  EXPECT_EQ(*parseAccessPolicyResourceKind("memory-space"), v1::ACCESS_POLICY_RESOURCE_KIND_SPACE);
  EXPECT_EQ(*parseAccessPolicyResourceKind("Memory_Space"), v1::ACCESS_POLICY_RESOURCE_KIND_SPACE);
  EXPECT_EQ(*parseAccessPolicyRole("space-admin"), v1::BUILT_IN_ROLE_SPACE_ADMIN);
}

TEST(EnumTokens, RefusalsListTheChoices) {
  EXPECT_EQ(errOf(parseAccessPolicySelector("all")),
            "invalid selector \"all\" (expected one of: ANY, DIRECT_MEMBERS_OF, EXACT, OWN)");
  // UNSPECIFIED, which the operation names print for 0, is refused here as input and is not among
  // the choices offered.
  EXPECT_EQ(errOf(parseAccessPolicySelector("UNSPECIFIED")),
            "invalid selector \"UNSPECIFIED\" (expected one of: ANY, DIRECT_MEMBERS_OF, EXACT, "
            "OWN)");
  EXPECT_EQ(errOf(parseAccessPolicyRole("")),
            "invalid role \"\" (expected one of: ADMIN, ROOT, SPACE_ADMIN, SPACE_CONTENT_MANAGER, "
            "SPACE_CONTRIBUTOR, SPACE_VIEWER, USER)");
  EXPECT_EQ(errOf(parseAccessPolicyResourceKind("spaces")),
            "invalid resource kind \"spaces\" (expected one of: API_KEY, DECISION_MODEL, EMBEDDER, "
            "EXTENSION, INSTANCE, LLM, MEMORY, RERANKER, RETRIEVE_MEMORY_LOG_POLICY, "
            "SERVICE_IDENTITY, SPACE, USER)");
  // Inner blanks stay, so this names no operation; all 75 are offered in byte order.
  const std::string msg = errOf(parseAccessPolicyOperation("read space"));
  EXPECT_TRUE(
      msg.starts_with("invalid operation \"read space\" (expected one of: CREATE_API_KEY, "
                      "CREATE_DECISION_MODEL, CREATE_EMBEDDER, "))
      << msg;
  EXPECT_TRUE(msg.ends_with("UPDATE_SPACE, UPDATE_USER)")) << msg;
  // The choices come from the enum table passed in, so adding an operation there changes this
  // count.
  EXPECT_EQ(accessPolicyEnumChoices("ACCESS_POLICY_OPERATION_",
                                    api::EnumTableOf<v1::AccessPolicyOperation>().value)
                .size(),
            75u);
}

TEST(EnumTokens, ShortNames) {
  EXPECT_EQ(accessPolicyOperationName(302), "READ_SPACE");
  EXPECT_EQ(accessPolicyOperationName(0), "UNSPECIFIED");
  // No operation has the number 99, so the number itself is printed; naming a value cannot fail
  // here.
  EXPECT_EQ(accessPolicyOperationName(99), "99");
  EXPECT_EQ(accessPolicySelectorName(4), "DIRECT_MEMBERS_OF");
  EXPECT_EQ(accessPolicyResourceKindName(11), "RETRIEVE_MEMORY_LOG_POLICY");
  EXPECT_EQ(accessPolicyRoleName(7), "SPACE_ADMIN");
}

TEST(Targets, KindsAndIdentifiers) {
  // A blank ID counts as absent, so INSTANCE accepts three spaces. An ID with other characters is
  // not trimmed: one leading space plus the 36 characters of kUUID gives the length 37 in the
  // error.
  struct Case {
    std::string kind, id, want;  // want: description or the error
  } cases[] = {
      {"instance", "", "INSTANCE"},
      {"INSTANCE", "   ", "INSTANCE"},
      {"instance", kUUID, "INSTANCE does not accept --resource-id"},
      {"space", kUUID, std::string("SPACE:") + kUUID},
      {"memory-space", kUUID, std::string("SPACE:") + kUUID},
      {"decision_model", kUUID, std::string("DECISION_MODEL:") + kUUID},
      {"space", "", "--resource-id is required for resource kind SPACE"},
      {"space", std::string(" ") + kUUID,
       "invalid space resource ID: invalid UUID format: invalid UUID length: 37"},
      {"service-identity", "nope",
       "invalid service_identity resource ID: invalid UUID format: invalid UUID length: 4"},
  };
  for (const auto& c : cases) {
    auto t = buildAccessPolicyTarget(c.kind, c.id);
    EXPECT_EQ(t ? accessPolicyTargetDescription(&*t) : t.error().message(), c.want)
        << c.kind << " " << c.id;
  }
  // Kind 0 gets two different errors. With an ID the call gets as far as refusing the kind; with
  // an empty ID the check for a required ID answers first.
  EXPECT_EQ(errOf(buildAccessPolicyTargetForKind(0, kUUID)),
            "invalid resource kind \"UNSPECIFIED\"");
  EXPECT_EQ(errOf(buildAccessPolicyTargetForKind(0, "")),
            "--resource-id is required for resource kind UNSPECIFIED");
  // A target whose kind was never chosen is not the same as no target at all: the first prints
  // UNSPECIFIED, the null pointer prints INSTANCE.
  v1::AccessPolicyTarget none;
  EXPECT_EQ(accessPolicyTargetDescription(&none), "UNSPECIFIED");
  EXPECT_EQ(accessPolicyTargetDescription(nullptr), "INSTANCE");
}

TEST(Rules, FlagFormTargets) {
  // Reduces a rule to "SELECTOR target", or to the error text. The "-" marks a rule without an
  // assigned resource, which keeps it apart from one that explicitly targets INSTANCE.
  auto build = [](std::string op, std::string sel, accessPolicyTargetOptions t) {
    auto r = buildAccessPolicyRule(op, sel, t);
    if (!r) return r.error().message();
    return accessPolicySelectorName(r->selector()) + " " +
           (r->has_assigned_resource() ? accessPolicyTargetDescription(&r->assigned_resource())
                                       : std::string("-"));
  };
  EXPECT_EQ(build("read-space", "any", {}), "ANY -");
  // Presence and text of a flag count separately. Here kindSet alone is enough for a refusal
  // although the kind is empty; in the next check a single blank in resourceID is enough without
  // resourceIDSet.
  EXPECT_EQ(build("read-space", "any", {.kindSet = true}),
            "ANY does not accept --resource-kind or --resource-id");
  EXPECT_EQ(build("read-space", "own", {.resourceID = " "}),
            "OWN does not accept --resource-kind or --resource-id");
  EXPECT_EQ(build("read-space", "exact", {.resourceID = kUUID, .resourceIDSet = true}),
            "--resource-kind is required for selector EXACT");
  // With kindSet the empty kind goes to the kind parser, which lists the choices; without it, as
  // above, the kind is reported as required.
  EXPECT_EQ(build("read-space", "exact", {.kindSet = true}),
            "invalid resource kind \"\" (expected one of: API_KEY, DECISION_MODEL, EMBEDDER, "
            "EXTENSION, INSTANCE, LLM, MEMORY, RERANKER, RETRIEVE_MEMORY_LOG_POLICY, "
            "SERVICE_IDENTITY, SPACE, USER)");
  EXPECT_EQ(build("read-space", "direct-members-of", {.kind = "SPACE", .kindSet = true}),
            "--resource-id is required for resource kind SPACE");
  EXPECT_EQ(build("read-space", "exact", {.kind = "INSTANCE", .kindSet = true}), "EXACT INSTANCE");
  // The operation is reported before the selector.
  EXPECT_TRUE(build("nope", "nope", {}).starts_with("invalid operation \"nope\""));
}

TEST(Rules, CompactSyntax) {
  const std::string space = std::string("SPACE:") + kUUID;
  // Two to four segments are accepted, and that is checked before the names, so A:B:C:D:E gets the
  // format error and not one about operation A. A trailing colon still makes a segment:
  // "EXACT:INSTANCE:" is refused for its empty fourth part, while a blank kind or a blank UUID for
  // SPACE is treated as left out.
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"READ_SPACE:ANY", "READ_SPACE:ANY"},
      {"read-space:own", "READ_SPACE:OWN"},
      {"READ_SPACE:EXACT:INSTANCE", "READ_SPACE:EXACT:INSTANCE"},
      {std::string("READ_SPACE:EXACT:memory-space:") + kUUID, "READ_SPACE:EXACT:" + space},
      {std::string("read-memory:direct-members-of:space:") + kUUID,
       "READ_MEMORY:DIRECT_MEMBERS_OF:" + space},
      {"READ_SPACE:ANY:SPACE",
       "selector ANY rule must not include resource-kind or resource-UUID segments"},
      {"READ_SPACE:EXACT", "selector EXACT rule requires a resource-kind segment"},
      {"READ_SPACE:EXACT: ", "selector EXACT rule requires a resource-kind segment"},
      {"READ_SPACE:EXACT:INSTANCE:", "INSTANCE target must not include a resource-UUID segment"},
      {"READ_MEMORY:DIRECT_MEMBERS_OF:SPACE", "SPACE target requires a resource-UUID segment"},
      {"READ_SPACE:EXACT:SPACE:  ", "SPACE target requires a resource-UUID segment"},
      {std::string("READ_SPACE:EXACT:SPACE: ") + kUUID,
       "invalid space resource ID: invalid UUID format: invalid UUID length: 37"},
      {"READ_SPACE", "expected OPERATION:SELECTOR[:RESOURCE_KIND:RESOURCE_UUID]"},
      {"A:B:C:D:E", "expected OPERATION:SELECTOR[:RESOURCE_KIND:RESOURCE_UUID]"},
  };
  for (const auto& c : cases) {
    auto r = parseAuthorizationRule(c.raw);
    std::string got;
    if (!r) {
      got = r.error().message();
    } else {
      // Rebuilds the compact form from the parsed rule, so an accepted spelling is compared in its
      // canonical form: read-space:own comes back as READ_SPACE:OWN.
      got =
          accessPolicyOperationName(r->operation()) + ":" + accessPolicySelectorName(r->selector());
      if (r->has_assigned_resource()) {
        got += ":" + accessPolicyTargetDescription(&r->assigned_resource());
      }
    }
    EXPECT_EQ(got, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace velmora::commands::shared
