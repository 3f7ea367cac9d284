// Linked into the program only, with its link routing the constructor of the
// runtime's registration object (AddDescriptorsRunner, one static object per
// generated file, the runtime's own files included) here: each file's
// registration is kept for schema::RegisterAll instead of running before
// main. A local command then never parses the schema. The build checks when
// it configures that the constructor exists and that the real one is what
// registers the file (cmake/check_runner_wrap.cpp).
#include <google/protobuf/generated_message_reflection.h>

#include "schema/register_all.h"

#define VELMORA_RUNNER_CTOR \
  _ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE
#define VELMORA_PASTE2(a, b) a##b
#define VELMORA_PASTE(a, b) VELMORA_PASTE2(a, b)
#define VELMORA_REAL VELMORA_PASTE(__real_, VELMORA_RUNNER_CTOR)
#define VELMORA_WRAP VELMORA_PASTE(__wrap_, VELMORA_RUNNER_CTOR)

using google::protobuf::internal::AddDescriptorsRunner;
using google::protobuf::internal::DescriptorTable;

extern "C" {
void VELMORA_REAL(AddDescriptorsRunner* runner, const DescriptorTable* table);
void VELMORA_WRAP(AddDescriptorsRunner* runner, const DescriptorTable* table);
}

namespace {

// The runtime's own registration of one file, as its static object makes it.
void registerFile(const DescriptorTable* table) {
  // An object without state (checked when the build is configured): the
  // constructor is all it does.
  alignas(AddDescriptorsRunner) unsigned char runner[sizeof(AddDescriptorsRunner)];
  VELMORA_REAL(reinterpret_cast<AddDescriptorsRunner*>(runner), table);
}

}  // namespace

extern "C" void VELMORA_WRAP(AddDescriptorsRunner* runner, const DescriptorTable* table) {
  if (!velmora::schema::Defer(table, registerFile)) VELMORA_REAL(runner, table);
}
