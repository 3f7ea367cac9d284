/*
 * Turns the words users type for operations, selectors, resource kinds and roles into enum values,
 * builds targets and rules from them, and turns stored values back into short names for printing.
 * Typed words are normalized, completed with the enum's prefix and looked up in the table from
 * api::EnumTableOf; printing strips the same prefix, so the printed name of a declared non-zero
 * value can be typed back in. Rules from separate flags and from the compact colon syntax both end
 * in buildAccessPolicyRule, which leaves the target to buildAccessPolicyTargetForKind. Failures
 * come back as Result errors, and no state is kept between calls.
 */
#include "commands/shared/access_vocabulary.h"

#include <algorithm>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "api/registry.h"
#include "base/text.h"
#include "base/uuid.h"

namespace velmora::commands::shared {
namespace {

// Each prefix serves both directions: the parser adds it when it is missing and shortName removes
// it. The text, with its trailing underscore, must match the declared enum names, or lookups fail
// and printed names keep their prefix.
constexpr std::string_view kOperationPrefix = "ACCESS_POLICY_OPERATION_";
constexpr std::string_view kSelectorPrefix = "ACCESS_POLICY_SELECTOR_";
constexpr std::string_view kKindPrefix = "ACCESS_POLICY_RESOURCE_KIND_";
constexpr std::string_view kRolePrefix = "BUILT_IN_ROLE_";

template <typename E>
const std::map<std::string, int32_t>& valuesOf() {
  return api::EnumTableOf<E>().value;
}

// Strips the prefix only if it is there: ACCESS_POLICY_OPERATION_READ_SPACE becomes READ_SPACE,
// while an undeclared value, which prints as a decimal number, passes through whole.
template <typename E>
std::string shortName(int32_t v, std::string_view prefix) {
  std::string name = api::EnumString(google::protobuf::GetEnumDescriptor<E>(), v);
  if (name.starts_with(prefix)) name.erase(0, prefix.size());
  return name;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

}  // namespace

std::string normalizeEnumToken(std::string_view raw) {
  // " read-space " becomes "READ_SPACE"; "read space" keeps its inner blank and so matches no enum
  // name later.
  std::string token = base::ToUpper(base::TrimSpace(raw));
  std::replace(token.begin(), token.end(), '-', '_');
  return token;
}

std::vector<std::string> accessPolicyEnumChoices(std::string_view prefix,
                                                 const std::map<std::string, int32_t>& values) {
  std::vector<std::string> out;
  for (const auto& [name, number] : values) {
    // Zero is left out because parseAccessPolicyEnum refuses it; the error text must not offer a
    // choice that would be rejected.
    if (number == 0) continue;
    out.push_back(name.starts_with(prefix) ? name.substr(prefix.size()) : name);
  }
  // The map is ordered by full name. Should one name lack the prefix, cutting the others would
  // break that order, so the short names are sorted again.
  std::sort(out.begin(), out.end());
  return out;
}

Result<int32_t> parseAccessPolicyEnum(std::string_view raw, std::string_view prefix,
                                      const std::map<std::string, int32_t>& values,
                                      std::string_view label) {
  std::string token = normalizeEnumToken(raw);
  // "any" and "ACCESS_POLICY_SELECTOR_ANY" end up as the same key, since a token that already has
  // the prefix is not given a second one.
  if (!token.starts_with(prefix)) token = std::string(prefix) + token;
  // A name whose number is zero is found but still falls through to the error, just like an
  // unknown word. The message quotes raw, so users see what they typed and not the normalized
  // token.
  if (auto it = values.find(token); it != values.end() && it->second != 0) return it->second;
  return Failf("invalid {} {} (expected one of: {})", label, base::Quote(raw),
               base::Join(accessPolicyEnumChoices(prefix, values), ", "));
}

Result<v1::AccessPolicyOperation> parseAccessPolicyOperation(std::string_view raw) {
  auto v = parseAccessPolicyEnum(raw, kOperationPrefix, valuesOf<v1::AccessPolicyOperation>(),
                                 "operation");
  if (!v) return std::unexpected(v.error());
  // The number was read from this enum's own table, so the cast yields a declared value.
  return static_cast<v1::AccessPolicyOperation>(*v);
}

Result<v1::AccessPolicySelector> parseAccessPolicySelector(std::string_view raw) {
  auto v =
      parseAccessPolicyEnum(raw, kSelectorPrefix, valuesOf<v1::AccessPolicySelector>(), "selector");
  if (!v) return std::unexpected(v.error());
  return static_cast<v1::AccessPolicySelector>(*v);
}

Result<v1::BuiltInRole> parseAccessPolicyRole(std::string_view raw) {
  auto v = parseAccessPolicyEnum(raw, kRolePrefix, valuesOf<v1::BuiltInRole>(), "role");
  if (!v) return std::unexpected(v.error());
  return static_cast<v1::BuiltInRole>(*v);
}

Result<v1::AccessPolicyResourceKind> parseAccessPolicyResourceKind(std::string_view raw) {
  const std::string token = normalizeEnumToken(raw);
  // Compared after normalizing, so "memory-space" matches too. Both spellings are listed because
  // the prefix is added only later, inside parseAccessPolicyEnum.
  if (token == "MEMORY_SPACE" || token == "ACCESS_POLICY_RESOURCE_KIND_MEMORY_SPACE") {
    return v1::ACCESS_POLICY_RESOURCE_KIND_SPACE;
  }
  auto v = parseAccessPolicyEnum(raw, kKindPrefix, valuesOf<v1::AccessPolicyResourceKind>(),
                                 "resource kind");
  if (!v) return std::unexpected(v.error());
  return static_cast<v1::AccessPolicyResourceKind>(*v);
}

std::string accessPolicyOperationName(int32_t v) {
  return shortName<v1::AccessPolicyOperation>(v, kOperationPrefix);
}
std::string accessPolicySelectorName(int32_t v) {
  return shortName<v1::AccessPolicySelector>(v, kSelectorPrefix);
}
std::string accessPolicyResourceKindName(int32_t v) {
  return shortName<v1::AccessPolicyResourceKind>(v, kKindPrefix);
}
std::string accessPolicyRoleName(int32_t v) { return shortName<v1::BuiltInRole>(v, kRolePrefix); }

// The inverse of accessPolicyTargetKindAndID. kind is a plain number that need not have come from
// the parser, which is why its range is checked here.
Result<v1::AccessPolicyTarget> buildAccessPolicyTargetForKind(int32_t kind,
                                                              std::string_view resourceIDRaw) {
  v1::AccessPolicyTarget target;
  if (kind == v1::ACCESS_POLICY_RESOURCE_KIND_INSTANCE) {
    if (!blank(resourceIDRaw)) return Fail("INSTANCE does not accept --resource-id");
    // Calling the mutable accessor is what selects the instance choice; the message itself stays
    // empty. Without the call the target would count as unset.
    target.mutable_instance();
    return target;
  }
  const std::string name = accessPolicyResourceKindName(kind);
  if (blank(resourceIDRaw)) return Failf("--resource-id is required for resource kind {}", name);
  auto id = base::uuidStringToBytes(resourceIDRaw);
  if (!id) return WrapErr(fmt::format("invalid {} resource ID", base::ToLower(name)), id.error());
  // Keeps FindFieldByNumber from returning null, which SetString must not be given. The bounds are
  // inclusive, so a kind numbered above DECISION_MODEL is refused until the upper bound moves. The
  // identifier is checked first: kind 0 with a blank ID reports the missing ID, not the kind.
  if (kind < v1::ACCESS_POLICY_RESOURCE_KIND_USER ||
      kind > v1::ACCESS_POLICY_RESOURCE_KIND_DECISION_MODEL) {
    return Failf("invalid resource kind {}", base::Quote(name));
  }
  // The choice's field number equals the kind's number.
  const auto* field = v1::AccessPolicyTarget::descriptor()->FindFieldByNumber(kind);
  // Setting the field through reflection also selects it as the target's choice, so one line
  // serves each kind that has an identifier.
  target.GetReflection()->SetString(&target, field, *id);
  return target;
}

Result<v1::AccessPolicyTarget> buildAccessPolicyTarget(std::string_view kindRaw,
                                                       std::string_view resourceIDRaw) {
  auto kind = parseAccessPolicyResourceKind(kindRaw);
  if (!kind) return std::unexpected(kind.error());
  return buildAccessPolicyTargetForKind(*kind, resourceIDRaw);
}

Result<v1::AccessPolicyRule> buildAccessPolicyRule(std::string_view operationRaw,
                                                   std::string_view selectorRaw,
                                                   const accessPolicyTargetOptions& target) {
  auto operation = parseAccessPolicyOperation(operationRaw);
  if (!operation) return std::unexpected(operation.error());
  auto selector = parseAccessPolicySelector(selectorRaw);
  if (!selector) return std::unexpected(selector.error());
  v1::AccessPolicyRule rule;
  rule.set_operation(*operation);
  rule.set_selector(*selector);
  if (*selector == v1::ACCESS_POLICY_SELECTOR_ANY || *selector == v1::ACCESS_POLICY_SELECTOR_OWN) {
    // Tests the supplied marks as well as the texts, so an explicitly empty --resource-kind is
    // refused for ANY and OWN instead of being ignored.
    if (target.kindSet || target.resourceIDSet || !target.kind.empty() ||
        !target.resourceID.empty()) {
      return Failf("{} does not accept --resource-kind or --resource-id",
                   accessPolicySelectorName(*selector));
    }
    return rule;
  }
  // An empty kind that is marked as supplied passes this test and fails in the kind parser
  // instead, with the list of valid kinds.
  if (!target.kindSet && target.kind.empty()) {
    return Failf("--resource-kind is required for selector {}",
                 accessPolicySelectorName(*selector));
  }
  auto assigned = buildAccessPolicyTarget(target.kind, target.resourceID);
  if (!assigned) return std::unexpected(assigned.error());
  *rule.mutable_assigned_resource() = std::move(*assigned);
  return rule;
}

// Checks the segments first and then hands the same texts to buildAccessPolicyRule, which parses
// them again. The early pass exists for its messages: they speak of segments, where the later ones
// would name flags that a compact rule does not have.
Result<v1::AccessPolicyRule> parseAuthorizationRule(std::string_view raw) {
  const std::vector<std::string> seg = base::Split(raw, ":");
  // Two segments suit ANY and OWN, three an INSTANCE target, four a kind with its UUID.
  if (seg.size() < 2 || seg.size() > 4) {
    return Fail("expected OPERATION:SELECTOR[:RESOURCE_KIND:RESOURCE_UUID]");
  }
  auto operation = parseAccessPolicyOperation(seg[0]);
  if (!operation) return std::unexpected(operation.error());
  auto selector = parseAccessPolicySelector(seg[1]);
  if (!selector) return std::unexpected(selector.error());
  const std::string selectorName = accessPolicySelectorName(*selector);
  if (*selector == v1::ACCESS_POLICY_SELECTOR_ANY || *selector == v1::ACCESS_POLICY_SELECTOR_OWN) {
    if (seg.size() > 2) {
      return Failf("selector {} rule must not include resource-kind or resource-UUID segments",
                   selectorName);
    }
  } else {
    // The size test must come first: with two segments, seg[2] does not exist.
    if (seg.size() == 2 || blank(seg[2])) {
      return Failf("selector {} rule requires a resource-kind segment", selectorName);
    }
    auto kind = parseAccessPolicyResourceKind(seg[2]);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == v1::ACCESS_POLICY_RESOURCE_KIND_INSTANCE) {
      // Decided by the segment count alone, so a blank fourth segment is refused as well.
      if (seg.size() == 4) return Fail("INSTANCE target must not include a resource-UUID segment");
    } else if (seg.size() == 3 || blank(seg[3])) {
      return Failf("{} target requires a resource-UUID segment",
                   accessPolicyResourceKindName(*kind));
    }
  }
  accessPolicyTargetOptions target;
  if (seg.size() > 2) {
    target.kind = seg[2];
    target.kindSet = true;
  }
  if (seg.size() > 3) {
    target.resourceID = seg[3];
    target.resourceIDSet = true;
  }
  return buildAccessPolicyRule(seg[0], seg[1], target);
}

std::pair<int32_t, std::string> accessPolicyTargetKindAndID(const v1::AccessPolicyTarget* target) {
  if (target == nullptr) return {0, ""};
  const int number = static_cast<int>(target->target_case());
  if (number == v1::AccessPolicyTarget::TARGET_NOT_SET) return {0, ""};
  // The instance choice is a message, not a string, so it must return before the GetString call
  // below.
  if (number == v1::AccessPolicyTarget::kInstance) {
    return {v1::ACCESS_POLICY_RESOURCE_KIND_INSTANCE, ""};
  }
  const auto* field = v1::AccessPolicyTarget::descriptor()->FindFieldByNumber(number);
  return {number, target->GetReflection()->GetString(*target, field)};
}

std::string accessPolicyTargetDescription(const v1::AccessPolicyTarget* target) {
  // Null has to be caught here: the helper returns kind 0 both for null and for a target without a
  // choice, yet the first prints as INSTANCE and the second as UNSPECIFIED.
  if (target == nullptr) return "INSTANCE";
  auto [kind, id] = accessPolicyTargetKindAndID(target);
  if (kind == v1::ACCESS_POLICY_RESOURCE_KIND_INSTANCE) return "INSTANCE";
  if (kind == 0) return "UNSPECIFIED";
  return accessPolicyResourceKindName(kind) + ":" + base::formatUUID(id);
}

}  // namespace velmora::commands::shared
