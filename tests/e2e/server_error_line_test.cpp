// A server's error message with line breaks and escape sequences stays on the
// one "Error:" line, its controls shown escaped, in every command that prints
// it: the unary calls, the streams that fail on their first receive.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/models_test_util.h"
#include "standin/launch.h"

namespace velmora::testing {
namespace {

constexpr const char* kID = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";

TEST(ServerErrorLine, ControlsInTheMessageStayOnOneLine) {
  const std::string id = kID;
  struct Case {
    std::string method;
    std::vector<std::string> args;
  } cases[] = {
      {"MemoryService/RetrieveMemory", {"memory", "retrieve", "--space-id", id, "what"}},
      {"MemoryService/RetrieveMemory",
       {"memory", "retrieve", "--space-id", id, "what", "--format", "json"}},
      {"UserService/GetUser", {"user", "get", id}},
      {"SpaceService/GetSpace", {"space", "get", id}},
      {"MemoryService/GetMemory", {"memory", "get", id}},
      {"EmbedderService/GetEmbedder", {"embedder", "get", id}},
      {"ServiceIdentityService/GetServiceIdentity", {"service-identity", "get", id}},
      {"PingService/Ping", {"ping", "embedder", id, "--count", "1"}},
  };
  for (const auto& c : cases) {
    const std::string where = ::testing::PrintToString(c.args);
    // The message mixes a line break before a false "Error:" prefix with a carriage return and the
    // terminal sequence that sets a window title, which the bell byte \x07 ends.
    standin::StandIn server(
        {.scenario =
             nlohmann::json{
                 {"methods",
                  {{"velmora.v1." + c.method,
                    {{"code", 3}, {"message", "first\nError: forged\r\x1b]0;title\x07 end"}}}}}}
                 .dump()});
    ASSERT_TRUE(server.ok()) << server.error();
    ModelRun run;
    run.server = server.url("http");
    auto r = run.Run(c.args);
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.err.find("\nError: forged"), std::string::npos) << where << "\n" << r.err;
    // The newline is not in this set because the output ends its own lines with it; the check
    // above covers the one from the message.
    EXPECT_EQ((r.out + r.err).find_first_of("\r\x1b\x07"), std::string::npos) << where << "\n"
                                                                              << r.err;
    // The escapes are Go-like: the bell appears as \a, while the escape byte, which has no short
    // name, appears as \x1b.
    EXPECT_NE(r.err.find("first\\nError: forged\\r\\x1b]0;title\\a end"), std::string::npos)
        << where << "\n"
        << r.err;
  }
}

}  // namespace
}  // namespace velmora::testing
