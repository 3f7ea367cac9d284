// `memory delete`: memories by ID, or every memory of a space that matches a
// status and/or a metadata filter, in one BatchDeleteMemory request.

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/memory_service.h"
#include "api/registry.h"
#include "base/error.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/memory/memory_commands.h"
#include "commands/memory/memory_common.h"
#include "commands/memory/memory_ids.h"
#include "commands/shared/call.h"
#include "commands/shared/rpc_errors.h"
#include "net/call.h"

namespace velmora::commands::memory {
namespace {

// Holds the raw texts only. Whether a flag was given is asked of the command, so that an empty
// value that was typed can be told from an absent one.
struct deleteOptions {
  bool force = false;
  std::string deleteSpaceID;
  std::string deleteStatusFilter;
  std::string deleteFilter;
};

// Builds one of two plans. With arguments, each ID becomes a selector of its own; without them,
// the space and its filters become a single selector. Nothing is sent from here, so an error in
// the arguments ends the run before the question is asked or the server is called.
Result<deleteRequestPlan> buildDeleteRequestPlan(cli::Command& cmd, const cli::Args& args,
                                                 const deleteOptions& o) {
  const bool spaceGiven = cmd.Changed("space-id");
  const bool statusGiven = cmd.Changed("status");
  const bool filterGiven = cmd.Changed("filter");
  deleteRequestPlan plan;
  if (!args.empty()) {
    // IDs and filters exclude each other, and the clash is reported before any ID is parsed.
    if (spaceGiven || statusGiven || filterGiven) {
      return Fail("cannot combine memory IDs with --space-id, --status, or --filter");
    }
    // Selectors and labels grow in step, so label i describes selector i; summarizeDeleteResults
    // relies on that to name the failed one. One malformed ID rejects the whole command, and an ID
    // given twice yields two selectors.
    for (const std::string& a : args) {
      auto id = base::uuidStringToBytes(a);
      if (!id) return WrapErr(fmt::format("invalid memory ID '{}'", a), id.error());
      v1::DeleteMemorySelector sel;
      sel.set_memory_id(*id);
      plan.selectors.push_back(std::move(sel));
      plan.selectorLabels.push_back(a);
    }
    // Only the first ID stands for the whole batch where a single resource ID is wanted, as in the
    // call options.
    plan.sampleID = args[0];
    plan.mode = deleteModeByIDs;
    return plan;
  }
  if (!spaceGiven) {
    // With no selection at all the message explains both modes; with --status or --filter alone,
    // only the space is what is missing.
    if (!statusGiven && !filterGiven) {
      return Fail(
          "provide at least one memory ID, or use --space-id with --status and/or --filter");
    }
    return Fail("space-id is required when deleting by filter");
  }
  // A space ID made of blanks is treated as a missing one.
  const std::string space(base::TrimSpace(o.deleteSpaceID));
  if (space.empty()) return Fail("space-id is required when deleting by filter");
  if (!statusGiven && !filterGiven) {
    return Fail("at least one of --status or --filter is required when no memory IDs are provided");
  }
  auto spaceID = base::uuidStringToBytes(space);
  if (!spaceID) return WrapErr("invalid space ID", spaceID.error());
  v1::DeleteMemorySelector sel;
  v1::FilteredDeleteMemorySelector* f = sel.mutable_filter_selector();
  f->set_space_id(*spaceID);
  // Tested by presence, not by content: an empty --status goes to parseDeleteStatus and is refused
  // there. Skipping it quietly would drop a condition and widen the delete.
  if (statusGiven) {
    auto status = parseDeleteStatus(o.deleteStatusFilter);
    if (!status) return std::unexpected(status.error());
    f->set_status_filter(*status);
  }
  if (filterGiven) {
    std::string expr(base::TrimSpace(o.deleteFilter));
    // Refused for the same reason: a blank filter must not turn into no filter.
    if (expr.empty()) return Fail("filter cannot be blank");
    f->set_filter(expr);
  }
  plan.selectors.push_back(std::move(sel));
  // Has the form that summarizeDeleteResults gives to a result without a label.
  plan.selectorLabels.push_back("selector[0]");
  plan.sampleID = space;
  plan.mode = deleteModeByFilter;
  return plan;
}

// A plan from buildDeleteRequestPlan carries the trimmed, non-empty space text as its sample, so
// that text is shown just as the user typed it. The space bytes of the selector and then the raw
// flag value are the fallbacks.
std::string deleteConfirmationSpaceLabel(const deleteRequestPlan& plan,
                                         const v1::FilteredDeleteMemorySelector& sel,
                                         const deleteOptions& o) {
  std::string sample(base::TrimSpace(plan.sampleID));
  if (!sample.empty()) return sample;
  if (!sel.space_id().empty()) return formatMemoryUUID(sel.space_id());
  return std::string(base::TrimSpace(o.deleteSpaceID));
}

// Names one ID in full but only counts several: three arguments ask about "3 memories".
std::string deleteConfirmationPrompt(const deleteRequestPlan& plan, const cli::Args& args,
                                     const deleteOptions& o) {
  if (plan.mode == deleteModeByIDs) {
    if (args.size() == 1) {
      return fmt::format("Are you sure you want to delete memory {}? [y/N]: ", args[0]);
    }
    return fmt::format("Are you sure you want to delete {} memories? [y/N]: ", args.size());
  }
  // Filter mode has exactly one selector, so index 0 exists.
  const v1::FilteredDeleteMemorySelector& sel = plan.selectors[0].filter_selector();
  const std::string space = deleteConfirmationSpaceLabel(plan, sel, o);
  std::vector<std::string> parts;
  if (sel.has_status_filter()) {
    parts.push_back("status=" + api::String(sel.status_filter()));
  }
  // The expression itself is not repeated in the question, only the fact that there is one.
  if (sel.has_filter()) parts.push_back("the provided filter expression");
  if (parts.size() == 2) {
    return fmt::format(
        "Are you sure you want to delete memories in space {} matching {} and {}? "
        "[y/N]: ",
        space, parts[0], parts[1]);
  }
  if (parts.size() == 1) {
    return fmt::format("Are you sure you want to delete memories in space {} matching {}? [y/N]: ",
                       space, parts[0]);
  }
  return fmt::format("Are you sure you want to delete memories in space {}? [y/N]: ", space);
}

// Returns true for "y" or "yes" in any letter case and false for any other single word. End of
// input, an empty line and more than one word are errors instead: "YES" confirms, "n" declines,
// "yes please" fails.
Result<bool> promptDeleteConfirmation(std::istream& in, std::ostream& out,
                                      const std::string& question) {
  // Flushed because the question has no newline and must be visible before the read waits for an
  // answer.
  out << question << std::flush;
  std::string line;
  auto got = base::ReadAnswerLine(in, line, "error reading input");
  if (!got) return std::unexpected(got.error());
  if (!*got) return WrapErr("error reading input", Error("EOF"));
  auto words = base::Fields(line);
  if (words.empty()) return WrapErr("error reading input", Error("unexpected newline"));
  if (words.size() > 1) return WrapErr("error reading input", Error("expected newline"));
  const std::string answer = base::ToLower(words[0]);
  return answer == "y" || answer == "yes";
}

// Sends the batch and gives errors the wording for deletes. Usage is not silenced here, as
// runDeleteMemoryCommand has done that before it calls this through its dependencies.
Result<std::unique_ptr<v1::BatchDeleteMemoryResponse>> invokeBatchDeleteMemory(
    cli::Command& cmd, const v1::BatchDeleteMemoryRequest& req, const std::string& resourceID) {
  net::Options opts;
  opts.Operation = "delete memories";
  opts.Resource = "memory";
  opts.ResourceID = resourceID;
  opts.MaxRateLimitRetries = 1;
  auto memoryClient = [](cli::Command& c) -> Result<std::unique_ptr<api::MemoryServiceClient>> {
    auto client = createMemoryClient(c);
    if (!client) return WrapErr("failed to create client", client.error());
    return client;
  };
  return shared::Call(cmd, {.options = std::move(opts), .silence_usage = false}, memoryClient,
                      &api::MemoryServiceClient::BatchDeleteMemory, req);
}

// Flushing forces buffered output out, so that a failed write shows in the stream's state now and
// becomes an error instead of going unnoticed.
Status Written(std::ostream& out) {
  out.flush();
  if (!out) return WrapErr("failed to write output", Error("write error"));
  return Ok();
}

// Plans, asks, sends and reports, in that order. The question, the call and both streams come in
// through deps, so this function touches neither the terminal nor the network directly.
Status runDeleteMemoryCommand(cli::Command& cmd, const cli::Args& args, const deleteOptions& o,
                              const deleteCommandDependencies& deps) {
  auto plan = buildDeleteRequestPlan(cmd, args, o);
  if (!plan) return std::unexpected(plan.error());
  cmd.SilenceUsage();
  std::ostream& out = *deps.stdout_;
  std::ostream& err = *deps.stderr_;

  // A refusal is returned as a failure, so a cancelled delete does not look like a finished one.
  // No request has been sent at that point.
  if (!o.force) {
    auto yes = deps.prompt(deleteConfirmationPrompt(*plan, args, o));
    if (!yes) return std::unexpected(yes.error());
    if (!*yes) return Fail("delete operation cancelled");
  }

  v1::BatchDeleteMemoryRequest req;
  // The order of the selectors is kept, because the request_index of a result is looked up in the
  // labels by position.
  for (const auto& sel : plan->selectors) *req.add_requests() = sel;
  auto resp = deps.invoke(req, plan->sampleID);
  if (!resp) return std::unexpected(resp.error());
  const v1::BatchDeleteMemoryResponse& r = **resp;

  const bool byIDs = plan->mode == deleteModeByIDs;
  // Each ID must have its own result. In filter mode the number of results is not checked, as
  // there is no count to expect.
  if (byIDs && r.results_size() != static_cast<int>(plan->selectors.size())) {
    err << fmt::format("Unexpected delete response: expected {} results, got {}\n",
                       plan->selectors.size(), r.results_size());
    VELMORA_TRY(Written(err));
    return Fail("unexpected delete response from server");
  }
  deleteResultSummary summary = summarizeDeleteResults(r.results(), plan->selectorLabels, byIDs);
  for (const auto& m : summary.failureMessages) err << m << "\n";
  VELMORA_TRY(Written(err));

  if (summary.failureCount == 0) {
    if (!byIDs) {
      // Filter mode has one selector, so the first result holds its count; an empty response
      // counts as 0 instead of reading past the end.
      const uint32_t first = r.results_size() > 0 ? r.results(0).deleted_count() : 0;
      out << fmt::format("Deleted {} memories (total_deleted={})\n", first, r.total_deleted());
      if (first == 0) out << "No memories matched (deleted 0).\n";
    } else if (args.size() == 1) {
      out << "Memory deleted successfully\n";
    } else {
      out << fmt::format("Deleted {}/{} memories successfully\n", summary.successCount,
                         args.size());
    }
    return Written(out);
  }
  if (!byIDs) return Fail("filter-based delete failed");
  if (args.size() == 1) return Fail("failed to delete memory");
  // Partial success prints the count and still fails: with three IDs and one failure the output
  // says "Deleted 2/3 memories successfully" and the error says "1 memory deletions failed".
  out << fmt::format("Deleted {}/{} memories successfully\n", summary.successCount, args.size());
  VELMORA_TRY(Written(out));
  return Failf("{} memory deletions failed", summary.failureCount);
}

}  // namespace

// Blanks around the word and letter case do not matter: " failed " gives FAILED. The error for an
// unknown word shows the text as it was typed.
Result<v1::ProcessingStatus> parseDeleteStatus(const std::string& text) {
  const std::string s = base::ToUpper(base::TrimSpace(text));
  if (s.empty()) return Fail("status cannot be empty");
  if (s == "PENDING") return v1::PENDING;
  if (s == "PROCESSING") return v1::PROCESSING;
  if (s == "COMPLETED") return v1::COMPLETED;
  if (s == "FAILED") return v1::FAILED;
  return Failf("invalid status value: {}", text);
}

// Counts each result once, as a success or a failure, and adds one message per failure in the
// order of the results.
deleteResultSummary summarizeDeleteResults(
    const google::protobuf::RepeatedPtrField<v1::DeleteResult>& results,
    const std::vector<std::string>& labels, bool requirePositiveCount) {
  deleteResultSummary s;
  for (const v1::DeleteResult& r : results) {
    // The index comes from the response, so it is checked before use: with two labels, index 5 is
    // shown as "selector[5]".
    const std::string label = r.request_index() < labels.size()
                                  ? labels[r.request_index()]
                                  : fmt::format("selector[{}]", r.request_index());
    if (r.has_error()) {
      std::string msg(base::TrimSpace(r.error().message()));
      if (msg.empty()) msg = "unknown error";
      s.failureMessages.push_back(fmt::format("Failed to delete memory {}: {}", label, msg));
      ++s.failureCount;
    } else if (requirePositiveCount && r.deleted_count() == 0) {
      s.failureMessages.push_back(
          fmt::format("Failed to delete memory {}: deleted_count={}", label, r.deleted_count()));
      ++s.failureCount;
    } else {
      ++s.successCount;
    }
  }
  return s;
}

// Takes any number of arguments, because none at all is valid in filter mode;
// buildDeleteRequestPlan checks the combinations.
std::unique_ptr<cli::Command> newDeleteMemoryCommand() {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "delete [memory-id...]",
      .short_help = "Delete one or more memories",
      .long_help =
          "Delete memories by ID or by filter.\n"
          "\n"
          "ID mode: give one or more memory IDs as arguments.\n"
          "Filter mode: give --space-id with at least one of --status or --filter, and no\n"
          "memory IDs; every memory of the space that matches is deleted.",
      .example = "  # Delete one memory (asks for confirmation)\n"
                 "  velmora memory delete <memory-id>\n"
                 "\n"
                 "  # Delete several memories (asks for confirmation)\n"
                 "  velmora memory delete <memory-id-1> <memory-id-2>\n"
                 "\n"
                 "  # Delete the failed memories of a space\n"
                 "  velmora memory delete --space-id <space-id> --status FAILED\n"
                 "\n"
                 "  # Delete by a metadata filter expression\n"
                 "  velmora memory delete --space-id <space-id> --filter 'source = \"import\"'\n"
                 "\n"
                 "  # Status and filter together\n"
                 "  velmora memory delete --space-id <space-id> --status COMPLETED --filter "
                 "'source = \"import\"'\n"
                 "\n"
                 "  # Without the confirmation question\n"
                 "  velmora memory delete <memory-id> --force",
      .args = cli::ArbitraryArgs(),
      .calls = {.services = {"MemoryService"}},
  });
  auto& o = cmd->Keep<deleteOptions>();
  cli::FlagSet& f = cmd->Flags();
  f.BoolVar(&o.force, "force", "f", false, "Skip confirmation prompt");
  f.StringVar(&o.deleteSpaceID, "space-id", "", "",
              "Space ID for filter-based deletes (required when no memory IDs are provided)");
  f.StringVar(&o.deleteStatusFilter, "status", "", "",
              "Filter-based delete: processing status (PENDING, PROCESSING, COMPLETED, FAILED)");
  f.StringVar(&o.deleteFilter, "filter", "", "",
              "Filter-based delete: server-side metadata filter expression");
  // The dependencies are built anew for each run. Their callbacks refer to c and are used only
  // while runDeleteMemoryCommand runs.
  cmd->MutableSpec().run = [&o](cli::Command& c, const cli::Args& args) {
    deleteCommandDependencies deps{
        .prompt =
            [&c](const std::string& q) { return promptDeleteConfirmation(c.In(), c.Out(), q); },
        .invoke = [&c](const v1::BatchDeleteMemoryRequest& req,
                       const std::string& id) { return invokeBatchDeleteMemory(c, req, id); },
        .stdout_ = &c.Out(),
        .stderr_ = &c.Err(),
    };
    return runDeleteMemoryCommand(c, args, o, deps);
  };
  return cmd;
}

}  // namespace velmora::commands::memory
