// The schema's start-up. In the program (and the helper linked as it is) a
// local command leaves the generated pool empty of the schema, a server
// command builds it on the main thread before any other thread uses it, and
// first uses on many threads at once, the runtime's well-known types
// included, never race. A server command that runs out of memory while the
// schema or a call's description is built ends with a message, never a
// signal.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <barrier>
#include <cstdlib>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/registry.h"
#include "app/root.h"
#include "standin/launch.h"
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

// The helper as the test's own child, killed after limit seconds (status 137).
testing::ProcessResult runHelper(const std::string& mode, const char* limit = "30") {
  return testing::RunProcess(
      {"/usr/bin/timeout", "-s", "KILL", limit, testing::BuiltProgram("schema_first_use"), mode});
}

TEST(SchemaRegistration, LocalCommandsLeaveItUnregisteredAndServerCommandsRegisterIt) {
  testing::TempDir home;
  auto r = testing::RunProcess({testing::BuiltProgram("schema_first_use"), "local"},
                               {.env = {{"VELMORA_HOME_DIR", home.path()}}});
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.out.starts_with("registered before main\n")) {
    // A build whose runtime cannot defer it: all of it is there from the start.
    EXPECT_EQ(r.out, "registered before main\nafter local commands: 4\nafter registration: 4\n");
  } else {
    EXPECT_EQ(r.out, "after local commands: 0\nafter registration: 4\n");
  }
}

// Each run a fresh process, so each use is the runtime's first; a run that
// builds part of the runtime lazily on several threads crashes, hangs or finds
// nothing in a good share of runs.
TEST(SchemaRegistration, FirstUsesOfVelmoraAndWellKnownTypesOnSixteenThreadsInFreshProcesses) {
  for (int run = 0; run < 40; ++run) {
    auto r = runHelper("threads");
    ASSERT_EQ(r.status, 0) << "run " << run << (r.status == 137 ? " hung" : "") << "\n" << r.err;
  }
}

// Swept through the address-space limits where the schema, the call
// descriptions or the workers run out: every run ends by itself, with status
// 0 or with status 1 and the reason, never by a signal.
TEST(SchemaRegistration, CreateBatchInASmallAddressSpaceEndsWithoutASignal) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  testing::TempDir files;
  for (int i = 0; i < 24; ++i) {
    testing::WriteFile(files / ("note" + std::to_string(i) + ".txt"), "note " + std::to_string(i));
  }
  // A space of its own per run: the stand-in refuses a memory it already
  // holds, so the files a run uploaded would fail the next run as duplicates.
  auto spaceOfRun = [](int kb) {
    std::string tail = std::to_string(kb);
    return "0b9e4c1e-8f3a-4a51-9d61-" + std::string(12 - tail.size(), '0') + tail;
  };
  for (int kb = 250000; kb <= 325000; kb += 5000) {
    SCOPED_TRACE(std::to_string(kb) + " KiB");
    testing::TempDir home;
    auto r = testing::RunProcess(
        {"/usr/bin/timeout", "-s", "KILL", "60", "/bin/bash", "-c",
         "ulimit -s 8192; ulimit -v " + std::to_string(kb) + "; exec \"$0\" \"$@\"",
         testing::BuiltProgram("velmora"), "--server", server.url("http"), "memory", "create-batch",
         "--space-id", spaceOfRun(kb), "--dir", files.path(), "--parallel", "8", "--no-follow"},
        {.env = {{"VELMORA_HOME_DIR", home.path()},
                 {"VELMORA_API_KEY", "server-key"},
                 {"VELMORA_PROFILE", std::nullopt},
                 {"VELMORA_SERVER_URL", std::nullopt},
                 {"NO_COLOR", "1"}}});
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << "\n" << r.err;
    if (r.status == 1) {
      // Where the workers started but the connection found no memory, each
      // upload fails with that reason and the summary names it.
      const bool uploadsFailedForMemory = r.err.ends_with(" uploads failed\n") &&
                                          r.out.find("Cannot allocate memory") != std::string::npos;
      EXPECT_TRUE(
          r.err.ends_with("Error: out of memory\n") ||
          r.err.ends_with("Error: failed to start worker: resource temporarily unavailable\n") ||
          r.err.ends_with("Error: failed to start worker: out of memory\n") ||
          uploadsFailedForMemory)
          << r.err << r.out;
    }
  }
}

// Every command that calls a server names services the schema has, and the
// check refuses a name the schema lacks, naming the command and the name.
TEST(SchemaRegistration, EveryCommandNamesServicesOfTheSchema) {
  auto root = app::NewRootCommand({});
  EXPECT_TRUE(app::CheckDeclaredCalls(*root));
  int servers = 0;
  // Only the commands that read and write the user's own files and streams
  // declare nothing: a command that forgot its calls would register the
  // schema at its first call, on whatever thread made it.
  const std::set<std::string> local = {"velmora completion", "velmora help", "velmora profile",
                                       "velmora version"};
  std::function<void(cli::Command&)> walk = [&](cli::Command& cmd) {
    for (const auto& sub : cmd.Commands()) walk(*sub);
    if (!cmd.DeclaredCalls().services.empty()) ++servers;
    if (!cmd.Runnable() || !cmd.DeclaredCalls().Local()) return;
    const std::string path = cmd.CommandPath();
    EXPECT_TRUE(
        std::any_of(local.begin(), local.end(),
                    [&](const std::string& l) { return path == l || path.starts_with(l + " "); }))
        << path << " declares no calls";
  };
  walk(*root);
  EXPECT_GT(servers, 100);

  cli::Command group({.use = "space"});
  group.Add({.use = "list", .calls = {.services = {"SpaceService"}}, .run = [](auto&, auto&) {
               return Status{};
             }});
  EXPECT_TRUE(app::CheckDeclaredCalls(group));
  group.Add({.use = "get", .calls = {.services = {"SpaceService", "SpaceServce"}}});
  auto st = app::CheckDeclaredCalls(group);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "space get calls SpaceServce, which is no service of the schema");
}

// A command builds at its start, on the main thread, everything of the
// schema its run uses: its calls (also those its worker threads make) build
// no descriptor or reflection later. A local command builds nothing.
TEST(SchemaRegistration, ACommandBuildsWhatItCallsAtItsStart) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  testing::TempDir files;
  for (int i = 0; i < 4; ++i) {
    testing::WriteFile(files / ("note" + std::to_string(i) + ".txt"), "note " + std::to_string(i));
  }
  testing::WriteFile(files / "key", "sk-provider-key-0123456789abcdef");
  ::chmod((files / "key").c_str(), 0600);
  testing::WriteFile(files / "decide.json",
                     R"({"state":{"text":"hi"},"questions":{"q":{"instructions":{"text":"ok?"},)"
                     R"("noul":{"trueCriterion":{"text":"y"},"falseCriterion":{"text":"n"}}}}})");
  const std::string space = "0b9e4c1e-8f3a-4a51-9d61-2f8e1d3c4b5a";
  const std::string id = "11111111-2222-3333-4444-555555555555";
  const std::vector<std::vector<std::string>> commands = {
      {"system", "version"},
      {"space", "list"},
      {"space", "create", "--name", "s"},
      {"space", "get", space},
      {"space", "access", "grant", "list", space},
      {"memory", "list", "--space-id", space},
      {"memory", "create", "--space-id", space, "--content", "hello"},
      {"memory", "create-batch", "--space-id", space, "--dir", files.path(), "--parallel", "4",
       "--no-follow"},
      {"memory", "retrieve", "--space-id", space, "--query", "q"},
      {"memory", "get", id},
      {"llm", "list"},
      {"embedder", "list"},
      {"reranker", "list"},
      {"decision-model", "list"},
      {"apikey", "list"},
      {"user", "list"},
      {"service-identity", "list"},
      {"extension", "list"},
      {"access-policy", "role-assignment", "list"},
      {"system", "health"},
      {"system", "instance"},
      {"system", "quickstart", "--provider", "openai", "--cred-api-key-file", files / "key",
       "--yes", "--no-space"},
      // Requests filled from JSON text.
      {"llm", "create", "--display-name", "l", "--provider-type", "OPENAI", "--endpoint-url",
       "https://api.openai.com/v1", "--model-identifier", "m", "--cred-api-key",
       "sk-provider-key-0123456789abcdef", "--supports-chat", "--client-config",
       R"({"a":{"b":[1,"x",null,true]}})"},
      {"decision-model", "create", "--display-name", "d", "--provider", "seno", "--endpoint-url",
       "http://127.0.0.1:8700", "--model", "seno-small", "--configuration", R"({"a":[1,2]})"},
      {"decision-model", "decide", id, "--input", files / "decide.json"},
      {"version"},
      {"doctor", "llm", "http://127.0.0.1:1/v1/chat/completions", "--timeout", "1s"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    testing::TempDir home;
    std::vector<std::string> argv = {
        "/usr/bin/timeout", "-s", "KILL", "60", testing::BuiltProgram("schema_first_use"), "calls"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()},
                                                {"VELMORA_SERVER_URL", server.url("http")},
                                                {"VELMORA_API_KEY", "server-key"},
                                                {"VELMORA_PROFILE", std::nullopt},
                                                {"NO_COLOR", "1"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nbuilt later:\n")) << r.out << r.err;
  }
}

// Every command that calls a server, run against the stand-in in an order
// where each finds the records the ones before it made, builds nothing of the
// schema after its start: the services it declares are all its calls use.
// `system install` calls its server only at the end of a whole installation
// (tests/e2e/install_test.cpp).
TEST(SchemaRegistration, EveryServerCommandBuildsNothingAfterItsStart) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  testing::TempDir home, files;
  testing::WriteFile(files / "note.txt", "note");
  testing::WriteFile(files / "key", "sk-provider-key-0123456789abcdef");
  ::chmod((files / "key").c_str(), 0600);
  testing::WriteFile(files / "plugin.jar", "PK\x03\x04jar");
  testing::WriteFile(files / "decide.json",
                     R"({"state":{"text":"hi"},"questions":{"q":{"instructions":{"text":"ok?"},)"
                     R"("noul":{"trueCriterion":{"text":"y"},"falseCriterion":{"text":"n"}}}}})");
  const std::string emb = "10000000-0000-4000-8000-000000000001";
  const std::string usr = "20000000-0000-4000-8000-000000000001";
  const std::string spc = "30000000-0000-4000-8000-000000000001";
  const std::string mem = "40000000-0000-4000-8000-000000000001";
  const std::string llm = "50000000-0000-4000-8000-000000000001";
  const std::string rrk = "60000000-0000-4000-8000-000000000001";
  const std::string dm = "70000000-0000-4000-8000-000000000001";
  const std::string grant = "80000000-0000-4000-8000-000000000001";
  const std::string role = "80000000-0000-4000-8000-000000000002";
  const std::string key = "90000000-0000-4000-8000-000000000001";
  const std::string enr = "a0000000-0000-4000-8000-000000000001";
  const std::string svc = "b0000000-0000-4000-8000-000000000001";
  const std::string ext = "c0000000-0000-4000-8000-000000000001";
  const std::string pol = "d0000000-0000-4000-8000-000000000001";
  const std::string creds = "--cred-api-key-file=" + files / "key";
  const std::string other = "--principal=" + usr;
  const std::vector<std::vector<std::string>> commands = {
      {"user", "create", "--id", usr, "--email", "u@x.test"},
      {"embedder", "create", "--id", emb, "--display-name", "e", "--provider-type", "openai",
       "--endpoint-url", "https://api.example.test", "--model-identifier", "m", "--dimensionality",
       "8", creds},
      {"embedder", "get", emb},
      {"embedder", "list"},
      {"embedder", "update", emb, "--description", "d"},
      {"embedder", "ping", emb, "--once"},
      {"embedder", "access", "grant", "create", emb, other, "--operation", "READ_EMBEDDER",
       "--selector", "EXACT"},
      {"embedder", "access", "grant", "list", emb},
      {"space", "create", "--id", spc, "--name", "s", "--embedder-id", emb},
      {"space", "get", spc},
      {"space", "list"},
      {"space", "update", spc, "--name", "t"},
      {"space", "access", "grant", "create", spc, other, "--operation", "READ_SPACE", "--selector",
       "EXACT"},
      {"space", "access", "grant", "list", spc},
      {"space", "access", "role", "list", spc},
      {"memory", "create", "--space-id", spc, "--content", "hello", "--id", mem},
      {"memory", "create-batch", "--space-id", spc, "--dir", files.path(), "--parallel", "2",
       "--no-follow"},
      {"memory", "get", mem},
      {"memory", "list", "--space-id", spc},
      {"memory", "retrieve", "q", "--space-id", spc},
      {"memory", "delete", mem, "--force"},
      {"llm", "create", "--id", llm, "--display-name", "l", "--provider-type", "OPENAI",
       "--endpoint-url", "https://api.openai.com/v1", "--model-identifier", "m", creds,
       "--supports-chat", "--client-config", R"({"a":{"b":[1,"x",null,true]}})"},
      {"llm", "get", llm},
      {"llm", "list"},
      {"llm", "update", llm, "--client-config", R"({"b":true})"},
      {"llm", "ping", llm, "--once"},
      {"llm", "access", "grant", "create", llm, other, "--operation", "READ_LLM", "--selector",
       "EXACT"},
      {"llm", "access", "grant", "list", llm},
      {"reranker", "create", "--id", rrk, "--display-name", "r", "--provider-type", "cohere",
       "--endpoint-url", "https://api.example.test", "--model-identifier", "m", creds},
      {"reranker", "get", rrk},
      {"reranker", "list"},
      {"reranker", "update", rrk, "--description", "d"},
      {"reranker", "ping", rrk, "--once"},
      {"reranker", "access", "grant", "create", rrk, other, "--operation", "READ_RERANKER",
       "--selector", "EXACT"},
      {"reranker", "access", "grant", "list", rrk},
      {"decision-model", "create", "--id", dm, "--display-name", "d", "--provider", "seno",
       "--endpoint-url", "http://127.0.0.1:8700", "--model", "seno-small", "--configuration",
       R"({"a":[1,2]})"},
      {"decision-model", "get", dm},
      {"decision-model", "list"},
      {"decision-model", "update", dm, "--configuration", R"({"b":1})"},
      {"decision-model", "decide", dm, "--input", files / "decide.json"},
      {"decision-model", "ping", dm, "--once"},
      {"decision-model", "access", "grant", "create", dm, other, "--operation",
       "READ_DECISION_MODEL", "--selector", "EXACT"},
      {"decision-model", "access", "grant", "list", dm},
      {"ping", "llm", llm, "--once"},
      {"access-policy", "check", "--check", "READ_SPACE:SPACE:" + spc},
      {"access-policy", "grant", "create", "--id", grant, other, "--operation", "READ_SPACE",
       "--selector", "EXACT", "--resource-kind", "SPACE", "--resource-id", spc},
      {"access-policy", "grant", "list", "--resource-kind", "SPACE", "--resource-id", spc},
      {"access-policy", "grant", "get", grant},
      {"access-policy", "grant", "revoke", grant},
      {"access-policy", "role-assignment", "assign", "--id", role, other, "--role", "SPACE_ADMIN",
       "--resource-kind", "SPACE", "--resource-id", spc},
      {"access-policy", "role-assignment", "list", "--resource-kind", "SPACE", "--resource-id",
       spc},
      {"access-policy", "role-assignment", "get", role},
      {"access-policy", "role-assignment", "revoke", role},
      {"space", "access", "role", "assign", spc, other, "--role", "SPACE_ADMIN"},
      {"apikey", "create", "--id", key},
      {"apikey", "get", key},
      {"apikey", "list"},
      {"apikey", "update", key, "--label", "a=b"},
      {"apikey", "delete", key},
      {"user", "get", usr},
      {"user", "list"},
      {"user", "update", usr, "--display-name", "u"},
      {"user", "enrollment", "create", usr, "--id", enr},
      {"user", "enrollment", "get", usr, enr},
      {"user", "enrollment", "list", usr},
      {"user", "enrollment", "revoke", usr, enr},
      // Refused by the server: the token is no enrollment's.
      {"user", "enroll", "--token", "vxe_nosuchtoken", "--server-generate-key"},
      {"user", "onboard", "--email", "o@x.test"},
      {"service-identity", "create", "--id", svc, "-n", "svc"},
      {"service-identity", "get", svc},
      {"service-identity", "list"},
      {"service-identity", "update", svc, "--description", "d"},
      {"service-identity", "transfer-ownership", svc, "--new-owner", usr},
      {"service-identity", "onboard", "-n", "svc2", "--grant", "READ_SPACE:EXACT:SPACE:" + spc},
      {"service-identity", "delete", svc},
      {"extension", "create", "--id", ext, "--display-name", "x", "--file", files / "plugin.jar"},
      {"extension", "get", ext},
      {"extension", "list"},
      {"extension", "delete", ext},
      {"ocr", "--file", files / "note.txt"},
      {"init"},
      {"system", "version"},
      {"system", "health"},
      {"system", "instance"},
      {"system", "drain"},
      {"system", "purge-jobs", "--older-than", "72h", "--dry-run"},
      {"system", "retrieve-log-policy", "create", "--policy-id", pol, "--display-name", "p",
       "--space-id", spc},
      {"system", "retrieve-log-policy", "get", pol},
      {"system", "retrieve-log-policy", "list"},
      {"system", "retrieve-log-policy", "delete", pol},
      // Incomplete (the provider is not reachable), with its receipt left
      // for the two that follow.
      {"system", "quickstart", "--provider", "openai", creds, "--yes"},
      {"system", "quickstart", "retry", "RUN", creds, "--yes"},
      {"system", "quickstart", "undo", "RUN", "--yes"},
      {"space", "transfer-ownership", spc, "--new-owner", usr},
      {"system", "transfer-ownership", "--new-owner", usr},
      {"space", "delete", spc},
      {"embedder", "delete", emb},
      {"llm", "delete", llm},
      {"reranker", "delete", rrk},
      {"decision-model", "delete", dm},
      {"user", "delete", usr},
  };
  // The server commands of the tree; each must be run above.
  std::set<std::string> left;
  auto root = app::NewRootCommand({});
  std::function<void(cli::Command&)> walk = [&](cli::Command& cmd) {
    for (const auto& sub : cmd.Commands()) walk(*sub);
    if (!cmd.DeclaredCalls().services.empty()) left.insert(cmd.CommandPath());
  };
  walk(*root);
  left.erase("velmora system install");

  for (std::vector<std::string> args : commands) {
    for (std::string& a : args) {
      if (a != "RUN") continue;
      // The receipt the quick start left.
      for (const auto& e : std::filesystem::directory_iterator(home / "quickstart")) {
        if (e.path().extension() == ".json") a = e.path().stem().string();
      }
    }
    SCOPED_TRACE(::testing::PrintToString(args));
    left.erase(root->Find(args).CommandPath());
    std::vector<std::string> argv = {
        "/usr/bin/timeout", "-s", "KILL", "60", testing::BuiltProgram("schema_first_use"), "calls"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()},
                                                {"VELMORA_SERVER_URL", server.url("http")},
                                                {"VELMORA_API_KEY", "server-key"},
                                                {"VELMORA_PROFILE", std::nullopt},
                                                {"NO_COLOR", "1"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    // It got as far as its calls: no usage, no flag or argument refused.
    EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nbuilt later:\n")) << r.out << r.err;
  }
  EXPECT_TRUE(left.empty()) << "not run: " << ::testing::PrintToString(left);
}

// What a command builds at its start is what its calls use and nothing more:
// no other service's file and not the runtime's descriptor.proto, which only
// filling messages from JSON text needs.
TEST(SchemaRegistration, ACommandBuildsNothingItDoesNotCall) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  const std::string timestamp =
      " google/protobuf/timestamp.proto google/protobuf/timestamp.proto (reflection)";
  const struct {
    std::vector<std::string> args;
    std::string built;
  } cases[] = {
      {{"system", "version"},
       timestamp + " velmora/v1/system.proto velmora/v1/system.proto (reflection)"},
      {{"space", "list"},
       " google/protobuf/empty.proto google/protobuf/empty.proto (reflection)" + timestamp +
           " velmora/v1/common.proto velmora/v1/common.proto (reflection)"
           " velmora/v1/space.proto velmora/v1/space.proto (reflection)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::TempDir home;
    std::vector<std::string> argv = {
        "/usr/bin/timeout", "-s", "KILL", "60", testing::BuiltProgram("schema_first_use"), "calls"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testing::RunProcess(argv, {.env = {{"VELMORA_HOME_DIR", home.path()},
                                                {"VELMORA_SERVER_URL", server.url("http")},
                                                {"VELMORA_API_KEY", "server-key"},
                                                {"VELMORA_PROFILE", std::nullopt},
                                                {"NO_COLOR", "1"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "built at start:" + c.built + "\nstatus 0\nbuilt later:\n") << r.err;
  }
}

}  // namespace
}  // namespace velmora
