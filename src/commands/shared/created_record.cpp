/*
 * Gives the create replies one overloaded name for fetching the new record's identifier, so that
 * calling code can treat the different message types alike. The returned views point at the
 * message's own text, so the message must outlive them and stay unchanged meanwhile. An identifier
 * that is not set reads as empty text and raises no error.
 */
#include "commands/shared/created_record.h"

#include "velmora/v1/access_policy.pb.h"
#include "velmora/v1/admin.pb.h"
#include "velmora/v1/decision_model.pb.h"
#include "velmora/v1/embedder.pb.h"
#include "velmora/v1/extension.pb.h"
#include "velmora/v1/llm.pb.h"
#include "velmora/v1/memory.pb.h"
#include "velmora/v1/reranker.pb.h"
#include "velmora/v1/service_identity.pb.h"
#include "velmora/v1/space.pb.h"
#include "velmora/v1/user.pb.h"

namespace velmora::commands::shared {

std::string_view CreatedRecordID(const v1::AuthorizationGrant& r) { return r.grant_id(); }
// This reply wraps its record, so the identifier sits one level down. If llm is not set, the
// protobuf getter returns the default instance, whose llm_id is empty.
std::string_view CreatedRecordID(const v1::CreateLLMResponse& r) { return r.llm().llm_id(); }
std::string_view CreatedRecordID(const v1::CreateRetrieveMemoryLogPolicyResponse& r) {
  return r.policy().policy_id();
}
std::string_view CreatedRecordID(const v1::DecisionModel& r) { return r.decision_model_id(); }
std::string_view CreatedRecordID(const v1::Embedder& r) { return r.embedder_id(); }
std::string_view CreatedRecordID(const v1::Extension& r) { return r.extension_id(); }
std::string_view CreatedRecordID(const v1::Memory& r) { return r.memory_id(); }
std::string_view CreatedRecordID(const v1::Reranker& r) { return r.reranker_id(); }
std::string_view CreatedRecordID(const v1::RoleAssignment& r) { return r.role_assignment_id(); }
std::string_view CreatedRecordID(const v1::ServiceIdentity& r) { return r.service_identity_id(); }
std::string_view CreatedRecordID(const v1::Space& r) { return r.space_id(); }
std::string_view CreatedRecordID(const v1::User& r) { return r.user_id(); }

}  // namespace velmora::commands::shared
