/*
 * Runs the docker, compose and cosign code of the installer against fake programs placed first on
 * PATH, so no real daemon or registry is needed. A test writes key=value settings to a state file
 * that the fakes obey, runs a step or a Docker method, and then checks the result, the logger's
 * entries and the command lines the fakes added to calls.log. The state has to be written before
 * the code that is meant to see it runs, and it can be swapped between two runs of the same step.
 * Variables reach the code through a host view, either from the process or from a fixed map.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/environ.h"
#include "base/error.h"
#include "fakes/recording_logger.h"
#include "host/executor.h"
#include "host/probes.h"
#include "install/cosign.h"
#include "install/docker.h"
#include "install/install_test_util.h"
#include "install/settings.h"
#include "install/step.h"
#include "install/steps.h"
#include "net/context.h"
#include "state/files.h"
#include "support/run.h"
#include "support/scoped_env.h"

namespace velmora::install {
namespace {

using velmora::testing::ReadFile;
using velmora::testing::WriteFile;

// The host with the process's own variables, as the fakes set them.
host::HostView Process() { return {.env = base::ProcessEnv}; }

// A host whose variables are exactly vars.
host::HostView Handed(std::map<std::string, std::string> vars) {
  // The map is moved into the closure, so the view owns its variables and can outlive the call. A
  // name that is not in the map gives an empty string, so an absent variable and an empty one look
  // the same to the code under test.
  return {.env = [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  }};
}

// Puts the fake programs in effect for one test and holds the directory they share with it. The
// directory is declared before env, so env is destroyed first, while the directory its variables
// point at still exists.
struct Fakes {
  velmora::testing::TempDir dir;
  velmora::testing::ScopedEnv env;
  Fakes() {
    testutil::UseFakes(env, dir.path());
    // Either variable left over from the developer's shell would select another daemon, and the
    // sudo retry tested below would then be refused.
    env.Unset("DOCKER_HOST");
    env.Unset("DOCKER_CONTEXT");
  }
  // Replaces the whole file rather than adding to it, so settings from an earlier call are gone:
  // State("") takes away a digest set before.
  void State(const std::string& s) { WriteFile(dir / "state", s); }
  // The log does not exist until a fake has written to it; reading that as "" lets a test assert
  // that nothing was called.
  std::string Calls() const {
    return velmora::testing::PathExists(dir / "calls.log") ? ReadFile(dir / "calls.log") : "";
  }
  // A non-root executor that may escalate through the fake sudo.
  std::shared_ptr<host::Executor> UserExecutor() {
    return std::make_shared<host::HostExecutor>(false, false, state::InvokingUser{.Username = "u"},
                                                base::ProcessEnv, net::Context());
  }
};

// The vectors are compared whole because order matters to compose: project, files, profiles and
// env file belong before the subcommand, while -d and -v belong after it. Empty project and env
// file arguments leave out their flags altogether instead of passing empty values. The final true
// of composeDownArgs is what adds -v, which also removes volumes.
TEST(DockerPackage, ComposeCommandLines) {
  EXPECT_EQ(Docker::composeUpArgs({"a.yml"}, {"p"}, "", ""),
            (std::vector<std::string>{"compose", "-f", "a.yml", "--profile", "p", "up", "-d"}));
  EXPECT_EQ(Docker::composeUpArgs({"a.yml", "b.yml"}, {}, "/d/.env", "alpha"),
            (std::vector<std::string>{"compose", "-p", "alpha", "-f", "a.yml", "-f", "b.yml",
                                      "--env-file", "/d/.env", "up", "-d"}));
  EXPECT_EQ(Docker::composeDownArgs({"a.yml"}, {"local-db"}, "alpha", true),
            (std::vector<std::string>{"compose", "-p", "alpha", "-f", "a.yml", "--profile",
                                      "local-db", "down", "-v"}));
}

TEST(DockerPackage, ComposeFilesPerMode) {
  // With the second field false, the local database file and its profile join the base file, and
  // darwin-arm64 adds one more override at the end. Compose lets later files override earlier
  // ones, so the base file has to come first.
  ComposeProject local{"/i", false, "darwin-arm64", "alpha"};
  EXPECT_EQ(local.Files(),
            (std::vector<std::string>{"/i/docker-compose.yml", "/i/docker-compose.local-db.yml",
                                      "/i/docker-compose.macos-arm64.yml"}));
  EXPECT_EQ(local.Profiles(), (std::vector<std::string>{"local-db"}));
  // With that field true, only the base file remains and no profile is enabled.
  ComposeProject remote{"/i", true, "linux-amd64", "alpha"};
  EXPECT_EQ(remote.Files(), (std::vector<std::string>{"/i/docker-compose.yml"}));
  EXPECT_TRUE(remote.Profiles().empty());
}

TEST(DockerPackage, ImageDigestFromRepoDigests) {
  Fakes f;
  Docker d{net::Context()};
  // A sha256 digest is 64 hex characters, which is why the made-up digests here are padded to that
  // length.
  std::string hex(64, 'a');
  f.State("digest=" + hex + "\n");
  auto got = d.ImageDigest("r/img:1", nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, hex);
  // With no digest in the state the lookup has to return an error naming the image, not an empty
  // digest.
  f.State("");
  got = d.ImageDigest("r/img:1", nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no sha256 repo digest found for image r/img:1");
  EXPECT_NE(f.Calls().find("docker inspect --format={{json .RepoDigests}} r/img:1"),
            std::string::npos);
  // Several repository digests: the first sha256 one counts.
  std::string b(64, 'b');
  // The md5 entry comes first and is passed over; of the two sha256 entries the b one precedes the
  // a one, so b is the answer.
  f.State("repo_digests=mirror/img@md5:00,r/img@sha256:" + b + ",r/img@sha256:" + hex + "\n");
  got = d.ImageDigest("r/img:1", nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, b);
}

TEST(DockerPackage, ComposeUpFailureCarriesOutput) {
  Fakes f;
  f.State("compose_up=fail\n");
  Docker d{net::Context()};
  // The error joins three parts: the operation, the exit status, and on a new line what the
  // command printed. The last part is what tells a user that a port is taken.
  auto st = d.ComposeUp({f.dir / "none.yml"}, {}, "", "p", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "compose up failed: command failed: exit status 1\nError: port is already allocated");
}

TEST(DockerPackage, LoginPasswordOnlyOnStdin) {
  Fakes f;
  Docker d{net::Context()};
  fakes::RecordingLogger log;
  // The Docker lives on the stack, so the shared pointer gets a deleter that does nothing; the
  // default one would delete an object that was never allocated with new.
  step_DockerLogin step("ghcr.io", "me", "hunter2-secret",
                        std::shared_ptr<Docker>(&d, [](Docker*) {}));
  ASSERT_TRUE(step.Run(log));
  std::string calls = f.Calls();
  // "hunter2-secret" is 14 characters, so a count of 14 bytes also shows that no newline is sent
  // after the password.
  EXPECT_NE(calls.find("docker login ghcr.io -u me --password-stdin\nstdin 14 bytes\n"),
            std::string::npos)
      << calls;
  // Searching for the first part of the password also catches a log line that holds only a piece
  // of it.
  for (const auto& l : log.Lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  EXPECT_EQ(calls.find("hunter2"), std::string::npos);
}

TEST(VerifyAccess, DirectThenSudoThenRefused) {
  // The three steps share one Docker on purpose: the access mode is kept in it, so each part
  // starts from the mode the one before left behind.
  Fakes f;
  Docker d{net::Context()};
  fakes::RecordingLogger log;
  auto ex = f.UserExecutor();
  // Reachable directly: plain mode, no sudo call.
  step_VerifyAccess direct(&d, ex, false, Process());
  ASSERT_TRUE(direct.Run(log));
  EXPECT_FALSE(d.AccessViaSudo());
  EXPECT_EQ(f.Calls().find("sudo"), std::string::npos);

  // Only root reaches the daemon: sudo mode, and later commands go through sudo.
  f.State("info=fail\ninfo_sudo=ok\n");
  // Plain docker info now fails while the one under sudo works, which leaves sudo as the only way
  // to succeed.
  step_VerifyAccess viaSudo(&d, ex, false, Process());
  ASSERT_TRUE(viaSudo.Run(log)) << f.Calls() << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(d.AccessViaSudo());
  EXPECT_EQ(log.Of("loading-stop").back(), "Docker daemon is reachable (via sudo)");
  // The pull is given no hint about sudo, so it can only take the mode from what the step stored
  // in d. The fake sudo logs its own line and then the docker it starts logs another, hence the
  // two lines expected.
  ASSERT_TRUE(d.Pull("r/img:1", nullptr));
  EXPECT_NE(f.Calls().find("sudo docker pull r/img:1\ndocker via-sudo pull r/img:1\n"),
            std::string::npos)
      << f.Calls();

  // Another daemon selected: no sudo retry, the failure text, the mode kept.
  step_VerifyAccess refused(&d, ex, false, Handed({{"DOCKER_HOST", "tcp://elsewhere:2375"}}));
  auto st = refused.Run(log);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with(
      "docker installed but not reachable by the current user: exit status 1; "
      "run as root"))
      << st.error().message();
  // This is the mode set by the second step; a failed check does not reset it.
  EXPECT_TRUE(d.AccessViaSudo());
}

TEST(VerifyAccess, RootContextElsewhereRefusesSudo) {
  Fakes f;
  // Sudo would reach a daemon here, but root's docker context is a remote one, so that success
  // must not count as access to the local daemon.
  f.State("info=fail\ninfo_sudo=ok\ncontext_sudo=remote\n");
  Docker d{net::Context()};
  fakes::RecordingLogger log;
  step_VerifyAccess step(&d, f.UserExecutor(), false, Process());
  ASSERT_FALSE(step.Run(log));
  EXPECT_FALSE(d.AccessViaSudo());
}

// Builds one line of cosign output: a JSON envelope whose payload is the statement in base64. The
// closing newline lets two envelopes be joined into output with two documents.
std::string envelope(const std::string& statement) {
  return "{\"payloadType\":\"application/vnd.in-toto+json\",\"payload\":\"" +
         base::Base64Encode(statement) + "\"}\n";
}

TEST(VerifyImage, ExtractSubjectDigestCases) {
  // The second case has a sha256 digest in its second subject and still fails, so only the first
  // subject counts. Two envelopes in a row are a parse error, rather than the first one being
  // taken.
  std::string a(64, 'a'), b(64, 'b');
  struct Case {
    // An empty err marks a case that must succeed with want. Otherwise err is compared as a
    // prefix, so the message may go on with details.
    std::string out, want, err;
  } cases[] = {
      {envelope(R"({"subject":[{"digest":{"sha256":")" + a + R"("}}]})"), a, ""},
      {envelope(R"({"subject":[{"digest":{"sha512":"x"}},{"digest":{"sha256":")" + b + R"("}}]})"),
       "", "attestation subject has no sha256 digest"},
      {envelope(R"({"subject":[]})"), "", "attestation contains no subjects"},
      {"{\"payload\":\"\"}", "", "cosign output has empty payload"},
      {envelope("{}") + envelope("{}"), "", "failed to parse cosign output"},
      {"{\"payload\":\"%%%\"}", "", "failed to decode attestation payload"},
  };
  for (const auto& c : cases) {
    auto r = extractSubjectDigest(c.out);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.out;
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    }
  }
}

TEST(VerifyImage, PullAndSkipRunsNoSignatureTool) {
  Fakes f;
  auto d = std::make_shared<Docker>(net::Context());
  fakes::RecordingLogger log;
  step_VerifyImage step("r/img:1", d, std::make_shared<Cosign>(Process(), net::Context()), true,
                        DefaultProvenanceSettings());
  ASSERT_TRUE(step.Run(log));
  // Comparing the whole log shows that the pull was the sole command: no cosign, and no inspect
  // either, since this step was given no cell.
  EXPECT_EQ(f.Calls(), "docker pull r/img:1\n");
  EXPECT_EQ(log.Of("info").back(), "Skipping image provenance verification");
}

TEST(VerifyImage, VerifiedDigestMustMatchPulledOne) {
  Fakes f;
  std::string pulled(64, 'c'), attested(64, 'd');
  f.State("digest=" + pulled + "\n");
  // The fake docker reports the pulled digest from the state while the fake cosign prints this
  // file, so the two sources can be made to disagree.
  WriteFile(f.dir / "cosign.out",
            envelope(R"({"subject":[{"digest":{"sha256":")" + attested + R"("}}]})"));
  // The cosign cache goes under HOME, so this keeps it in the test's directory and makes the
  // TUF_ROOT checked below predictable.
  f.env.Set("HOME", f.dir.path());
  auto d = std::make_shared<Docker>(net::Context());
  fakes::RecordingLogger log;
  step_VerifyImage step("r/img:1", d, std::make_shared<Cosign>(Process(), net::Context()), false,
                        DefaultProvenanceSettings());
  auto st = step.Run(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "image digest mismatch: pulled sha256:" + pulled +
                                      " does not match attested sha256:" + attested);
  std::string calls = f.Calls();
  EXPECT_NE(calls.find(std::string("cosign verify-attestation --type ") + kAttestationType +
                       " --certificate-identity-regexp " + kCertIdentityRegexp),
            std::string::npos)
      << calls;
  EXPECT_NE(calls.find("--timeout 60s r/img:1 [TUF_ROOT=" + f.dir / ".sigstore" + "]"),
            std::string::npos);
  // A matching attestation passes.
  f.State("digest=" + attested + "\n");
  // The same step runs a second time with only the docker side changed, so it must ask for the
  // digest afresh and not reuse the one from the failed run.
  ASSERT_TRUE(step.Run(log));
  EXPECT_EQ(log.Of("success").back(), "Pulled image digest matches attested digest");
}

TEST(VerifyImage, UpToDateCellWhenThePullChangesNothing) {
  Fakes f;
  // Sixteen distinct characters plus 48 more make 64; the message expected below shows the first
  // twelve, 0123456789ab.
  std::string hex = "0123456789abcdef" + std::string(48, 'e');
  f.State("digest=" + hex + "\n");
  // The cell is how the step reports to its caller that nothing changed. It starts false, so true
  // at the end can only have come from the step.
  auto cell = NewBoolCell(false);
  fakes::RecordingLogger log;
  step_VerifyImage step("r/img:1", std::make_shared<Docker>(net::Context()),
                        std::make_shared<Cosign>(Process(), net::Context()), true,
                        DefaultProvenanceSettings(), cell);
  ASSERT_TRUE(step.Run(log));
  EXPECT_TRUE(*cell);
  EXPECT_EQ(log.Of("success").back(), "Image is already up to date (sha256:0123456789ab...)");
}

TEST(VerifyImage, UpToDateCellStaysFalseWhenThePullFetchedSomething) {
  // In the first case the digest goes from a to b across the pull. In the second there is none
  // beforehand, and that failed lookup must neither stop the step nor count as up to date.
  std::string a = "aaaaaaaaaaaa" + std::string(52, '1'), b = "bbbbbbbbbbbb" + std::string(52, '2');
  struct Case {
    std::string name, state;
  } cases[] = {
      {"the pull changed the image", "digest=" + a + "\ndigest_after_pull=" + b + "\n"},
      {"never pulled before", "digest_after_pull=" + a + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fakes f;
    f.State(c.state);
    auto cell = NewBoolCell(false);
    fakes::RecordingLogger log;
    step_VerifyImage step("r/img:1", std::make_shared<Docker>(net::Context()),
                          std::make_shared<Cosign>(Process(), net::Context()), true,
                          DefaultProvenanceSettings(), cell);
    ASSERT_TRUE(step.Run(log));
    EXPECT_FALSE(*cell);
    EXPECT_TRUE(log.Of("success").empty());
    // The digest is asked before the pull only when there is a cell.
    EXPECT_TRUE(f.Calls().starts_with("docker inspect")) << f.Calls();
  }
}

TEST(VerifyImage, FailuresReportedAtTheSpinnerAndReturned) {
  std::string hex(64, 'f');
  struct Case {
    std::string name, state;
    std::string spinnerFail;  // "" when every spinner stopped well
    std::string err;
  } cases[] = {
      {"pull fails", "pull=fail\n", "Failed to pull image",
       "failed to pull image r/img:1: command failed: exit status 1"},
      {"tool fails", "cosign=fail\n", "Image provenance verification failed",
       "cosign attestation verification failed: command failed: exit status 1\n"
       "Error: no matching attestations"},
      {"pulled digest unknown", "attested_digest=" + hex + "\n", "",
       "failed to get digest of pulled image: no sha256 repo digest found for image r/img:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so neither the state nor the call log carries over.
    Fakes f;
    f.env.Set("HOME", f.dir.path());
    f.State(c.state);
    fakes::RecordingLogger log;
    step_VerifyImage step("r/img:1", std::make_shared<Docker>(net::Context()),
                          std::make_shared<Cosign>(Process(), net::Context()), false,
                          DefaultProvenanceSettings());
    auto st = step.Run(log);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    if (c.spinnerFail.empty()) {
      EXPECT_TRUE(log.Of("loading-fail").empty());
    } else {
      ASSERT_FALSE(log.Of("loading-fail").empty());
      EXPECT_EQ(log.Of("loading-fail").back(), c.spinnerFail);
    }
    EXPECT_TRUE(log.Of("success").empty());
  }
}

TEST(CosignPackage, FoundOnPathAndSkippedPlan) {
  Fakes f;
  EXPECT_EQ(*resolveCosignBinary(Process()), testutil::FakesBin() + "/cosign");
  Cosign c(Process(), net::Context());
  EXPECT_FALSE(c.NeedsInstall());
  InstallOptions o{.Platform = "wsl2-amd64", .SkipVerify = true};
  // Planning yields no steps here, yet the package counts as planned afterwards: the flag records
  // that Plan was called, not that there is work to do.
  EXPECT_TRUE(c.Plan(o)->empty());
  EXPECT_TRUE(c.IsPlanned());
  auto r = resolveCosignBinary(Handed({{"PATH", "/nonexistent"}}));
  if (!velmora::testing::PathExists("/usr/local/bin/cosign")) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "cosign binary not found in PATH or known install locations");
  }
}

// Which daemon docker talks to and where cosign is are decided by the
// variables the host view gives, whatever the process's own say.
TEST(HostVariables, ReadFromTheViewNotTheProcess) {
  Fakes f;
  auto ex = f.UserExecutor();
  std::function<bool(const host::HostView&)> defaultDaemon = [&](const host::HostView& v) {
    return usesDefaultDockerDaemon(nullptr, *ex, v);
  };
  std::function<bool(const host::HostView&)> cosignFound = [](const host::HostView& v) {
    return resolveCosignBinary(v).has_value();
  };
  // The lookup also tries fixed places outside PATH. On a machine with cosign in one of them, a
  // useless PATH still finds it, so the last case takes its expected value from this.
  const bool cosignInstalled = velmora::testing::PathExists("/usr/local/bin/cosign") ||
                               velmora::testing::PathExists("/var/lib/toolbox/cosign");
  const std::string fakes = testutil::FakesBin();
  // Each variable is tried in the handed view and in the real process, and the result has to
  // follow the view. DOCKER_HOST gives false when handed, but true when only the process has it.
  struct Case {
    std::string name;
    std::map<std::string, std::string> process, handed;
    std::function<bool(const host::HostView&)> probe;
    bool want;
  } cases[] = {
      {"DOCKER_HOST handed", {}, {{"DOCKER_HOST", "tcp://elsewhere:2375"}}, defaultDaemon, false},
      {"DOCKER_HOST of the process",
       {{"DOCKER_HOST", "tcp://elsewhere:2375"}},
       {},
       defaultDaemon,
       true},
      {"DOCKER_CONTEXT handed", {}, {{"DOCKER_CONTEXT", "remote"}}, defaultDaemon, false},
      {"DOCKER_CONTEXT of the process", {{"DOCKER_CONTEXT", "remote"}}, {}, defaultDaemon, true},
      {"PATH handed", {{"PATH", "/nonexistent"}}, {{"PATH", fakes}}, cosignFound, true},
      {"PATH of the process",
       {{"PATH", fakes}},
       {{"PATH", "/nonexistent"}},
       cosignFound,
       cosignInstalled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Scoped to one case, so the variables set for it are gone before the next begins.
    velmora::testing::ScopedEnv env;
    for (const auto& [k, v] : c.process) env.Set(k, v);
    EXPECT_EQ(c.probe(Handed(c.handed)), c.want);
  }
}

TEST(CosignPackage, CacheFallsBackWhenHomeEntryIsAFile) {
  velmora::testing::TempDir home;
  velmora::testing::ScopedEnv env;
  env.ClearSudo();
  env.Set("HOME", home.path());
  // A regular file under the name of the cache directory means that directory cannot be created,
  // even by root, which a permission change would not ensure.
  WriteFile(home / ".sigstore", "not a directory");
  std::string dir = ensureCosignCacheDir(Process());
  EXPECT_NE(dir, home / ".sigstore");
  EXPECT_NE(dir, "/tmp/.sigstore");
  // The chosen directory is also exported to the process, where a cosign started later inherits
  // it.
  EXPECT_EQ(std::string(std::getenv("TUF_ROOT")), dir);
  // The fallback may lie outside home, so it is removed here explicitly.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora::install
