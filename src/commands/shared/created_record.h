// The identifier of the record a create returns. A reply whose record has
// no identifier lacks its record, whatever else it holds: the call seam
// refuses it as it refuses an empty reply. Every reply a create prints has
// its overload here.
#pragma once

#include <string_view>

namespace velmora::v1 {
class AuthorizationGrant;
class CreateLLMResponse;
class CreateRetrieveMemoryLogPolicyResponse;
class DecisionModel;
class Embedder;
class Extension;
class Memory;
class Reranker;
class RoleAssignment;
class ServiceIdentity;
class Space;
class User;
}  // namespace velmora::v1

namespace velmora::commands::shared {

std::string_view CreatedRecordID(const v1::AuthorizationGrant& r);
std::string_view CreatedRecordID(const v1::CreateLLMResponse& r);
std::string_view CreatedRecordID(const v1::CreateRetrieveMemoryLogPolicyResponse& r);
std::string_view CreatedRecordID(const v1::DecisionModel& r);
std::string_view CreatedRecordID(const v1::Embedder& r);
std::string_view CreatedRecordID(const v1::Extension& r);
std::string_view CreatedRecordID(const v1::Memory& r);
std::string_view CreatedRecordID(const v1::Reranker& r);
std::string_view CreatedRecordID(const v1::RoleAssignment& r);
std::string_view CreatedRecordID(const v1::ServiceIdentity& r);
std::string_view CreatedRecordID(const v1::Space& r);
std::string_view CreatedRecordID(const v1::User& r);

}  // namespace velmora::commands::shared
