#include "schema/register_all.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_util.h>
#include <google/protobuf/message.h>

#include <mutex>

#include "google/api/field_behavior.pb.h"
#include "google/rpc/status.pb.h"
#include "grpc/health/v1/health.pb.h"
#include "velmora/v1/access_policy.pb.h"
#include "velmora/v1/admin.pb.h"
#include "velmora/v1/apikey.pb.h"
#include "velmora/v1/background_job.pb.h"
#include "velmora/v1/common.pb.h"
#include "velmora/v1/credentials.pb.h"
#include "velmora/v1/decision_model.pb.h"
#include "velmora/v1/embedder.pb.h"
#include "velmora/v1/extension.pb.h"
#include "velmora/v1/llm.pb.h"
#include "velmora/v1/memory.pb.h"
#include "velmora/v1/ocr.pb.h"
#include "velmora/v1/ping.pb.h"
#include "velmora/v1/reranker.pb.h"
#include "velmora/v1/service_identity.pb.h"
#include "velmora/v1/space.pb.h"
#include "velmora/v1/system.pb.h"
#include "velmora/v1/user.pb.h"

namespace velmora::schema {
namespace {

using google::protobuf::internal::DescriptorTable;

const DescriptorTable* const kTables[] = {
    &descriptor_table_velmora_2fv1_2faccess_5fpolicy_2eproto,
    &descriptor_table_velmora_2fv1_2fadmin_2eproto,
    &descriptor_table_velmora_2fv1_2fapikey_2eproto,
    &descriptor_table_velmora_2fv1_2fbackground_5fjob_2eproto,
    &descriptor_table_velmora_2fv1_2fcommon_2eproto,
    &descriptor_table_velmora_2fv1_2fcredentials_2eproto,
    &descriptor_table_velmora_2fv1_2fdecision_5fmodel_2eproto,
    &descriptor_table_velmora_2fv1_2fembedder_2eproto,
    &descriptor_table_velmora_2fv1_2fextension_2eproto,
    &descriptor_table_velmora_2fv1_2fllm_2eproto,
    &descriptor_table_velmora_2fv1_2fmemory_2eproto,
    &descriptor_table_velmora_2fv1_2focr_2eproto,
    &descriptor_table_velmora_2fv1_2fping_2eproto,
    &descriptor_table_velmora_2fv1_2freranker_2eproto,
    &descriptor_table_velmora_2fv1_2fservice_5fidentity_2eproto,
    &descriptor_table_velmora_2fv1_2fspace_2eproto,
    &descriptor_table_velmora_2fv1_2fsystem_2eproto,
    &descriptor_table_velmora_2fv1_2fuser_2eproto,
    &descriptor_table_google_2fapi_2ffield_5fbehavior_2eproto,
    &descriptor_table_google_2frpc_2fstatus_2eproto,
    &descriptor_table_grpc_2fhealth_2fv1_2fhealth_2eproto,
};

// The runtime's own schema files (descriptor.proto and the well-known types)
// would add themselves at start-up, through the runner object of each file;
// the link routes that runner here (see CMakeLists.txt), and they are added
// with the rest instead. Written during static initialisation only, on one
// thread.
constexpr int kMaxDeferred = 32;
const DescriptorTable* deferred[kMaxDeferred];
int deferredCount = 0;

// What the static registration of a generated file does: its imports first,
// each file once. The runtime's own files (descriptor.proto and the
// well-known types) were added when the library loaded and are skipped.
void add(const DescriptorTable* table) {
  if (table == nullptr || table->is_initialized) return;
  table->is_initialized = true;
  for (int i = 0; i < table->num_deps; ++i) add(table->deps[i]);
  google::protobuf::DescriptorPool::InternalAddGeneratedFile(table->descriptor, table->size);
  google::protobuf::MessageFactory::InternalRegisterGeneratedFile(table);
}

}  // namespace
}  // namespace velmora::schema

#define VELMORA_RUNNER_CTOR \
  _ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE
#define VELMORA_PASTE2(a, b) a##b
#define VELMORA_PASTE(a, b) VELMORA_PASTE2(a, b)
extern "C" {
void VELMORA_PASTE(__real_,
                   VELMORA_RUNNER_CTOR)(void* runner,
                                        const google::protobuf::internal::DescriptorTable*);
void VELMORA_PASTE(__wrap_,
                   VELMORA_RUNNER_CTOR)(void* runner,
                                        const google::protobuf::internal::DescriptorTable* table) {
  using velmora::schema::deferred;
  using velmora::schema::deferredCount;
  if (deferredCount < velmora::schema::kMaxDeferred) {
    deferred[deferredCount++] = table;
  } else {
    VELMORA_PASTE(__real_, VELMORA_RUNNER_CTOR)(runner, table);
  }
}
}
#undef VELMORA_PASTE
#undef VELMORA_PASTE2
#undef VELMORA_RUNNER_CTOR

namespace velmora::schema {

void RegisterAll() {
  // The runtime's per-file once-flags are never taken here, so a first use
  // that calls this from inside one cannot deadlock against another thread.
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::internal::InitProtobufDefaults();
    for (int i = 0; i < deferredCount; ++i) add(deferred[i]);
    for (const DescriptorTable* table : kTables) add(table);
  });
}

std::span<const DescriptorTable* const> Tables() { return kTables; }

}  // namespace velmora::schema
