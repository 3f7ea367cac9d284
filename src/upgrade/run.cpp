/*
 * Carries an upgrade from parsed flags to an exit status. runUpgradeCommand checks the flags, gets
 * an outcome from the release check or from a local tarball, and hands it to handleUpgradeOutcome,
 * which reports, asks and installs. Reports and the prompt are written to the output stream as the
 * run goes, while error lines travel back inside the returned status. The release check, the
 * terminal test and the installation are function members of UpgradeCommandEnv, so a caller can
 * put others in their place.
 */
#include "upgrade/run.h"

#include <algorithm>
#include <cctype>
#include <istream>
#include <optional>
#include <ostream>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "cli/exit_status.h"
#include "upgrade/release.h"
#include "upgrade/replace.h"
#include "upgrade/semver.h"
#include "upgrade/settings.h"

namespace velmora::upgrade {

namespace {

// An absent version gives an empty string, so a report can be printed without first testing the
// optional.
std::string display(const std::optional<Version>& v) {
  return v ? formatVersionForDisplay(*v) : std::string();
}

// The end of a run with a status other than 0; line, if any, is the error
// line the root prints.
Status exitWith(int code, std::string line = {}) {
  // The status travels as an error value, so code 0 must not come through here; finish below
  // returns Ok() for it instead.
  return std::unexpected(cli::ExitWith(code, std::move(line)));
}

// Strips whitespace at both ends, then lowers the letters, so "  YES\r" becomes "yes". The lambdas
// take unsigned char because std::isspace and std::tolower are undefined for negative values other
// than EOF.
std::string trimLower(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // The search runs backwards, and base() gives the position just after the last non-space
  // character. A blank string was already emptied by the erase above, so this removes an empty
  // range.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// The streams are kept by address or reference, so they must outlive the returned environment and
// every copy of its functions. The verifier is shared, and the lambda's copy keeps it alive.
UpgradeCommandEnv DefaultUpgradeCommandEnv(std::istream& in, std::ostream& out, std::ostream& err,
                                           std::string gitVersion, std::function<bool()> isTerminal,
                                           std::shared_ptr<const ProvenanceVerifier> verifier,
                                           base::EnvLookup lookupEnv, const net::Context& ctx) {
  UpgradeCommandEnv env;
  env.in = &in;
  env.out = &out;
  env.git_version = gitVersion;
  env.is_terminal = std::move(isTerminal);
  // A failed load is not reported here, as this function has no error result. The check lambda
  // returns the error when called, which ends the run with status 2, and meanwhile the built-in
  // address serves for the hints.
  auto settings = LoadUpgradeSettings(lookupEnv);
  env.release_service_url = settings ? settings->release_service_url : built_in::kReleaseServiceURL;
  env.check = [settings, gitVersion, ctx,
               lookupEnv](const std::string& tag) -> Result<UpgradeOutcome> {
    if (!settings) return std::unexpected(settings.error());
    return checkUpgrade(tag,
                        ReleaseCheckOptions{.release_service_url = settings->release_service_url,
                                            .git_version = gitVersion,
                                            .ctx = ctx,
                                            .lookup_env = lookupEnv});
  };
  env.perform = [&out, &err, verifier, lookupEnv, ctx](const UpgradeOutcome& outcome) -> Status {
    // Built only when an installation starts, so --check and --dry-run never get here and a
    // failure shows up as "Upgrade failed" with status 4. DefaultUpgradeEnv takes no context, so
    // it has to be set before performUpgrade, or cancelling the command would not reach the
    // downloads.
    auto upgradeEnv = DefaultUpgradeEnv(out, err, verifier, lookupEnv);
    if (!upgradeEnv) return std::unexpected(upgradeEnv.error());
    upgradeEnv->ctx = ctx;
    return performUpgrade(outcome, std::move(*upgradeEnv));
  };
  return env;
}

Status validateUpgradeFlags(const UpgradeOptions& opts) {
  // Without a tarball the run would take the release path, which never looks at the bundle, so the
  // flag would be silently ignored.
  if (!opts.LocalBundle.empty() && opts.LocalCLITarball.empty()) {
    return Fail(
        "--local-bundle requires --local-cli-tarball (it is the provenance for that local "
        "tarball)");
  }
  return Ok();
}

Status runUpgradeCommand(const UpgradeOptions& opts, const UpgradeCommandEnv& env) {
  // Comes before the check so that a bad flag combination ends with status 4 without asking the
  // release service.
  if (Status st = validateUpgradeFlags(opts); !st) {
    return exitWith(4, fmt::format("Error: {}\n", st.error().message()));
  }
  UpgradeOutcome outcome;
  // A local tarball bypasses env.check, so opts.Tag has no effect on this path.
  if (!opts.LocalCLITarball.empty()) {
    outcome = buildLocalTarballOutcome(opts.LocalCLITarball, opts.LocalBundle);
  } else {
    auto checked = env.check(opts.Tag);
    if (!checked && checked.error().kind() == ErrorKind::kCanceled) {
      // A check the user broke off is no network failure: no hint. It is
      // still a check that failed, never the status of an update found.
      return exitWith(
          2, fmt::format("Error: failed to check for updates: {}\n", checked.error().message()));
    }
    if (!checked) {
      Error hint = handleNetworkError(checked.error(), env.release_service_url);
      return exitWith(2, fmt::format("{} {}\n", checked.error().message(), hint.message()));
    }
    outcome = std::move(*checked);
  }
  return handleUpgradeOutcome(opts, outcome, env);
}

// The stages run in a fixed order and each may end the run: nothing to install, --check,
// --dry-run, confirmation, installation. When both --check and --dry-run are set, --check wins and
// the status is 1, not 3.
Status handleUpgradeOutcome(const UpgradeOptions& opts, const UpgradeOutcome& outcome,
                            const UpgradeCommandEnv& env) {
  std::ostream& out = *env.out;
  const bool local = !outcome.LocalSource.empty();
  // Each return below goes through finish, so buffered report text is written out before the root
  // prints the error line. A line passed with code 0 would be dropped.
  auto finish = [&](int code, std::string line = {}) -> Status {
    out.flush();
    if (code == 0) return Ok();
    return exitWith(code, std::move(line));
  };

  if (!outcome.UpdateAvailable) {
    if (opts.Check) {
      out << fmt::format("No update available. Current version {} is up to date.\n",
                         display(outcome.Current));
    } else {
      out << "Velmora CLI is already up to date.\n";
    }
    return finish(0);
  }
  if (opts.Check) {
    if (local) {
      out << fmt::format("Local tarball provided: {} (no version comparison performed)\n",
                         outcome.LocalSource);
    } else {
      out << fmt::format("Update available: {} → {}\n", display(outcome.Current),
                         display(outcome.Latest));
    }
    // A result for scripts rather than a failure, so it carries no error line; the same holds for
    // status 3 below.
    return finish(1);
  }
  if (opts.DryRun) {
    out << "Upgrade plan:\n";
    if (local) {
      out << fmt::format("   Source: local tarball {}\n", outcome.LocalSource);
      out << fmt::format("   Target binary:    {}\n", outcome.ExecutableName);
      if (!outcome.LocalBundle.empty()) {
        out << fmt::format("   SLSA verification: local bundle {}\n", outcome.LocalBundle);
      } else {
        out << "   SLSA verification: skipped (local source)\n";
      }
    } else {
      out << fmt::format("   Current version: {}\n", display(outcome.Current));
      out << fmt::format("   Target version:  {}\n", display(outcome.Latest));
      out << fmt::format("   Release tag:     {}\n", outcome.Tag);
    }
    out << "\nTo perform this upgrade, run: velmora upgrade --yes\n";
    return finish(3);
  }

  if (local) {
    out << fmt::format("Installing CLI from local tarball: {}\n", outcome.LocalSource);
  } else {
    out << fmt::format("Update available: {} → {}\n", display(outcome.Current),
                       display(outcome.Latest));
    out << fmt::format("Target release: {}\n", outcome.Tag);
  }

  // --yes skips both the question and the terminal test. Without it, input that is not a terminal
  // is refused before anything is read, so a piped "y" does not confirm.
  if (!opts.Yes) {
    if (!env.is_terminal()) {
      return finish(4,
                    "Error: upgrade requires confirmation but not in interactive terminal. Use "
                    "--yes flag for automated upgrades.\n");
    }
    out << "Do you want to upgrade? (y/N): ";
    // The prompt does not end in a line feed, so it is flushed by hand before the read blocks.
    out.flush();
    std::string line;
    // The first signal ends the question as it ends every other one.
    if (!base::ReadAnswerLine(*env.in, line, "read input")) {
      return finish(4, fmt::format("Error reading input: {}\n", base::kInterruptedText));
    }
    if (env.in->eof() || env.in->bad()) {
      // The answer must end with a line feed.
      return finish(4,
                    fmt::format("Error reading input: {}\n", env.in->bad() ? "read error" : "EOF"));
    }
    std::string answer = trimLower(line);
    // Anything but "y" or "yes" declines, an empty line included. Declining is a choice, not an
    // error, hence status 0.
    if (answer != "y" && answer != "yes") {
      out << "Upgrade cancelled.\n";
      return finish(0);
    }
  }

  out.flush();
  if (Status st = env.perform(outcome); !st) {
    return finish(4, fmt::format("Upgrade failed: {}\n", st.error().message()));
  }
  out << "Upgrade completed successfully!\n";
  // Latest may be absent, and then the closing hint cannot name a version.
  if (outcome.Latest) {
    out << fmt::format("Run 'velmora version' to confirm you're now on {}.\n",
                       formatVersionForDisplay(*outcome.Latest));
  } else {
    out << "Run 'velmora version' to confirm the new version.\n";
  }
  return finish(0);
}

}  // namespace velmora::upgrade
