#include "schema/register_all.h"

#include <google/protobuf/generated_message_util.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string_view>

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

// The files whose static registration was deferred (see
// deferred_runtime_files.cpp), in the order their registrations ran, with
// the runtime's own registration of one file. Written before main only, on
// one thread.
constexpr int kMaxDeferred = 64;
const DescriptorTable* deferred[kMaxDeferred];
int deferredCount = 0;
void (*registerDeferred)(const DescriptorTable*) = nullptr;

enum class State { kNotBuilt, kBuilt, kFailed };
constinit std::atomic<State> state{State::kNotBuilt};
constinit std::mutex buildMutex;

void registerAll() {
  google::protobuf::internal::InitProtobufDefaults();
  // What each file's registration would have done before main, in the same
  // order. Nothing is built: a command builds what it calls (api::BuildCalls),
  // and the rest builds itself under the runtime's own locks on first use,
  // which is safe on any thread once every file is in the pool's database.
  for (int i = 0; i < deferredCount; ++i) registerDeferred(deferred[i]);
}

}  // namespace

bool Defer(const DescriptorTable* table, void (*registerFile)(const DescriptorTable*)) {
  if (deferredCount == kMaxDeferred) return false;
  registerDeferred = registerFile;
  deferred[deferredCount++] = table;
  return true;
}

void RegisterAll() {
  if (state.load(std::memory_order_acquire) == State::kBuilt) return;
  std::lock_guard lock(buildMutex);
  switch (state.load(std::memory_order_relaxed)) {
    case State::kBuilt:
      return;
    case State::kFailed:
      // The runtime is half built: building again over it corrupts it.
      throw std::bad_alloc();
    case State::kNotBuilt:
      break;
  }
  try {
    registerAll();
  } catch (...) {
    state.store(State::kFailed, std::memory_order_relaxed);
    throw;
  }
  state.store(State::kBuilt, std::memory_order_release);
}

std::span<const DescriptorTable* const> Tables() { return kTables; }

const DescriptorTable* TableOf(std::string_view filename) {
  for (const DescriptorTable* table : kTables) {
    if (filename == table->filename) return table;
  }
  for (int i = 0; i < deferredCount; ++i) {
    if (filename == deferred[i]->filename) return deferred[i];
  }
  return nullptr;
}

}  // namespace velmora::schema
