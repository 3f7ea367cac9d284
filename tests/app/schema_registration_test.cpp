// The schema is registered on first use: building the tree and running a
// local command leave the generated pool empty of it, and the first look-up
// by name still finds every file.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "api/registry.h"
#include "app/root.h"
#include "support/run.h"
#include "velmora/v1/embedder.pb.h"
#include "velmora/v1/llm.pb.h"
#include "velmora/v1/memory.pb.h"
#include "velmora/v1/ping.pb.h"
#include "velmora/v1/reranker.pb.h"
#include "velmora/v1/space.pb.h"
#include "velmora/v1/user.pb.h"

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

// The first uses of the schema, each on its own thread and all at once: the
// look-ups the calls make by file, reflection on messages of several files
// (which shares imports between them) and a look-up by name. The number of
// uses that found nothing.
int firstUsesOnManyThreadsAtOnce() {
  std::vector<std::function<bool()>> uses;
  for (const char* file :
       {"velmora/v1/reranker.proto", "velmora/v1/llm.proto", "velmora/v1/embedder.proto",
        "velmora/v1/memory.proto", "velmora/v1/space.proto", "velmora/v1/user.proto",
        "velmora/v1/ping.proto", "velmora/v1/system.proto"}) {
    uses.emplace_back([file] { return api::SchemaFile(file) != nullptr; });
  }
  uses.emplace_back([] { return v1::Reranker::descriptor() != nullptr; });
  uses.emplace_back([] { return v1::LLMCapabilities::descriptor() != nullptr; });
  uses.emplace_back([] { return v1::Embedder::descriptor() != nullptr; });
  uses.emplace_back([] { return v1::Memory::descriptor() != nullptr; });
  uses.emplace_back([] { return v1::SpaceEmbedder::descriptor() != nullptr; });
  uses.emplace_back([] { return !v1::User().GetTypeName().empty(); });
  uses.emplace_back([] { return v1::PingClientMessage::descriptor() != nullptr; });
  uses.emplace_back([] { return api::FindMessage("velmora.v1.Space") != nullptr; });

  std::barrier start(static_cast<std::ptrdiff_t>(uses.size()));
  std::vector<int> found(uses.size(), 0);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < uses.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      found[i] = uses[i]() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  int missing = 0;
  for (int f : found) missing += 1 - f;
  return missing;
}

// Each run in a fresh process, so each is the schema's first use; a run that
// races on the runtime's tables corrupts the heap or finds nothing.
TEST(SchemaRegistration, FirstUsesOnManyThreadsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 30; ++run) {
    EXPECT_EXIT(std::exit(firstUsesOnManyThreadsAtOnce()), ::testing::ExitedWithCode(0), "")
        << "run " << run;
  }
}

}  // namespace
}  // namespace velmora
