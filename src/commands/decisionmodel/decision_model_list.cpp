// `decision-model list`.
#include "commands/decisionmodel/decision_model.h"

#include <algorithm>
#include <ostream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/decision_model_service.h"
#include "api/record_json.h"
#include "base/json.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"

namespace velmora::commands::decisionmodel {

using cli::Args;
using cli::Command;
using std::chrono::nanoseconds;

namespace {

// Flag values plus a record of which flags were given. The Set members cannot be derived from the
// values: --page-size 0 and no --page-size both leave pageSize at 0. The run function fills them
// from Changed before the request and the hint use them.
struct decisionModelListOptions {
  std::string owner, provider, pageToken, format = "table";
  int32_t pageSize = 0;
  std::vector<std::string> labels;
  bool quiet = false, noTruncate = false, ownerSet = false, providerSet = false,
       pageSizeSet = false;
};

// Builds only the filters; page size and token are passed to RunList separately. Checks run in the
// order owner, provider, labels, and the first failure is returned, so one bad flag is reported at
// a time.
Result<v1::ListDecisionModelsRequest> buildListDecisionModelsRequest(
    const decisionModelListOptions& o) {
  v1::ListDecisionModelsRequest req;
  // Asks whether the flag was given, not whether it is empty, so an explicit --owner='' reaches
  // the UUID parser instead of being treated as no filter.
  if (o.ownerSet) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("--owner must be the UUID of a user or service", owner.error());
    req.set_owner_id(*owner);
  }
  if (o.providerSet) {
    auto p = parseDecisionModelProvider(o.provider);
    if (!p) return std::unexpected(p.error());
    req.set_provider_type(*p);
  }
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  req.mutable_label_selectors()->insert(labels->begin(), labels->end());
  return req;
}

// The hint's values, in single quotes.
std::string hintQuote(std::string_view v) {
  return base::ShellHintValue(v, base::HintQuote::kSingle);
}

// How a page of decision models prints: json (every field present, no hint),
// table, compact or quiet, each followed by the hint for the next page.
shared::ListOutput<v1::ListDecisionModelsResponse> decisionModelListOutput(
    const decisionModelListOptions& o) {
  using Page = v1::ListDecisionModelsResponse;
  // Shared by the table and compact printers, which capture it by value so that it outlives this
  // function.
  auto provider = [](const v1::DecisionModel& m) {
    return shared::enumShortName(m.provider_type(), kProviderPrefix);
  };
  auto json = [](std::ostream& out, const Page& resp) -> Status {
    auto json = api::formatProtoMessageAsJSON(resp);
    if (!json) return std::unexpected(json.error());
    // Defaults for the fields protobuf JSON omits when they are empty or zero. An empty last page
    // thus still prints an empty array, an empty token and a count. The count is the string "0"
    // because protobuf JSON writes 64-bit integers as strings.
    nlohmann::json merged = {
        {"decisionModels", nlohmann::json::array()}, {"nextPageToken", ""}, {"totalCount", "0"}};
    auto parsed = nlohmann::json::parse(*json, nullptr, false);
    if (parsed.is_object()) {
      // Fields present in the response replace the defaults, and fields without a default are
      // added.
      for (auto& [k, v] : parsed.items()) merged[k] = v;
    }
    std::string text = base::WriteJSON(merged);
    out << text;
    // Ends the output with a newline whether or not WriteJSON already wrote one.
    if (!text.ends_with("\n")) out << "\n";
    return Ok();
  };
  auto table = [&o, provider](std::ostream& out, const Page& resp) {
    // Prints the heading and the data rows alike, which keeps the columns aligned. 36 is the
    // length of a UUID in text form, and 30 matches the cut applied to display names below. The
    // last column is not padded, so lines carry no trailing blanks. With --no-trunc a long name
    // pushes the later columns to the right.
    auto row = [&](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
      out << shared::padRight(a, 36) << " " << shared::padRight(b, 30) << " "
          << shared::padRight(c, 8) << " " << d << "\n";
    };
    row("DECISION MODEL ID", "DISPLAY NAME", "PROVIDER", "MODEL");
    for (const auto& m : resp.decision_models()) {
      row(base::formatUUID(m.decision_model_id()),
          base::CutCell(m.display_name(), 30, o.noTruncate), provider(m),
          base::CutCell(m.model_identifier(), 40, o.noTruncate));
    }
    // The first number counts this page, the second is the total reported by the server.
    out << fmt::format("{} shown, {} total\n", resp.decision_models_size(), resp.total_count());
    return Ok();
  };
  // One line per model with four tab-separated fields and no heading. A raw tab or newline in a
  // name would break that form, so the two free-text fields go through EscapeCell.
  auto compact = [provider](std::ostream& out, const Page& resp) {
    for (const auto& m : resp.decision_models()) {
      out << fmt::format("{}\t{}\t{}\t{}\n", base::formatUUID(m.decision_model_id()),
                         base::EscapeCell(m.display_name()), provider(m),
                         base::EscapeCell(m.model_identifier()));
    }
    return Ok();
  };
  auto quiet = [](std::ostream& out, const Page& resp) {
    for (const auto& m : resp.decision_models()) {
      out << base::formatUUID(m.decision_model_id()) << "\n";
    }
    return Ok();
  };
  // Rebuilds the command line for the next page from the flags as typed. A filter left out here
  // would make the next page belong to a different query, so a new filter flag has to be added
  // both here and in the request builder.
  auto hint = [&o](const std::string& token, const std::string& format) {
    std::string hint = "velmora decision-model list --page-token " + hintQuote(token);
    if (o.ownerSet) hint += " --owner " + hintQuote(o.owner);
    if (o.providerSet) hint += " --provider " + hintQuote(o.provider);
    if (o.pageSizeSet) hint += fmt::format(" --page-size {}", o.pageSize);
    // Sorts a copy, leaving o.labels in the order given. Labels b=2 and a=1 come out as a=1, then
    // b=2, so the hint does not depend on how they were typed.
    std::vector<std::string> labels = o.labels;
    std::sort(labels.begin(), labels.end());
    for (const auto& l : labels) hint += " --label " + hintQuote(l);
    if (o.noTruncate) hint += " --no-trunc";
    hint += " --format " + format;
    return std::vector<shared::HintPart>{{fmt::format("\nNext page:\n  {}\n", hint), ""}};
  };
  // The table and hint functions keep a reference to o, so the options must live until the listing
  // has been printed.
  return {.formats = shared::LifecycleFormats<Page>(json, table, compact, quiet),
          .next_token = [](const Page& resp) { return resp.next_page_token(); },
          .hint = hint};
}

}  // namespace

std::unique_ptr<Command> newDecisionModelListCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List decision models you can read",
      .long_help = "List one page of the decision models you may read, newest first by creation\n"
                   "time. Use --page-token to fetch the next page with the same filters and page\n"
                   "size.",
      .example = "  # Filter by provider and label\n"
                 "  velmora decision-model list --provider seno --label team=risk\n"
                 "\n"
                 "  # Page through results as JSON\n"
                 "  velmora decision-model list --page-size 25 --format json",
      .args = cli::NoArgs(),
      .calls = {.services = {"DecisionModelService"}},
  });
  // Held by the command, since the flags, the run function and the output functions all refer to
  // it after this function returns.
  auto& o = cmd->Keep<decisionModelListOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.owner, "owner", "o", "", "Show only models owned by this user or service UUID");
  f.StringVar(&o.provider, "provider", "", "",
              "Show only models from this provider: pav, seno, drux");
  f.StringSliceVar(&o.labels, "label", "l", {},
                   "Require an exact label match as key=value; repeat to require all labels");
  f.Int32Var(&o.pageSize, "page-size", "", 0,
             "Models per page (0 uses the server default of 50; maximum 1000)");
  f.StringVar(&o.pageToken, "page-token", "", "",
              "Token returned by the previous page; keep the same filters and page size");
  shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false, "Print only UUIDs");
  f.BoolVar(&o.noTruncate, "no-trunc", "", false,
            "Show full names and model identifiers in the table");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) -> Status {
    // These three must be set before the request is built and before any hint is printed; both
    // read them.
    o.ownerSet = c.Changed("owner");
    o.providerSet = c.Changed("provider");
    o.pageSizeSet = c.Changed("page-size");
    auto req = buildListDecisionModelsRequest(o);
    if (!req) return std::unexpected(req.error());
    // Runs before RunList, so a bad format or a conflict with --quiet is reported without listing
    // anything.
    auto format = shared::ResolveLifecycleListOutput(c, o.format, o.quiet);
    if (!format) return std::unexpected(format.error());
    return shared::RunList(
        c, decisionModelCallSpec("list", kCallLimit, ""),
        [](Command& cc) { return decisionModelClient(cc, kCallLimit); },
        &api::DecisionModelServiceClient::ListDecisionModels, std::move(*req),
        {.size = o.pageSize,
         .token = o.pageToken,
         .size_flag = "page-size",
         .token_flag = "page-token",
         .size_always = true},
        *format, decisionModelListOutput(o));
  };
  return cmd;
}

}  // namespace velmora::commands::decisionmodel
