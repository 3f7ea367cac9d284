// `space create`.
#include "commands/space/space_common.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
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
#include "commands/shared/call.h"
#include "commands/shared/chunking_flags.h"
#include "commands/shared/model_flags.h"
#include "commands/shared/provider_output.h"
#include "net/call.h"
#include "net/rpc_client.h"

namespace velmora::commands::space {

using cli::Args;
using cli::Command;

namespace {

// A list of decimals, repeatable and comma-separated like the string lists.
class float64SliceValue : public cli::Value {
 public:
  // The vector is borrowed, not owned, and has to outlive the flag; for --embedder-weight it sits
  // in the createOptions kept by the command.
  explicit float64SliceValue(std::vector<double>* p) : p_(p) {}
  Status Set(std::string_view text) override {
    // The first use of the flag drops whatever default the vector held, and later uses append. So
    // "--embedder-weight 1.5 --embedder-weight 0.8" and "--embedder-weight 1.5,0.8" both end as
    // {1.5, 0.8}.
    if (!set_) p_->clear();
    set_ = true;
    for (const auto& item : base::Split(text, ",")) {
      // strtod needs a terminated string, so the trimmed item is copied into one; the error texts
      // still quote the item untrimmed.
      std::string s(base::TrimSpace(item));
      char* end = nullptr;
      // strtod sets errno on a range error but does not clear it on success, so a value left by an
      // earlier call would be taken for this item's.
      errno = 0;
      double v = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      // The whole item must be a number: for "1.5x" strtod stops at the x, end falls short of the
      // string's end and the item is refused. A blank item is refused by the first test, which
      // also keeps the null end from being compared.
      if (s.empty() || end != s.c_str() + s.size()) {
        return Failf("parsing {}: invalid syntax", base::Quote(item));
      }
      // ERANGE alone is not enough, because strtod may also report it for a number too small to
      // represent. 1e400 becomes infinity and is refused, while 1e-400 is kept as the zero or tiny
      // value strtod returns.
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

// ---- create ---------------------------------------------------------------------------

struct createOptions {
  std::string id, name, owner;
  std::vector<std::string> labels, embedderIDs;
  std::vector<double> weights;
  std::shared_ptr<shared::ChunkingFlagSet> chunking = shared::NewChunkingFlagSet();
};

// Works in three stages: check the flag combination, convert every value into the request, then
// make the one call and print the space it returns. Each conversion returns on its first error, so
// a bad label, ID or chunking setting is reported before anything is sent.
Status runCreate(Command& cmd, const createOptions& o) {
  if (o.name.empty()) return Fail("space name is required");
  if (o.embedderIDs.empty()) return Fail("at least one embedder ID is required");
  // Weights belong to embedders by position, so a partial list has no clear meaning: two IDs with
  // one weight are refused, two IDs with none are accepted.
  if (!o.weights.empty() && o.weights.size() != o.embedderIDs.size()) {
    return Failf("number of embedder weights ({}) must match number of embedder IDs ({})",
                 o.weights.size(), o.embedderIDs.size());
  }
  // The checks above concern how the flags were used; failures from here on come from a value or
  // from the call, and are reported with usage output silenced.
  cmd.SilenceUsage();

  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::CreateSpaceRequest req;
  req.set_name(o.name);
  req.mutable_labels()->insert(labels->begin(), labels->end());
  auto id = base::parseOptionalID(o.id, "space");
  // The result has two layers: the outer test catches an ID that does not parse, the inner one an
  // ID that was not given. In the second case the field stays unset in the request. The owner
  // below is handled the same way.
  if (!id) return std::unexpected(id.error());
  if (*id) req.set_space_id(**id);
  for (size_t i = 0; i < o.embedderIDs.size(); i++) {
    auto e = base::uuidStringToBytes(o.embedderIDs[i]);
    // The position is counted from 1 for the reader, so a bad second --embedder-id is reported as
    // "invalid embedder ID 2".
    if (!e) return WrapErr(fmt::format("invalid embedder ID {}", i + 1), e.error());
    v1::SpaceEmbedderConfig* cfg = req.add_space_embedders();
    cfg->set_embedder_id(*e);
    // Indexing weights by i relies on the count check at the top: the list is either empty, giving
    // 1.0 throughout, or as long as embedderIDs.
    cfg->set_default_retrieval_weight(o.weights.empty() ? 1.0 : o.weights[i]);
  }
  auto owner = base::parseOptionalID(o.owner, "owner");
  if (!owner) return std::unexpected(owner.error());
  if (*owner) req.set_owner_id(**owner);
  // Uses what the pre-run hook set in newCreateCommand has parsed into the flag set, so that hook
  // has to run before this function.
  auto chunking = o.chunking->ToProto();
  if (!chunking) return WrapErr("error creating chunking configuration", chunking.error());
  *req.mutable_default_chunking_config() = std::move(*chunking);

  net::Options opts{.Operation = "create space", .Resource = "space", .MaxRateLimitRetries = 1};
  opts.Messages[net::CodePermissionDenied] = net::FixedMessage(
      o.owner.empty() ? "you don't have permission to create spaces"
                      : "you don't have permission to create spaces for other users");
  // When the user chose the ID, the conflict may lie in the ID or in the name, so the text
  // mentions both; without one only the name can be at fault from the user's side.
  opts.Messages[net::CodeAlreadyExists] = net::FixedMessage(
      !o.id.empty() ? fmt::format("a space with ID '{}' (or matching name) already exists", o.id)
                    : fmt::format("a space with name '{}' already exists for this owner", o.name));
  // The double dereference below opens first the result and then the record in it; require_record
  // is set because this function has no check of its own for a missing record.
  auto reply = shared::Call(cmd, {.options = std::move(opts), .require_record = true}, spaceClient,
                            &api::SpaceServiceClient::CreateSpace, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::Space& s = **reply;

  std::ostream& out = cmd.Out();
  out << "Space created successfully!\n\n";
  out << fmt::format("ID:         {}\n", shared::formatRecordID(s.space_id()));
  out << fmt::format("Name:       {}\n", base::EscapeControls(s.name()));
  out << fmt::format("Owner:      {}\n", shared::formatRecordID(s.owner_id()));
  out << fmt::format("Created by: {}\n", shared::formatRecordID(s.created_by_id()));
  // Without this test an absent time would read as the protobuf default, which is the start of
  // 1970.
  if (s.has_created_at()) {
    out << fmt::format("Created at: {}\n", base::formatTimestamp(&s.created_at()));
  }
  // A single embedder fits on one line and several become a list numbered from 1; a reply with
  // none prints nothing here.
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
    // A protobuf map has no defined iteration order, so the label lines may come out in a
    // different order from one run to the next.
    for (const auto& [k, v] : s.labels())
      out << fmt::format("  {}: {}\n", base::EscapeControls(k), base::EscapeControls(v));
  }
  return Ok();
}

}  // namespace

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
      .calls = {.services = {"SpaceService"}},
  });
  // The flags store pointers into o and both handlers capture it by reference, so the options are
  // kept by the command and not on this function's stack.
  auto& o = cmd->Keep<createOptions>();
  auto& f = cmd->Flags();
  shared::AddClientIDFlag(f, o.id, "space");
  f.StringVar(&o.name, "name", "", "", "Name of the space (required)");
  f.StringSliceVar(&o.labels, "label", "l", {}, shared::kCreateLabelsText);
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
  // The chunking flags are interpreted in a step of their own before run, which is what lets
  // runCreate go straight to ToProto.
  cmd->MutableSpec().persistent_pre_run = [&o](Command& c, const Args&) {
    return o.chunking->Parse(c);
  };
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runCreate(c, o); };
  return cmd;
}

}  // namespace velmora::commands::space
