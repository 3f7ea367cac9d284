// `velmora profile current`.
#include <memory>
#include <ostream>
#include <string>
#include "cli/flags.h"
#include "commands/families.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/profile/profile_common.h"
#include "state/install_config.h"
#include "state/profile.h"

namespace velmora::commands::profile {

using nlohmann::ordered_json;

// Shows the current profile as text or JSON. The profile comes from the store, and for a
// local-docker install the install record adds its endpoints. The key passes through ShownKey
// once, so both formats show the same masked or full value. The factory below binds the flags to
// the ListOptions read here.
Status runCurrent(Command& cmd, const ListOptions& o) {
  auto format = base::normalizeOutputFormat(o.output);
  if (!format) return std::unexpected(format.error());
  cmd.SilenceUsage();
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  auto current = state::GetCurrentProfile(**cfg);
  if (!current) {
    // Having no current profile is told apart from other failures, so the user gets the hint on
    // how to choose one instead of a wrapped error.
    if (current.error().Is(state::ErrNoCurrentProfile))
      return std::unexpected(state::AsNoCurrentProfileHint(current.error()));
    return WrapErr("failed to get current profile", current.error());
  }
  // An absent or unreadable record does not fail the command; it only leaves the endpoint details
  // out.
  auto info = loadInstallInfoForProfile(*current);
  const std::string key = ShownKey(current->APIKey, o.showKey);
  const std::string installPath = current->LocalDocker ? current->LocalDocker->Path : "";
  std::ostream& out = cmd.Out();
  if (*format == "json") {
    // ordered_json keeps insertion order, so the order of these assignments is the order of the
    // fields in the output.
    ordered_json doc;
    doc["config_file"] = (*cfg)->GetConfigLocation();
    doc["name"] = current->Name;
    doc["server_url"] = current->ServerURL;
    // Each URL is tested on its own here, unlike in the text output. A record with only a gRPC URL
    // yields grpc_url in JSON, while the text shows the Server URL line instead.
    if (info) {
      if (!info->RESTURL.empty()) doc["rest_url"] = info->RESTURL;
      if (!info->GRPCURL.empty()) doc["grpc_url"] = info->GRPCURL;
      if (!info->ConsoleURL.empty()) doc["console_url"] = info->ConsoleURL;
    }
    if (!key.empty()) doc["api_key"] = key;
    if (!current->InstallType.empty()) doc["install_type"] = current->InstallType;
    if (!installPath.empty()) doc["install_path"] = installPath;
    out << base::WriteJSON(doc);
    return {};
  }
  out << "Current Profile Configuration\n=============================\n\n";
  // Stored values are escaped before they reach the text output, so control characters in them are
  // not sent raw to the terminal.
  out << fmt::format("Config file:    {}\n", base::EscapeControls((*cfg)->GetConfigLocation()));
  out << fmt::format("Active profile: {}\n\n", base::EscapeControls(current->Name));
  out << "Profile details:\n";
  if (HasEndpoints(info)) {
    out << fmt::format("  REST API:     {}\n", base::EscapeControls(info->RESTURL));
    out << fmt::format("  gRPC API:     {}\n", base::EscapeControls(info->GRPCURL));
    out << fmt::format("  Console URL:  {}\n", base::EscapeControls(info->ConsoleURL));
  } else {
    out << fmt::format("  Server URL:   {}\n", base::EscapeControls(current->ServerURL));
  }
  out << fmt::format("  API Key:      {}\n", base::EscapeControls(key));
  if (!current->InstallType.empty())
    out << fmt::format("  Install Type: {}\n", base::EscapeControls(current->InstallType));
  // The test is on the install entry and not on the path, so an empty path still prints its label;
  // the JSON output omits it.
  if (current->LocalDocker)
    out << fmt::format("  Install Path: {}\n", base::EscapeControls(installPath));
  return {};
}

// Accepts extra arguments and ignores them, since the run lambda passes on only the options.
CommandPtr newCurrentCommand() {
  auto current = std::make_unique<Command>(Command::Spec{
      .use = "current",
      .short_help = "Show current profile information",
      .long_help = "Display information about the current active profile, including:\n"
                   "- Profile name\n"
                   "- Server URL (and REST/gRPC/Console URLs for local-docker profiles)\n"
                   "- API key (masked)\n"
                   "- Config file location",
      .example = "  # Show the current profile\n"
                 "  velmora profile current\n"
                 "\n"
                 "  # Show the full API key\n"
                 "  velmora profile current --show-api-key\n"
                 "\n"
                 "  # As JSON\n"
                 "  velmora profile current --output json\n"
                 "\n"
                 "  # As JSON with the full API key\n"
                 "  velmora profile current --output json --show-api-key",
      .args = cli::ArbitraryArgs(),
  });
  {
    // Keep supplies the options because the flag bindings and the run lambda refer to them after
    // this function returns.
    auto& o = current->Keep<ListOptions>();
    current->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
    current->Flags().BoolVar(&o.showKey, "show-api-key", "", false,
                             "Show full API key instead of masked value");
    current->MutableSpec().run = [&o](Command& cmd, const Args&) { return runCurrent(cmd, o); };
  }
  return current;
}

}  // namespace velmora::commands::profile
