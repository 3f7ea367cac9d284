// The schema is registered on first use: building the tree and running a
// local command leave the generated pool empty of it, and the first look-up
// by name still finds every file.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "api/registry.h"
#include "app/root.h"
#include "support/run.h"

namespace velmora {
namespace {

bool inPool(const char* file) {
  return google::protobuf::DescriptorPool::generated_pool()->FindFileByName(file) != nullptr;
}

// The number of expectations that failed.
int runLocalCommandsThenLookUp() {
  testing::TempDir home;
  setenv("VELMORA_HOME_DIR", home.path().c_str(), 1);
  std::ostringstream out, err;
  for (const char* local : {"version", "--help"}) (void)app::Run({local}, {nullptr, &out, &err});
  int failures = 0;
  for (const char* file :
       {"velmora/v1/space.proto", "velmora/v1/common.proto", "velmora/v1/memory.proto"}) {
    if (inPool(file)) ++failures;
  }
  if (api::FindMessage("velmora.v1.Space") == nullptr) ++failures;
  if (!inPool("velmora/v1/user.proto")) ++failures;
  return failures;
}

// In a fresh process (the child runs the program again), so that nothing
// another test did has registered the schema.
TEST(SchemaRegistration, LocalCommandsLeaveItUnregistered) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(runLocalCommandsThenLookUp()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace velmora
