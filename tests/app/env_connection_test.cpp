// The environment a command runs in hands its variables and its notice
// stream to the connection step.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

#include "env/env.h"
#include "net/connection.h"

namespace velmora::env {
namespace {

using std::chrono::seconds;

class EnvConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.notices = &notices_;
    // Only this environment asks for the probes to be skipped; nothing
    // listens at these addresses, so a probe would fail.
    env_.lookupEnv = [](const char* name) {
      return std::string(std::string_view(name) == "VELMORA_CLI_SKIP_CONNECT_PROBE" ? "true" : "");
    };
  }

  Env env_;
  std::ostringstream notices_;
};

TEST_F(EnvConnection, DialerUsesTheEnvsVariablesAndNotices) {
  auto conn = env_.Dialer()("example.invalid:1", seconds(1));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->Mode, net::kModeTLSSelfSigned);
  EXPECT_EQ(notices_.str(),
            "Warning: connection to https://example.invalid:1 uses mode tls-self-signed: the "
            "server's certificate is not verified\n");
}

TEST_F(EnvConnection, ProcessConnectionUsesTheEnvsVariablesAndNotices) {
  env_.settings.serverAddress = "http://example.invalid:2";
  env_.settings.profileWarning = "Warning: ignoring profile file p: unreadable\n";
  auto conn = env_.Connection(seconds(1));
  ASSERT_TRUE(conn) << conn.error().message();
  EXPECT_EQ(conn->Mode, net::kModePlaintext);
  EXPECT_EQ(notices_.str(),
            "Warning: ignoring profile file p: unreadable\n"
            "Warning: connection to http://example.invalid:2 uses mode plaintext: requests and "
            "the API key travel unencrypted\n");
}

// The profile the settings' address came from is named by every road that
// dials that address, and by none that dials another (the installer's own).
TEST(EnvConnectionProfile, OnlyTheSettingsAddressNamesItsProfile) {
  Env env;
  std::ostringstream notices;
  env.notices = &notices;
  env.lookupEnv = [](const char*) { return std::string(); };
  // Nothing answers at a name that never resolves, so both TLS probes fail.
  env.settings.serverAddress = "https://example.invalid:1";
  env.settings.serverAddressProfile = "ci";
  const std::string withCommand =
      " (an https:// address is never reached in plaintext; for a server without TLS, give "
      "profile \"ci\" its http:// address: velmora profile update ci --url "
      "http://example.invalid:1)";
  const struct {
    const char* road;
    Result<net::ConnectionResult> got;
    std::string want;
  } cases[] = {
      {"connection", env.Connection(seconds(5)), withCommand},
      {"dialer, settings' address", env.Dialer()("https://example.invalid:1", seconds(5)),
       withCommand},
      {"dialer, another address", env.Dialer()("https://example.invalid:2", seconds(5)),
       " (an https:// address is never reached in plaintext; use http://example.invalid:2 for a "
       "server without TLS)"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.road;
    EXPECT_TRUE(c.got.error().message().ends_with(c.want))
        << c.road << ": " << c.got.error().message();
  }
  EXPECT_EQ(notices.str(), "");
}

}  // namespace
}  // namespace velmora::env
