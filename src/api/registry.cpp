#include "api/registry.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wrappers.pb.h>

#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "api/health_service.h"
#include "api/services.h"
#include "net/rpc_client.h"
#include "schema/register_all.h"

namespace velmora::api {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::internal::DescriptorTable;

const DescriptorPool* pool() { return DescriptorPool::generated_pool(); }

// A file's descriptors, built the way reflection on one of its messages
// builds them, after every file is registered. The file is looked up in the
// pool the way that build looks it up: the pool's public handle first builds
// the runtime's own descriptor.proto, which no call uses.
const google::protobuf::FileDescriptor* registered(const DescriptorTable* table) {
  schema::RegisterAll();
  google::protobuf::internal::AssignDescriptors(table);
  return DescriptorPool::internal_generated_pool()->FindFileByName(table->filename);
}

// The services of api/rpcs.def, each named once here.
#define VELMORA_EACH_SERVICE(X) \
  X(AccessPolicyService)        \
  X(AdminService)               \
  X(ApiKeyService)              \
  X(DecisionModelService)       \
  X(EmbedderService)            \
  X(ExtensionService)           \
  X(LLMService)                 \
  X(MemoryService)              \
  X(OcrService)                 \
  X(PingService)                \
  X(RerankerService)            \
  X(ServiceIdentityService)     \
  X(SpaceService)               \
  X(SystemService)              \
  X(UserService)

// The call descriptions of each service, from its list in api/rpcs.def.
#define VELMORA_SPEC_ADDRESS(Service, Method, Req, Reply, Shape) \
  &VELMORA_STUB_SPEC(Service, Method),
#define VELMORA_SERVICE_SPECS(Service) \
  constexpr const MethodSpec* k##Service##Specs[] = {VELMORA_RPCS_##Service(VELMORA_SPEC_ADDRESS)};
VELMORA_EACH_SERVICE(VELMORA_SERVICE_SPECS)
#undef VELMORA_SERVICE_SPECS
#undef VELMORA_SPEC_ADDRESS

struct ServiceSpecs {
  std::string_view name;
  std::span<const MethodSpec* const> specs;
};
#define VELMORA_SERVICE_ROW(Service) ServiceSpecs{#Service, k##Service##Specs},
constexpr ServiceSpecs kServices[] = {VELMORA_EACH_SERVICE(VELMORA_SERVICE_ROW)};
#undef VELMORA_SERVICE_ROW
#undef VELMORA_EACH_SERVICE

constexpr std::string_view kHealthService = "grpc.health.v1.Health";

// Builds the descriptors and reflection of the messages the methods send and
// receive and of every message and enum they hold, each file once; with
// fromJSON, what filling them from JSON text uses too.
void buildMessagesOf(const std::vector<const google::protobuf::MethodDescriptor*>& methods,
                     bool fromJSON) {
  using google::protobuf::Descriptor;
  std::vector<const Descriptor*> todo;
  for (const auto* m : methods) {
    todo.push_back(m->input_type());
    todo.push_back(m->output_type());
  }
  std::unordered_set<const Descriptor*> seen;
  std::set<std::string> files;
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  while (!todo.empty()) {
    const Descriptor* d = todo.back();
    todo.pop_back();
    if (d == nullptr || !seen.insert(d).second) continue;
    // Reflection that reaches a message field not set (to fill it or read
    // its default) asks for the prototype of its type, and the first ask in
    // a file takes the pool's public handle. Reading only set fields, as
    // rendering and redaction do, asks for none.
    if (fromJSON) factory->GetPrototype(d);
    files.insert(d->file()->name());
    for (int i = 0; i < d->field_count(); ++i) {
      const auto* f = d->field(i);
      if (const Descriptor* sub = f->message_type(); sub != nullptr) todo.push_back(sub);
      if (const auto* e = f->enum_type(); e != nullptr) files.insert(e->file()->name());
    }
  }
  // The conversion describes the options of what it converts with wrapper
  // messages.
  if (fromJSON) google::protobuf::BoolValue::descriptor();
  for (const std::string& name : files) {
    if (const DescriptorTable* table = schema::TableOf(name); table != nullptr) {
      google::protobuf::internal::AssignDescriptors(table);
    }
  }
}

// The row of a service of api/rpcs.def, or nullptr.
const ServiceSpecs* serviceRow(std::string_view name) {
  for (const ServiceSpecs& s : kServices) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

}  // namespace

void EnsureSchemaRegistered() { schema::RegisterAll(); }

bool IsService(std::string_view name) {
  return name == kHealthService || serviceRow(name) != nullptr;
}

void BuildCalls(std::span<const std::string_view> services, bool fromJSON) {
  EnsureSchemaRegistered();
  std::vector<const google::protobuf::MethodDescriptor*> methods;
  for (std::string_view name : services) {
    if (name == kHealthService) {
      if (const auto* m = healthCheckSpec().schema; m != nullptr) methods.push_back(m);
      continue;
    }
    const ServiceSpecs* row = serviceRow(name);
    if (row == nullptr) continue;
    for (const MethodSpec* spec : row->specs) {
      if (const auto* m = spec->Get().schema; m != nullptr) methods.push_back(m);
    }
  }
  buildMessagesOf(methods, fromJSON);
}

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
