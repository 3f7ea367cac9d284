// The list command of a provider family (embedders, rerankers): its flags
// (label, provider and owner filters, --format, --no-trunc, --quiet), the
// checks and filters before its call, and its page: the IDs alone with
// --quiet, the reply as JSON, a tab-separated line a record, or a table of
// identifier, name, provider, the family's own column and creation time.
//
//   shared::AddProviderListFlags(cmd->Flags(), o, "reranker", kProviderNames);
//   v1::ListRerankersRequest req;
//   VELMORA_TRY(shared::StartProviderList(cmd, o, req));
//   ... the call ...
//   return shared::PrintProviderList(cmd.Out(), resp, resp.rerankers(), table, o);
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>

#include <fmt/format.h>

#include "base/error.h"
#include "base/format.h"
#include "base/text.h"
#include "cli/command.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"

namespace google::protobuf {
class Message;
}

namespace velmora::cli {
class FlagSet;
}

namespace velmora::commands::shared {

// The flag values of a provider family's list.
struct ProviderListValues {
  std::vector<std::string> labels;
  std::string provider_type, owner, format = "table";
  bool no_trunc = false, quiet = false;
};

// Declares the list's flags; noun is the family's record ("reranker"),
// providers the provider types its help names ("VLLM, TEI, ...").
void AddProviderListFlags(cli::FlagSet& flags, ProviderListValues& values, std::string_view noun,
                          std::string_view providers);

// Checks the format, then sets the filters on req (the usage is not shown
// for a failure after the format's).
template <class Request>
Status StartProviderList(cli::Command& cmd, const ProviderListValues& values, Request& req) {
  if (auto st = CheckFormat(kListFormat, values.format); !st) return std::unexpected(st.error());
  cmd.SilenceUsage();
  return setProviderListFilters(cmd, values.labels, values.owner, values.provider_type, req);
}

// What a family's list shows besides the common columns.
template <class Record>
struct ProviderListTable {
  // The record's identifier: &v1::Reranker::reranker_id.
  const std::string& (Record::*id)() const;
  // "RERANKER ID".
  std::string id_header;
  // The output of a page without records.
  std::string empty;
  // A column between PROVIDER and CREATED, where the family has one.
  std::string extra_header;
  size_t extra_width = 0;
  std::function<std::string(const Record&)> extra;
  // The length of the rule under the header.
  size_t rule = 0;
};

// records of page on out in the values' format ("json", "compact" or
// "table"), or their identifiers alone with quiet.
template <class Record>
Status PrintProviderList(std::ostream& out, const google::protobuf::Message& page,
                         const google::protobuf::RepeatedPtrField<Record>& records,
                         const ProviderListTable<Record>& table, const ProviderListValues& values) {
  const std::string& format = values.format;
  const bool no_trunc = values.no_trunc;
  auto id = [&table](const Record& r) { return formatRecordID((r.*table.id)(), false); };
  if (values.quiet) {
    for (const auto& r : records) out << id(r) << "\n";
    return Ok();
  }
  if (format == "json") {
    WritePageJSON(out, page);
    return Ok();
  }
  auto name = [no_trunc](const Record& r) { return base::CutCell(r.display_name(), 30, no_trunc); };
  auto provider = [](const Record& r) {
    return enumShortName(r.provider_type(), "PROVIDER_TYPE_");
  };
  auto created = [](const Record& r) { return r.has_created_at() ? &r.created_at() : nullptr; };
  if (format == "compact") {
    for (const auto& r : records) {
      out << fmt::format("{}\t{}\t{}\t{}\n", id(r), name(r), provider(r),
                         base::formatTimestamp(created(r)));
    }
    return Ok();
  }
  if (records.empty()) {
    out << table.empty;
    return Ok();
  }
  std::vector<size_t> widths = {36, 30, 10};
  if (table.extra) widths.push_back(table.extra_width);
  widths.push_back(20);
  auto row = [&](const std::vector<std::string>& cells) {
    for (size_t i = 0; i < cells.size(); ++i)
      out << (i ? " " : "") << padRight(cells[i], widths[i]);
    out << "\n";
  };
  std::vector<std::string> header = {table.id_header, "DISPLAY NAME", "PROVIDER"};
  if (table.extra) header.push_back(table.extra_header);
  header.push_back("CREATED");
  row(header);
  out << std::string(table.rule, '-') << "\n";
  for (const auto& r : records) {
    std::vector<std::string> cells = {id(r), name(r), provider(r)};
    if (table.extra) cells.push_back(table.extra(r));
    cells.push_back(tableTime(created(r)));
    row(cells);
  }
  return Ok();
}

}  // namespace velmora::commands::shared
