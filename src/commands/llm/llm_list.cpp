// `velmora llm list`.
#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/llm_service.h"
#include "api/record_json.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/llm/llm_common.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/provider_output.h"

namespace velmora::commands::llm {

// Queries LLMs with optional provider, owner and label filters and prints them as bare IDs, a
// padded table, tab-separated lines or JSON. The command constructor binds flags to a kept options
// struct; at run time runList turns the options into one request and passes the response to a
// writer. This format constant serves both the flag's registration and the later check, so the two
// agree on the names.
constinit const shared::FormatFlag kLLMListFormat{.default_name = "table",
                                                  .help = "Output format (json, table, or compact)",
                                                  .names = {"json", "table", "compact"}};

namespace {

// Converts each record to JSON text, parses it back and collects the results under one "llms" key.
// Nothing is written until every record has succeeded, so an error leaves the output untouched; an
// empty response still yields an empty array.
Status writeLLMsAsJSON(std::ostream& out, const v1::ListLLMsResponse& resp) {
  nlohmann::json all = nlohmann::json::array();
  int i = 0;
  for (const auto& l : resp.llms()) {
    auto json = api::formatProtoMessageAsJSON(l);
    if (!json) return Failf("error formatting LLM {} as JSON: {}", i, json.error().message());
    // The false argument turns exceptions off, so malformed text comes back as a discarded value,
    // which has to be tested before use.
    auto doc = nlohmann::json::parse(*json, nullptr, false);
    if (doc.is_discarded()) return Failf("error parsing LLM {} JSON: malformed JSON", i);
    all.push_back(std::move(doc));
    i++;
  }
  nlohmann::json top = {{"llms", std::move(all)}};
  std::string text = base::WriteJSON(top);
  out << text;
  if (!text.ends_with("\n")) out << "\n";
  return Ok();
}

void writeLLMTable(std::ostream& out, const v1::ListLLMsResponse& resp, bool noTrunc) {
  if (resp.llms().empty()) {
    out << "No LLMs found.\n";
    return;
  }
  // Widths pair with the cells by position, and 36 is the length of a hyphenated UUID. A row of
  // more than six cells would read past this array, so a new column needs a width here as well as
  // a header and a value.
  const size_t widths[] = {36, 30, 20, 30, 15, 20};
  auto row = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); i++) {
      out << (i ? " " : "") << shared::padRight(cells[i], widths[i]);
    }
    out << "\n";
  };
  row({"ID", "NAME", "PROVIDER", "MODEL", "CONTEXT_LENGTH", "CREATED"});
  std::vector<std::string> rule;
  for (size_t w : widths) rule.emplace_back(w, '-');
  row(rule);
  for (const auto& l : resp.llms()) {
    std::string created = "N/A";
    if (l.has_created_at()) {
      // Fractions of a second are dropped and the time is UTC: 1700000000 seconds prints as
      // 2023-11-14 22:13.
      auto c = base::ToCivilUTC(base::Timestamp{l.created_at().seconds(), 0});
      created = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                            c.minute);
    }
    // The limits 30, 20 and 30 repeat the column widths, so change them together. A context length
    // that is absent, zero or negative shows as N/A.
    row({base::formatUUID(l.llm_id()), base::CutCell(l.display_name(), 30, noTrunc),
         base::truncateMaybe(shared::enumShortName(l.provider_type(), "LLM_PROVIDER_TYPE_"), 20,
                             noTrunc),
         base::CutCell(l.model_identifier(), 30, noTrunc),
         l.has_max_context_length() && l.max_context_length() > 0
             ? std::to_string(l.max_context_length())
             : "N/A",
         created});
  }
  out << fmt::format("\nTotal: {} LLMs\n", resp.llms_size());
}

struct listOptions {
  std::vector<std::string> labels;
  std::string providerType, owner, format = "table";
  bool noTrunc = false, quiet = false;
};

Status runList(Command& cmd, const listOptions& o) {
  v1::ListLLMsRequest req;
  // An empty string means no filter, so an empty value equals leaving the flag out. The same goes
  // for the owner, and a parse error in either returns before the call.
  if (!o.providerType.empty()) {
    auto p = parseLLMProviderType(o.providerType);
    if (!p) return std::unexpected(p.error());
    req.set_provider_type(*p);
  }
  if (!o.owner.empty()) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return Failf("invalid owner ID format: {}", owner.error().message());
    req.set_owner_id(*owner);
  }
  if (!o.labels.empty()) {
    auto labels = base::parseLabels(o.labels);
    if (!labels) return std::unexpected(labels.error());
    req.mutable_label_selectors()->insert(labels->begin(), labels->end());
  }
  auto reply = shared::Call(
      cmd,
      {.options = llmOptions("list LLMs", "", ""), .silence_usage = false, .timeout = kDeadline},
      llmClient, &api::LLMServiceClient::ListLLMs, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::ListLLMsResponse& resp = **reply;
  std::ostream& out = cmd.Out();
  // Quiet wins over the format, which is not even checked on this path.
  if (o.quiet) {
    for (const auto& l : resp.llms()) out << base::formatUUID(l.llm_id()) << "\n";
    return Ok();
  }
  auto format = shared::CheckFormat(kLLMListFormat, o.format);
  if (!format) return std::unexpected(format.error());
  if (*format == "compact") {
    for (const auto& l : resp.llms()) {
      // Four fields parted by tabs, with no header or total. The free-text ones are escaped, since
      // a raw tab or newline would break the layout.
      out << fmt::format(
          "{}\t{}\t{}\t{}\n", base::formatUUID(l.llm_id()), base::EscapeCell(l.display_name()),
          shared::enumShortName(l.provider_type(), ""), base::EscapeCell(l.model_identifier()));
    }
    return Ok();
  }
  if (*format == "json") return writeLLMsAsJSON(out, resp);
  writeLLMTable(out, resp, o.noTrunc);
  return Ok();
}

}  // namespace

CommandPtr newListCommand() {
  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List LLMs",
      .long_help = "List all LLMs or filter by provider type, owner, or labels.",
      .example = "  velmora llm list\n"
                 "  velmora llm list --provider-type OPENAI\n"
                 "  velmora llm list --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
                 "  velmora llm list --label env=prod --label team=ml\n"
                 "  velmora llm list --format json\n"
                 "  velmora llm list --quiet",
      .calls = {.services = {"LLMService"}},
  });
  // Flags write into this struct and the run callback reads it by reference, both after this
  // function has returned, so it must live with the command and not on the stack.
  auto& lo = list->Keep<listOptions>();
  list->Flags().StringSliceVar(&lo.labels, "label", "l", {},
                               "Filter LLMs by label in key=value format (can be specified "
                               "multiple times)");
  list->Flags().StringVar(&lo.providerType, "provider-type", "p", "",
                          "Filter LLMs by provider type");
  list->Flags().StringVar(&lo.owner, "owner", "o", "", "Filter LLMs by owner ID (UUID)");
  shared::AddFormatFlag(list->Flags(), lo.format, kLLMListFormat);
  list->Flags().BoolVar(&lo.noTrunc, "no-trunc", "", false, "Do not truncate output values");
  list->Flags().BoolVar(&lo.quiet, "quiet", "q", false, "Output only LLM IDs");
  list->MutableSpec().run = [&lo](Command& c, const Args&) { return runList(c, lo); };
  return list;
}

}  // namespace velmora::commands::llm
