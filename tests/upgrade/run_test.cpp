/*
 * Checks what the upgrade command prints, which exit status it carries and whether it goes on to
 * install, with the release check, the install step and the terminal replaced by simple functions.
 * A Harness holds the flags and the prepared answers, and its Run() turns the returned Status into
 * plain values to compare. The statuses seen here are 0 for done, up to date or cancelled, 1 for
 * an update found by a check, 2 for a failed check, 3 for a dry run with something to do, and 4
 * for a refused or failed upgrade.
 */
#include "upgrade/run.h"
#include "upgrade/release.h"
#include "upgrade/replace.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cli/exit_status.h"
#include "upgrade/release.h"
#include "upgrade/semver.h"

namespace velmora::upgrade {
namespace {

// The trailing underscore keeps this apart from the Result template used below. `performed` counts
// the calls of the install step, so a test can tell "not installed" from "installed twice".
struct Result_ {
  int code;
  std::string out;
  std::string err;
  int performed;
};

// Tests fill this with designated initializers, which must follow the order of the fields here;
// moving a field breaks those that name it.
struct Harness {
  UpgradeOptions opts;
  std::string input;
  bool terminal = true;
  // Failing by default means that a test which leaves this unset also proves that the release
  // check was not called, or that its result did not matter.
  Result<UpgradeOutcome> check = Fail("not called");
  Status perform = Ok();

  // The functions in the environment refer to this object and to local variables, so the
  // environment must not be kept beyond the call.
  Result_ Run() {
    std::istringstream in(input);
    std::ostringstream out;
    int performed = 0;
    UpgradeCommandEnv env{
        .in = &in,
        .out = &out,
        .git_version = "v1.0.0",
        .is_terminal = [this] { return terminal; },
        .check = [this](const std::string&) { return check; },
        .release_service_url = "https://rel.example",
        .perform =
            [&](const UpgradeOutcome&) {
              // Counted before the result is returned, so an install that fails counts as
              // performed too.
              ++performed;
              return perform;
            },
    };
    // What the root makes of the result: the exit status it carries, and the
    // line it prints on standard error.
    Status st = runUpgradeCommand(opts, env);
    if (st) return {0, out.str(), "", performed};
    // An error that carries no ExitStatus gives code -1, which no test expects, so it shows up as
    // a failure with its message in `err`.
    const auto* exit = st.error().As<cli::ExitStatus>();
    if (exit == nullptr) return {-1, out.str(), st.error().message(), performed};
    return {exit->code, out.str(), exit->line, performed};
  }
};

// `newer` is set apart from the version numbers. The "up to date" cases pair 99.0.0 with false and
// still expect no update, so the command has to go by UpdateAvailable and not compare the versions
// again.
UpgradeOutcome Release(const char* latest, bool newer) {
  UpgradeOutcome o;
  o.UpdateAvailable = newer;
  o.Current = *ParseVersion("1.0.0");
  o.Latest = *ParseVersion(latest);
  o.Tag = "latest";
  o.BaseURL = "https://rel.example/tag/latest";
  o.AssetName = "velmora-linux-amd64.tar.gz";
  o.ExecutableName = "velmora-linux-amd64";
  return o;
}

// These runs end before the question and the install. A dry run gives 3 when there is something to
// do and 0 when there is not, and with both flags set the check decides, so the status is 1 and no
// plan is printed.
TEST(RunUpgradeCommandTest, ReportsAndExitStatuses) {
  struct Case {
    const char* name;
    UpgradeOptions opts;
    bool newer;
    int code;
    std::string out;
  } cases[] = {
      {"up to date", {}, false, 0, "Velmora CLI is already up to date.\n"},
      {"up to date, dry run", {.DryRun = true}, false, 0, "Velmora CLI is already up to date.\n"},
      {"up to date, check",
       {.Check = true},
       false,
       0,
       "No update available. Current version 1.0.0 is up to date.\n"},
      {"check wins over dry run",
       {.Check = true, .DryRun = true},
       true,
       1,
       "Update available: 1.0.0 → 99.0.0\n"},
      {"dry run",
       {.DryRun = true},
       true,
       3,
       "Upgrade plan:\n"
       "   Current version: 1.0.0\n"
       "   Target version:  99.0.0\n"
       "   Release tag:     latest\n"
       "\nTo perform this upgrade, run: velmora upgrade --yes\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h{.opts = c.opts, .check = Release("99.0.0", c.newer)};
    auto r = h.Run();
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.performed, 0);
  }
}

TEST(RunUpgradeCommandTest, LocalTarballNeedsNoNetwork) {
  Harness h{.opts = {.Check = true, .LocalCLITarball = "dir/velmora-linux-amd64.tar.gz"}};
  auto r = h.Run();  // `check` would fail if it were called
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out,
            "Local tarball provided: dir/velmora-linux-amd64.tar.gz (no version comparison "
            "performed)\n");

  struct Case {
    std::string bundle;
    std::string line;
  } cases[] = {
      {"", "   SLSA verification: skipped (local source)\n"},
      {"b.slsa", "   SLSA verification: local bundle b.slsa\n"},
  };
  for (const auto& c : cases) {
    // The plan names velmora-linux-amd64 although the archive is called a.tar.gz: the name of the
    // executable does not follow from that of the archive.
    Harness d{.opts = {.DryRun = true, .LocalCLITarball = "a.tar.gz", .LocalBundle = c.bundle}};
    auto plan = d.Run();
    EXPECT_EQ(plan.code, 3);
    EXPECT_EQ(plan.out,
              "Upgrade plan:\n   Source: local tarball a.tar.gz\n"
              "   Target binary:    velmora-linux-amd64\n" +
                  c.line + "\nTo perform this upgrade, run: velmora upgrade --yes\n");
  }

  // The release check would fail here with status 2. Getting 4 shows that the combination of flags
  // is refused before the check is made.
  Harness bad{.opts = {.LocalBundle = "b.slsa"}};
  auto flag = bad.Run();
  EXPECT_EQ(flag.code, 4);
  EXPECT_EQ(flag.err,
            "Error: --local-bundle requires --local-cli-tarball (it is the provenance for that "
            "local tarball)\n");
}

// The answer is trimmed and its letter case ignored, and "y" or "yes" has to be the whole of it: "
// yes " proceeds, "yep" does not. An empty line means no. Cancelling is a normal end with status
// 0.
TEST(RunUpgradeCommandTest, ConfirmationAnswers) {
  struct Case {
    std::string input;
    bool proceeds;
  } cases[] = {
      {"y\n", true},    {"Y\n", true}, {"  yes \n", true}, {"YES\n", true},
      {"yep\n", false}, {"\n", false}, {"n\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Harness h{.input = c.input, .check = Release("99.0.0", true)};
    auto r = h.Run();
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.performed, c.proceeds ? 1 : 0);
    const std::string head =
        "Update available: 1.0.0 → 99.0.0\nTarget release: latest\nDo you want to upgrade? (y/N): ";
    EXPECT_EQ(r.out, head + (c.proceeds ? "Upgrade completed successfully!\n"
                                          "Run 'velmora version' to confirm you're now on 99.0.0.\n"
                                        : "Upgrade cancelled.\n"));
  }

  // An answer cut off before its line ends is a read error, even if it is "y", and nothing is
  // installed.
  Harness eof{.input = "y", .check = Release("99.0.0", true)};
  auto r = eof.Run();
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "Error reading input: EOF\n");
  EXPECT_EQ(r.performed, 0);

  // A "y" waiting in a pipe does not count as consent: without a terminal the command stops with
  // an error, and the --yes flag is the way round the question, as the next case shows.
  Harness piped{.input = "y\n", .terminal = false, .check = Release("99.0.0", true)};
  auto p = piped.Run();
  EXPECT_EQ(p.code, 4);
  EXPECT_EQ(p.err,
            "Error: upgrade requires confirmation but not in interactive terminal. Use --yes flag "
            "for automated upgrades.\n");
  EXPECT_EQ(p.performed, 0);

  Harness yes{.opts = {.Yes = true}, .terminal = false, .check = Release("99.0.0", true)};
  EXPECT_EQ(yes.Run().performed, 1);
}

// The status tells the stages apart: 4 when the install step failed, 2 when the release check did.
TEST(RunUpgradeCommandTest, FailuresAndTheirStatuses) {
  Harness failed{.opts = {.Yes = true},
                 .check = Release("99.0.0", true),
                 .perform = Fail("SLSA provenance verification failed: nope")};
  auto r = failed.Run();
  EXPECT_EQ(r.code, 4);
  EXPECT_EQ(r.err, "Upgrade failed: SLSA provenance verification failed: nope\n");

  Harness network{.check = Fail("version tag 'v9' not found")};
  auto n = network.Run();
  EXPECT_EQ(n.code, 2);
  // The error appears twice, first as it came and then inside the hint that handleNetworkError
  // builds, whose link starts with the service address from the environment.
  EXPECT_EQ(n.err,
            "version tag 'v9' not found ✗ Network error while checking for updates: version tag "
            "'v9' not found\n  Download the latest binary manually:\n    "
            "https://rel.example/tag/latest\n");

  // A check the user broke off failed like any other, without the hint: never
  // the status of an update found.
  for (UpgradeOptions opts : {UpgradeOptions{.Check = true}, UpgradeOptions{.Yes = true}}) {
    // The kind kCanceled sets this apart from the failure above: the message gets a plain prefix
    // in place of the download hint. It is tried with both flags because a check uses status 1 for
    // "update found".
    Harness interrupted{.opts = opts, .check = Fail(Error("interrupted", ErrorKind::kCanceled))};
    auto i = interrupted.Run();
    EXPECT_EQ(i.code, 2);
    EXPECT_EQ(i.out, "");
    EXPECT_EQ(i.err, "Error: failed to check for updates: interrupted\n");
    EXPECT_EQ(i.performed, 0);
  }

  // The check is left failing and yet the install succeeds, so a local archive does without it. No
  // version is known, hence the closing line that names none.
  Harness local{.opts = {.Yes = true, .LocalCLITarball = "a.tar.gz"}};
  auto l = local.Run();
  EXPECT_EQ(l.code, 0);
  EXPECT_EQ(l.out,
            "Installing CLI from local tarball: a.tar.gz\nUpgrade completed successfully!\n"
            "Run 'velmora version' to confirm the new version.\n");
}

}  // namespace
}  // namespace velmora::upgrade
