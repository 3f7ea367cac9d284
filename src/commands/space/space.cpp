// `velmora space ...`: create, get, list, update and delete spaces.
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "api/record_json.h"
#include "api/space_service.h"
#include "base/format.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/access_policy_commands.h"
#include "commands/shared/call.h"
#include "commands/shared/chunking_flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/label_update.h"
#include "commands/shared/provider_output.h"
#include "commands/shared/record_runners.h"
#include "env/env.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/rpc_client.h"

namespace velmora::commands {
namespace {

using cli::Args;
using cli::Command;

Result<std::unique_ptr<api::SpaceServiceClient>> spaceClient(Command& cmd) {
  return cmd.Env().Client(api::NewSpaceServiceClient);
}

// A list of decimals, repeatable and comma-separated like the string lists.
class float64SliceValue : public cli::Value {
 public:
  explicit float64SliceValue(std::vector<double>* p) : p_(p) {}
  Status Set(std::string_view text) override {
    if (!set_) p_->clear();
    set_ = true;
    for (const auto& item : base::Split(text, ",")) {
      std::string s(base::TrimSpace(item));
      char* end = nullptr;
      errno = 0;
      double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      if (s.empty() || end != s.c_str() + s.size()) {
        return Failf("parsing {}: invalid syntax", base::Quote(item));
      }
      if (errno == ERANGE && std::isinf(v)) {
        return Failf("parsing {}: value out of range", base::Quote(item));
      }
      p_->push_back(v);
    }
    return Ok();
  }
  std::string String() const override {
    std::vector<std::string> parts;
    for (double v : *p_) parts.push_back(base::FormatFloat(v));
    std::string out = "[";
    out += base::Join(parts, ",");
    out += ']';
    return out;
  }
  std::string Type() const override { return "float64Slice"; }
  bool IsZero() const override { return p_->empty(); }

 private:
  std::vector<double>* p_;
  bool set_ = false;
};

Status printSpaceJSON(Command& cmd, const v1::Space& s) {
  auto json = api::formatProtoMessageAsJSON(s);
  if (!json) return WrapErr("error formatting response as JSON", json.error());
  cmd.Out() << *json << "\n";
  return Ok();
}

// ---- create ---------------------------------------------------------------------------

struct createOptions {
  std::string id, name, owner;
  std::vector<std::string> labels, embedderIDs;
  std::vector<double> weights;
  std::shared_ptr<shared::ChunkingFlagSet> chunking = shared::NewChunkingFlagSet();
};

Status runCreate(Command& cmd, const createOptions& o) {
  if (o.name.empty()) return Fail("space name is required");
  if (o.embedderIDs.empty()) return Fail("at least one embedder ID is required");
  if (!o.weights.empty() && o.weights.size() != o.embedderIDs.size()) {
    return Failf("number of embedder weights ({}) must match number of embedder IDs ({})",
                 o.weights.size(), o.embedderIDs.size());
  }
  cmd.SilenceUsage();

  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::CreateSpaceRequest req;
  req.set_name(o.name);
  req.mutable_labels()->insert(labels->begin(), labels->end());
  auto id = base::parseOptionalID(o.id, "space");
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_space_id(**id);
  for (size_t i = 0; i < o.embedderIDs.size(); i++) {
    auto e = base::uuidStringToBytes(o.embedderIDs[i]);
    if (!e) return WrapErr(fmt::format("invalid embedder ID {}", i + 1), e.error());
    v1::SpaceEmbedderConfig* cfg = req.add_space_embedders();
    cfg->set_embedder_id(*e);
    cfg->set_default_retrieval_weight(o.weights.empty() ? 1.0 : o.weights[i]);
  }
  if (!o.owner.empty()) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("invalid owner ID", owner.error());
    req.set_owner_id(*owner);
  }
  auto chunking = o.chunking->ToProto();
  if (!chunking) return WrapErr("error creating chunking configuration", chunking.error());
  *req.mutable_default_chunking_config() = std::move(*chunking);

  net::Options opts{.Operation = "create space", .Resource = "space", .MaxRateLimitRetries = 1};
  opts.Messages[net::CodePermissionDenied] = net::FixedMessage(
      o.owner.empty() ? "you don't have permission to create spaces"
                      : "you don't have permission to create spaces for other users");
  opts.Messages[net::CodeAlreadyExists] = net::FixedMessage(
      !o.id.empty() ? fmt::format("a space with ID '{}' (or matching name) already exists", o.id)
                    : fmt::format("a space with name '{}' already exists for this owner", o.name));
  auto reply = shared::Call(cmd, {.options = std::move(opts)}, spaceClient,
                            &api::SpaceServiceClient::CreateSpace, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::Space& s = **reply;

  std::ostream& out = cmd.Out();
  out << "Space created successfully!\n\n";
  out << fmt::format("ID:         {}\n", shared::formatRecordID(s.space_id()));
  out << fmt::format("Name:       {}\n", base::EscapeControls(s.name()));
  out << fmt::format("Owner:      {}\n", shared::formatRecordID(s.owner_id()));
  out << fmt::format("Created by: {}\n", shared::formatRecordID(s.created_by_id()));
  if (s.has_created_at()) {
    out << fmt::format("Created at: {}\n", base::formatTimestamp(&s.created_at()));
  }
  if (s.space_embedders_size() == 1) {
    const auto& e = s.space_embedders(0);
    out << fmt::format("Embedder:   {} (weight: {})\n", shared::formatRecordID(e.embedder_id()),
                       base::FormatFloat(e.default_retrieval_weight()));
  } else if (s.space_embedders_size() > 1) {
    out << "Embedders:\n";
    int n = 1;
    for (const auto& e : s.space_embedders()) {
      out << fmt::format("  {}. {} (weight: {})\n", n++, shared::formatRecordID(e.embedder_id()),
                         base::FormatFloat(e.default_retrieval_weight()));
    }
  }
  if (!s.labels().empty()) {
    out << "Labels:\n";
    for (const auto& [k, v] : s.labels())
      out << fmt::format("  {}: {}\n", base::EscapeControls(k), base::EscapeControls(v));
  }
  return Ok();
}

CommandPtr newCreateCommand(const std::vector<std::string>& args) {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "create",
      .short_help = "Create a new space",
      .long_help = "Create a new space in the Velmora service with the specified name, labels, "
                   "and settings.",
      .example =
          "  # Space with a client-provided ID\n"
          "  velmora space create --id 5d2f8a14-3c6b-4e9a-b1d7-8f0e2a4c6b19 --name docs \\\n"
          "    --embedder-id 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13\n"
          "\n"
          "  # Two embedders with weights 1.5 and 0.8\n"
          "  velmora space create --name hybrid \\\n"
          "    --embedder-id 3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 --embedder-weight 1.5 \\\n"
          "    --embedder-id 7b9d2e41-6a3c-4f8b-9e15-2d4a6c8e0f37 --embedder-weight 0.8\n"
          "\n"
          "  # Labels and an owner\n"
          "  velmora space create --name team-notes --embedder-id "
          "3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 \\\n"
          "    --label env=prod --label team=search --owner 9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d\n"
          "\n"
          "  # Recursive chunking\n"
          "  velmora space create --name long-docs --embedder-id "
          "3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 \\\n"
          "    --chunking recursive --chunk-size 2048 --chunk-overlap 200\n"
          "\n"
          "  # Sentence chunking\n"
          "  velmora space create --name articles --embedder-id "
          "3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13 \\\n"
          "    --chunking sentence --max-chunk-size 3000 --language-detection=true",
  });
  auto& o = cmd->Keep<createOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.id, "id", "", "",
              "Optional: Client-provided UUID for the space (16 bytes). Server generates if "
              "omitted.");
  f.StringVar(&o.name, "name", "", "", "Name of the space (required)");
  f.StringSliceVar(&o.labels, "label", "l", {},
                   "Labels in key=value format (can be specified multiple times)");
  f.StringSliceVar(&o.embedderIDs, "embedder-id", "", {},
                   "Embedder ID to attach (required; can be specified multiple times)");
  f.Add("embedder-weight", "",
        "Default retrieval weight of the embedder at the same position (default 1.0)",
        std::make_unique<float64SliceValue>(&o.weights));
  f.StringVar(&o.owner, "owner", "", "",
              "Owner ID for the space (create a space for another principal)");
  o.chunking->AddFlags(*cmd, args);
  cmd->MustMarkFlagRequired("name");
  cmd->MustMarkFlagRequired("embedder-id");
  cmd->MutableSpec().persistent_pre_run = [&o](Command& c, const Args&) {
    return o.chunking->Parse(c);
  };
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runCreate(c, o); };
  return cmd;
}

// ---- get / delete ------------------------------------------------------------------------

// A call about one space: the call layer's texts with the not-found and
// permission texts of the command.
shared::RecordCall spaceCall(const char* op, const char* denied) {
  return {.invalid_id = "invalid space ID", .options = [op, denied](const std::string& arg) {
            net::Options opts{
                .Operation = op, .Resource = "space", .ResourceID = arg, .MaxRateLimitRetries = 1};
            opts.Messages[net::CodeNotFound] =
                net::FixedMessage(fmt::format("space not found: {}", arg));
            opts.Messages[net::CodePermissionDenied] = net::FixedMessage(denied);
            return opts;
          }};
}

Status runGet(Command& cmd, const std::string& arg) {
  return shared::RunGetByID(
      cmd, arg, spaceCall("get space", "you don't have permission to access this space"),
      spaceClient, shared::RequestWithID(&v1::GetSpaceRequest::mutable_space_id),
      &api::SpaceServiceClient::GetSpace,
      [&](const v1::Space& s) { return printSpaceJSON(cmd, s); });
}

Status runDelete(Command& cmd, const std::string& arg) {
  return shared::RunDeleteByID(
      cmd, arg, spaceCall("delete space", "you don't have permission to delete this space"),
      spaceClient, shared::RequestWithID(&v1::DeleteSpaceRequest::mutable_space_id),
      &api::SpaceServiceClient::DeleteSpace,
      shared::DeletedText{.message = "Space {} deleted successfully\n"});
}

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

Status runList(Command& cmd, const listOptions& o) {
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
  req.mutable_label_selectors()->insert(labels->begin(), labels->end());
  if (cmd.Changed("name")) req.set_name_filter(o.name);
  if (cmd.Changed("owner")) {
    auto owner = base::uuidStringToBytes(o.owner);
    if (!owner) return WrapErr("invalid owner ID", owner.error());
    req.set_owner_id(*owner);
  }
  if (cmd.Changed("sort-by")) req.set_sort_by(o.sortBy);
  if (cmd.Changed("sort-order")) {
    req.set_sort_order(o.sortOrder == "asc" ? v1::ASCENDING : v1::DESCENDING);
  }

  using Page = v1::ListSpacesResponse;
  auto name = [&o](const v1::Space& s) {
    return base::EscapeControls(base::truncateMaybe(s.name(), 30, o.noTrunc));
  };
  auto quiet = [](std::ostream& out, const Page& resp) {
    for (const auto& s : resp.spaces()) out << shared::formatRecordID(s.space_id(), false) << "\n";
    return Ok();
  };
  auto json = [](std::ostream& out, const Page& resp) {
    return shared::PrintPageJSON(out, resp, "error formatting response as JSON", "");
  };
  auto compact = [name](std::ostream& out, const Page& resp) {
    for (const auto& s : resp.spaces()) {
      out << fmt::format("{}\t{}\t{}\n", shared::formatRecordID(s.space_id(), false), name(s),
                         base::formatTimestamp(s.has_created_at() ? &s.created_at() : nullptr));
    }
    return Ok();
  };
  auto table = [&cmd, &o, name](std::ostream& out, const Page& resp) {
    if (resp.spaces().empty()) {
      out << "No spaces found matching the criteria.\n";
      return Ok();
    }
    std::string nameHeader = "NAME", createdHeader = "CREATED";
    if (cmd.Changed("sort-by") && cmd.Changed("sort-order")) {
      const char* arrow = o.sortOrder == "desc" ? "↓" : "↑";
      if (o.sortBy == "name") nameHeader = fmt::format("NAME {}", arrow);
      if (o.sortBy == "created_at") createdHeader = fmt::format("CREATED {}", arrow);
    }
    auto row = [&](std::string_view a, std::string_view b, std::string_view c) {
      out << shared::padRight(a, 36) << " " << shared::padRight(b, 30) << " "
          << shared::padRight(c, 20) << "\n";
    };
    row("SPACE ID", nameHeader, createdHeader);
    out << std::string(88, '-') << "\n";
    for (const auto& s : resp.spaces()) {
      row(shared::formatRecordID(s.space_id(), false), name(s),
          shared::tableTime(s.has_created_at() ? &s.created_at() : nullptr));
    }
    return Ok();
  };
  auto hint = [&cmd, &o](const std::string& token, const std::string&) {
    std::string line = "  velmora space list --next-token " + hintValue(token, true);
    if (cmd.Changed("format")) line += " --format " + hintValue(o.format, false);
    if (cmd.Changed("max-results")) line += fmt::format(" --max-results {}", o.maxResults);
    if (cmd.Changed("label")) {
      for (const auto& l : o.labels) line += " --label " + hintValue(l, false);
    }
    if (cmd.Changed("name")) line += " --name " + hintValue(o.name, true);
    if (cmd.Changed("owner")) line += " --owner " + hintValue(o.owner, false);
    if (cmd.Changed("sort-by")) line += " --sort-by " + hintValue(o.sortBy, false);
    if (cmd.Changed("sort-order")) line += " --sort-order " + hintValue(o.sortOrder, false);
    if (cmd.Changed("no-trunc") && o.noTrunc) line += " --no-trunc";
    if (cmd.Changed("quiet") && o.quiet) line += " --quiet";
    return std::vector<shared::HintPart>{
        {fmt::format("\nNext page token: {}\n\nTo fetch the next page, run:\n{}\n",
                     base::EscapeControls(token), line),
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
  });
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
  f.BoolVar(&o.quiet, "quiet", "q", false, "Output only space IDs");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runList(c, o); };
  return cmd;
}

// ---- update ---------------------------------------------------------------------------

struct updateOptions {
  std::string name, labelStrategy;
  std::vector<std::string> labels;
};

Status runUpdate(Command& cmd, const updateOptions& o, const std::string& arg) {
  auto id = base::uuidStringToBytes(arg);
  if (!id) return WrapErr("invalid space ID", id.error());
  cmd.SilenceUsage();
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::UpdateSpaceRequest req;
  req.set_space_id(*id);
  if (cmd.Changed("name")) req.set_name(o.name);
  if (cmd.Changed("label")) VELMORA_TRY(shared::PutUpdateLabels(req, o.labelStrategy, *labels));
  net::Options opts{.Operation = "update space",
                    .Resource = "space",
                    .ResourceID = arg,
                    .MaxRateLimitRetries = 1};
  opts.Messages[net::CodeNotFound] = net::FixedMessage(fmt::format("space not found: {}", arg));
  opts.Messages[net::CodePermissionDenied] =
      net::FixedMessage("you don't have permission to update this space");
  opts.Messages[net::CodeAlreadyExists] = net::FixedMessage(
      fmt::format("cannot update: a space with name '{}' already exists for this owner", o.name));
  auto reply = shared::Call(cmd, {.options = std::move(opts)}, spaceClient,
                            &api::SpaceServiceClient::UpdateSpace, req);
  if (!reply) return std::unexpected(reply.error());
  return printSpaceJSON(cmd, **reply);
}

CommandPtr newUpdateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "update [space-id]",
      .short_help = "Update a space",
      .long_help = "Update a space in the Velmora service.",
      .example = "  # Rename a space\n"
                 "  velmora space update 5d2f8a14-3c6b-4e9a-b1d7-8f0e2a4c6b19 --name new-name\n"
                 "\n"
                 "  # Replace all labels\n"
                 "  velmora space update 5d2f8a14-3c6b-4e9a-b1d7-8f0e2a4c6b19 --label env=prod\n"
                 "\n"
                 "  # Merge labels\n"
                 "  velmora space update 5d2f8a14-3c6b-4e9a-b1d7-8f0e2a4c6b19 --label team=search "
                 "--label-strategy merge",
      .args = cli::ExactArgs(1),
  });
  auto& o = cmd->Keep<updateOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.name, "name", "", "", "New name for the space");
  f.StringSliceVar(&o.labels, "label", "l", {},
                   "New labels in key=value format (can be specified multiple times)");
  f.StringVar(&o.labelStrategy, "label-strategy", "", "replace",
              "Label update strategy: 'replace' to overwrite all existing labels, 'merge' to add "
              "to existing labels");
  cmd->MutableSpec().run = [&o](Command& c, const Args& a) { return runUpdate(c, o, a[0]); };
  return cmd;
}

}  // namespace

CommandPtr NewSpaceCommand(const std::vector<std::string>& args) {
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "space",
      .short_help = "Manage Velmora spaces",
      .long_help = "Create, get, list, update, and delete spaces in the Velmora service.",
  });
  group->AddCommand(newCreateCommand(args));
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "get [space-id]",
      .short_help = "Get space details",
      .long_help = "Get details for a specific space by its ID.",
      .args = cli::ExactArgs(1),
      .run = [](Command& c, const Args& a) { return runGet(c, a[0]); },
  }));
  group->AddCommand(newListCommand());
  group->AddCommand(newUpdateCommand());
  group->AddCommand(std::make_unique<Command>(Command::Spec{
      .use = "delete [space-id]",
      .short_help = "Delete a space",
      .long_help = "Delete a space from the Velmora service by its ID.",
      .args = cli::ExactArgs(1),
      .run = [](Command& c, const Args& a) { return runDelete(c, a[0]); },
  }));
  group->AddCommand(shared::newAccessPolicyResourceCommand(
      "space", "space-id", v1::ACCESS_POLICY_RESOURCE_KIND_SPACE, true));
  group->AddCommand(newTransferSpaceOwnershipCommand());
  return group;
}

}  // namespace velmora::commands
