// `velmora profile` and its subcommands: named connections kept in the
// profile file.
#include <algorithm>
#include <istream>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/interrupt.h"
#include "base/json.h"
#include "base/session.h"
#include "base/text.h"
#include "commands/families.h"
#include "env/env.h"
#include "net/connection.h"
#include "state/install_config.h"
#include "state/profile.h"

namespace velmora::commands::profile {
namespace {

using cli::Args;
using cli::Command;
using nlohmann::ordered_json;

Result<std::shared_ptr<state::Config>> OpenStore(Command& cmd) {
  auto cfg = state::GetConfig({.lookupEnv = cmd.Env().lookupEnv});
  if (!cfg) return WrapErr("failed to load config", cfg.error());
  return cfg;
}

std::optional<state::installinfo::InstallInfo> loadInstallInfoForProfile(const state::Profile& p) {
  if (!p.LocalDocker || p.LocalDocker->Path.empty()) return std::nullopt;
  auto info = state::installinfo::Load(p.LocalDocker->Path, p.ServerURL);
  if (!info) return std::nullopt;
  return *info;
}

bool HasEndpoints(const std::optional<state::installinfo::InstallInfo>& info) {
  return info && !info->RESTURL.empty() && !info->GRPCURL.empty();
}

std::string ShownKey(const std::string& key, bool show) {
  return show ? key : state::MaskAPIKey(key);
}

std::string ServerURLExample() { return fmt::format("(e.g., {})", kDefaultServerAddress); }

// ---- profile (the group alone) ------------------------------------------------

Status runProfileGroup(Command& cmd) {
  cmd.Out() << cmd.HelpString();
  auto cfg = state::GetConfig({.lookupEnv = cmd.Env().lookupEnv});
  if (!cfg) return {};
  auto current = state::GetCurrentProfile(**cfg);
  if (!current) return {};
  std::ostream& out = cmd.Out();
  out << "\nCurrent Profile\n===============\n";
  out << fmt::format("  Name:       {}\n", base::EscapeControls(current->Name));
  auto info = loadInstallInfoForProfile(*current);
  if (HasEndpoints(info)) {
    out << fmt::format("  REST API:   {}\n", base::EscapeControls(info->RESTURL));
    out << fmt::format("  gRPC API:   {}\n", base::EscapeControls(info->GRPCURL));
    out << fmt::format("  Console:    {}\n", base::EscapeControls(info->ConsoleURL));
  } else {
    out << fmt::format("  Server URL: {}\n", base::EscapeControls(current->ServerURL));
  }
  out << fmt::format("  API Key:    {}\n",
                     base::EscapeControls(state::MaskAPIKey(current->APIKey)));
  return {};
}

// ---- create ---------------------------------------------------------------------

struct CreateOptions {
  std::string serverURL;
  std::string apiKey;
};

Status runCreate(Command& cmd, const Args& args, const CreateOptions& o) {
  if (o.serverURL.empty()) return Fail("server URL is required (--url)");
  cmd.SilenceUsage();
  VELMORA_TRY(net::CheckServerAddress(o.serverURL));
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  state::Profile p;
  p.Name = args[0];
  p.ServerURL = o.serverURL;
  p.APIKey = o.apiKey;
  VELMORA_TRY(state::CreateProfileAndSetCurrent(**cfg, p));
  cmd.Out() << fmt::format("Profile {} created and set as current.\n", base::Quote(args[0]));
  return {};
}

// ---- list -----------------------------------------------------------------------

struct ListOptions {
  std::string output;
  bool showKey = false;
};

Status runList(Command& cmd, const ListOptions& o) {
  auto format = base::normalizeOutputFormat(o.output);
  if (!format) return std::unexpected(format.error());
  cmd.SilenceUsage();
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  auto all = state::GetAllProfiles(**cfg);
  if (!all) return WrapErr("failed to get profiles", all.error());
  std::string current;
  if (auto c = state::GetCurrentProfile(**cfg); c) current = c->Name;

  // std::map keeps the names in ascending byte order.
  std::ostream& out = cmd.Out();
  if (*format == "json") {
    ordered_json doc;
    doc["current_profile"] = current;
    doc["profiles"] = ordered_json::array();
    for (const auto& [name, p] : *all) {
      ordered_json e;
      e["name"] = name;
      e["server_url"] = p.ServerURL;
      std::string key = ShownKey(p.APIKey, o.showKey);
      if (!key.empty()) e["api_key"] = key;
      if (!p.InstallType.empty()) e["install_type"] = p.InstallType;
      e["is_current"] = name == current;
      doc["profiles"].push_back(std::move(e));
    }
    out << base::WriteJSON(doc);
    return {};
  }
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
  if (current.empty()) out << "\n" << state::kNoCurrentProfileHint << "\n";
  return {};
}

// ---- update ---------------------------------------------------------------------

struct UpdateOptions {
  std::string serverURL;
  std::string apiKey;
  bool clearKey = false;
};

Status runUpdate(Command& cmd, const Args& args, const UpdateOptions& o) {
  if (o.serverURL.empty() && o.apiKey.empty() && !o.clearKey)
    return Fail("at least one of --url, --api-key, or --clear-api-key must be provided");
  cmd.SilenceUsage();
  if (!o.serverURL.empty()) VELMORA_TRY(net::CheckServerAddress(o.serverURL));
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  VELMORA_TRY(state::UpdateProfile(**cfg, args[0], [&](state::Profile& p) -> Status {
    if (o.clearKey) p.APIKey.clear();
    if (!o.serverURL.empty()) p.ServerURL = o.serverURL;
    if (!o.apiKey.empty()) p.APIKey = o.apiKey;
    return {};
  }));
  cmd.Out() << fmt::format("Profile {} updated successfully.\n", base::Quote(args[0]));
  return {};
}

// ---- delete ---------------------------------------------------------------------

Status runDelete(Command& cmd, const Args& args, bool force) {
  cmd.SilenceUsage();
  const std::string& name = args[0];
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  if (auto all = state::GetAllProfiles(**cfg); all) {
    if (auto it = all->find(name);
        it != all->end() && it->second.InstallType == state::kInstallTypeLocalDocker) {
      cmd.Err() << fmt::format(
          "Warning: profile {} is a local-docker install. Deleting the profile will not stop or "
          "remove its containers.\n",
          base::Quote(name));
      cmd.Err() << fmt::format(
          "Run 'velmora system uninstall --profile {}' first to clean up containers and data.\n",
          base::ShellHintValue(name));
    }
  }
  if (!force) {
    cmd.Out() << fmt::format("Are you sure you want to delete profile {}? [y/N]: ",
                             base::Quote(name));
    cmd.Out().flush();
    std::string answer;
    std::istream& in = cmd.In();
    std::getline(in, answer);
    if (in.eof() || in.fail()) {
      if (base::Interrupted()) return Fail(base::InterruptedError("failed to read input"));
      return Fail("failed to read input: EOF");
    }
    std::string a = base::ToLower(base::TrimSpace(answer));
    if (a != "y" && a != "yes") {
      cmd.Out() << "Deletion cancelled.\n";
      return {};
    }
  }
  VELMORA_TRY(state::DeleteProfile(**cfg, name));
  cmd.Out() << fmt::format("Profile {} deleted successfully.\n", base::Quote(name));
  return {};
}

// ---- current --------------------------------------------------------------------

Status runCurrent(Command& cmd, const ListOptions& o) {
  auto format = base::normalizeOutputFormat(o.output);
  if (!format) return std::unexpected(format.error());
  cmd.SilenceUsage();
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  auto current = state::GetCurrentProfile(**cfg);
  if (!current) {
    if (current.error().Is(state::ErrNoCurrentProfile))
      return std::unexpected(state::AsNoCurrentProfileHint(current.error()));
    return WrapErr("failed to get current profile", current.error());
  }
  auto info = loadInstallInfoForProfile(*current);
  const std::string key = ShownKey(current->APIKey, o.showKey);
  const std::string installPath = current->LocalDocker ? current->LocalDocker->Path : "";
  std::ostream& out = cmd.Out();
  if (*format == "json") {
    ordered_json doc;
    doc["config_file"] = (*cfg)->GetConfigLocation();
    doc["name"] = current->Name;
    doc["server_url"] = current->ServerURL;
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
  if (current->LocalDocker)
    out << fmt::format("  Install Path: {}\n", base::EscapeControls(installPath));
  return {};
}

// ---- switch ---------------------------------------------------------------------

Status runSwitch(Command& cmd, const Args& args) {
  cmd.SilenceUsage();
  const std::string& name = args[0];
  auto cfg = OpenStore(cmd);
  if (!cfg) return std::unexpected(cfg.error());
  auto all = state::GetAllProfiles(**cfg);
  if (!all) return WrapErr("failed to get profiles", all.error());
  if (!all->contains(name)) return Failf("profile {} does not exist", base::Quote(name));
  if (auto st = state::SetCurrentProfile(**cfg, name); !st)
    return WrapErr("failed to set current profile", st.error());
  cmd.Out() << fmt::format("Switched to profile {}.\n", base::Quote(name));
  return {};
}

}  // namespace

std::unique_ptr<Command> NewProfileCommand() {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "profile",
      .short_help = "Manage Velmora CLI profiles",
      .long_help = fmt::format(
          "Manage CLI profiles for connecting to different Velmora servers.\n"
          "\n"
          "Profiles store gRPC server URLs (--url) and API keys, allowing you to easily\n"
          "switch between different Velmora instances (e.g., local development, staging,\n"
          "production).\n"
          "\n"
          "Profile selection:\n"
          "  VELMORA_PROFILE env var selects a profile by name; otherwise\n"
          "  current_profile from ~/.velmora/config.toml is used.\n"
          "\n"
          "Per-field resolution order (for server URL and API key):\n"
          "  1. CLI flags (--api-key) or environment variables\n"
          "  2. VELMORA_SERVER_URL / VELMORA_API_KEY environment variables\n"
          "  3. Value from the selected profile\n"
          "  4. Default ({} / empty API key)",
          kDefaultServerAddress),
      .args = cli::ArbitraryArgs(),
      .run = [](Command& cmd, const Args&) { return runProfileGroup(cmd); },
  });

  auto create = std::make_unique<Command>(Command::Spec{
      .use = "create [profile-name]",
      .short_help = "Create a new profile",
      .long_help = "Create a new CLI profile with a server URL and API key.",
      .example = "  # Create a profile for local development\n"
                 "  velmora profile create local --url https://localhost:9090\n"
                 "\n"
                 "  # Create a production profile\n"
                 "  velmora profile create prod --url https://velmora.example.com:443 --api-key "
                 "vx_yourproductionkey\n"
                 "\n"
                 "  # Create the default profile (used when no profile is specified)\n"
                 "  velmora profile create default --url https://localhost:9090 --api-key "
                 "vx_yourlocalkey",
      .args = cli::ExactArgs(1),
  });
  {
    auto& o = create->Keep<CreateOptions>();
    create->Flags().StringVar(&o.serverURL, "url", "", "",
                              "Velmora gRPC server URL " + ServerURLExample());
    create->Flags().StringVar(&o.apiKey, "api-key", "", "", "API key for authentication");
    create->MustMarkFlagRequired("url");
    create->MutableSpec().run = [&o](Command& cmd, const Args& args) {
      return runCreate(cmd, args, o);
    };
  }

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
    auto& o = list->Keep<ListOptions>();
    list->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
    list->Flags().BoolVar(&o.showKey, "show-api-key", "", false,
                          "Show full API keys instead of masked values");
    list->MutableSpec().run = [&o](Command& cmd, const Args&) { return runList(cmd, o); };
  }

  auto update = std::make_unique<Command>(Command::Spec{
      .use = "update [profile-name]",
      .short_help = "Update an existing profile",
      .long_help = "Update an existing CLI profile's server URL and/or API key.\n"
                   "\n"
                   "At least one of --url, --api-key, or --clear-api-key must be provided.\n"
                   "Use --clear-api-key to remove the API key from the profile.",
      .example = "  # Point a profile at a new server\n"
                 "  velmora profile update prod --url https://velmora2.example.com:443\n"
                 "\n"
                 "  # Replace the API key\n"
                 "  velmora profile update prod --api-key vx_newkey\n"
                 "\n"
                 "  # Change both at once\n"
                 "  velmora profile update prod --url https://velmora2.example.com:443 "
                 "--api-key vx_newkey\n"
                 "\n"
                 "  # Remove the stored API key\n"
                 "  velmora profile update prod --clear-api-key",
      .args = cli::ExactArgs(1),
  });
  {
    auto& o = update->Keep<UpdateOptions>();
    update->Flags().StringVar(&o.serverURL, "url", "", "",
                              "New Velmora gRPC server URL " + ServerURLExample());
    update->Flags().StringVar(&o.apiKey, "api-key", "", "", "New API key");
    update->Flags().BoolVar(&o.clearKey, "clear-api-key", "", false, "Clear the API key");
    update->MutableSpec().run = [&o](Command& cmd, const Args& args) {
      return runUpdate(cmd, args, o);
    };
  }

  auto del = std::make_unique<Command>(Command::Spec{
      .use = "delete [profile-name]",
      .short_help = "Delete a profile",
      .long_help = "Delete a CLI profile from config.toml. Does not delete files associated with "
                   "the profile.",
      .example = "  # Delete a profile (asks for confirmation)\n"
                 "  velmora profile delete staging\n"
                 "\n"
                 "  # Delete without confirmation\n"
                 "  velmora profile delete staging --force",
      .args = cli::ExactArgs(1),
  });
  {
    auto& force = del->Keep<bool>();
    del->Flags().BoolVar(&force, "force", "f", false, "Skip confirmation prompts");
    del->MutableSpec().run = [&force](Command& cmd, const Args& args) {
      return runDelete(cmd, args, force);
    };
  }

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
    auto& o = current->Keep<ListOptions>();
    current->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
    current->Flags().BoolVar(&o.showKey, "show-api-key", "", false,
                             "Show full API key instead of masked value");
    current->MutableSpec().run = [&o](Command& cmd, const Args&) { return runCurrent(cmd, o); };
  }

  auto sw = std::make_unique<Command>(Command::Spec{
      .use = "switch [profile-name]",
      .short_help = "Switch the current active profile",
      .long_help = "Switch which profile should be used as the default for CLI commands.\n"
                   "\n"
                   "This changes the \"current_profile\" setting in config.toml. The selected "
                   "profile\n"
                   "will be used for all commands.",
      .example = "  # Switch to the production profile\n"
                 "  velmora profile switch prod\n"
                 "\n"
                 "  # Switch back to the default profile\n"
                 "  velmora profile switch default",
      .args = cli::ExactArgs(1),
      .run = [](Command& cmd, const Args& args) { return runSwitch(cmd, args); },
  });

  group->AddCommand(std::move(create));
  group->AddCommand(std::move(list));
  group->AddCommand(std::move(update));
  group->AddCommand(std::move(del));
  group->AddCommand(std::move(current));
  group->AddCommand(std::move(sw));
  return group;
}

}  // namespace velmora::commands::profile
