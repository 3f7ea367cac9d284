// The `upgrade` command's whole run: flags, release check or local archive,
// report, plan, confirmation and the upgrade itself, ending in the exit
// status of the table below. A run that ends with any status but 0 returns
// cli::ExitWith, with the error line for the root to print where it has one.
//   0 up to date (also with --check or --dry-run), declined, or upgraded
//   1 --check, and an update is available or a local archive was given
//   2 the release check failed (or was interrupted)
//   3 --dry-run, and an update is available or a local archive was given
//   4 a flag error, no terminal for the confirmation, a failed read of the
//     answer, or a failed upgrade
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "base/environ.h"
#include "base/error.h"
#include "net/context.h"

namespace velmora::upgrade {

class ProvenanceVerifier;
struct UpgradeOutcome;

struct UpgradeOptions {
  std::string Tag = "latest";
  bool Check = false;
  bool DryRun = false;
  bool Yes = false;
  std::string LocalCLITarball;
  std::string LocalBundle;
};

struct UpgradeCommandEnv {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::string git_version;
  std::function<bool()> is_terminal;  // standard input is a terminal
  // The release check (checkUpgrade against the built-in service).
  std::function<Result<UpgradeOutcome>(const std::string& tag)> check;
  std::string release_service_url;  // for the hints
  // The upgrade itself (performUpgrade in its default environment).
  std::function<Status(const UpgradeOutcome&)> perform;
};

// The production environment over the given streams, with the caller's
// check whether standard input is a terminal, the provenance verifier the
// downloads are checked with, the variables it reads, and the command's
// context (its cancellation ends the release check and the downloads).
UpgradeCommandEnv DefaultUpgradeCommandEnv(std::istream& in, std::ostream& out, std::ostream& err,
                                           std::string gitVersion, std::function<bool()> isTerminal,
                                           std::shared_ptr<const ProvenanceVerifier> verifier,
                                           base::EnvLookup lookupEnv, const net::Context& ctx);

Status validateUpgradeFlags(const UpgradeOptions& opts);
Status runUpgradeCommand(const UpgradeOptions& opts, const UpgradeCommandEnv& env);
Status handleUpgradeOutcome(const UpgradeOptions& opts, const UpgradeOutcome& outcome,
                            const UpgradeCommandEnv& env);

}  // namespace velmora::upgrade
