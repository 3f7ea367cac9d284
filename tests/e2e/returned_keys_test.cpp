// A raw API key or enrollment credential the server hands back for the user
// to keep goes through the same escaping on every road and in every format:
// a hostile server's ESC, OSC, BEL, CR, NUL, C1 controls and bidirectional
// characters never reach the terminal as sent, and JSON still carries the
// same value.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

// Sixteen bytes of an identifier, as proto JSON writes bytes.
constexpr const char* kKeyID = "ESIzRFVmd4iZqrvM3e7/AA==";

// A key that starts as a real one and then tries the terminal: an OSC title
// ended by BEL, a carriage return, NUL, the C1 CSI, a right-to-left override
// and a tab.
std::string HostileKey() {
  std::string key = "vx_A\x1b]0;owned\x07";
  key += "B\rC";
  key += '\0';
  key += "D\xc2\x9b";
  key += "2JE\xe2\x80\xae";
  key += "F\tG";
  return key;
}

std::string Scenario() {
  const nlohmann::json key = {{"apiKeyId", kKeyID}, {"keyPrefix", "vx_A"}};
  nlohmann::json methods;
  methods["velmora.v1.UserService/CompleteUserEnrollment"]["reply"] = {{"apiKey", key},
                                                                       {"rawApiKey", HostileKey()}};
  methods["velmora.v1.ApiKeyService/CreateApiKey"]["reply"] = {{"apiKeyMetadata", key},
                                                               {"rawApiKey", HostileKey()}};
  methods["velmora.v1.UserService/CreateUserEnrollment"]["reply"] = {
      {"enrollment", {{"enrollmentId", kKeyID}, {"userId", kKeyID}}},
      {"enrollmentToken", HostileKey()}};
  methods["velmora.v1.UserService/InitializeSystem"]["reply"] = {{"rootApiKey", HostileKey()},
                                                                 {"userId", kKeyID}};
  return nlohmann::json{{"methods", methods}}.dump();
}

// How a format shows the key.
enum class Shown {
  kCell,  // a table or compact field
  kLine,  // a line or a label's value
  kJSON,  // the same value in the document, at the pointer
};

TEST(ReturnedKeys, EveryRoadEscapesTheKeyInEveryFormat) {
  standin::StandIn server({.scenario = Scenario()});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  const std::vector<std::string> enroll = {"user", "enroll", "--token", "vxe_credential",
                                           "--server-generate-key"};
  const std::vector<std::string> onboardIdentity = {
      "service-identity", "onboard", "-n",
      "worker",           "--grant", "READ_SPACE:EXACT:SPACE:" + std::string(kSpace)};
  // Each onboarding creates its own user.
  auto onboardUser = [](const char* email) {
    return std::vector<std::string>{"user", "onboard", "--email", email};
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> format;
    Shown shown;
    const char* pointer = "";
  };
  const Case cases[] = {
      {enroll, {"-f", "table"}, Shown::kCell},
      {enroll, {"-f", "compact"}, Shown::kCell},
      {enroll, {"-f", "quiet"}, Shown::kLine},
      {enroll, {"-f", "json"}, Shown::kJSON, "/rawApiKey"},
      {onboardIdentity, {"-f", "table"}, Shown::kCell},
      {onboardIdentity, {"-f", "compact"}, Shown::kCell},
      {onboardIdentity, {"-f", "quiet"}, Shown::kLine},
      {onboardIdentity, {"-f", "json"}, Shown::kJSON, "/rawApiKey"},
      {onboardUser("a@x.test"), {"-f", "table"}, Shown::kCell},
      {onboardUser("b@x.test"), {"-f", "compact"}, Shown::kCell},
      {onboardUser("c@x.test"), {"-f", "quiet"}, Shown::kLine},
      {onboardUser("d@x.test"), {"-f", "json"}, Shown::kJSON, "/enrollmentToken"},
      {{"apikey", "create"}, {"-f", "table"}, Shown::kCell},
      {{"apikey", "create"}, {"-f", "simple"}, Shown::kLine},
      {{"apikey", "create"}, {"-f", "json"}, Shown::kJSON, "/rawApiKey"},
      {{"init"}, {}, Shown::kLine},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), c.format.begin(), c.format.end());
    std::string name;
    for (const auto& a : args) name += (name.empty() ? "" : " ") + a;
    auto r = run.Run(args, "", {{"VELMORA_ENROLLMENT_TOKEN", std::nullopt}});
    ASSERT_EQ(r.status, 0) << name << "\n" << r.err;
    // Text shows C0 and C1 controls escaped; JSON writes C1 and the
    // bidirectional characters as \uXXXX too.
    std::vector<std::string> raws = {"\x1b", "\x07", "\r", std::string(1, '\0'), "\xc2\x9b"};
    if (c.shown == Shown::kJSON) raws.push_back("\xe2\x80\xae");
    for (const std::string& raw : raws) {
      EXPECT_EQ(r.out.find(raw), std::string::npos) << name << ": " << base::Quote(r.out);
      EXPECT_EQ(r.err.find(raw), std::string::npos) << name << ": " << base::Quote(r.err);
    }
    switch (c.shown) {
      case Shown::kCell:
        EXPECT_NE(r.out.find(base::EscapeCell(HostileKey())), std::string::npos)
            << name << ": " << base::Quote(r.out);
        break;
      case Shown::kLine:
        EXPECT_NE(r.out.find(base::EscapeControls(HostileKey())), std::string::npos)
            << name << ": " << base::Quote(r.out);
        break;
      case Shown::kJSON: {
        auto doc = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << name << ": " << r.out;
        EXPECT_EQ(doc.value(nlohmann::json::json_pointer(c.pointer), std::string()), HostileKey())
            << name;
        break;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::testing
