// `velmora profile list`.
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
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
#include "state/profile.h"

namespace velmora::commands::profile {

using nlohmann::ordered_json;

// Lists the stored profiles and marks the current one, as text or JSON. Names and the current
// marker appear in both formats, but server URLs, keys and install types appear only in JSON, so
// the key option has no effect on text. The factory below binds the flags to the options read
// here.
Status runList(Command& cmd, const ListOptions& o) {
  auto format = base::normalizeOutputFormat(o.output);
  if (!format) return std::unexpected(format.error());
  cmd.SilenceUsage();
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  auto all = state::GetAllProfiles(**cfg);
  if (!all) return WrapErr("failed to get profiles", all.error());
  std::string current;
  // Failing to find a current profile is not an error for a listing. The string stays empty, so
  // JSON reports an empty current_profile and the text ends with a hint.
  if (auto c = state::GetCurrentProfile(**cfg); c) current = c->Name;

  // std::map keeps the names in ascending byte order.
  std::ostream& out = cmd.Out();
  if (*format == "json") {
    ordered_json doc;
    doc["current_profile"] = current;
    // Created as an array up front, so a store without profiles prints [] and not null.
    doc["profiles"] = ordered_json::array();
    for (const auto& [name, p] : *all) {
      ordered_json e;
      e["name"] = name;
      e["server_url"] = p.ServerURL;
      std::string key = ShownKey(p.APIKey, o.showKey);
      // An empty key is left out altogether, so a reader of the JSON must treat api_key as
      // optional; the same holds for install_type.
      if (!key.empty()) e["api_key"] = key;
      if (!p.InstallType.empty()) e["install_type"] = p.InstallType;
      e["is_current"] = name == current;
      doc["profiles"].push_back(std::move(e));
    }
    out << base::WriteJSON(doc);
    return {};
  }
  // Returns before the hint on choosing a current profile, which would be of no use with nothing
  // to choose from.
  if (all->empty()) {
    out << "No profiles found.\n\nCreate a profile with:\n"
           "  velmora profile create <name> --url <grpc-server-url> --api-key <key>\n";
    return {};
  }
  out << "Available profiles:\n";
  for (const auto& [name, p] : *all) {
    if (name == current)
      out << fmt::format("  * {} (current)\n", base::EscapeControls(name));
    else
      out << fmt::format("    {}\n", base::EscapeControls(name));
  }
  // Reached only when profiles exist but none of them could be determined as current.
  if (current.empty()) out << "\n" << state::kNoCurrentProfileHint << "\n";
  return {};
}

CommandPtr newListCommand() {
  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List all profiles",
      .long_help =
          "List all available CLI profiles. The current profile is marked with an asterisk (*).",
      .example = "  # List profiles\n"
                 "  velmora profile list\n"
                 "\n"
                 "  # List profiles as JSON\n"
                 "  velmora profile list --output json\n"
                 "\n"
                 "  # Include full API keys\n"
                 "  velmora profile list --output json --show-api-key",
      .args = cli::ArbitraryArgs(),
  });
  {
    // The options must outlive this function, as parsing fills them and the run lambda reads them
    // later.
    auto& o = list->Keep<ListOptions>();
    list->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
    list->Flags().BoolVar(&o.showKey, "show-api-key", "", false,
                          "Show full API keys instead of masked values");
    list->MutableSpec().run = [&o](Command& cmd, const Args&) { return runList(cmd, o); };
  }
  return list;
}

}  // namespace velmora::commands::profile
