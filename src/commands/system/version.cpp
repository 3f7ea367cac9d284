// `velmora system version`: the CLI's version next to the server's.
#include <chrono>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/system_service.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/session.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "env/env.h"
#include "net/call.h"

namespace velmora::commands {
namespace {

using cli::Args;
using cli::Command;
using nlohmann::ordered_json;

constexpr const char* kNoServerConfigured =
    "no server configured: run 'velmora system install' to set up a local install, point at one "
    "with 'velmora profile create <name> --url <url> --api-key <key>', or use --server / "
    "VELMORA_SERVER_URL";

// Collects what both output forms print. runSystemVersion fills in the CLI fields first and the
// server fields after the call. Until then the server fields hold their defaults, which is what
// JSON shows when no server is configured.
struct systemVersionResult {
  std::string cli_version, cli_commit, server_version;
  uint32_t server_major = 0, server_minor = 0, server_patch = 0;
  bool server_dirty = false;
  std::string server_commit, server_describe, build_time;
  std::map<std::string, std::string> capabilities;
  bool version_mismatch = false;
  std::vector<std::string> notes;
};

// ordered_json keeps the order of insertion, so the order of these assignments is the order of the
// keys in the output. Versions, numbers and flags are always written, while optional texts,
// capabilities and notes are left out when empty.
ordered_json ToJSON(const systemVersionResult& r) {
  ordered_json j;
  j["cli_version"] = r.cli_version;
  j["cli_commit"] = r.cli_commit;
  j["server_version"] = r.server_version;
  j["server_major"] = r.server_major;
  j["server_minor"] = r.server_minor;
  j["server_patch"] = r.server_patch;
  j["server_dirty"] = r.server_dirty;
  if (!r.server_commit.empty()) j["server_commit"] = r.server_commit;
  if (!r.server_describe.empty()) j["server_describe"] = r.server_describe;
  if (!r.build_time.empty()) j["build_time"] = r.build_time;
  if (!r.capabilities.empty()) {
    ordered_json caps = ordered_json::object();
    for (const auto& [k, v] : r.capabilities) caps[k] = v;  // sorted by key
    j["capabilities"] = std::move(caps);
  }
  j["version_mismatch"] = r.version_mismatch;
  if (!r.notes.empty()) j["notes"] = r.notes;
  return j;
}

// Prints the CLI line, and for cliOnly nothing more, so unset server fields don't show up as real
// values. Text that came from the server is escaped before it reaches the terminal.
void PrintText(std::ostream& out, const systemVersionResult& r, bool cliOnly) {
  out << fmt::format("CLI Version:    {} (commit: {})\n", r.cli_version, r.cli_commit);
  if (cliOnly) return;
  // A server may answer without a version. The text form then says "unknown", while JSON keeps the
  // empty string.
  out << fmt::format("Server Version: {}\n",
                     r.server_version.empty() ? "unknown" : base::EscapeControls(r.server_version));
  out << fmt::format("Server Dirty:   {}\n", r.server_dirty);
  if (!r.server_commit.empty())
    out << fmt::format("Server Commit:  {}\n", base::EscapeControls(r.server_commit));
  if (!r.server_describe.empty())
    out << fmt::format("Git Describe:   {}\n", base::EscapeControls(r.server_describe));
  if (!r.build_time.empty())
    out << fmt::format("Build Time:     {}\n", base::EscapeControls(r.build_time));
  if (!r.capabilities.empty()) {
    out << "Capabilities:\n";
    for (const auto& [k, v] : r.capabilities)
      out << fmt::format("  - {}: {}\n", base::EscapeControls(k), base::EscapeControls(v));
  }
  // Notes are escaped as well, because the mismatch note contains the version text sent by the
  // server.
  for (const auto& note : r.notes) out << fmt::format("Note: {}\n", base::EscapeControls(note));
}

// Works in two stages: the CLI part needs no network and is ready first, then the server is asked
// and its answer is added. A wrong output format is refused before either.
Status runSystemVersion(Command& cmd, const std::string& output, const std::string& gitVersion,
                        const std::string& gitCommit) {
  cmd.SilenceUsage();
  auto format = base::normalizeOutputFormat(output);
  if (!format) return std::unexpected(format.error());

  systemVersionResult result;
  // "dev" is only for display. The comparison further down uses gitVersion itself, so a build
  // without a version never counts as a mismatch.
  result.cli_version = gitVersion.empty() ? "dev" : gitVersion;
  result.cli_commit = gitCommit.empty() ? "dev" : gitCommit;

  // Captures result by reference and so prints whatever has been filled in when it is called.
  // cliOnly shortens only the text form. JSON has the same fixed keys in both cases.
  auto print = [&](bool cliOnly) -> Status {
    if (*format == "json") {
      cmd.Out() << base::WriteJSON(ToJSON(result));
    } else {
      PrintText(cmd.Out(), result, cliOnly);
    }
    return {};
  };

  const ResolvedSettings& settings = env::Of(cmd).settings;
  // Without an explicit server address no call is tried. The CLI version is still printed, and
  // then the command fails, so a script can tell this from a full answer.
  if (!settings.serverAddressExplicit) {
    VELMORA_TRY(print(true));
    // The profile file that could not be read may be where the server is.
    if (!settings.profileWarning.empty()) cmd.Err() << settings.profileWarning;
    return Fail(kNoServerConfigured);
  }

  // The key is used only if one is set, so the version can be asked for before a login exists. The
  // limit of five seconds keeps the command short when the server does not answer.
  auto reply = shared::Call(
      cmd,
      shared::CallSpec{.options = {.Operation = "fetch server version", .Resource = "system"},
                       .order = shared::CallOrder::kKeyFirst,
                       .key = shared::KeyUse::kIfSet,
                       .timeout = std::chrono::seconds(5)},
      [](Command& c) { return env::Of(c).Client(api::NewSystemServiceClient); },
      &api::SystemServiceClient::GetServerInfo, v1::GetServerInfoRequest());
  // When the call fails nothing has been printed yet, not even the CLI version.
  if (!reply) return std::unexpected(reply.error());
  // A reference into reply, which therefore has to stay alive and unmoved until the fields have
  // been copied.
  const v1::GetServerInfoResponse& info = **reply;

  result.server_version = info.version();
  result.server_major = info.major();
  result.server_minor = info.minor();
  result.server_patch = info.patch();
  result.server_dirty = info.dirty();
  result.server_commit = info.git_commit();
  result.server_describe = info.git_describe();
  // Without the test an absent time would be formatted as if it had been sent. As it is,
  // build_time stays empty and both output forms leave it out.
  if (info.has_build_time()) result.build_time = base::formatTimestamp(&info.build_time());
  for (const auto& [k, v] : info.capabilities()) result.capabilities[k] = v;

  // A view into result.server_version, so that string must not change while compared is in use.
  // Cutting the view leaves the full version in place for output.
  std::string_view compared = result.server_version;
  // The prefix has seven characters, so "server-1.4.0" is compared as "1.4.0".
  if (compared.starts_with("server-")) compared.remove_prefix(7);
  // Compares the exact text once both sides are known: CLI "1.4.0" matches server "server-1.4.0",
  // but "v1.4.0" does not. A mismatch adds a flag and a note and does not make the command fail.
  if (!gitVersion.empty() && !compared.empty() && gitVersion != compared) {
    result.version_mismatch = true;
    result.notes.push_back(fmt::format("CLI version {} differs from server version {}",
                                       result.cli_version, result.server_version));
  }
  // Independent of the mismatch, so both notes can appear, this one last.
  if (result.server_dirty)
    result.notes.push_back("Server reports a dirty build; upgrade behaviour may be undefined.");
  return print(false);
}

}  // namespace

// Both pointers are dereferenced when the command runs and not here. They must not be null, and
// the strings must outlive the command, but their values may still be set after this call.
CommandPtr NewSystemVersionCommand(const std::string* gitVersion, const std::string* gitCommit) {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "version",
      .short_help = commands::kSystemVersionShortHelp,
      .long_help = "Get version information from the Velmora server: the server version, its "
                   "build information\nand compatibility details. Complements 'velmora version', "
                   "which prints the CLI's own version.",
      .example = "  # Show client and server versions\n"
                 "  velmora system version\n"
                 "\n"
                 "  # As JSON\n"
                 "  velmora system version --output json",
      .args = cli::ArbitraryArgs(),
      .calls = {.services = {"SystemService"}},
  });
  // Kept by the command, since the flag writes it and the callback reads it after this function
  // has returned.
  auto& output = cmd->Keep<std::string>();
  cmd->Flags().StringVar(&output, "output", "", "text", "Output format: text or json");
  cmd->MutableSpec().run = [&output, gitVersion, gitCommit](Command& c, const Args&) {
    return runSystemVersion(c, output, *gitVersion, *gitCommit);
  };
  return cmd;
}

}  // namespace velmora::commands
