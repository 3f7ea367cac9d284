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

}  // namespace
}  // namespace velmora::env
