// The descriptor registry of the velmora.v1 schema and the name tables of its
// enums. Every schema file is compiled into the program. A command that talks
// to the server has the schema registered once, on the main thread, before it
// starts any thread (EnsureSchemaRegistered; see schema/register_all.h), and
// builds there what its calls use (BuildCalls); the lookups here make sure of
// the registration too.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <google/protobuf/generated_enum_reflection.h>

namespace google::protobuf {
class Descriptor;
class EnumDescriptor;
class FileDescriptor;
class ServiceDescriptor;
}  // namespace google::protobuf

namespace velmora::api {

// Registers every schema file with the generated pool, once per process
// (schema::RegisterAll): on the main thread before other threads use the
// schema. Throws std::bad_alloc when memory runs out, then and ever after.
void EnsureSchemaRegistered();

// Whether name is a service of the schema as BuildCalls names them.
bool IsService(std::string_view name);

// Registers the schema and builds what calls of the named services use: the
// call description of each of their RPCs, and the descriptors and reflection
// of every message and enum their requests and replies hold, at any depth.
// Services are named as api/rpcs.def names them ("SpaceService"), the
// standard health check as "grpc.health.v1.Health"; a name that is no
// service (IsService) builds nothing. With fromJSON it also builds what
// filling those messages from JSON text uses: the pool's public handle (it
// builds descriptor.proto), the messages' prototypes and the wrapper types
// the conversion describes options with. What is built stays built; calling
// it again builds only what is new. Called on the main thread before the
// command starts a thread, so that no thread of the command builds any part
// of the schema it uses. Throws std::bad_alloc when memory runs out.
void BuildCalls(std::span<const std::string_view> services, bool fromJSON);

// A registered file by name ("velmora/v1/common.proto"), or nullptr.
const google::protobuf::FileDescriptor* SchemaFile(std::string_view name);

// The registered file descriptors, one per schema file.
const google::protobuf::FileDescriptor* File_velmora_v1_access_policy_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_admin_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_apikey_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_background_job_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_common_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_credentials_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_decision_model_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_embedder_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_extension_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_llm_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_memory_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_ocr_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_ping_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_reranker_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_service_identity_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_space_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_system_proto();
const google::protobuf::FileDescriptor* File_velmora_v1_user_proto();

// Lookups by full name ("velmora.v1.Space", "velmora.v1.SpaceService"), or nullptr.
const google::protobuf::Descriptor* FindMessage(std::string_view fullName);
const google::protobuf::ServiceDescriptor* FindService(std::string_view fullName);

// The two tables of one enum: number to declared name and declared name to
// number. Built on first use and never changed afterwards.
struct EnumTable {
  std::map<int32_t, std::string> name;
  std::map<std::string, int32_t> value;
};
const EnumTable& EnumTableFor(const google::protobuf::EnumDescriptor* d);

template <typename E>
const EnumTable& EnumTableOf() {
  return EnumTableFor(google::protobuf::GetEnumDescriptor<E>());
}

// The declared name of a number, or the number in decimal digits when the
// schema has no name for it.
std::string EnumString(const google::protobuf::EnumDescriptor* d, int32_t number);

template <typename E>
std::string String(E v) {
  return EnumString(google::protobuf::GetEnumDescriptor<E>(), static_cast<int32_t>(v));
}

}  // namespace velmora::api
