// `velmora system info`.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/system/lifecycle.h"
#include "state/install_config.h"
#include "state/paths.h"
#include "state/profile.h"

namespace velmora::commands::system {
namespace {

// Prints the install record of the local-docker installation behind the chosen profile. The run
// lambda resolves the profile, requires an install path, checks that directory and then loads the
// record from it; each step needs the result of the one before, and the first failure ends the
// command. JSON output writes the converted record, while text output leaves out optional fields
// that are empty or zero.
CommandPtr newInfo() {
  auto cmd = NewLifecycleCommand(
      "info", kSystemInfoShortHelp,
      "Show the install metadata of the local-docker installation behind the current profile:\n"
      "REST, gRPC and console URLs, image, TLS mode and the other install-record fields.\n"
      "Needs a profile with install type \"local-docker\"; for a remote profile use 'velmora "
      "profile current'.",
      "  velmora system info\n  velmora system info --output json");
  auto& output = cmd->Keep<std::string>();
  cmd->Flags().StringVar(&output, "output", "", "text", "Output format: text or json");
  // output is captured by reference and so must be kept in the command. The explicit Status return
  // type is needed because the branches return different types that a lambda could not deduce as
  // one.
  cmd->MutableSpec().run = [&output](cli::Command& c, const cli::Args&) -> Status {
    c.SilenceUsage();
    auto format = base::normalizeOutputFormat(output);
    if (!format) return std::unexpected(format.error());
    auto p = ChosenProfile(c);
    if (!p) return std::unexpected(p.error());
    // Both conditions matter: the first guards the dereference in the second, and an empty path
    // would give the steps below no directory to work on.
    if (!p->LocalDocker || p->LocalDocker->Path.empty()) {
      return Failf("profile {} is not backed by a local-docker install", base::Quote(p->Name));
    }
    // Runs before Load, so an unacceptable directory is reported before the record is read from
    // it.
    VELMORA_TRY(state::CheckInstallDir(p->LocalDocker->Path));
    auto info = state::installinfo::Load(p->LocalDocker->Path, p->ServerURL);
    if (!info) return WrapErr("failed to load install info", info.error());
    std::ostream& out = c.Out();
    if (*format == "json") {
      out << state::installinfo::ToJSON(*info).dump(2) << "\n";
      return Ok();
    }
    out << "Install Information\n===================\n\n";
    // Pads the label with its colon to 17 columns so that the values line up. "REST URL:" has 9
    // characters and gets 8 blanks; the longest label, "Schema Version:", has 15 and still gets 2.
    auto line = [&](std::string_view label, const std::string& v, bool show) {
      if (show) out << fmt::format("{:<17}{}\n", std::string(label) + ":", v);
    };
    line("Install Path", info->InstallPath, true);
    line("Install Type", info->InstallType, !info->InstallType.empty());
    line("Profile Name", info->ProfileName, !info->ProfileName.empty());
    line("REST URL", info->RESTURL, !info->RESTURL.empty());
    line("gRPC URL", info->GRPCURL, !info->GRPCURL.empty());
    line("Console URL", info->ConsoleURL, !info->ConsoleURL.empty());
    // The number is converted even when the line is hidden; a port of zero or less counts as not
    // set and prints nothing.
    line("REST Port", std::to_string(info->RESTPort), info->RESTPort > 0);
    line("gRPC Port", std::to_string(info->GRPCPort), info->GRPCPort > 0);
    line("TLS Mode", info->TLSMode, !info->TLSMode.empty());
    line("Velmora Image", info->VelmoraImage, !info->VelmoraImage.empty());
    line("Platform", info->Platform, !info->Platform.empty());
    // Shown in every case, because false is an answer here and not a missing value.
    line("Use Remote DB", info->UseRemoteDB ? "true" : "false", true);
    line("Schema Version", std::to_string(info->SchemaVersion), info->SchemaVersion > 0);
    line("Created At", info->CreatedAt, !info->CreatedAt.empty());
    return Ok();
  };
  return cmd;
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr NewSystemInfoCommand() { return system::newInfo(); }

}  // namespace velmora::commands
