// `space list`.
#include "commands/space/space_common.h"

#include <ostream>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "api/space_service.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"
#include "net/call.h"

namespace velmora::commands::space {

using cli::Args;
using cli::Command;

namespace {

// ---- list -----------------------------------------------------------------------------

struct listOptions {
  std::vector<std::string> labels;
  std::string name, owner, sortBy, sortOrder, nextToken, format = "table";
  int32_t maxResults = 0;
  bool noTrunc = false, quiet = false;
};

// A value in the ready-made command, in the double quotes the hint shows it
// in when quoted.
std::string hintValue(std::string_view v, bool quoted) {
  return base::ShellHintValue(v, quoted ? base::HintQuote::kDouble : base::HintQuote::kBare);
}

// Validates the flags, fills the request, then defines one printer per format plus the next-page
// hint and leaves the call and the choice of printer to the shared list runner. The printers
// borrow cmd and o, so they must not be used after this function returns.
Status runList(Command& cmd, const listOptions& o) {
  // The comparison is exact, so "ASC" is refused. An empty value passes as meaning that no order
  // was asked for.
  if (!o.sortOrder.empty() && o.sortOrder != "asc" && o.sortOrder != "desc") {
    return Fail("sort-order must be 'asc' or 'desc'");
  }
  if (auto st = shared::CheckFormat(shared::kListFormat, o.format); !st) {
    return std::unexpected(st.error());
  }
  cmd.SilenceUsage();
  v1::ListSpacesRequest req;
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  // No test of Changed is needed here: without --label the parsed set is empty and the insert adds
  // nothing.
  req.mutable_label_selectors()->insert(labels->begin(), labels->end());
  // Asks whether the flag was given, not whether its value is empty, so a filter left out stays
  // unset in the request. The owner and sort fields follow the same rule.
  if (cmd.Changed("name")) req.set_name_filter(o.name);
  if (cmd.Changed("owner")) {
    auto owner = base::ParseRequiredID(o.owner, "owner");
    if (!owner) return std::unexpected(owner.error());
    req.set_owner_id(*owner);
  }
  if (cmd.Changed("sort-by")) req.set_sort_by(o.sortBy);
  if (cmd.Changed("sort-order")) {
    req.set_sort_order(o.sortOrder == "asc" ? v1::ASCENDING : v1::DESCENDING);
  }

  using Page = v1::ListSpacesResponse;
  // Shared by the compact and table printers, so both cut names at 30, the width of the table's
  // name column, unless --no-trunc is given.
  auto name = [&o](const v1::Space& s) { return base::CutCell(s.name(), 30, o.noTrunc); };
  // Prints bare IDs, one to a line, and nothing for an empty page, so a script reading the output
  // does not have to skip a message or a header.
  auto quiet = [](std::ostream& out, const Page& resp) {
    for (const auto& s : resp.spaces()) out << shared::formatRecordID(s.space_id(), false) << "\n";
    return Ok();
  };
  auto json = [](std::ostream& out, const Page& resp) {
    return shared::PrintPageJSON(out, resp, "error formatting response as JSON", "");
  };
  // Fields are separated by tabs with no header and no padding. name is captured by copy, but that
  // copy still refers to o. A space without a creation time passes a null pointer to the
  // formatter, since the protobuf default would show as a date in 1970.
  auto compact = [name](std::ostream& out, const Page& resp) {
    for (const auto& s : resp.spaces()) {
      out << fmt::format("{}\t{}\t{}\n", shared::formatRecordID(s.space_id(), false), name(s),
                         base::formatTimestamp(s.has_created_at() ? &s.created_at() : nullptr));
    }
    return Ok();
  };
  auto table = [&cmd, &o, name](std::ostream& out, const Page& resp) {
    // Only the table says in words that nothing was found; compact and quiet print no rows at all.
    if (resp.spaces().empty()) {
      out << "No spaces found matching the criteria.\n";
      return Ok();
    }
    std::string nameHeader = "NAME", createdHeader = "CREATED";
    // The arrow needs both flags, as the direction is otherwise left to the service and not known
    // here. "--sort-by name --sort-order desc" heads the column "NAME ↓", while sorting by
    // updated_at marks nothing because the table has no such column.
    if (cmd.Changed("sort-by") && cmd.Changed("sort-order")) {
      const char* arrow = o.sortOrder == "desc" ? "↓" : "↑";
      if (o.sortBy == "name") nameHeader = fmt::format("NAME {}", arrow);
      if (o.sortBy == "created_at") createdHeader = fmt::format("CREATED {}", arrow);
    }
    auto row = [&](std::string_view a, std::string_view b, std::string_view c) {
      // 36 is the length of a UUID in its usual text form, and 30 matches the cut made by name.
      // Changing a width here means changing the rule below the header too.
      out << shared::padRight(a, 36) << " " << shared::padRight(b, 30) << " "
          << shared::padRight(c, 20) << "\n";
    };
    row("SPACE ID", nameHeader, createdHeader);
    // The rule spans the three columns and the two blanks between them: 36 + 1 + 30 + 1 + 20 = 88.
    out << std::string(88, '-') << "\n";
    for (const auto& s : resp.spaces()) {
      row(shared::formatRecordID(s.space_id(), false), name(s),
          shared::tableTime(s.has_created_at() ? &s.created_at() : nullptr));
    }
    return Ok();
  };
  // Rebuilds the user's command for the next page, repeating the flags that were given so that the
  // page comes from the same filters and order. After "space list --max-results 10 --label
  // env=prod" the line carries the new token, then --max-results 10, then the label. A token the
  // user passed in is not repeated; the new one takes its place. A new filter flag has to be added
  // here as well, or the next page would silently lose it.
  auto hint = [&cmd, &o](const std::string& token, const std::string&) {
    std::string line = "  velmora space list --next-token " + hintValue(token, true);
    if (cmd.Changed("format")) line += " --format " + hintValue(o.format, false);
    if (cmd.Changed("max-results")) line += fmt::format(" --max-results {}", o.maxResults);
    if (cmd.Changed("label")) {
      // The flag is written once per label, which the string list accepts just as it accepts
      // several values in one flag.
      for (const auto& l : o.labels) line += " --label " + hintValue(l, false);
    }
    if (cmd.Changed("name")) line += " --name " + hintValue(o.name, true);
    if (cmd.Changed("owner")) line += " --owner " + hintValue(o.owner, false);
    if (cmd.Changed("sort-by")) line += " --sort-by " + hintValue(o.sortBy, false);
    if (cmd.Changed("sort-order")) line += " --sort-order " + hintValue(o.sortOrder, false);
    // A switch is repeated only when it was given and is on: --no-trunc=false counts as changed,
    // yet leaving it out has the same effect.
    if (cmd.Changed("no-trunc") && o.noTrunc) line += " --no-trunc";
    if (cmd.Changed("quiet") && o.quiet) line += " --quiet";
    return std::vector<shared::HintPart>{{fmt::format("\n{}\n\nTo fetch the next page, run:\n{}\n",
                                                      shared::NextPageTokenLine(token), line),
                                          ""}};
  };
  // --quiet wins over --format; every format is followed by the hint.
  return shared::RunList(
      cmd,
      {.options =
           net::Options{.Operation = "list spaces", .Resource = "space", .MaxRateLimitRetries = 1}},
      spaceClient, &api::SpaceServiceClient::ListSpaces, std::move(req),
      {.size = o.maxResults, .token = o.nextToken}, o.quiet ? "quiet" : o.format,
      shared::ListOutput<Page>{
          .formats = {{"quiet", quiet}, {"json", json}, {"compact", compact}, {"table", table}},
          .next_token = [](const Page& resp) { return resp.next_token(); },
          .hint = hint});
}

}  // namespace

CommandPtr newListCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List spaces",
      .long_help = "List spaces in the Velmora service with filtering, sorting, and pagination.",
      .example = "  # List spaces (default page size is 50)\n"
                 "  velmora space list\n"
                 "\n"
                 "  # Filter by label, name pattern and owner\n"
                 "  velmora space list --label env=prod --name \"team-*\" --owner "
                 "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
                 "\n"
                 "  # Sort by name, newest first by creation time\n"
                 "  velmora space list --sort-by name --sort-order asc\n"
                 "  velmora space list --sort-by created_at --sort-order desc\n"
                 "\n"
                 "  # Page through results\n"
                 "  velmora space list --max-results 10\n"
                 "  velmora space list --max-results 10 --next-token <token>\n"
                 "\n"
                 "  # Formats\n"
                 "  velmora space list --format json\n"
                 "  velmora space list --format compact\n"
                 "  velmora space list --quiet",
      .calls = {.services = {"SpaceService"}},
  });
  // The options belong to the command because the flags write into them during parsing and the run
  // handler reads them afterwards, when this function has long returned.
  auto& o = cmd->Keep<listOptions>();
  auto& f = cmd->Flags();
  f.StringSliceVar(&o.labels, "label", "l", {},
                   "Filter by label in key=value format (can be specified multiple times)");
  f.StringVar(&o.name, "name", "n", "", "Filter by name pattern (glob-style matching)");
  f.StringVar(&o.owner, "owner", "o", "", "Filter by owner ID (UUID)");
  f.StringVar(&o.sortBy, "sort-by", "", "", "Sort field (name, created_at, updated_at)");
  f.StringVar(&o.sortOrder, "sort-order", "", "", "Sort order (asc or desc)");
  f.Int32Var(&o.maxResults, "max-results", "", 0, "Maximum number of results per page");
  f.StringVar(&o.nextToken, "next-token", "", "", "Page token from a previous listing");
  shared::AddFormatFlag(f, o.format, shared::kListFormat);
  f.BoolVar(&o.noTrunc, "no-trunc", "", false, "Do not truncate output values");
  // Not an alias of --format quiet: it is a switch of its own that runList turns into the "quiet"
  // printer, whatever --format says. The format value is still checked first, so a wrong one fails
  // even with --quiet.
  f.BoolVar(&o.quiet, "quiet", "q", false, "Output only space IDs");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runList(c, o); };
  return cmd;
}

}  // namespace velmora::commands::space
