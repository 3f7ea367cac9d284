// Built and run when the build is configured, linked as the program links the
// runtime, with the constructor of its registration object wrapped: the wrap
// that defers the schema's registration (src/schema/deferred_runtime_files.cpp)
// holds only if this ends with status 0.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_message_reflection.h>
#include <google/protobuf/timestamp.pb.h>

#include <type_traits>

using google::protobuf::internal::AddDescriptorsRunner;
using google::protobuf::internal::DescriptorTable;

#define RUNNER_CTOR _ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE
#define PASTE2(a, b) a##b
#define PASTE(a, b) PASTE2(a, b)

// The object holds nothing that the wrap would leave unset.
static_assert(std::is_empty_v<AddDescriptorsRunner>);

namespace {
const DescriptorTable* seen[256];
int seenCount = 0;
}  // namespace

extern "C" {
void PASTE(__real_, RUNNER_CTOR)(AddDescriptorsRunner*, const DescriptorTable*);
void PASTE(__wrap_, RUNNER_CTOR)(AddDescriptorsRunner*, const DescriptorTable* table) {
  if (seenCount < 256) seen[seenCount++] = table;
}
}

int main() {
  const DescriptorTable* timestamp = &descriptor_table_google_2fprotobuf_2ftimestamp_2eproto;
  // The runtime's own files construct one before main, through the wrap.
  bool wrapped = false;
  for (int i = 0; i < seenCount; ++i) wrapped = wrapped || seen[i] == timestamp;
  if (!wrapped) return 1;
  // Nothing else registered the file meanwhile.
  if (timestamp->is_initialized) return 2;
  if (google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          "google/protobuf/timestamp.proto") != nullptr) {
    return 3;
  }
  // The real constructor is the file's whole registration.
  alignas(AddDescriptorsRunner) unsigned char runner[sizeof(AddDescriptorsRunner)];
  PASTE(__real_, RUNNER_CTOR)(reinterpret_cast<AddDescriptorsRunner*>(runner), timestamp);
  if (!timestamp->is_initialized) return 4;
  const auto* file = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
      "google/protobuf/timestamp.proto");
  if (file == nullptr || file->FindMessageTypeByName("Timestamp") == nullptr) return 5;
  google::protobuf::Timestamp t;
  t.set_seconds(7);
  return t.GetDescriptor() == file->FindMessageTypeByName("Timestamp") ? 0 : 6;
}
