#include "api/registry.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "schema/register_all.h"

namespace velmora::api {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::internal::DescriptorTable;

const DescriptorPool* pool() { return DescriptorPool::generated_pool(); }

// A file's descriptors, built the way reflection on one of its messages
// builds them, after every file is registered.
const google::protobuf::FileDescriptor* registered(const DescriptorTable* table) {
  schema::RegisterAll();
  google::protobuf::internal::AssignDescriptors(table);
  return pool()->FindFileByName(table->filename);
}

}  // namespace

void EnsureSchemaRegistered() { schema::RegisterAll(); }

const google::protobuf::FileDescriptor* SchemaFile(std::string_view name) {
  // The file alone when it is one of ours: a call's description needs no other.
  for (const DescriptorTable* table : schema::Tables()) {
    if (name == table->filename) return registered(table);
  }
  EnsureSchemaRegistered();
  return pool()->FindFileByName(std::string(name));
}

#define VELMORA_SCHEMA_FILE(stem)                                                                \
  const google::protobuf::FileDescriptor* File_velmora_v1_##stem##_proto() {                     \
    static const google::protobuf::FileDescriptor* f = SchemaFile("velmora/v1/" #stem ".proto"); \
    return f;                                                                                    \
  }
VELMORA_SCHEMA_FILE(access_policy)
VELMORA_SCHEMA_FILE(admin)
VELMORA_SCHEMA_FILE(apikey)
VELMORA_SCHEMA_FILE(background_job)
VELMORA_SCHEMA_FILE(common)
VELMORA_SCHEMA_FILE(credentials)
VELMORA_SCHEMA_FILE(decision_model)
VELMORA_SCHEMA_FILE(embedder)
VELMORA_SCHEMA_FILE(extension)
VELMORA_SCHEMA_FILE(llm)
VELMORA_SCHEMA_FILE(memory)
VELMORA_SCHEMA_FILE(ocr)
VELMORA_SCHEMA_FILE(ping)
VELMORA_SCHEMA_FILE(reranker)
VELMORA_SCHEMA_FILE(service_identity)
VELMORA_SCHEMA_FILE(space)
VELMORA_SCHEMA_FILE(system)
VELMORA_SCHEMA_FILE(user)
#undef VELMORA_SCHEMA_FILE

const google::protobuf::Descriptor* FindMessage(std::string_view fullName) {
  EnsureSchemaRegistered();
  return pool()->FindMessageTypeByName(std::string(fullName));
}

const google::protobuf::ServiceDescriptor* FindService(std::string_view fullName) {
  EnsureSchemaRegistered();
  return pool()->FindServiceByName(std::string(fullName));
}

const EnumTable& EnumTableFor(const google::protobuf::EnumDescriptor* d) {
  static std::mutex mu;
  static std::unordered_map<const google::protobuf::EnumDescriptor*, std::unique_ptr<EnumTable>>
      tables;
  std::lock_guard lock(mu);
  auto& slot = tables[d];
  if (!slot) {
    slot = std::make_unique<EnumTable>();
    if (d != nullptr) {
      for (int i = 0; i < d->value_count(); ++i) {
        const auto* v = d->value(i);
        slot->name.emplace(v->number(), v->name());  // the first name of a number wins
        slot->value.emplace(v->name(), v->number());
      }
    }
  }
  return *slot;
}

std::string EnumString(const google::protobuf::EnumDescriptor* d, int32_t number) {
  const auto* v = d != nullptr ? d->FindValueByNumber(number) : nullptr;
  return v != nullptr ? v->name() : std::to_string(number);
}

}  // namespace velmora::api
