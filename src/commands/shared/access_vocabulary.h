// The command-line vocabulary of access policies: enumeration tokens as users
// type them (any case, "-" for "_", the enumeration's prefix optional, the
// zero value never accepted), their short printed names, typed policy targets,
// permission rules, and the compact rule syntax
// OPERATION:SELECTOR[:RESOURCE_KIND[:RESOURCE_UUID]] of API-key ceilings and
// onboarding grants. Everything here is a pure function.
//
//   auto op = parseAccessPolicyOperation("read-space");          // 302
//   auto rule = parseAuthorizationRule("READ_SPACE:EXACT:SPACE:<uuid>");
//   accessPolicyTargetDescription(&rule->assigned_resource());  // "SPACE:<uuid>"
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "velmora/v1/access_policy.pb.h"

namespace velmora::commands::shared {

// Trims, upper-cases and turns every "-" into "_"; inner blanks stay.
std::string normalizeEnumToken(std::string_view raw);

// The number of a non-zero value named by raw (with or without prefix), or
// "invalid <label> \"<raw>\" (expected one of: <short names>)".
Result<int32_t> parseAccessPolicyEnum(std::string_view raw, std::string_view prefix,
                                      const std::map<std::string, int32_t>& values,
                                      std::string_view label);
// The short names of the non-zero values, sorted by byte order.
std::vector<std::string> accessPolicyEnumChoices(std::string_view prefix,
                                                 const std::map<std::string, int32_t>& values);

Result<v1::AccessPolicyOperation> parseAccessPolicyOperation(std::string_view raw);
Result<v1::AccessPolicySelector> parseAccessPolicySelector(std::string_view raw);
Result<v1::BuiltInRole> parseAccessPolicyRole(std::string_view raw);
// Also reads MEMORY_SPACE as SPACE (not listed among the choices).
Result<v1::AccessPolicyResourceKind> parseAccessPolicyResourceKind(std::string_view raw);

// Short names: the declared name without its prefix; UNSPECIFIED for 0; the
// decimal number of an undeclared value.
std::string accessPolicyOperationName(int32_t v);
std::string accessPolicySelectorName(int32_t v);
std::string accessPolicyResourceKindName(int32_t v);
std::string accessPolicyRoleName(int32_t v);

// The target named on the command line: the raw --resource-kind and
// --resource-id texts (or a fixed kind and a positional UUID) and whether
// each counts as supplied.
struct accessPolicyTargetOptions {
  std::string kind;
  std::string resourceID;
  bool kindSet = false;
  bool resourceIDSet = false;
};

// A typed target: INSTANCE takes no identifier, every other kind requires a
// UUID (used exactly as typed).
Result<v1::AccessPolicyTarget> buildAccessPolicyTargetForKind(int32_t kind,
                                                              std::string_view resourceIDRaw);
Result<v1::AccessPolicyTarget> buildAccessPolicyTarget(std::string_view kindRaw,
                                                       std::string_view resourceIDRaw);
// Operation, then selector; ANY and OWN refuse target values, EXACT and
// DIRECT_MEMBERS_OF require a kind.
Result<v1::AccessPolicyRule> buildAccessPolicyRule(std::string_view operationRaw,
                                                   std::string_view selectorRaw,
                                                   const accessPolicyTargetOptions& target);

// The compact rule syntax OPERATION:SELECTOR[:RESOURCE_KIND[:RESOURCE_UUID]].
Result<v1::AccessPolicyRule> parseAuthorizationRule(std::string_view raw);

// The kind of a target's choice (0 for none or no target) and its identifier
// bytes (empty for INSTANCE and an unset target).
std::pair<int32_t, std::string> accessPolicyTargetKindAndID(const v1::AccessPolicyTarget* target);
// "INSTANCE" (also for no target at all), "UNSPECIFIED" for a target without
// a choice, else "<KIND>:<uuid>" ("invalid-uuid" for malformed bytes).
std::string accessPolicyTargetDescription(const v1::AccessPolicyTarget* target);

}  // namespace velmora::commands::shared
