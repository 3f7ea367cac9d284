// `service-identity create|get|list|update|delete|transfer-ownership`: the
// server's workload principals, over ServiceIdentityService.
#include "commands/principal/service_identity.h"

#include <algorithm>

#include <fmt/format.h>

#include "commands/shared/call_context.h"
#include "api/record_json.h"
#include "api/service_identity_service.h"
#include "base/labels.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/families.h"
#include "commands/principal/written.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "env/env.h"

namespace velmora::commands {
namespace principal {

Result<std::unique_ptr<api::ServiceIdentityServiceClient>> serviceIdentityClient(
    cli::Command& cmd) {
  return cmd.Env().Client(api::NewServiceIdentityServiceClient);
}

namespace {

using cli::Args;
using cli::Command;

std::string esc(std::string_view s) { return base::EscapeControls(s); }

Status wrote(std::ostream& out, const char* context) { return written(out, context); }

std::string pad(std::string_view s, size_t width) {
  std::string out(s);
  size_t w = 0;
  for (size_t i = 0; i < s.size();) {
    int n = 1;
    base::DecodeRune(s.substr(i), n);
    i += static_cast<size_t>(n > 0 ? n : 1);
    ++w;
  }
  if (w < width) out.append(width - w, ' ');
  return out;
}

Result<std::string> requiredUUID(std::string_view text, std::string_view what) {
  auto id = base::uuidStringToBytes(text);
  if (!id) return WrapErr(fmt::format("invalid {} ID", what), id.error());
  return id;
}

template <typename Call>
auto callIdentities(Command& cmd, const net::Options& opts, Call&& call)
    -> decltype(call(std::declval<api::ServiceIdentityServiceClient&>(),
                     std::declval<const net::Context&>())) {
  cmd.SilenceUsage();
  auto ctx = shared::authed(cmd);
  if (!ctx) return std::unexpected(ctx.error());
  auto client_made = serviceIdentityClient(cmd);
  if (!client_made) return std::unexpected(client_made.error());
  auto client = std::move(*client_made);
  return net::Invoke(
      *ctx, [&](const net::Context& c) { return call(*client, c); }, opts);
}

net::Options opts(const char* op, const std::string& id = "", int retries = 0) {
  return {.Operation = op,
          .Resource = "service identity",
          .ResourceID = id,
          .MaxRateLimitRetries = retries};
}

struct serviceIdentityCreateOptions {
  std::string id, displayName, description;
  std::vector<std::string> labels;
  std::string format = "json";
};
struct serviceIdentityUpdateOptions {
  std::string displayName, description;
  std::vector<std::string> labels;
  std::string labelStrategy = "replace";
  std::string format = "json";
};
struct serviceIdentityListOptions {
  std::string owner;
  bool ownerSet = false;
  std::vector<std::string> labels;
  bool includeDeleted = false;
  int32_t maxResults = 0;
  bool maxResultsSet = false;
  std::string nextToken;
  bool nextTokenSet = false;
  std::string format = "table";
  bool quiet = false;
  bool noTruncate = false;
};
struct getOptions {
  bool includeDeleted = false;
  std::string format = "json";
};
struct transferOptions {
  std::string newOwner;
  std::string format = "json";
};

std::string identityState(const v1::ServiceIdentity& s) {
  return s.has_deleted_at() ? "DELETED" : "ACTIVE";
}

std::string compactIdentity(const v1::ServiceIdentity& s) {
  return fmt::format("{}\t{}\t{}\t{}\n", base::formatUUID(s.service_identity_id()),
                     esc(s.display_name()), base::formatUUID(s.owner_principal_id()),
                     identityState(s));
}

Status runCreate(Command& cmd, const serviceIdentityCreateOptions& o) {
  auto req = buildCreateServiceIdentityRequest(o.id, o.displayName, o.description,
                                               cmd.Changed("description"), o.labels);
  if (!req) return std::unexpected(req.error());
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto made = callIdentities(cmd, opts("create service identity"),
                             [&](api::ServiceIdentityServiceClient& c, const net::Context& ctx) {
                               return c.CreateServiceIdentity(ctx, *req);
                             });
  if (!made) return std::unexpected(made.error());
  if (*made == nullptr) return Fail("create service identity returned an empty response");
  return renderServiceIdentity(cmd, **made, *format);
}

Status runGet(Command& cmd, const std::string& id, const getOptions& o) {
  auto bytes = requiredUUID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  v1::GetServiceIdentityRequest req;
  req.set_service_identity_id(*bytes);
  req.set_include_deleted(o.includeDeleted);
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto got = callIdentities(cmd, opts("get service identity", id, 1),
                            [&](api::ServiceIdentityServiceClient& c, const net::Context& ctx) {
                              return c.GetServiceIdentity(ctx, req);
                            });
  if (!got) return std::unexpected(got.error());
  if (*got == nullptr) return Fail("get service identity returned an empty response");
  return renderServiceIdentity(cmd, **got, *format);
}

Status runList(Command& cmd, serviceIdentityListOptions o) {
  o.ownerSet = cmd.Changed("owner");
  o.maxResultsSet = cmd.Changed("max-results");
  o.nextTokenSet = cmd.Changed("next-token");
  auto labels = base::parseLabels(o.labels);
  if (!labels) return std::unexpected(labels.error());
  v1::ListServiceIdentitiesRequest req;
  for (const auto& [k, v] : *labels) (*req.mutable_label_selectors())[k] = v;
  req.set_include_deleted(o.includeDeleted);
  if (o.ownerSet) {
    auto owner = requiredUUID(o.owner, "owner principal");
    if (!owner) return std::unexpected(owner.error());
    req.set_owner_principal_id(*owner);
  }
  if (o.maxResultsSet) req.set_max_results(o.maxResults);
  if (o.nextTokenSet) req.set_next_token(o.nextToken);
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  auto page = callIdentities(cmd, opts("list service identities", "", 1),
                             [&](api::ServiceIdentityServiceClient& c, const net::Context& ctx) {
                               return c.ListServiceIdentities(ctx, req);
                             });
  if (!page) return std::unexpected(page.error());
  if (*page == nullptr) return Fail("list service identities returned an empty response");
  const auto& p = **page;
  std::ostream& out = cmd.Out();
  if (*format == "json") {
    auto json = api::formatProtoMessageAsJSON(p);
    if (!json) return WrapErr("failed to format service-identity page as JSON", json.error());
    out << *json << "\n";
    return wrote(out, "failed to write service-identity page JSON");
  }
  if (*format == "quiet") {
    for (const auto& s : p.service_identities()) {
      out << base::formatUUID(s.service_identity_id()) << "\n";
    }
    VELMORA_TRY(wrote(out, "failed to write service-identity UUID"));
  } else if (*format == "compact") {
    for (const auto& s : p.service_identities()) out << compactIdentity(s);
    VELMORA_TRY(wrote(out, "failed to write compact service-identity row"));
  } else if (p.service_identities().empty()) {
    out << "No service identities found.\n";
    VELMORA_TRY(wrote(out, "failed to write empty service-identity page"));
  } else {
    auto line = [](std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
      return pad(a, 36) + " " + pad(b, 30) + " " + pad(c, 36) + " " + pad(d, 8) + "\n";
    };
    out << line("SERVICE IDENTITY ID", "DISPLAY NAME", "OWNER PRINCIPAL ID", "STATE");
    VELMORA_TRY(wrote(out, "failed to write service-identity table header"));
    for (const auto& s : p.service_identities()) {
      out << line(base::formatUUID(s.service_identity_id()),
                  base::truncateMaybe(esc(s.display_name()), 30, o.noTruncate),
                  base::formatUUID(s.owner_principal_id()), identityState(s));
    }
    VELMORA_TRY(wrote(out, "failed to write service-identity table row"));
  }
  if (p.next_token().empty()) return Ok();
  std::string text = "\nNext page:\n  velmora service-identity list --next-token " +
                     base::ShellHintValue(p.next_token(), base::HintQuote::kDouble);
  if (o.ownerSet) text += " --owner " + base::ShellHintValue(o.owner, base::HintQuote::kDouble);
  if (o.includeDeleted) text += " --include-deleted";
  std::vector<std::string> sorted = o.labels;
  std::sort(sorted.begin(), sorted.end());
  for (const auto& l : sorted)
    text += " --label " + base::ShellHintValue(l, base::HintQuote::kDouble);
  if (o.maxResultsSet) text += fmt::format(" --max-results {}", o.maxResults);
  if (o.noTruncate) text += " --no-trunc";
  if (o.quiet) {
    text += " --quiet";
  } else if (*format != "table") {
    text += " --format " + *format;
  }
  std::ostream& hint = shared::lifecycleContinuationWriter(cmd, *format);
  hint << text << "\n";
  return wrote(hint, "failed to write service-identity continuation");
}

Status runUpdate(Command& cmd, const std::string& id, const serviceIdentityUpdateOptions& o) {
  auto bytes = requiredUUID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  v1::UpdateServiceIdentityRequest req;
  req.set_service_identity_id(*bytes);
  if (cmd.Changed("display-name")) req.set_display_name(o.displayName);
  if (cmd.Changed("description")) req.set_description(o.description);
  if (cmd.Changed("label") || cmd.Changed("label-strategy")) {
    auto labels = base::parseLabels(o.labels);
    if (!labels) return std::unexpected(labels.error());
    const std::string strategy = base::ToLower(base::TrimSpace(o.labelStrategy));
    v1::StringMap* map = nullptr;
    if (strategy.empty() || strategy == "replace") {
      map = req.mutable_replace_labels();
    } else if (strategy == "merge") {
      if (labels->empty()) return Fail("merge label strategy requires at least one --label");
      map = req.mutable_merge_labels();
    } else {
      return Fail("label strategy must be 'replace' or 'merge'");
    }
    for (const auto& [k, v] : *labels) (*map->mutable_labels())[k] = v;
  }
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto updated = callIdentities(cmd, opts("update service identity", id),
                                [&](api::ServiceIdentityServiceClient& c, const net::Context& ctx) {
                                  return c.UpdateServiceIdentity(ctx, req);
                                });
  if (!updated) return std::unexpected(updated.error());
  if (*updated == nullptr) return Fail("update service identity returned an empty response");
  return renderServiceIdentity(cmd, **updated, *format);
}

Status runDelete(Command& cmd, const std::string& id, bool quiet) {
  auto bytes = requiredUUID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  v1::DeleteServiceIdentityRequest req;
  req.set_service_identity_id(*bytes);
  auto done = callIdentities(cmd, opts("delete service identity", id),
                             [&](api::ServiceIdentityServiceClient& c, const net::Context& ctx) {
                               return c.DeleteServiceIdentity(ctx, req);
                             });
  if (!done) return std::unexpected(done.error());
  if (quiet) {
    cmd.Out() << id << "\n";
    return wrote(cmd.Out(), "failed to write deleted service-identity UUID");
  }
  cmd.Out() << fmt::format("Deleted service identity {}\n", id);
  return wrote(cmd.Out(), "failed to write deleted service-identity confirmation");
}

Status runTransfer(Command& cmd, const std::string& id, const transferOptions& o) {
  auto bytes = requiredUUID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  auto owner = requiredUUID(o.newOwner, "new owner principal");
  if (!owner) return std::unexpected(owner.error());
  v1::TransferServiceIdentityOwnershipRequest req;
  req.set_service_identity_id(*bytes);
  req.set_new_owner_principal_id(*owner);
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  auto moved = callIdentities(cmd, opts("transfer service-identity ownership", id),
                              [&](api::ServiceIdentityServiceClient& c, const net::Context& ctx) {
                                return c.TransferServiceIdentityOwnership(ctx, req);
                              });
  if (!moved) return std::unexpected(moved.error());
  // A reply without the record is a failure, not an empty record.
  if (*moved == nullptr || !(*moved)->has_service_identity()) {
    return Fail("transfer service-identity ownership returned an empty response");
  }
  return renderServiceIdentity(cmd, (*moved)->service_identity(), *format);
}

}  // namespace

Result<v1::CreateServiceIdentityRequest> buildCreateServiceIdentityRequest(
    std::string_view id, std::string_view displayName, std::string_view description,
    bool descriptionSet, const std::vector<std::string>& labels) {
  auto parsed = base::parseLabels(labels);
  if (!parsed) return std::unexpected(parsed.error());
  v1::CreateServiceIdentityRequest req;
  req.set_display_name(std::string(displayName));
  for (const auto& [k, v] : *parsed) (*req.mutable_labels())[k] = v;
  auto bytes = base::parseOptionalID(id, "service identity");
  if (!bytes) return std::unexpected(bytes.error());
  if (*bytes) req.set_service_identity_id(**bytes);
  if (descriptionSet) req.set_description(std::string(description));
  return req;
}

Status renderServiceIdentity(cli::Command& cmd, const v1::ServiceIdentity& s,
                             const std::string& format) {
  std::ostream& out = cmd.Out();
  if (format == "quiet") {
    out << base::formatUUID(s.service_identity_id()) << "\n";
    return wrote(out, "failed to write service-identity UUID");
  }
  if (format == "compact") {
    out << compactIdentity(s);
    return wrote(out, "failed to write compact service identity");
  }
  auto json = api::formatProtoMessageAsJSON(s);
  if (!json) return WrapErr("failed to format service identity as JSON", json.error());
  out << *json << "\n";
  return wrote(out, "failed to write service-identity JSON");
}

}  // namespace principal

CommandPtr newServiceIdentityCommand() {
  using cli::Command;
  using namespace principal;
  auto group = std::make_unique<Command>(Command::Spec{
      .use = "service-identity",
      .short_help = "Manage workload service identities",
      .long_help = "Create, inspect, list, update, delete, and transfer workload identities.\n\n"
                   "Service identities are durable principals. Credentials, roles, and grants "
                   "are managed separately.",
  });
  {
    auto create = std::make_unique<Command>(Command::Spec{
        .use = "create",
        .short_help = "Create a service identity owned by the authenticated human",
        .example = "  velmora service-identity create -n indexer\n"
                   "  velmora service-identity create --id <uuid> -n indexer --description "
                   "\"Nightly indexer\" -l env=prod",
        .args = cli::NoArgs(),
    });
    auto& o = create->Keep<serviceIdentityCreateOptions>();
    auto& f = create->Flags();
    f.StringVar(&o.id, "id", "", "", "Optional client-provided service-identity UUID");
    f.StringVar(&o.displayName, "display-name", "n", "", "Unique operator-facing name");
    f.StringVar(&o.description, "description", "", "", "Optional workload description");
    f.StringSliceVar(&o.labels, "label", "l", {}, "Label key=value (repeatable)");
    shared::AddFormatFlag(f, o.format, shared::kRecordFormat);
    create->MustMarkFlagRequired("display-name");
    create->MutableSpec().run = [&o](Command& c, const cli::Args&) { return runCreate(c, o); };
    group->AddCommand(std::move(create));
  }
  group->AddCommand(newServiceIdentityOnboardCommand());
  {
    auto get = std::make_unique<Command>(Command::Spec{
        .use = "get <service-identity-id>",
        .short_help = "Get a service identity",
        .example = "  velmora service-identity get <service-identity-id> -i",
        .args = cli::ExactArgs(1),
    });
    auto& o = get->Keep<getOptions>();
    get->Flags().BoolVar(&o.includeDeleted, "include-deleted", "i", false,
                         "Include a permanent tombstone");
    shared::AddFormatFlag(get->Flags(), o.format, shared::kRecordFormat);
    get->MutableSpec().run = [&o](Command& c, const cli::Args& a) { return runGet(c, a[0], o); };
    group->AddCommand(std::move(get));
  }
  {
    auto list = std::make_unique<Command>(Command::Spec{
        .use = "list",
        .short_help = "List readable service identities",
        .long_help = "List one stable page of service identities visible to the authenticated "
                     "principal.",
        .example = "  velmora service-identity list\n"
                   "  velmora service-identity list --owner <principal-id> -l env=prod -q",
        .args = cli::NoArgs(),
    });
    auto& o = list->Keep<serviceIdentityListOptions>();
    auto& f = list->Flags();
    f.StringVar(&o.owner, "owner", "o", "", "Exact administrative-owner UUID");
    f.StringSliceVar(&o.labels, "label", "l", {}, "Exact label selector key=value (repeatable)");
    f.BoolVar(&o.includeDeleted, "include-deleted", "i", false, "Include permanent tombstones");
    f.Int32Var(&o.maxResults, "max-results", "", 0, "Maximum identities in one page");
    f.StringVar(&o.nextToken, "next-token", "", "", "Opaque token for the next page");
    shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
    f.BoolVar(&o.quiet, "quiet", "q", false, "Output only service-identity UUIDs");
    f.BoolVar(&o.noTruncate, "no-trunc", "", false, "Do not truncate table values");
    list->MutableSpec().run = [&o](Command& c, const cli::Args&) { return runList(c, o); };
    group->AddCommand(std::move(list));
  }
  {
    auto update = std::make_unique<Command>(Command::Spec{
        .use = "update <service-identity-id>",
        .short_help = "Update a service identity's profile or labels",
        .example = "  velmora service-identity update <service-identity-id> --description \"\"\n"
                   "  velmora service-identity update <service-identity-id> --label-strategy "
                   "merge -l tier=gold",
        .args = cli::ExactArgs(1),
    });
    auto& o = update->Keep<serviceIdentityUpdateOptions>();
    auto& f = update->Flags();
    f.StringVar(&o.displayName, "display-name", "n", "", "Replacement operator-facing name");
    f.StringVar(&o.description, "description", "", "", "Replacement description; empty clears it");
    f.StringSliceVar(&o.labels, "label", "l", {}, "Label key=value (repeatable)");
    f.StringVar(&o.labelStrategy, "label-strategy", "", "replace",
                "Label strategy: replace or merge");
    shared::AddFormatFlag(f, o.format, shared::kRecordFormat);
    update->MutableSpec().run = [&o](Command& c, const cli::Args& a) {
      return runUpdate(c, a[0], o);
    };
    group->AddCommand(std::move(update));
  }
  {
    auto del = std::make_unique<Command>(Command::Spec{
        .use = "delete <service-identity-id>",
        .short_help = "Permanently soft-delete a service identity",
        .example = "  velmora service-identity delete <service-identity-id>",
        .args = cli::ExactArgs(1),
    });
    auto& quiet = del->Keep<bool>();
    del->Flags().BoolVar(&quiet, "quiet", "q", false,
                         "Output only the deleted service-identity UUID");
    del->MutableSpec().run = [&quiet](Command& c, const cli::Args& a) {
      return runDelete(c, a[0], quiet);
    };
    group->AddCommand(std::move(del));
  }
  {
    auto transfer = std::make_unique<Command>(Command::Spec{
        .use = "transfer-ownership <service-identity-id>",
        .short_help = "Transfer administrative ownership",
        .example = "  velmora service-identity transfer-ownership <service-identity-id> "
                   "--new-owner <principal-id>",
        .args = cli::ExactArgs(1),
    });
    auto& o = transfer->Keep<transferOptions>();
    transfer->Flags().StringVar(&o.newOwner, "new-owner", "", "",
                                "Required destination principal UUID");
    shared::AddFormatFlag(transfer->Flags(), o.format, shared::kRecordFormat);
    transfer->MustMarkFlagRequired("new-owner");
    transfer->MutableSpec().run = [&o](Command& c, const cli::Args& a) {
      return runTransfer(c, a[0], o);
    };
    group->AddCommand(std::move(transfer));
  }
  return group;
}

}  // namespace velmora::commands
