// `velmora extension list`: one page of extensions as a table, JSON, compact
// lines or IDs only.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include "cli/flags.h"

#include <fmt/format.h>

#include "api/extension_service.h"
#include "api/record_json.h"
#include "base/display_width.h"
#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/extension/extension_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/rpc_errors.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::extension {

namespace {

// Pads to width terminal cells, never cutting.
std::string padRight(std::string_view s, size_t width) {
  // The cast is needed because PadRight takes an int. The widths passed in this file are small
  // constants (at most 36), so nothing is lost in the conversion.
  return base::PadRight(s, static_cast<int>(width));
}

// Formats the creation time by writing it as RFC 3339 text, parsing that back and splitting it
// into UTC fields. For example 2024-03-05T07:08:09Z becomes "2024-03-05 07:08:09", 19 characters,
// which fits the 20-cell CREATED column. Text that does not parse is shown as it came, and a
// missing time gives "N/A".
std::string tableTime(const v1::Extension& e) {
  if (!e.has_created_at()) return "N/A";
  const std::string rfc = base::formatTimestamp(&e.created_at());
  auto parsed = base::ParseRFC3339(rfc);
  if (!parsed) return rfc;
  base::CivilTime c = base::ToCivilUTC(*parsed);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Filled by the flag bindings in newListCommand and read by runList. The default of 50 is stated
// again at the flag, so change both together.
struct ListOptions {
  std::string name, owner, format;
  bool quiet = false;
  int32_t maxResults = 50;
  std::string nextToken;
};

// Checks the format first, while usage text is still enabled, then builds the request, makes one
// call and prints the reply in one of four shapes. Errors after SilenceUsage, a malformed owner ID
// among them, come without the usage text.
Status runList(Command& cmd, const ListOptions& o) {
  if (auto st = shared::CheckFormat(kListFormat, o.format); !st) {
    return std::unexpected(st.error());
  }
  cmd.SilenceUsage();
  auto client_made = extensionClient(cmd);
  if (!client_made) return std::unexpected(client_made.error());
  auto client = std::move(*client_made);
  v1::ListExtensionsRequest req;
  // Tests whether the flag was given, not whether its value is empty, so an explicit `--owner ""`
  // reaches the ID parser instead of passing for "no owner filter".
  if (cmd.Changed("owner")) {
    auto owner = base::ParseRequiredID(o.owner, "owner");
    if (!owner) return std::unexpected(owner.error());
    req.set_owner_id(*owner);
  }
  if (cmd.Changed("name")) req.set_name_filter(o.name);
  // The flag's default of 50 is not sent. Without --max-results the field stays unset and the page
  // size is left to the server.
  if (cmd.Changed("max-results")) req.set_max_results(o.maxResults);
  if (cmd.Changed("next-token")) req.set_next_token(o.nextToken);
  // Invalid-argument and permission-denied replies get a lead-in of their own; the other codes go
  // through sentMessage.
  const shared::CallSpec spec{
      .wording = shared::CallWording{
          .codes = {{net::CodeInvalidArgument, sentAfter("invalid request")},
                    {net::CodePermissionDenied, sentAfter("permission denied")}},
          .others = sentMessage}};
  auto reply =
      shared::CallOn(cmd, spec, *client, &api::ExtensionServiceClient::ListExtensions, req);
  if (!reply) return std::unexpected(reply.error());
  // The reply wraps a pointer to the response, hence the two stars. This reference is valid only
  // while `reply` is alive.
  const v1::ListExtensionsResponse& resp = **reply;
  std::ostream& out = cmd.Out();
  // Tested before the format, so --quiet wins over --format json or compact. The format has still
  // been checked above, so a bad one fails even with --quiet.
  if (o.quiet) {
    for (const auto& e : resp.extensions()) out << idText(e.extension_id(), "") << "\n";
  } else if (o.format == "json") {
    // Prints the whole response, next token included, which is why the page hint below is left out
    // for JSON.
    auto json = api::formatProtoMessageAsJSON(resp);
    if (!json) return WrapErr("error formatting response as JSON", json.error());
    out << *json << "\n";
  } else if (o.format == "compact") {
    for (const auto& e : resp.extensions()) {
      // One tab-separated line per extension. The name is cut at 30 cells as in the table, but the
      // status is only escaped, not cut. A missing creation time is passed on as a null pointer.
      out << fmt::format("{}\t{}\t{}\t{}\n", idText(e.extension_id(), ""),
                         base::CutCell(e.display_name(), 30), base::EscapeCell(e.status()),
                         base::formatTimestamp(e.has_created_at() ? &e.created_at() : nullptr));
    }
  } else if (resp.extensions_size() > 0) {
    auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
      out << padRight(a, 36) << ' ' << padRight(b, 30) << ' ' << padRight(c, 10) << ' '
          << padRight(d, 20) << '\n';
    };
    row("EXTENSION ID", "DISPLAY NAME", "STATUS", "CREATED");
    // The rule is as wide as a full row: 36 + 30 + 10 + 20 cells plus three separating spaces make
    // 99. Change it along with the column widths.
    out << std::string(99, '-') << '\n';
    for (const auto& e : resp.extensions()) {
      row(idText(e.extension_id(), ""), base::CutCell(e.display_name(), 30),
          base::CutCell(e.status(), 10), tableTime(e));
    }
  } else {
    out << "No extensions found matching the criteria.\n";
  }
  // The hint goes to the error stream, so piped table or compact output holds only the listing. It
  // does not depend on the page having rows: an empty page that carries a token still gets it.
  if (resp.has_next_token() && !resp.next_token().empty() && !o.quiet && o.format != "json") {
    cmd.Err() << fmt::format("\nNext page available. Use: velmora extension list --next-token {}\n",
                             base::ShellHintValue(resp.next_token()));
  }
  return {};
}

}  // namespace

CommandPtr newListCommand() {
  auto list = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "list",
      .short_help = "List extensions",
      .long_help = "List extensions in the Velmora service with filtering and output options.",
      .example = "  # By name pattern\n"
                 "  velmora extension list --name 'tag*'\n"
                 "\n"
                 "  # Of one owner\n"
                 "  velmora extension list --owner <uuid>\n"
                 "\n"
                 "  # In each format\n"
                 "  velmora extension list --format table\n"
                 "  velmora extension list --format json\n"
                 "  velmora extension list --format compact\n"
                 "\n"
                 "  # IDs only\n"
                 "  velmora extension list --quiet\n"
                 "\n"
                 "  # Page by page\n"
                 "  velmora extension list --max-results 10 --next-token <token>",
      .args = cli::ArbitraryArgs(),
      .calls = {.services = {"ExtensionService"}},
  });
  {
    // The flag bindings and the run lambda hold references to these options after this function
    // returns, so they must live as long as the command. A local variable would dangle.
    auto& o = list->Keep<ListOptions>();
    auto& f = list->Flags();
    f.StringVar(&o.name, "name", "n", "", "Name pattern (glob-style, matched by the server)");
    f.StringVar(&o.owner, "owner", "o", "", "Owner ID (UUID)");
    shared::AddFormatFlag(f, o.format, kListFormat);
    f.BoolVar(&o.quiet, "quiet", "q", false, "Print only extension IDs");
    f.Int32Var(&o.maxResults, "max-results", "", 50, "Maximum number of results per page");
    f.StringVar(&o.nextToken, "next-token", "", "", "Page token from an earlier listing");
    list->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) { return runList(c, o); };
  }
  return list;
}

}  // namespace velmora::commands::extension
