// Names and texts the program sends as Protocol Buffers strings must be
// UTF-8: a flag value that is not is refused before anything is sent, with a
// message naming the flag; a batch upload fails only the file whose name is
// not and sends the rest; the protobuf library's own complaint never shows.
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "e2e/memory_test_util.h"
#include "e2e/models_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

constexpr const char* kAnyRecordID = "3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13";
const std::string kLatin1Name = "caf\xe9";

// What the protobuf library writes when it is handed such a string.
bool ShowsLibraryComplaint(const std::string& err) {
  return err.find("String field") != std::string::npos ||
         err.find("invalid UTF-8 data") != std::string::npos;
}

TEST(UTF8Names, FlagValuesAreRefusedNamingTheFlag) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir files;
  WriteFile(files / "plugin.jar", "PK\x03\x04 jar bytes");
  const std::string id = kAnyRecordID;
  const struct {
    std::vector<std::string> args;
    std::string method;  // the call that must not go out
    std::string err;     // the whole of standard error
  } roads[] = {
      {{"space", "create", "--name", kLatin1Name, "--embedder-id", id},
       "CreateSpace",
       "Error: invalid UTF-8 in --name: \"caf\\xe9\"\n"},
      {{"space", "create", "--name", "s", "--embedder-id", id, "--label", "k=" + kLatin1Name},
       "CreateSpace",
       "Error: invalid UTF-8 in --label: \"k=caf\\xe9\"\n"},
      {{"space", "update", id, "--name", kLatin1Name},
       "UpdateSpace",
       "Error: invalid UTF-8 in --name: \"caf\\xe9\"\n"},
      {{"user", "create", "--id", id, "--email", "u@x.test", "-n", kLatin1Name},
       "CreateUser",
       "Error: invalid UTF-8 in --display-name: \"caf\\xe9\"\n"},
      {{"embedder", "create", "--display-name", "d", "--description", kLatin1Name,
        "--provider-type", "openai", "--endpoint-url", "https://api.example.test",
        "--model-identifier", "m", "--dimensionality", "8"},
       "CreateEmbedder",
       "Error: invalid UTF-8 in --description: \"caf\\xe9\"\n"},
      {{"llm", "create", "--display-name", "l", "--provider-type", "openai", "--endpoint-url",
        "https://api.example.test/v1", "--model-identifier", kLatin1Name},
       "CreateLLM",
       "Error: invalid UTF-8 in --model-identifier: \"caf\\xe9\"\n"},
      {{"extension", "create", "--display-name", kLatin1Name, "--file", files / "plugin.jar"},
       "CreateExtension",
       "Error: invalid UTF-8 in --display-name: \"caf\\xe9\"\n"},
      // Onboardings send their flags over several calls: refused before the first.
      {{"user", "onboard", "--email", "u@x.test", "-n", kLatin1Name},
       "CreateUser",
       "Error: invalid UTF-8 in --display-name: \"caf\\xe9\"\n"},
      {{"service-identity", "onboard", "-n", "si", "--grant", "READ_SPACE:ANY", "--key-label",
        "k=" + kLatin1Name},
       "CreateServiceIdentity",
       "Error: invalid UTF-8 in --key-label: \"k=caf\\xe9\"\n"},
      // Not a flag: the request field is named.
      {{"memory", "retrieve", "--space-id", id, kLatin1Name},
       "RetrieveMemory",
       "Error: invalid UTF-8 in request field message: \"caf\\xe9\"\n"},
  };
  for (const auto& road : roads) {
    const std::string where = base::Quote(base::Join(road.args, " "));
    ModelRun run;
    run.server = server.url("http");
    auto r = run.Run(road.args, "", {{"VELMORA_CRED_API_KEY", "k"}});
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.err, road.err) << where;
    EXPECT_FALSE(ShowsLibraryComplaint(r.err)) << where << "\n" << r.err;
    EXPECT_TRUE(RequestsOf(server, road.method).empty()) << where;
  }
  // The same commands with valid names go out as before.
  ModelRun run;
  run.server = server.url("http");
  auto ok = run.Run({"space", "create", "--name", "caf\xc3\xa9", "--embedder-id", id});
  EXPECT_EQ(ok.status, 0) << ok.err;
  ASSERT_EQ(RequestsOf(server, "CreateSpace").size(), 1u);
  EXPECT_EQ(RequestsOf(server, "CreateSpace")[0]["name"], "caf\xc3\xa9");
}

// One Latin-1 name among five good ones: that file is logged as failed with
// the reason, the other five go out in one batch.
TEST(UTF8Names, BatchFailsOnlyTheFileWhoseNameIsNotUTF8) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir files, work;
  for (int i = 1; i <= 5; ++i) WriteFile(files / ("good" + std::to_string(i) + ".txt"), "text");
  WriteFile(files / (kLatin1Name + ".txt"), "text");
  const std::string log = work / "upload.log";
  MemoryRun run;
  run.server = server.url("http");
  auto r = run.Run(
      {"memory", "create-batch", "--space-id", kSpace, "--dir", files.path(), "--log-file", log},
      "", {{"VELMORA_BATCH_POLL_INTERVAL_MS", "20"}});
  EXPECT_FALSE(ShowsLibraryComplaint(r.err)) << r.err;
  auto creates = CallsOf(server, "BatchCreateMemory");
  ASSERT_EQ(creates.size(), 1u) << r.out << r.err;
  const auto& sent = creates[0]["request"]["requests"];
  ASSERT_EQ(sent.size(), 5u);
  for (const auto& req : sent) {
    EXPECT_TRUE(req["metadata"]["filename"].get<std::string>().starts_with("good"));
  }
  std::ifstream in(log);
  std::string failed, line;
  int ok = 0;
  while (std::getline(in, line)) {
    if (line.find("\tOK\t") != std::string::npos) ++ok;
    if (line.find("FAILED") != std::string::npos) failed = line;
  }
  EXPECT_EQ(ok, 5);
  EXPECT_NE(failed.find("caf\\xe9.txt"), std::string::npos) << failed;
  EXPECT_NE(failed.find("invalid UTF-8 in file name"), std::string::npos) << failed;
}

}  // namespace
}  // namespace velmora::testing
