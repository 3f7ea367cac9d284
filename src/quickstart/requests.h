// Translation between the quick start's records and the server's resource
// messages: a Spec, the recorded resource ID and the provider key become a
// create request; an Embedder, LLM, Reranker or Space record becomes a
// Resource in the recipes' vocabulary (enum names without their prefix).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace velmora::v1 {
class CreateEmbedderRequest;
class CreateLLMRequest;
class CreateRerankerRequest;
class CreateSpaceRequest;
class Embedder;
class LLM;
class Reranker;
class Space;
}  // namespace velmora::v1

namespace google::protobuf {
template <typename Element>
class RepeatedField;
}  // namespace google::protobuf

namespace velmora::quickstart {

struct Resource;
struct Spec;

using CreateRequest = std::variant<v1::CreateEmbedderRequest, v1::CreateLLMRequest,
                                   v1::CreateRerankerRequest, v1::CreateSpaceRequest>;

// The create request of the spec's kind under the resource ID (UUID text),
// giving model resources the key as an inline API key. Nothing is returned
// when any field cannot be expressed on the wire.
Result<CreateRequest> buildQuickstartCreateRequest(std::string_view id, std::string_view key,
                                                   const Spec& spec);

Result<Resource> quickstartEmbedderResource(const v1::Embedder* record);
Result<Resource> quickstartLLMResource(const v1::LLM* record);
Result<Resource> quickstartRerankerResource(const v1::Reranker* record);
Result<Resource> quickstartSpaceResource(const v1::Space* record);

// Modality names without "MODALITY_", in order.
std::vector<std::string> quickstartModalities(const google::protobuf::RepeatedField<int>& values);
// "" for 0, else the dialect's name without "DASHSCOPE_API_DIALECT_".
std::string quickstartDialect(int32_t value);

}  // namespace velmora::quickstart
