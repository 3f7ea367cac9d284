// velmora.v1.AccessPolicyService: authorization grants and role assignments.
// Revoking keeps the record, which reads and lists then return only with
// include_revoked; revoking it again is refused. Requests are checked the way
// the server checks them (audience, rule shape, role and target agreement,
// duplicate live assignments). Checks are answered from the stored records:
// the stand-in's caller (Actor()) may do everything once it holds ROOT or
// ADMIN on the instance, else what its live grants allow. A scenario's canned
// CheckAuthorizations reply takes the place of this table; its seed of
// "role_assignments" and "grants" fills the table before the first call.
#include <memory>
#include <string>
#include <utility>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

#include "standin/scenario.h"
#include "standin/server.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/access_policy.pb.h"

namespace velmora::standin {
namespace {

using grpc::StatusCode;

// Built on first use and then shared by all handlers, so a second registration in the same process
// works on the same store. The second name is the field that marks a record as revoked.
Store& grants() {
  static auto s = Store::For<v1::AuthorizationGrant>("grant_id", "revoked_at");
  return *s;
}
Store& roles() {
  static auto s = Store::For<v1::RoleAssignment>("role_assignment_id", "revoked_at");
  return *s;
}

grpc::Status invalid(const std::string& msg) {
  return grpc::Status(StatusCode::INVALID_ARGUMENT, msg);
}

// Comparing the encoded bytes covers both which target is set and its value, with no switch over
// the cases. Two unset targets encode to nothing and so count as equal.
bool sameTarget(const v1::AccessPolicyTarget& a, const v1::AccessPolicyTarget& b) {
  return a.SerializeAsString() == b.SerializeAsString();
}

// Records attached to the listed resource; an unset resource lists all.
bool attachedTo(const v1::AccessPolicyTarget& want, const v1::AccessPolicyTarget& have) {
  // The order of arguments matters: an unset target is a wildcard as the wanted one but not as the
  // record's own.
  return want.target_case() == v1::AccessPolicyTarget::TARGET_NOT_SET || sameTarget(want, have);
}

// Looks inside the message: an assigned_resource that was sent but left empty is present and yet
// has no target.
bool hasTarget(const v1::AccessPolicyTarget& t) {
  return t.target_case() != v1::AccessPolicyTarget::TARGET_NOT_SET;
}

// Returns at the first fault, so the order of the checks decides which message a request with
// several faults gets.
grpc::Status checkGrant(const v1::CreateAuthorizationGrantRequest& req) {
  if (req.audience().audience_case() == v1::GrantAudience::AUDIENCE_NOT_SET) {
    return invalid("audience is required");
  }
  // The length rule applies to an audience that names a principal; one for all authenticated
  // callers carries no ID to check.
  if (req.audience().has_principal_id() && req.audience().principal_id().size() != 16) {
    return invalid("principal_id must be 16 bytes");
  }
  const auto& rule = req.rule();
  if (rule.operation() == 0) return invalid("rule.operation is required");
  if (rule.selector() == 0) return invalid("rule.selector is required");
  // EXACT and DIRECT_MEMBERS_OF point at a resource and must have one; the other selectors must
  // not. So EXACT with an empty assigned_resource is refused for having no target, and ANY with
  // that same empty message is refused because the field is present at all.
  const bool scoped = rule.selector() == v1::ACCESS_POLICY_SELECTOR_EXACT ||
                      rule.selector() == v1::ACCESS_POLICY_SELECTOR_DIRECT_MEMBERS_OF;
  if (scoped && !hasTarget(rule.assigned_resource())) {
    return invalid("selector requires an assigned resource");
  }
  if (!scoped && rule.has_assigned_resource()) {
    return invalid("selector does not take an assigned resource");
  }
  return grpc::Status::OK;
}

// The cheap checks on the request come first, and the search of the store runs last, on a request
// already known to be well formed.
grpc::Status checkAssignment(const v1::AssignRoleRequest& req) {
  if (req.principal_id().size() != 16) return invalid("principal_id must be 16 bytes");
  if (req.role() == 0) return invalid("role is required");
  const auto& t = req.assigned_resource();
  // These three roles go on the instance. Every other nonzero role falls to the second check and
  // needs a space.
  const bool instanceRole = req.role() == v1::BUILT_IN_ROLE_ROOT ||
                            req.role() == v1::BUILT_IN_ROLE_ADMIN ||
                            req.role() == v1::BUILT_IN_ROLE_USER;
  if (instanceRole && !t.has_instance()) return invalid("role is assignable only on the instance");
  if (!instanceRole && t.target_case() != v1::AccessPolicyTarget::kSpaceId) {
    return invalid("role is assignable only on a space");
  }
  // Principal, role and target must all match, so the same principal may hold one role on two
  // spaces, or two roles on one.
  Outcome dup = roles().Find([&](const Message& m) {
    const auto& r = static_cast<const v1::RoleAssignment&>(m);
    return r.principal_id() == req.principal_id() && r.role() == req.role() &&
           sameTarget(r.assigned_resource(), t);
  });
  // An OK status means that a match was found, so success of the search is what refuses the
  // request.
  if (dup.status.ok()) {
    return grpc::Status(StatusCode::ALREADY_EXISTS, "the principal already holds this role");
  }
  return grpc::Status::OK;
}

// The revoke RPC of a store whose records carry revoked_at and revoked_by_id.
void addRevoke(Registry& registry, Store& store, const std::string& method,
               const std::string& noun) {
  std::string procedure = Procedure("AccessPolicyService", method);
  // The handler outlives this call, so it captures a pointer to the store, which is static, and
  // copies of the strings. Capturing the parameters by reference would leave them dangling.
  Store* s = &store;
  registry.Add(procedure, [s, procedure, noun](const Call&, const Requests& reqs) {
    if (reqs.empty()) return Answer(invalid("no request"));
    // The ID is read by the store's own field name, so the revoke request must use the same name
    // as the record.
    const std::string id = BytesField(*reqs[0], s->idField());
    // Two lookups tell the two failures apart. The first includes revoked records and fails for an
    // unknown ID; if the second, without them, then fails, the record exists but is already
    // revoked.
    Outcome any = s->Get(id, true);
    if (!any.status.ok()) return Answer(any.status);
    if (!s->Get(id, false).status.ok()) {
      return Answer(grpc::Status(StatusCode::FAILED_PRECONDITION, noun + " is already revoked"));
    }
    return Wrap(procedure, s->Remove(id));
  });
}

// Roles are tried first, and one instance-wide ROOT or ADMIN assignment settles the check without
// a look at the grants. Otherwise a single matching grant is enough; grants can add permission but
// never take it away.
bool allowed(const v1::AuthorizationCheck& check) {
  Outcome admin = roles().Find([](const Message& m) {
    const auto& r = static_cast<const v1::RoleAssignment&>(m);
    // A role held on a space does not count here, whatever the space.
    return r.principal_id() == Actor() && r.assigned_resource().has_instance() &&
           (r.role() == v1::BUILT_IN_ROLE_ROOT || r.role() == v1::BUILT_IN_ROLE_ADMIN);
  });
  if (admin.status.ok()) return true;
  Outcome grant = grants().Find([&](const Message& m) {
    const auto& g = static_cast<const v1::AuthorizationGrant&>(m);
    // For a grant to all authenticated callers the first half decides. The second compares the
    // named principal with the caller.
    const bool forActor =
        g.audience().has_all_authenticated() || g.audience().principal_id() == Actor();
    // The operation must be the very one asked about: a grant for one operation implies no other.
    if (!forActor || g.rule().operation() != check.operation()) return false;
    switch (g.rule().selector()) {
      case v1::ACCESS_POLICY_SELECTOR_ANY:
      case v1::ACCESS_POLICY_SELECTOR_OWN:  // the stand-in's caller owns what it made
        return true;
      default:
        // The remaining selectors compare targets, so a grant on one space answers a check on that
        // space and on no other.
        return sameTarget(g.rule().assigned_resource(), check.target());
    }
  });
  return grant.status.ok();
}

}  // namespace

void RegisterAccessPolicyService(Registry& registry, const ServiceOptions& opts) {
  Resource grant{.service = "AccessPolicyService",
                 .create = "CreateAuthorizationGrant",
                 .get = "GetAuthorizationGrant",
                 .list = "ListAuthorizationGrants",
                 .reqIdField = "grant_id"};
  // The cast is unchecked and holds because prepare runs for the create method named above. It
  // must change along with that name. The record argument is unused: the hook can refuse a request
  // but alters nothing.
  grant.prepare = [](const Message& req, Message*) {
    return checkGrant(static_cast<const v1::CreateAuthorizationGrantRequest&>(req));
  };
  // A grant keeps its resource inside the rule, whereas a role assignment further down has it on
  // the record itself. Both go through attachedTo, so the two lists filter alike.
  grant.keep = [](const Message& req, const Message& rec) {
    return attachedTo(
        static_cast<const v1::ListAuthorizationGrantsRequest&>(req).assigned_resource(),
        static_cast<const v1::AuthorizationGrant&>(rec).rule().assigned_resource());
  };
  AddResource(registry, grants(), grant);
  addRevoke(registry, grants(), "RevokeAuthorizationGrant", "authorization grant");

  Resource role{.service = "AccessPolicyService",
                .create = "AssignRole",
                .get = "GetRoleAssignment",
                .list = "ListRoleAssignments",
                .reqIdField = "role_assignment_id"};
  role.prepare = [](const Message& req, Message*) {
    return checkAssignment(static_cast<const v1::AssignRoleRequest&>(req));
  };
  role.keep = [](const Message& req, const Message& rec) {
    return attachedTo(static_cast<const v1::ListRoleAssignmentsRequest&>(req).assigned_resource(),
                      static_cast<const v1::RoleAssignment&>(rec).assigned_resource());
  };
  AddResource(registry, roles(), role);
  addRevoke(registry, roles(), "RevokeRoleAssignment", "role assignment");
  // The scenario is optional; without one nothing is seeded.
  if (opts.scenario != nullptr) {
    SeedRecords(grants(), opts.scenario->Seed("grants"));
    SeedRecords(roles(), opts.scenario->Seed("role_assignments"));
  }

  AddUnary<v1::CheckAuthorizationsRequest>(
      registry, "AccessPolicyService", "CheckAuthorizations", [](const auto&, const auto& req) {
        // From 1 to 50 checks are accepted, and both limits are tested before any check is
        // evaluated.
        if (req.checks().empty()) return Answer(invalid("at least one check is required"));
        if (req.checks_size() > 50) return Answer(invalid("at most 50 checks are allowed"));
        auto resp = std::make_unique<v1::CheckAuthorizationsResponse>();
        // One result is added per check in request order, which lets the caller match them by
        // position.
        for (const auto& check : req.checks()) resp->add_results()->set_allowed(allowed(check));
        return Answer(std::move(resp));
      });
}

}  // namespace velmora::standin
