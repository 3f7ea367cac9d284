// `apikey list`: one page of keys, and the command for the next page.
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>
#include "cli/flags.h"

#include <fmt/format.h>

#include "api/api_key_service.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "commands/apikey/apikey_common.h"
#include "commands/shared/apikey_requests.h"
#include "commands/shared/call.h"
#include "commands/shared/record_runners.h"
#include "net/call.h"

namespace velmora::commands::apikey {
namespace {

// Either spelling counts, so a format chosen through the legacy flag is also carried into the
// next-page command.
bool apiKeyFormatWasSet(Command& cmd) { return cmd.Changed("format") || cmd.Changed("output"); }

// Builds two parts, the token line and the command to run, each with its own write error. After a
// call with --owner X and --max-results 5, the command repeats both beside the new token, so the
// next page is asked for under the same conditions.
std::vector<shared::HintPart> filteredApiKeyListContinuation(const std::string& token,
                                                             const shared::apiKeyListOptions& o) {
  std::string cmd = "To fetch the next page, run:\n  velmora apikey list --next-token " +
                    base::ShellHintValue(token, base::HintQuote::kDouble);
  const std::tuple<const char*, bool, const std::string*> filters[] = {
      {"subject", o.subjectSet, &o.subject},
      {"owner", o.ownerSet, &o.owner},
      {"lifecycle", o.lifecycleSet, &o.lifecycle},
      {"view", o.viewSet, &o.view},
  };
  // Goes by whether the filter was given, not by its value, so an explicitly empty one is repeated
  // too.
  for (const auto& [name, given, value] : filters) {
    if (given)
      cmd += fmt::format(" --{} {}", name, base::ShellHintValue(*value, base::HintQuote::kDouble));
  }
  if (o.maxResultsSet) cmd += fmt::format(" --max-results {}", o.maxResults);
  // Holds the resolved name, so --output simple comes back as --format simple. It has passed the
  // format check and is one of three plain words, so it needs no shell quoting.
  if (o.formatSet) cmd += fmt::format(" --format {}", o.format);
  return {{"\n" + shared::NextPageTokenLine(token) + "\n",
           "failed to write API-key continuation token"},
          {cmd + "\n", "failed to write API-key continuation command"}};
}

// How a page of API keys prints: table, json or simple, and the hint for the
// next page on the output.
shared::ListOutput<v1::ListApiKeysResponse> apiKeyListOutput(const shared::apiKeyListOptions& o) {
  using Page = v1::ListApiKeysResponse;
  auto table = [](std::ostream& out, const Page& resp) {
    auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d,
                   std::string_view e, std::string_view f, std::string_view g, std::string_view h,
                   std::string_view i) {
      // Padding does not cut, so an overlong value pushes the columns after it to the right; the
      // key prefix is cut to its 10 cells before it gets here. The last column is left unpadded to
      // avoid trailing spaces.
      return pad(a, 36) + " " + pad(b, 36) + " " + pad(c, 36) + " " + pad(d, 10) + " " +
             pad(e, 16) + " " + pad(f, 14) + " " + pad(g, 7) + " " + pad(h, 20) + " " +
             std::string(i) + "\n";
    };
    std::string text = line("API KEY ID", "SUBJECT", "OWNER", "PREFIX", "AUTHORITY", "LIFECYCLE",
                            "RULES", "CREATED", "LABELS");
    // The eight padded columns add up to 175 cells and their separators to 8, so LABELS starts in
    // cell 184 and the rule runs 9 cells under it. A changed column width changes this number too.
    text += std::string(192, '-') + "\n";
    for (const auto& k : resp.keys()) {
      text += line(base::formatUUID(k.api_key_id()), base::formatUUID(k.subject_principal_id()),
                   base::formatUUID(k.owner_principal_id()), base::CutCell(k.key_prefix(), 10),
                   shortApiKeyAuthorityMode(k.authority_mode()), apiKeyLifecycleDisplay(&k),
                   apiKeyCeilingDisplay(&k), timeOf(k, k.has_created_at(), k.created_at()),
                   formatSortedLabels(k.labels()));
    }
    // An empty page still prints the header and the rule, with this line below them.
    if (resp.keys().empty()) text += "No API keys found\n";
    out << text;
    return wrote(out, "failed to write API-key list response");
  };
  auto simple = [](std::ostream& out, const Page& resp) {
    // Counts the keys on this page, not all the keys there are.
    std::string text = fmt::format("API Keys: {}\n", resp.keys_size());
    for (const auto& k : resp.keys()) text += "  " + simpleLine(&k) + "\n";
    out << text;
    return wrote(out, "failed to write API-key list response");
  };
  // JSON asks for no hint stream, since text after the document would break a parser reading it.
  // The hint callback holds o by reference, so the options must live until the list has been
  // printed.
  return {.formats = {{"json",
                       [](std::ostream& out, const Page& resp) {
                         return shared::PrintPageJSON(
                             out, resp, "error formatting response as JSON",
                             "failed to write API-key list response", false);
                       },
                       shared::HintStream::kNone},
                      {"table", table},
                      {"simple", simple}},
          .next_token = [](const Page& resp) { return resp.next_token(); },
          .hint = [&o](const std::string& token,
                       const std::string&) { return filteredApiKeyListContinuation(token, o); },
          .system_reason = false};
}

// Fills in the derived fields of o before anything reads them: the request builder takes o next,
// and the next-page hint reads it after the reply. That is why o is not const here.
Status runListApiKeys(Command& cmd, const apiKeyFormatFlags& f, apiKeyListOptions& o) {
  auto format = resolveApiKeyFormat(cmd, f);
  if (!format) return std::unexpected(format.error());
  // The flag defaults to 0, so the value alone cannot tell an explicit --max-results 0 from no
  // flag at all.
  o.maxResultsSet = cmd.Changed("max-results");
  o.subjectSet = cmd.Changed("subject");
  o.ownerSet = cmd.Changed("owner");
  o.lifecycleSet = cmd.Changed("lifecycle");
  o.viewSet = cmd.Changed("view");
  o.format = *format;
  o.formatSet = apiKeyFormatWasSet(cmd);
  auto req = shared::buildFilteredListApiKeysRequest(o);
  if (!req) return std::unexpected(req.error());
  net::Options opts{.Operation = "list API keys", .Resource = "API key", .MaxRateLimitRetries = 1};
  // The request is moved into the runner and must not be used afterwards. Page size and token are
  // passed beside it.
  return shared::RunList(
      cmd,
      {.options = std::move(opts), .order = shared::CallOrder::kKeyFirst, .require_reply = true},
      shared::ApiKeyClient, &api::ApiKeyServiceClient::ListApiKeys, std::move(*req),
      {.size = o.maxResults, .token = o.nextToken}, *format, apikey::apiKeyListOutput(o));
}

}  // namespace

CommandPtr newListCommand(const apiKeyFormatFlags& f) {
  auto list = std::make_unique<Command>(Command::Spec{
      .use = "list",
      .short_help = "List API keys",
      .long_help = "List one page of API keys discoverable to the authenticated principal.",
      .example = "  # First page with the default page size\n"
                 "  velmora apikey list\n"
                 "\n"
                 "  # A smaller page\n"
                 "  velmora apikey list --max-results 5\n"
                 "\n"
                 "  # The next page, with the token printed by the previous one\n"
                 "  velmora apikey list --next-token <token>",
      .args = cli::NoArgs(),
      .calls = {.services = {"ApiKeyService"}},
  });
  {
    // Kept in the command because the flags write to it and run both reads and updates it after
    // this function has returned.
    apiKeyListOptions& o = list->Keep<apiKeyListOptions>();
    auto& fl = list->Flags();
    fl.Int32Var(&o.maxResults, "max-results", "", 0,
                "Maximum API keys in one page (FULL: default 10, maximum 20; BASIC: default 50, "
                "maximum 1000)");
    fl.StringVar(&o.nextToken, "next-token", "", "", "Opaque token for fetching the next page");
    fl.StringVar(&o.subject, "subject", "", "", "Exact subject-principal UUID");
    fl.StringVar(&o.owner, "owner", "", "", "Exact administrative-owner UUID");
    fl.StringVar(&o.lifecycle, "lifecycle", "", "",
                 "Lifecycle: not-yet-valid, usable, expired, or revoked");
    fl.StringVar(&o.view, "view", "", "", "Projection: full (default) or basic");
    list->MutableSpec().run = [&f, &o](Command& c, const Args&) { return runListApiKeys(c, f, o); };
  }
  return list;
}

}  // namespace velmora::commands::apikey
