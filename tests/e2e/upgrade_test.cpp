// `velmora upgrade` run as a program against a loopback release service and
// TUF repository, on a copy of the built executable.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "e2e/support/small_program.h"
#include "fakes/http_fixture.h"
#include "fakes/release_service.h"
#include "provenance/support/fixture_gen.h"
#include "support/run.h"
#include "upgrade/settings.h"
#include "upgrade/tuf_repo.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using fakes::ReleaseService;

// Recorded TUF repository with a metadata and a targets directory. Its metadata carries fixed
// expiry dates, so a test that serves it also has to pin the program's clock.
const std::string kTuf = std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/tuf/public-2025-02";
constexpr const char* kAsset = "velmora-linux-amd64.tar.gz";
// Name of the one member put into the test tarballs. The oversized-archive test expects this same
// name in the program's error message.
constexpr const char* kExe = "velmora-linux-amd64";

// A macro rather than a function because GTEST_SKIP returns from the function it is expanded in,
// which has to be the test body itself.
#define REQUIRE_SEAMS() \
  if (!upgrade::TestSeamsEnabled()) GTEST_SKIP() << "built without the test seams"

// std::system hands its string to a shell, so each temporary path is quoted before it is joined
// into a command line.
std::string Shq(const std::string& s) { return ShellQuote(s); }

// gtest builds a new fixture object for each test, so every test upgrades its own copy of the
// executable and a replaced or damaged copy never reaches the next test.
class UpgradeE2E : public ::testing::Test {
 protected:
  // The order matters: the executable is copied before its bytes are saved as the reference, and
  // the script is written and made executable before tar packs it. Only then is the archive read
  // back into memory.
  void SetUp() override {
    fs::create_directories(tmp / "bin");
    fs::create_directories(tmp / "home");
    fs::create_directories(tmp / "src");
    exe = tmp / "bin/velmora";
    // An upgrade overwrites the file it was started from, so the tests run a copy and leave the
    // built program alone.
    fs::copy_file(SmallVelmora(), exe);
    original = ReadFile(exe);
    // The "new version" is a shell script with a known line of output. Running the installed file
    // therefore shows whether the replacement took place and whether the result can be executed.
    WriteFile(tmp / ("src/" + std::string(kExe)), "#!/bin/sh\necho upgraded executable\n");
    fs::permissions(tmp / ("src/" + std::string(kExe)), fs::perms(0755));
    tarball = tmp / kAsset;
    // With -C the member is stored under its bare name, without the temporary directory in front
    // of it.
    EXPECT_EQ(
        std::system(("tar -C " + Shq(tmp / "src") + " -czf " + Shq(tarball) + " " + kExe).c_str()),
        0);
    // These bytes are what the fake release service serves and what the verified fixture signs, so
    // both must come from this one tarball. gzip output of a second tar run might differ.
    archive = ReadFile(tarball);
  }

  // Puts the executable in front as argv[0] and fills in the default environment. Runs that need a
  // wrapper in front, such as sh or setpriv, call RunProcess directly instead.
  ProcessResult Run(std::vector<std::string> args, RunOptions opts = {}) {
    args.insert(args.begin(), exe);
    return RunProcess(args, WithVariables(std::move(opts)));
  }

  // The variables every run has unless it names them.
  RunOptions WithVariables(RunOptions opts) {
    // try_emplace leaves an existing key alone, so a caller's own value wins, and so does an entry
    // set to std::nullopt.
    opts.env.try_emplace("HOME", tmp / "home");
    opts.env.try_emplace("XDG_CACHE_HOME", tmp / "home/.cache");
    opts.env.try_emplace("VELMORA_HOME_DIR", tmp / "home/.velmora");
    // A test that names no service of its own is pointed at a loopback port rather than at a
    // public service.
    opts.env.try_emplace("VELMORA_TEST_RELEASE_SERVICE_URL", "http://127.0.0.1:1");
    opts.env.try_emplace("VELMORA_TEST_TUF_REPOSITORY_URL", "http://127.0.0.1:1");
    // The loopback services are reached directly, whatever proxy the host names.
    opts.env.try_emplace("no_proxy", "127.0.0.1,localhost");
    // Programs and libraries differ in which spelling they read, so both are set.
    opts.env.try_emplace("NO_PROXY", "127.0.0.1,localhost");
    return opts;
  }

  // Takes the version from the built program's own output, so expectations hold for whatever
  // version is being built. "Velmora CLI " is 12 characters, so for "Velmora CLI v1.2.3 (abc)" the
  // cut starts at index 12 and runs to the next space, giving "v1.2.3", and the result is "1.2.3".
  // Output shorter than 12 characters makes substr throw.
  std::string RunningVersion() {
    std::string line = RunProcess({BuiltProgram("velmora"), "version"}).out;
    std::string v = line.substr(12, line.find(' ', 12) - 12);  // "Velmora CLI vX.Y.Z (...)"
    return v.starts_with("v") ? v.substr(1) : v;
  }

  TempDir tmp;
  // exe and tarball are paths, while original and archive are file contents held in memory for
  // comparison after a run.
  std::string exe, original, tarball, archive;
};

TEST_F(UpgradeE2E, FlagRuleAndLocalArchiveWithoutNetwork) {
  // b.slsa is never created, yet the expected error is about the flags: the combination is
  // rejected before the file is looked at.
  auto bad = Run({"upgrade", "--local-bundle", "b.slsa"});
  EXPECT_EQ(bad.status, 4);
  EXPECT_EQ(bad.err,
            "Error: --local-bundle requires --local-cli-tarball (it is the provenance for that "
            "local tarball)\n");

  // The "y" arrives through a pipe, not a terminal, and so does not count as consent.
  auto piped = Run({"upgrade", "--local-cli-tarball", tarball}, {.input = "y\n"});
  EXPECT_EQ(piped.status, 4);
  EXPECT_EQ(piped.err,
            "Error: upgrade requires confirmation but not in interactive terminal. Use --yes flag "
            "for automated upgrades.\n");
  // Checked before the successful run below, since that run replaces the executable.
  EXPECT_EQ(ReadFile(exe), original);

  auto r = Run({"upgrade", "--local-cli-tarball", tarball, "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, which fixes the order of the steps as well as the wording: the
  // backup is announced before the installation. The byte count is that of the compressed tarball,
  // not of the executable inside it.
  EXPECT_EQ(r.out,
            "Installing CLI from local tarball: " + tarball + "\n" + "Creating backup: " + exe +
                ".bak\n" + "Installing from local tarball: " + tarball + "\n" +
                "Using local tarball (" + std::to_string(archive.size()) +
                " bytes); skipping SLSA provenance verification.\n" +
                "Backup preserved at: " + exe + ".bak\n" + "Upgrade completed successfully!\n" +
                "Run 'velmora version' to confirm the new version.\n");
  EXPECT_EQ(ReadFile(exe + ".bak"), original);
  EXPECT_FALSE(PathExists(exe + ".new"));
  EXPECT_EQ(RunProcess({exe}).out, "upgraded executable\n");
}

// What an earlier run left beside the executable decides nothing: a stale
// "<exe>.new" of mode 0644 is never taken for the new executable, a planted
// link at the backup's name is replaced and not written through, and a
// strict umask does not make the new executable private; on both staging
// roads (unnamed files, and named ones as where the file system has none).
TEST_F(UpgradeE2E, StaleStagingFilesDecideNothing) {
  // The first pass leaves an upgraded executable and a backup behind, so each pass builds its
  // starting state again from scratch.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named" : "unnamed");
    // copy_file without options fails when the destination exists, so the old file has to go
    // first.
    fs::remove(exe);
    fs::copy_file(SmallVelmora(), exe);
    // 0750 differs from the 0755 expected of the new executable, so the later checks can tell that
    // the backup kept the old file's mode.
    fs::permissions(exe, fs::perms(0750));
    // create_symlink below fails on an existing name. In the first pass there is nothing here, and
    // remove then simply returns false.
    fs::remove(exe + ".bak");
    WriteFile(exe + ".new", "#!/bin/sh\necho stale\n");
    fs::permissions(exe + ".new", fs::perms(0644));
    WriteFile(tmp / "victim", "someone else's");
    // Anything written through this link would end up in "victim", whose content is checked after
    // the run.
    fs::create_symlink(tmp / "victim", exe + ".bak");

    RunOptions opts;
    if (named) opts.env["VELMORA_TEST_NO_TMPFILE"] = "1";
    // The shell takes the first operand after the command string as $0 and the rest as $@. It sets
    // the umask, which survives exec, and then becomes the program itself, so the status seen is
    // the program's own.
    auto r = RunProcess({"/bin/sh", "-c", "umask 077; exec \"$0\" \"$@\"", exe, "upgrade",
                         "--local-cli-tarball", tarball, "--yes"},
                        WithVariables(opts));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RunProcess({exe}).out, "upgraded executable\n");
    // Creation under umask 077 alone would have left 0700, so the mode has to be set explicitly to
    // reach 0755.
    EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
    EXPECT_FALSE(fs::is_symlink(exe + ".bak"));
    EXPECT_EQ(ReadFile(exe + ".bak"), original);
    EXPECT_EQ(fs::status(exe + ".bak").permissions(), fs::perms(0750));
    EXPECT_EQ(ReadFile(tmp / "victim"), "someone else's");
    // The stale file is not merely ignored as a source: it is also neither overwritten nor
    // deleted.
    EXPECT_EQ(ReadFile(exe + ".new"), "#!/bin/sh\necho stale\n");
    // Comparing the full directory listing catches staging files left under names the test does
    // not know.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp / "bin")) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"velmora", "velmora.bak", "velmora.new"}));
    fs::remove(exe + ".new");
  }
}

// The unverified local road takes the executable with the download's cap: a
// tiny archive of a sparse file would otherwise install a file of any size.
TEST_F(UpgradeE2E, LocalArchiveWithAnOversizedExecutableInstallsNothing) {
  REQUIRE_SEAMS();
  const std::string big = tmp / ("big/" + std::string(kExe));
  fs::create_directories(tmp / "big");
  // truncate only sets the length, so the 8 MiB file holds nothing but zeros and compresses to a
  // very small archive.
  ASSERT_EQ(std::system(("truncate -s 8M " + Shq(big)).c_str()), 0);
  const std::string bigTarball = tmp / "big.tar.gz";
  ASSERT_EQ(
      std::system(("tar -C " + Shq(tmp / "big") + " -czf " + Shq(bigTarball) + " " + kExe).c_str()),
      0);
  // The cap of 1048576 bytes is 1 MiB, an eighth of the file's size. It applies to the extracted
  // member, not to the tarball, which is far below it.
  auto r = Run({"upgrade", "--local-cli-tarball", bigTarball, "--yes"},
               {.env = {{"VELMORA_TEST_MAX_EXECUTABLE_BYTES", "1048576"}}});
  EXPECT_EQ(r.status, 4) << r.out;
  EXPECT_EQ(r.err,
            "Upgrade failed: failed to extract binary from tarball: archive entry "
            "velmora-linux-amd64 is larger than 1048576 bytes\n");
  EXPECT_EQ(ReadFile(exe), original);
  EXPECT_FALSE(PathExists(exe + ".new"));

  // The same archive within the cap installs.
  auto ok = Run({"upgrade", "--local-cli-tarball", bigTarball, "--yes"},
                {.env = {{"VELMORA_TEST_MAX_EXECUTABLE_BYTES", "8388608"}}});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(fs::file_size(exe), 8u << 20);
}

// Walks through the exit statuses scripts can rely on: 1 for an update found by --check, 3 for a
// plan from --dry-run, 0 when already up to date and 2 when the check itself fails.
TEST_F(UpgradeE2E, ReleaseCheckReportsAndPlans) {
  REQUIRE_SEAMS();
  ReleaseService svc;
  svc.Add("latest", kAsset, {.version = "v99.0.0", .archive = archive});
  // A release with the running version makes the comparison come out equal, whatever version was
  // built.
  svc.Add("current", kAsset, {.version = RunningVersion()});
  std::map<std::string, std::optional<std::string>> env = {
      {"VELMORA_TEST_RELEASE_SERVICE_URL", svc.URL()}};

  // With both flags given, --check wins: status 1 and its single line, not the plan and status 3
  // of --dry-run alone.
  auto check = Run({"upgrade", "--check", "--dry-run"}, {.env = env});
  EXPECT_EQ(check.status, 1) << check.err;
  EXPECT_EQ(check.out, "Update available: " + RunningVersion() + " → 99.0.0\n");

  auto plan = Run({"upgrade", "--dry-run"}, {.env = env});
  EXPECT_EQ(plan.status, 3) << plan.err;
  EXPECT_EQ(plan.out, "Upgrade plan:\n   Current version: " + RunningVersion() +
                          "\n   Target version:  99.0.0\n   Release tag:     latest\n"
                          "\nTo perform this upgrade, run: velmora upgrade --yes\n");

  auto same = Run({"upgrade", "--tag", "current"}, {.env = env});
  EXPECT_EQ(same.status, 0) << same.err;
  EXPECT_EQ(same.out, "Velmora CLI is already up to date.\n");

  // This tag was not added to the service, so the lookup fails. The error still tells the user
  // where to download by hand, under the address of the service in use.
  auto missing = Run({"upgrade", "--tag", "v0.0.1"}, {.env = env});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err,
            "version tag 'v0.0.1' not found ✗ Network error while checking for "
            "updates: version tag 'v0.0.1' not found\n  Download the latest binary "
            "manually:\n    " +
                svc.URL() + "/tag/latest\n");
  EXPECT_EQ(ReadFile(exe), original);
}

TEST_F(UpgradeE2E, SilentReleaseServiceTimesOutAfterTenSeconds) {
  REQUIRE_SEAMS();
  ReleaseService svc;
  svc.SetFetchMode(ReleaseService::Mode::kSilent);
  svc.Add("latest", kAsset, {.version = "v99.0.0"});
  // A steady clock, because an adjustment of the wall clock during the wait would falsify the
  // measured time.
  auto started = std::chrono::steady_clock::now();
  auto r = Run({"upgrade", "--check"}, {.env = {{"VELMORA_TEST_RELEASE_SERVICE_URL", svc.URL()}}});
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(
      r.err.starts_with("network timeout after 10 seconds ✗ Network error while checking "
                        "for updates: network timeout after 10 seconds\n"))
      << r.err;
  // The lower bound shows that the program really waited and did not fail early for another
  // reason. The upper bound leaves four seconds for process start and a slow machine.
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LT(took, std::chrono::seconds(14));
}

// An interrupted release check is a check that failed (status 2), never the
// status 1 of an update found, which scripts act on.
TEST_F(UpgradeE2E, InterruptedReleaseCheckExitsTwo) {
  REQUIRE_SEAMS();
  ReleaseService svc;
  svc.SetFetchMode(ReleaseService::Mode::kSilent);
  svc.Add("latest", kAsset, {.version = "v99.0.0"});
  // The child is spawned by hand here because the test needs its pid while it is still running.
  std::vector<std::string> env;
  for (const auto& [k, v] :
       WithVariables({.env = {{"VELMORA_TEST_RELEASE_SERVICE_URL", svc.URL()}}}).env) {
    // An entry without a value stands for a variable that is not to be set, so it is left out.
    if (v) env.push_back(k + "=" + *v);
  }
  // posix_spawn gives the child only the variables listed in envp, so PATH has to be named as
  // well.
  env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> envp, argv;
  // The pointers refer into the strings held by env. They are taken after the last push_back,
  // since growing the vector could move the strings and leave the pointers dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv wants writable char pointers, which string literals cannot give, hence the named strings
  // that outlive the spawn call.
  std::string a0 = exe, a1 = "upgrade", a2 = "--check";
  argv = {a0.data(), a1.data(), a2.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Output goes to files rather than pipes, so nobody has to drain it while the test waits for the
  // request.
  posix_spawn_file_actions_addopen(&fa, 1, (tmp / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (tmp / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Interrupted once the service holds the request.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A signal sent before the request is out could hit the program while it is still starting up,
  // which would test something else. The deadline keeps a program that never connects from hanging
  // the test.
  while (svc.RequestLines().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(svc.RequestLines().empty());
  ::kill(pid, SIGINT);
  EXPECT_EQ(ReapChild(pid, "velmora upgrade --check"), 2);
  EXPECT_EQ(ReadFile(tmp / "err"), "Error: failed to check for updates: interrupted\n");
  EXPECT_EQ(ReadFile(tmp / "out"), "");
}

// Breaks the download road at one point after another and checks after each run that nothing on
// disk changed. The expected messages show which step refused.
TEST_F(UpgradeE2E, DownloadRoadFailsBeforeInstallingAnything) {
  REQUIRE_SEAMS();
  ReleaseService svc;
  // "{}" is valid JSON but names no media type, which is why the error below ends in "(none)".
  svc.Add("latest", kAsset, {.version = "v99.0.0", .archive = archive, .bundle = "{}"});
  // Target requests already carry their directory, everything else is looked up under metadata:
  // "/targets/x" is read from kTuf/targets/x and "/timestamp.json" from
  // kTuf/metadata/timestamp.json. Files that do not exist answer 404.
  fakes::HttpFixture tuf(fakes::HttpFixture::Handler([](const fakes::HttpFixture::Request& r) {
    std::string path =
        r.target.starts_with("/targets/") ? kTuf + r.target : kTuf + "/metadata" + r.target;
    if (!fs::exists(path)) return fakes::HttpFixture::Reply(404, "Not Found", "");
    return fakes::HttpFixture::Reply(200, "OK", ReadFile(path));
  }));
  std::map<std::string, std::optional<std::string>> env = {
      {"VELMORA_TEST_RELEASE_SERVICE_URL", svc.URL()},
      {"VELMORA_TEST_TUF_REPOSITORY_URL", tuf.URL("")},
      {"VELMORA_TEST_TUF_INITIAL_ROOT", kTuf + "/initial_root.json"},
      {"VELMORA_TEST_TUF_CLOCK", "2025-02-09T12:02:08Z"},
  };
  // Called after every failed run. It also looks for the backup, since a failed upgrade has to
  // leave no trace beside the executable.
  auto untouched = [&] {
    EXPECT_EQ(ReadFile(exe), original);
    EXPECT_FALSE(PathExists(exe + ".new"));
    EXPECT_FALSE(PathExists(exe + ".bak"));
  };

  // The bundle does not parse: validation fails before any attempt, with no
  // notice of a fallback, and nothing is installed.
  auto r = Run({"upgrade", "--yes"}, {.env = env});
  EXPECT_EQ(r.status, 4);
  // The progress lines show that the download succeeded and that it was the verification that
  // stopped the upgrade.
  EXPECT_NE(r.out.find("Downloading and installing 99.0.0...\nVerifying SLSA provenance...\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.err,
            "Upgrade failed: SLSA provenance verification failed: unsupported bundle media type "
            "(none)\n");
  untouched();

  // A bundle signed by someone else: both attempts fail, nothing installed.
  ReleaseService foreign;
  foreign.Add("latest", kAsset,
              {.version = "v99.0.0",
               .archive = archive,
               .bundle = ReadFile(std::string(VELMORA_SOURCE_DIR) +
                                  "/tests/fixtures/provenance/real/"
                                  "delegator-v2.1.0-binary-linux-amd64-push-v14.2.build.slsa")});
  // Only the release service changes. The TUF repository and the clock stay valid, so the failure
  // is down to the bundle.
  auto foreignEnv = env;
  foreignEnv["VELMORA_TEST_RELEASE_SERVICE_URL"] = foreign.URL();
  r = Run({"upgrade", "--yes"}, {.env = foreignEnv});
  EXPECT_EQ(r.status, 4);
  // Online verification is tried first and its failure reported, then the offline attempt fails
  // too and supplies the final error.
  EXPECT_TRUE(r.err.starts_with("Online verification failed: ")) << r.err;
  EXPECT_NE(r.err.find("Upgrade failed: SLSA provenance verification failed: offline verification "
                       "failed: "),
            std::string::npos)
      << r.err;
  untouched();

  // The trust root cannot be had: validation fails before any attempt.
  auto noTuf = env;
  // The recorded timestamp expired on 2025-02-15. The clock in env, 2025-02-09, lies before that
  // date and this one after it, so the same repository now counts as expired.
  noTuf["VELMORA_TEST_TUF_CLOCK"] = "2025-03-01T00:00:00Z";
  auto expired = Run({"upgrade", "--yes"}, {.env = noTuf});
  EXPECT_EQ(expired.status, 4);
  EXPECT_EQ(expired.err,
            "Upgrade failed: SLSA provenance verification failed: failed to get the trusted root: "
            "timestamp metadata version 272 expired at 2025-02-15T19:20:37Z\n");
  untouched();

  svc.SetArchiveMode(ReleaseService::Mode::kNotFound);
  auto gone = Run({"upgrade", "--yes"}, {.env = env});
  EXPECT_EQ(gone.status, 4);
  EXPECT_EQ(gone.err, "Upgrade failed: failed to download binary for validation: HTTP 404\n");
  untouched();

  // The archive is served again, so the error must come from the bundle download alone.
  svc.SetArchiveMode(ReleaseService::Mode::kNormal);
  svc.SetBundleMode(ReleaseService::Mode::kNotFound);
  auto noBundle = Run({"upgrade", "--yes"}, {.env = env});
  EXPECT_EQ(noBundle.status, 4);
  EXPECT_EQ(noBundle.err, "Upgrade failed: failed to download provenance bundle: HTTP 404\n");
  untouched();
}

// A release signed by a certificate authority of the test's own, whose trusted
// root the program obtains from a TUF repository on loopback.
class VerifiedUpgradeE2E : public UpgradeE2E {
 protected:
  // The base SetUp has to run first because the archive it builds is what gets signed here. The
  // signing authority's trusted root is then published, and the repository's own root is written
  // to the file the program starts its trust from.
  void SetUp() override {
    UpgradeE2E::SetUp();
    provenance::testing::FixtureOptions opts;
    opts.artifact = archive;
    opts.source_ref = "refs/tags/v99.0.0";  // the release the service reports
    fixture = provenance::testing::MakeFixture(opts);
    Publish(fixture.trusted_root_json);
    WriteFile(tmp / "initial_root.json", tuf.Root());
  }

  // Serves trustedRoot as the repository's trusted_root.json target.
  void Publish(const std::string& trustedRoot) {
    // Drops the files of an earlier Publish, so that nothing belonging to the previous trusted
    // root is still served.
    tuf.files.clear();
    tuf.target = trustedRoot;
    tuf.Publish(1, 1, 1);
  }

  // The expected identity always comes from this class's fixture, even when a test serves a bundle
  // made by another one, so a foreign signer is measured against the original policy. The home is
  // a parameter because the TUF cache lives below it, and a test picks a new one to start without
  // a cache.
  std::map<std::string, std::optional<std::string>> Env(const ReleaseService& svc,
                                                        const std::string& home) {
    return {
        {"HOME", home},
        {"XDG_CACHE_HOME", home + "/.cache"},
        {"VELMORA_HOME_DIR", home + "/.velmora"},
        {"VELMORA_TEST_RELEASE_SERVICE_URL", svc.URL()},
        {"VELMORA_TEST_TUF_REPOSITORY_URL", repo.URL("")},
        {"VELMORA_TEST_TUF_INITIAL_ROOT", tmp / "initial_root.json"},
        {"VELMORA_TEST_PROVENANCE_IDENTITY_REGEX", fixture.policy.san_regex},
        {"VELMORA_TEST_PROVENANCE_ISSUER", fixture.policy.issuer},
        {"VELMORA_TEST_PROVENANCE_WORKFLOW_REPOSITORY", fixture.policy.workflow_repository},
        {"VELMORA_TEST_PROVENANCE_WORKFLOW_NAME", fixture.policy.workflow_name},
        {"VELMORA_TEST_PROVENANCE_BUILDER_ID_PREFIX", fixture.builder_prefix},
    };
  }

  provenance::testing::Fixture fixture;
  upgrade::testutil::OwnRepo tuf;
  // Looks files up at request time, so a later Publish takes effect without a new server. The keys
  // have no leading slash, hence substr(1). Declared after tuf, so it is destroyed before the map
  // its handler reads.
  fakes::HttpFixture repo{fakes::HttpFixture::Handler([this](const fakes::HttpFixture::Request& r) {
    auto it = tuf.files.find(r.target.substr(1));
    if (it == tuf.files.end()) return fakes::HttpFixture::Reply(404, "Not Found", "");
    return fakes::HttpFixture::Reply(200, "OK", it->second);
  })};
};

TEST_F(VerifiedUpgradeE2E, DownloadedReleaseIsVerifiedAndInstalled) {
  REQUIRE_SEAMS();
  ReleaseService svc;
  svc.Add("latest", kAsset,
          {.version = "v99.0.0", .archive = archive, .bundle = fixture.bundle_json});
  auto r = Run({"upgrade", "--yes"}, {.env = Env(svc, tmp / "home")});
  // ASSERT, because the checks that follow make no sense after a failed upgrade.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Downloading and installing 99.0.0...\nVerifying SLSA provenance...\n"
                       "\u2713 SLSA provenance verified\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(
      r.out.ends_with("Upgrade completed successfully!\n"
                      "Run 'velmora version' to confirm you're now on 99.0.0.\n"))
      << r.out;
  // An empty stderr also shows that the online attempt succeeded, as its failure would have been
  // reported there.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(RunProcess({exe}).out, "upgraded executable\n");
  EXPECT_EQ(ReadFile(exe + ".bak"), original);
  // The trusted root came over TUF and is kept in the private cache.
  bool cached = false;
  // Searches the whole cache by file name, so the test does not depend on the directory layout
  // inside it.
  for (const auto& e : fs::recursive_directory_iterator(tmp / "home/.cache")) {
    cached = cached || e.path().filename() == "trusted_root.json";
  }
  EXPECT_TRUE(cached);
}

TEST_F(VerifiedUpgradeE2E, BundleOfAnotherArchiveOrSignerInstallsNothing) {
  REQUIRE_SEAMS();
  provenance::testing::FixtureOptions otherArchive;  // signs other bytes
  otherArchive.source_ref = "refs/tags/v99.0.0";
  provenance::testing::FixtureOptions otherSigner;
  // Here the archive is the right one and only the workflow repository differs, so the identity is
  // what must be refused.
  otherSigner.artifact = archive;
  otherSigner.source_ref = "refs/tags/v99.0.0";
  otherSigner.workflow_repository = "someone/else";
  int n = 0;
  for (const auto& opts : {otherArchive, otherSigner}) {
    auto other = provenance::testing::MakeFixture(opts);
    // The other fixture's own trusted root is published, so the bundle is not turned away merely
    // for coming from an unknown authority.
    Publish(other.trusted_root_json);
    ReleaseService svc;
    svc.Add("latest", kAsset,
            {.version = "v99.0.0", .archive = archive, .bundle = other.bundle_json});
    // A fresh home each time: a fresh TUF cache for the new trusted root.
    const std::string home = tmp / ("home" + std::to_string(++n));
    auto r = Run({"upgrade", "--yes"}, {.env = Env(svc, home)});
    EXPECT_EQ(r.status, 4) << n;
    EXPECT_NE(r.err.find("Upgrade failed: SLSA provenance verification failed: "),
              std::string::npos)
        << r.err;
    // The success line must be absent too: a run that printed it and failed afterwards would
    // mislead the user.
    EXPECT_EQ(r.out.find("SLSA provenance verified"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(exe), original);
    EXPECT_FALSE(PathExists(exe + ".bak"));
    EXPECT_FALSE(PathExists(exe + ".new"));
  }
}

// Without the trust root nothing is installed: no repository to reach, or a
// cache whose metadata has expired.
TEST_F(VerifiedUpgradeE2E, TrustRootThatCannotBeHadInstallsNothing) {
  REQUIRE_SEAMS();
  ReleaseService svc;
  svc.Add("latest", kAsset,
          {.version = "v99.0.0", .archive = archive, .bundle = fixture.bundle_json});
  // A first upgrade fills the cache; the executable is then put back.
  ASSERT_EQ(Run({"upgrade", "--yes"}, {.env = Env(svc, tmp / "home")}).status, 0);
  fs::remove(exe);
  fs::copy_file(SmallVelmora(), exe);
  fs::remove(exe + ".bak");

  auto unreachable = Env(svc, tmp / "home");
  // The cache filled above already holds the trusted root, yet the upgrade must still fail when
  // the repository cannot be reached.
  unreachable["VELMORA_TEST_TUF_REPOSITORY_URL"] = "http://127.0.0.1:1";
  auto expired = Env(svc, tmp / "home");
  // A clock years ahead puts the metadata past its expiry, while the repository itself stays
  // reachable.
  expired["VELMORA_TEST_TUF_CLOCK"] = "2031-01-01T00:00:00Z";
  for (const auto& env : {unreachable, expired}) {
    auto r = Run({"upgrade", "--yes"}, {.env = env});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(r.err.starts_with(
        "Upgrade failed: SLSA provenance verification failed: failed to get the trusted root: "))
        << r.err;
    EXPECT_EQ(r.out.find("SLSA provenance verified"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(exe), original);
    EXPECT_FALSE(PathExists(exe + ".bak"));
    EXPECT_FALSE(PathExists(exe + ".new"));
  }
}

// An unprivileged user whose executable lives in a root-owned directory gets
// the verified release staged in a private directory.
TEST_F(VerifiedUpgradeE2E, UnprivilegedUserGetsTheVerifiedReleaseStaged) {
  REQUIRE_SEAMS();
  // Changing the owner of a directory and switching to another user both need root, so the test is
  // skipped for ordinary users.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  // The other user must be able to enter these directories and start the executable, but with 0755
  // only root can write to them.
  for (const auto& d : {tmp.path(), tmp / "bin"}) fs::permissions(d, fs::perms(0755));
  fs::permissions(tmp / "initial_root.json", fs::perms(0644));
  fs::create_directories(tmp / "nobody");
  // The user needs a home of its own to write to, because the TUF cache is created below it.
  ASSERT_EQ(::chown((tmp / "nobody").c_str(), 65534, 65534), 0);
  ReleaseService svc;
  svc.Add("latest", kAsset,
          {.version = "v99.0.0", .archive = archive, .bundle = fixture.bundle_json});
  auto env = Env(svc, tmp / "nobody");
  // Removes an inherited TMPDIR, so the staging directory is created under /tmp, where the checks
  // below expect it.
  env["TMPDIR"] = std::nullopt;
  auto r = RunProcess({"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                       exe, "upgrade", "--yes"},
                      {.env = env});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\u2713 SLSA provenance verified\n"), std::string::npos) << r.out;
  const std::string marker = "Current binary location is not writable. Extracting to: ";
  const size_t at = r.out.find(marker);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Cuts the path out of the output: from the end of the marker to the end of that line.
  std::string staged = r.out.substr(at + marker.size());
  staged = staged.substr(0, staged.find('\n'));
  EXPECT_TRUE(staged.starts_with("/tmp/velmora-upgrade-")) << staged;
  EXPECT_EQ(ReadFile(staged), "#!/bin/sh\necho upgraded executable\n");
  EXPECT_NE(r.out.find("\nUpgrade staged successfully!\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(exe), original);
  EXPECT_FALSE(PathExists(exe + ".bak"));
  // The staging directory lies outside the test's temporary directory and has to be removed
  // separately. The prefix is tested again because a failed EXPECT does not stop the test, and
  // remove_all must not run on an unexpected path.
  if (staged.starts_with("/tmp/velmora-upgrade-")) fs::remove_all(fs::path(staged).parent_path());
}

TEST_F(UpgradeE2E, InterruptDuringTheDownloadRestoresTheExecutable) {
  REQUIRE_SEAMS();
  ReleaseService svc;
  svc.Add("latest", kAsset, {.version = "v99.0.0", .archive = archive, .bundle = "{}"});
  // The archive request is never answered, which holds the program in the middle of the download
  // until the signal arrives.
  svc.SetArchiveMode(ReleaseService::Mode::kSilent);
  std::vector<std::string> env = {"HOME=" + tmp / "home",
                                  "XDG_CACHE_HOME=" + tmp / "home/.cache",
                                  "VELMORA_HOME_DIR=" + tmp / "home/.velmora",
                                  "VELMORA_TEST_RELEASE_SERVICE_URL=" + svc.URL(),
                                  "no_proxy=127.0.0.1",
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string a0 = exe, a1 = "upgrade", a2 = "--yes";
  argv = {a0.data(), a1.data(), a2.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (tmp / "out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (tmp / "err").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  // Wait until the download has started, then interrupt.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadFile(tmp / "out").find("Downloading and installing") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The progress line may be printed before the request is under way, so a short extra wait lets
  // the transfer begin.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::kill(pid, SIGINT);
  // Status 4, as for other failed upgrades, whereas an interrupted --check ends with 2.
  EXPECT_EQ(ReapChild(pid, "velmora upgrade"), 4);
  EXPECT_TRUE(ReadFile(tmp / "err")
                  .starts_with("Upgrade failed: failed to download binary for validation: Get "))
      << ReadFile(tmp / "err");
  // The original executable is in place, and neither a backup nor a staged file remains after the
  // interruption.
  EXPECT_EQ(ReadFile(exe), original);
  EXPECT_FALSE(PathExists(exe + ".bak"));
  EXPECT_FALSE(PathExists(exe + ".new"));
}

// The same staging road with a local tarball. No test variable is set here, so the test also runs
// in builds without the seams.
TEST_F(UpgradeE2E, NotWritableDirectoryStagesInAPrivateDirectory) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root to run the program as another user";
  }
  // Readable by everyone, writable only by root.
  for (const auto& d : {tmp.path(), tmp / "bin", tmp / "src"}) fs::permissions(d, fs::perms(0755));
  // The other user has to be able to read the tarball, whatever umask it was created under.
  fs::permissions(tarball, fs::perms(0644));
  fs::create_directories(tmp / "nobody");
  ASSERT_EQ(::chown((tmp / "nobody").c_str(), 65534, 65534), 0);
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   "--reuid",
                                   "65534",
                                   "--regid",
                                   "65534",
                                   "--clear-groups",
                                   exe,
                                   "upgrade",
                                   "--local-cli-tarball",
                                   tarball,
                                   "--yes"};
  auto r = RunProcess(argv, {.env = {{"HOME", tmp / "nobody"},
                                     {"XDG_CACHE_HOME", tmp / "nobody/.cache"},
                                     {"VELMORA_HOME_DIR", tmp / "nobody/.velmora"},
                                     {"TMPDIR", std::nullopt},
                                     {"no_proxy", "127.0.0.1"}}});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string prefix = "Installing CLI from local tarball: " + tarball +
                             "\nCurrent binary location is not writable. Extracting to: /tmp/"
                             "velmora-upgrade-";
  ASSERT_TRUE(r.out.starts_with(prefix)) << r.out;
  // The prefix already ends with the first 21 characters of the path, "/tmp/velmora-upgrade-", so
  // the cut starts that much earlier to get the complete path.
  std::string staged = r.out.substr(prefix.size() - std::string("/tmp/velmora-upgrade-").size());
  staged = staged.substr(0, staged.find('\n'));
  EXPECT_TRUE(staged.ends_with("/velmora-linux-amd64")) << staged;
  EXPECT_EQ(ReadFile(staged), "#!/bin/sh\necho upgraded executable\n");
  struct stat st;
  // Examines the directory rather than the file: it must belong to the calling user and be closed
  // to everyone else, since /tmp is shared.
  ASSERT_EQ(::stat(fs::path(staged).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The program cannot finish the replacement itself, so it has to print the command that does it
  // with root's rights.
  EXPECT_NE(r.out.find("\nUpgrade staged successfully!\nTo complete the upgrade:\n  sudo mv "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Upgrade completed successfully!\n"), std::string::npos);
  EXPECT_EQ(ReadFile(exe), original);
  EXPECT_FALSE(PathExists(exe + ".bak"));
  fs::remove_all(fs::path(staged).parent_path());
}

}  // namespace
}  // namespace velmora::testing
