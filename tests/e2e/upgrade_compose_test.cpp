// `velmora system upgrade` on an installation whose docker-compose.yml an
// older release wrote: the first upgrade brings it up to date, the second
// changes nothing and says so.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/support/installer_env.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Cuts text from the first `from` up to (not including) the next `to`.
std::string cut(std::string s, const std::string& from, const std::string& to) {
  auto a = s.find(from);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The early return then keeps erase from throwing on npos.
  EXPECT_NE(a, std::string::npos) << from;
  if (a == std::string::npos) return s;
  // The search for the end starts at the cut's own start, so earlier matches do not count: cutting
  // "abcdef" from "b" to "e" has a = 1 and b = 4 and leaves "aef". An empty end cuts to the end of
  // the text.
  auto b = to.empty() ? s.size() : s.find(to, a);
  EXPECT_NE(b, std::string::npos) << to;
  return s.erase(a, b - a);
}

class UpgradeCompose : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, and before the fixture's members are destroyed, so the path is
  // still valid here.
  void TearDown() override { StopFakeStandIns(fake.path()); }
  ProcessResult Run(std::vector<std::string> args) {
    args.insert(args.begin(), BuiltProgram("velmora"));
    RunOptions opts;
    opts.env = InstallerEnv(home.path(), fake.path(),
                            {"VELMORA_PROFILE", "VELMORA_API_KEY", "VELMORA_SERVER_URL",
                             "SUDO_USER", "SUDO_UID", "SUDO_GID", "DOCKER_HOST", "DOCKER_CONTEXT",
                             "JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"});
    return RunProcess(args, opts);
  }
  // Both directories last for the whole test, so each upgrade finds the installation and files
  // that earlier runs left.
  TempDir home, fake;
};

TEST_F(UpgradeCompose, BringsAnOlderComposeFileUpToDateOnce) {
  int rest = FreePort(), grpc = FreePort();
  auto inst =
      Run({"system", "install", "--handsfree", "--skip-verify", "--tls-disabled",
           "--checkmark-logger", "--rest-port", std::to_string(rest), "--grpc-port",
           std::to_string(grpc), "--profile-name", "alpha", "--db-password", "0123456789abcd"});
  ASSERT_EQ(inst.status, 0) << inst.err;
  std::string compose = home / "installs/local-docker/alpha/docker-compose.yml";
  // What an older release wrote: no grace period, no scratch volume, the
  // environment ending at DB_PASSWORD and the curl healthcheck.
  std::string old = ReadFile(compose);
  // The cut stops in front of the volumes key because the next cut needs that line as its start.
  old = cut(old, "    stop_grace_period:", "    volumes:");
  old = cut(old, "    volumes:\n      # Docker-managed", "    ports:");
  old = cut(old, "      DB_STARTUP_MAX_ATTEMPTS:", "    restart:");
  old = cut(old, "      # The server image has no shell", "      interval:");
  // The previous cut left the interval line in place, so the old test line goes right above it,
  // where the new one stood.
  old.insert(old.find("      interval: 30s"),
             "      test: [\"CMD-SHELL\", \"curl -fk https://localhost:8080/readyz || exit 1\"]\n");
  // The leading newline ties the match to a key in the first column; the service's own indented
  // volumes key cannot match.
  old = cut(old, "\nvolumes:\n", "");
  WriteFile(compose, old);

  auto first = Run({"system", "upgrade", "--skip-cli-check", "--skip-verify"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  // The text stops after the fourth name, so the other settings are covered only by the count.
  // stop_grace_period is among the 55 although it is not an environment variable.
  for (std::string want :
       {"Updated Docker Compose with 55 missing server setting(s): stop_grace_period, "
        "DB_STARTUP_MAX_ATTEMPTS, DB_STARTUP_RETRY_TIMEOUT_SECONDS, JAVA_TOOL_OPTIONS, ",
        "Added project-scoped Docker volume velmora-scratch at the server's /tmp",
        "Updated the server healthcheck to /app/healthcheck"}) {
    EXPECT_NE(first.out.find(want), std::string::npos) << want << "\n" << first.out;
  }
  std::string updated = ReadFile(compose);
  EXPECT_NE(updated.find("      - velmora-scratch:/tmp\n"), std::string::npos);
  EXPECT_NE(updated.find("      test: [\"CMD\", \"/app/healthcheck\"]\n"), std::string::npos);
  EXPECT_TRUE(updated.ends_with("\nvolumes:\n  velmora-scratch:\n    driver: local\n"));
  std::string calls = ReadFile(fake / "calls.log");
  // The upgrade creates a container from an image that must already be present, and the fake's
  // containers file must be empty once it has ended.
  EXPECT_NE(calls.find("docker create --pull=never ghcr.io/"), std::string::npos) << calls;
  EXPECT_EQ(ReadFile(fake / "containers"), "");

  auto second = Run({"system", "upgrade", "--skip-cli-check", "--skip-verify"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  for (std::string want :
       {"Docker Compose already forwards every server setting a fresh install forwards",
        "Scratch storage unchanged: the standard velmora-scratch volume is already mounted at /tmp",
        "Server healthcheck already uses /app/healthcheck"}) {
    EXPECT_NE(second.out.find(want), std::string::npos) << want << "\n" << second.out;
  }
  // Compares the whole file, so the second run's messages are backed by unchanged content.
  EXPECT_EQ(ReadFile(compose), updated);

  // A list-form environment is left as it is, with what to add by hand.
  std::string listForm = old;
  for (std::string key : {"DB_URL", "DB_USER", "DB_PASSWORD"}) {
    // The 8 covers the six spaces of indent and the ": " after the key: for DB_URL, 6 + 8 = 14
    // characters are replaced by "      - DB_URL=". The value after them stays as it was.
    listForm.replace(listForm.find("      " + key + ": "), key.size() + 8, "      - " + key + "=");
  }
  WriteFile(compose, listForm);
  auto refused = Run({"system", "upgrade", "--skip-cli-check", "--skip-verify"});
  // Declining to edit the compose file does not fail the upgrade, so the status is still 0.
  ASSERT_EQ(refused.status, 0) << refused.out << refused.err;
  std::string said = refused.out + refused.err;
  EXPECT_NE(said.find("Could not safely update " + compose + "; make sure services.server"),
            std::string::npos)
      << said;
  // This setting lies outside the environment block, so its absence shows that it was not added on
  // its own either.
  EXPECT_EQ(ReadFile(compose).find("stop_grace_period"), std::string::npos);
}

}  // namespace
}  // namespace velmora::testing
