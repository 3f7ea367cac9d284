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

void RegisterAll() {
  // The runtime's per-file once-flags are never taken here, so a first use
  // that calls this from inside one cannot deadlock against another thread.
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::internal::InitProtobufDefaults();
    for (const DescriptorTable* table : kTables) add(table);
  });
}

std::span<const DescriptorTable* const> Tables() { return kTables; }

}  // namespace velmora::schema
