// Server administration: drain, health, the instance and its ownership, and
// the migrate placeholder.
#include <chrono>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/health_service.h"
#include "api/record_json.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/system/admin_clients.h"
#include "env/env.h"
#include "net/call.h"
#include "net/context.h"
#include "net/rpc_client.h"

namespace velmora::commands::system {

// Builds the server administration subcommands and runs them. Each builder keeps option storage in
// its command, binds flags to it and installs a run function that validates the input, makes one
// call through shared::Call and prints the reply; migrate alone makes no call. Drain, instance and
// ownership transfer use the AdminService stub created here from the command's environment, while
// health builds a check function on that environment's connection. The two instance commands share
// renderInstance, so their output formats agree. Run functions read the kept options, so flags
// must be parsed first.
Result<std::unique_ptr<api::AdminServiceClient>> sharedAdminClient(cli::Command& cmd) {
  return env::Of(cmd).Client(api::NewAdminServiceClient);
}

// Gives users of admin_clients.h the shared::EmptyReply wording; the instance commands below call
// shared::EmptyReply directly.
Error emptyResponseError(std::string_view what) { return shared::EmptyReply(what); }

namespace {

using cli::Args;
using cli::Command;
using nlohmann::ordered_json;
namespace health = grpc::health::v1;

// ---- drain --------------------------------------------------------------------

struct DrainOptions {
  // Held in 64 bits so that runDrain can see a value beyond int32 and reject it before narrowing.
  // The 900 appears again as the flag default in newDrainCommand, so change both together.
  int64_t timeoutSec = 900;
  std::string reason;
  bool wait = false;
  std::string output;
};

// Takes a plain int because an open protobuf enum can carry a number that this build has no name
// for, for instance from a newer server. Such a value is returned as its digits, so the output
// still shows what was received.
std::string lifecycleStateName(int state) {
  if (v1::LifecycleState_IsValid(state)) {
    return v1::LifecycleState_Name(static_cast<v1::LifecycleState>(state));
  }
  return std::to_string(state);
}

// Checks the API key, the output format and the timeout range before it builds the request, so a
// bad flag value cannot start a drain. It does not silence usage, and the call is told not to
// either, unlike the health and instance commands.
Status runDrain(Command& cmd, const DrainOptions& o) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeOutputFormat(o.output);
  if (!format) return std::unexpected(format.error());
  if (o.timeoutSec < 0) return Fail("timeout must be greater than or equal to zero");
  // The upper bound protects the cast to int32 below: 2147483647 passes, while 2147483648 is
  // refused instead of wrapping to a negative number. Zero passes both checks and is sent
  // unchanged.
  if (o.timeoutSec > std::numeric_limits<int32_t>::max()) {
    return Fail("timeout exceeds maximum allowed value");
  }

  v1::DrainRequest req;
  req.set_timeout_sec(static_cast<int32_t>(o.timeoutSec));
  // A reason made only of blanks is sent as an empty string, the same as when the flag is left
  // out.
  req.set_reason(std::string(base::TrimSpace(o.reason)));
  req.set_wait_for_quiesce(o.wait);
  auto reply = shared::Call(cmd,
                            {.options = net::Options{.Operation = "drain", .Resource = "server"},
                             .order = shared::CallOrder::kKeyFirst,
                             .silence_usage = false,
                             .timeout = std::chrono::seconds(15)},
                            sharedAdminClient, &api::AdminServiceClient::Drain, req);
  if (!reply) return std::unexpected(reply.error());
  // resp refers to the message that reply owns, so reply must stay in scope until the output has
  // been written.
  const v1::DrainResponse& resp = **reply;

  const std::string state = lifecycleStateName(resp.state());
  if (*format == "json") {
    ordered_json j;
    j["state"] = state;
    j["quiesced"] = resp.quiesced();
    // JSON carries the message as received and omits the key only when it is empty. The text
    // output trims first, so a message of blanks appears in JSON but prints no line below.
    if (!resp.message().empty()) j["message"] = resp.message();
    cmd.Out() << base::WriteJSON(j);
    return {};
  }
  cmd.Out() << fmt::format("State: {}\n", state);
  cmd.Out() << fmt::format("Quiesced: {}\n", resp.quiesced());
  if (auto msg = base::TrimSpace(resp.message()); !msg.empty()) {
    // The message is server text, so control characters are escaped to keep them from acting on
    // the terminal or breaking the line layout.
    cmd.Out() << fmt::format("Message: {}\n", base::EscapeControls(msg));
  }
  return {};
}

CommandPtr newDrainCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "drain",
      .short_help = "Initiate a server drain",
      .long_help = "Request that the Velmora server enter drain mode. Draining flips readiness to "
                   "NOT_SERVING and waits for in-flight work to finish.",
      .example = "  # Start draining the server\n"
                 "  velmora system drain\n"
                 "\n"
                 "  # Record a reason and wait until the server is quiesced\n"
                 "  velmora system drain --reason deploy --wait --timeout 600\n"
                 "\n"
                 "  # As JSON\n"
                 "  velmora system drain --output json",
      .args = cli::ArbitraryArgs(),
  });
  // The flags write into this object and the run lambda captures it by reference, both after this
  // function has returned. It therefore has to live in the command; a local variable would leave
  // dangling references.
  auto& o = cmd->Keep<DrainOptions>();
  cmd->Flags().Int64Var(&o.timeoutSec, "timeout", "", 900,
                        "Maximum seconds to wait when --wait is specified (0 to use server "
                        "default)");
  cmd->Flags().StringVar(&o.reason, "reason", "", "",
                         "Optional reason recorded in the server logs");
  cmd->Flags().BoolVar(&o.wait, "wait", "", false,
                       "Block until the server reaches the quiesced state");
  cmd->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runDrain(c, o); };
  return cmd;
}

// ---- health -------------------------------------------------------------------

struct HealthOptions {
  std::string probe;
  std::string output;
  std::string service;
};

// Holds the values to print, so that the JSON and text branches report the same four and the final
// error can reuse probe and status.
struct healthResult {
  std::string probe, service, status, message;
};

// Usage is silenced before any check, so a wrong --probe or --output value is covered as well.
// Only a SERVING status ends in success; other statuses are printed and then returned as an error.
Status runHealth(Command& cmd, const HealthOptions& o) {
  cmd.SilenceUsage();
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeOutputFormat(o.output);
  if (!format) return std::unexpected(format.error());
  // Case and outer blanks are ignored: " Live " becomes "live", and a blank value falls back to
  // "ready". The comparisons below rely on this normalized form.
  std::string probe = base::ToLower(base::TrimSpace(o.probe));
  if (probe.empty()) probe = "ready";
  if (probe != "ready" && probe != "live" && probe != "startup") {
    // Quotes the value as typed, not the normalized one, so the user can recognize it and stray
    // blanks stay visible.
    return Failf("invalid probe {} (expected ready, live, or startup)", base::Quote(o.probe));
  }

  // Decides between the aggregate and a single service in the labels. A blank service gives the
  // resource "health" and prints "<aggregate>"; "velmora.v1.PingService" gives
  // "health:velmora.v1.PingService". This is a view into o.service, so it is valid only while o
  // lives.
  const std::string_view trimmedService = base::TrimSpace(o.service);
  health::HealthCheckRequest req;
  req.set_service(o.service);
  // Plays the part that sharedAdminClient plays for the other commands: a factory that receives
  // the command and returns an owned client or an error. Here the client is a callable, built on
  // the connection from the environment, and a connection failure is passed on unchanged.
  auto healthCheck = [](Command& c) -> Result<std::unique_ptr<api::HealthCheckFunc>> {
    auto rpc = env::Of(c).RPC();
    if (!rpc) return std::unexpected(rpc.error());
    return std::make_unique<api::HealthCheckFunc>(api::NewHealthCheckCall(*rpc));
  };
  auto reply = shared::Call(
      cmd,
      shared::CallSpec{.options = {.Operation = fmt::format("{} probe", probe),
                                   .Resource = trimmedService.empty() ? std::string("health")
                                                                      : "health:" + o.service},
                       .order = shared::CallOrder::kKeyFirst,
                       .timeout = std::chrono::seconds(5)},
      healthCheck,
      [](api::HealthCheckFunc& check, const net::Context& c, const health::HealthCheckRequest& r) {
        // HealthCheckFunc is invoked directly and has no named RPC method to point to, so this
        // adapter stands where the other commands pass a member pointer.
        return check(c, r);
      },
      req);
  if (!reply) return std::unexpected(reply.error());

  // A null reply is counted as 0, which is UNKNOWN in the gRPC health protocol, so it is reported
  // and fails the probe. The plain int lets the switch handle numbers outside the enum.
  const int status = *reply ? static_cast<int>((*reply)->status()) : 0;
  healthResult r{
      .probe = probe,
      .service = trimmedService.empty() ? std::string("<aggregate>") : std::string(trimmedService)};
  // A status with no enum name is shown as its number. A value of 7, for example, prints as "7",
  // takes the default message below and makes the command fail.
  r.status = health::HealthCheckResponse::ServingStatus_IsValid(status)
                 ? health::HealthCheckResponse::ServingStatus_Name(
                       static_cast<health::HealthCheckResponse::ServingStatus>(status))
                 : std::to_string(status);
  // Starts as failure and is set only by the SERVING case, so a status added to the protocol later
  // fails the probe until it is handled here.
  bool ok = false;
  switch (status) {
    case health::HealthCheckResponse::UNKNOWN:
      r.message = "service status unknown";
      break;
    case health::HealthCheckResponse::SERVING:
      r.message = "service is serving";
      ok = true;
      break;
    case health::HealthCheckResponse::NOT_SERVING:
      r.message = "service not serving";
      break;
    case health::HealthCheckResponse::SERVICE_UNKNOWN:
      // The same status gets a different explanation for the startup probe. Only the wording
      // changes: ok stays false, so the command still fails.
      r.message = probe == "startup" ? "server startup still in progress" : "service unknown";
      break;
    default:
      r.message = "status reported";
      break;
  }

  if (*format == "json") {
    ordered_json j;
    j["probe"] = r.probe;
    j["service"] = r.service;
    j["status"] = r.status;
    if (!r.message.empty()) j["message"] = r.message;
    cmd.Out() << base::WriteJSON(j);
  } else {
    cmd.Out() << fmt::format("Probe: {}\n", r.probe);
    // The service name comes from the command line and is escaped. The probe is one of three
    // checked words, and status and message are built from enum names, digits or fixed text.
    cmd.Out() << fmt::format("Service: {}\n", base::EscapeControls(r.service));
    cmd.Out() << fmt::format("Status: {}\n", r.status);
    cmd.Out() << fmt::format("Message: {}\n", r.message);
  }
  // Comes after the output, so a caller gets the full result, JSON included, as well as the
  // failing status.
  if (!ok) return Failf("health probe {} reported {}", r.probe, r.status);
  return {};
}

CommandPtr newHealthCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "health",
      .short_help = "Check Velmora gRPC health probes",
      .long_help = "Run the standard gRPC health checks exposed by the Velmora server.\n"
                   "The command talks directly to grpc.health.v1.Health using the configured "
                   "server address.",
      .example = "  # The readiness probe\n"
                 "  velmora system health\n"
                 "\n"
                 "  # The liveness probe\n"
                 "  velmora system health --probe live\n"
                 "\n"
                 "  # One service, as JSON\n"
                 "  velmora system health --probe ready --service velmora.v1.PingService "
                 "--output json",
      .args = cli::ArbitraryArgs(),
  });
  auto& o = cmd->Keep<HealthOptions>();
  cmd->Flags().StringVar(&o.probe, "probe", "", "ready",
                         "Probe to execute: ready, live, or startup");
  cmd->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
  cmd->Flags().StringVar(&o.service, "service", "", "",
                         "Fully-qualified gRPC service name (defaults to aggregate health)");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runHealth(c, o); };
  return cmd;
}

// ---- instance and its ownership -----------------------------------------------

Status renderInstance(Command& cmd, const v1::VelmoraInstance& instance, const std::string& format,
                      std::string_view label) {
  // label appears only in error messages, where it tells a plain read from a transfer. Each branch
  // checks the stream after writing, so a reported write failure becomes a command error instead
  // of passing as success.
  std::ostream& out = cmd.Out();
  if (format == "quiet") {
    // Prints the bare UUID and a newline, with no label, so that a script can capture the value
    // directly.
    out << base::formatUUID(instance.instance_id()) << "\n";
    if (!out) return Failf("failed to write {} UUID: write error", label);
    return {};
  }
  if (format == "compact") {
    // One line with the instance UUID, a tab and the owner UUID, in that order; scripts that split
    // on the tab depend on it.
    out << base::formatUUID(instance.instance_id()) << "\t" << base::formatUUID(instance.owner_id())
        << "\n";
    if (!out) return Failf("failed to write compact {}: write error", label);
    return {};
  }
  // Any format other than quiet and compact ends up here, so callers must pass a value already
  // accepted by CheckFormat. The conversion finishes before anything is written, so a failed one
  // leaves no partial output.
  auto json = api::formatProtoMessageAsJSON(instance);
  if (!json) return WrapErr(fmt::format("failed to format {} as JSON", label), json.error());
  out << *json << "\n";
  if (!out) return Failf("failed to write {} JSON: write error", label);
  return {};
}

// The format is checked before usage is silenced and before the call, so a bad --format costs no
// request. CheckFormat uses the same kRecordFormat that the flag was registered with; the two must
// stay paired.
Status runInstance(Command& cmd, const std::string& formatFlag) {
  auto format = shared::CheckFormat(shared::kRecordFormat, formatFlag);
  if (!format) return std::unexpected(format.error());
  cmd.SilenceUsage();
  // Repeating a read changes nothing on the server, so one retry after a rate limit is set here.
  // runTransferInstance leaves that option unset.
  auto reply = shared::Call(cmd,
                            {.options = net::Options{.Operation = "get Velmora instance",
                                                     .Resource = "Velmora instance",
                                                     .MaxRateLimitRetries = 1},
                             .order = shared::CallOrder::kKeyFirst,
                             .require_reply = true},
                            sharedAdminClient, &api::AdminServiceClient::GetInstance,
                            v1::GetInstanceRequest());
  if (!reply) return std::unexpected(reply.error());
  // A reply can arrive without its instance field. Protobuf would then return a default instance
  // with empty ids, which must not be printed as if it were real.
  if (!(*reply)->has_instance()) {
    return Fail(shared::EmptyReply("get Velmora instance"));
  }
  return renderInstance(cmd, (*reply)->instance(), *format, "instance");
}

struct TransferOptions {
  std::string newOwner;
  std::string format;
};

// Both flag values are checked before usage is silenced and before the call, so a malformed UUID
// or format cannot lead to a transfer. This order matters because a completed transfer cannot be
// undone by a later output error.
Status runTransferInstance(Command& cmd, const TransferOptions& o) {
  v1::TransferInstanceOwnershipRequest req;
  // Converts the text form to the byte form used in the request. An empty or malformed value is
  // expected to stop here with the reason wrapped, before the server is contacted.
  auto owner = base::uuidStringToBytes(o.newOwner);
  if (!owner)
    return std::unexpected(WrapErr("invalid new owner principal ID", owner.error()).error());
  req.set_new_owner_id(*owner);
  auto format = shared::CheckFormat(shared::kRecordFormat, o.format);
  if (!format) return std::unexpected(format.error());
  cmd.SilenceUsage();

  // Built as a named object because the per-code messages have to be added to it before the call;
  // it is then moved into the call spec and must not be used afterwards.
  net::Options opts{.Operation = "transfer instance ownership", .Resource = "Velmora instance"};
  // The status parameter is ignored, so a permission failure gives this fixed explanation whatever
  // text the server sent.
  opts.Messages[net::CodePermissionDenied] = [](const net::RPCStatus&) {
    return std::string(
        "only the current instance owner has constitutional authority to transfer instance "
        "ownership");
  };
  // Prefers the server's own text, since it may say more about what was not found. Blank text
  // falls back to the fixed sentence, and other text is escaped because it comes from outside the
  // process.
  opts.Messages[net::CodeNotFound] = [](const net::RPCStatus& st) {
    std::string msg(base::TrimSpace(st.message));
    return msg.empty() ? std::string("new owner principal not found") : base::EscapeControls(msg);
  };
  auto reply = shared::Call(
      cmd,
      {.options = std::move(opts), .order = shared::CallOrder::kKeyFirst, .require_reply = true},
      sharedAdminClient, &api::AdminServiceClient::TransferInstanceOwnership, req);
  if (!reply) return std::unexpected(reply.error());
  // An error at this point concerns the reply, not the transfer, which may already have taken
  // effect. The command help advises reading the current owner before a retry.
  if (!(*reply)->has_instance()) {
    return Fail(shared::EmptyReply("transfer instance ownership"));
  }
  // Shows the instance that came back with the transfer, without a second read, in the same three
  // formats as the instance command.
  return renderInstance(cmd, (*reply)->instance(), *format, "transferred instance");
}

// ---- migrate ------------------------------------------------------------------

struct MigrateOptions {
  std::string schema;
  bool dryRun = false;
};

Status runMigrate(Command& cmd, const MigrateOptions& o) {
  std::ostream& out = cmd.Out();
  out << "Database migration not implemented yet.\n";
  out << fmt::format("Schema file: {}\n", o.schema);
  out << fmt::format("Dry run: {}\n", o.dryRun);
  out << "\n";
  out << "This command will:\n";
  out << "  - Read the specified schema file\n";
  out << "  - Send schema to the Velmora server\n";
  out << "  - Server will use Liquibase to generate migration diff\n";
  out << "  - Display proposed DDL changes\n";
  out << "  - Apply changes to the database (unless --dry-run)\n";
  // The migration was not run: a script must not take this for success.
  cmd.SilenceUsage();
  return Fail("database migration is not implemented");
}

CommandPtr newMigrateCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "migrate",
      .short_help = "Run database schema migration",
      .long_help = "Run a database schema migration. The schema is sent to the Velmora server, "
                   "which uses\nLiquibase to generate a diff and apply the DDL changes so that "
                   "the database matches\nthe schema file.",
      .example = "  # Migrate to a schema\n"
                 "  velmora system migrate --schema schema.sql\n"
                 "\n"
                 "  # Show the planned changes only\n"
                 "  velmora system migrate --schema schema.sql --dry-run",
      .args = cli::ArbitraryArgs(),
  });
  // Lives in the command because the flags and the run lambda refer to it after this function
  // returns.
  auto& o = cmd->Keep<MigrateOptions>();
  cmd->Flags().StringVar(&o.schema, "schema", "s", "", "Path to schema file for migration");
  // Refers to the flag by name, so it has to follow the StringVar line that defines it and use the
  // same spelling.
  cmd->MustMarkFlagRequired("schema");
  cmd->Flags().BoolVar(&o.dryRun, "dry-run", "", false,
                       "Show planned changes without applying them");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runMigrate(c, o); };
  return cmd;
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

CommandPtr newSystemInstanceCommand() {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "instance",
      .short_help = "Read the Velmora instance identity and owner",
      .long_help = "Read the singleton Velmora instance: its identity and its current owner.",
      .example = "  # The instance as JSON\n"
                 "  velmora system instance\n"
                 "\n"
                 "  # Only the instance UUID\n"
                 "  velmora system instance --format quiet",
      .args = cli::NoArgs(),
  });
  // A single string is enough here, as --format is the only option. It is kept in the command
  // because the lambda below captures it by reference.
  auto& format = cmd->Keep<std::string>();
  shared::AddFormatFlag(cmd->Flags(), format, shared::kRecordFormat);
  cmd->MutableSpec().run = [&format](cli::Command& c, const cli::Args&) {
    return system::runInstance(c, format);
  };
  return cmd;
}

CommandPtr newSystemTransferOwnershipCommand() {
  auto cmd = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "transfer-ownership",
      .short_help = "Transfer ownership of the Velmora instance",
      .long_help =
          "Transfer the singleton Velmora instance to a different active human principal.\n"
          "\n"
          "Only the current instance owner holds this authority: an ADMIN role, MANAGE_ACCESS or\n"
          "any other ordinary role or grant is not enough, and a scoped API key also needs a\n"
          "matching immutable instance-transfer ceiling.\n"
          "\n"
          "The transfer moves the synthetic ROOT role mirror to the new owner and leaves every\n"
          "ordinary role assignment, ADMIN included, unchanged.\n"
          "\n"
          "The operation is not idempotent: after a timeout or a connection failure, read the\n"
          "current owner with 'velmora system instance' before retrying.",
      .example = "  # Transfer and print the updated instance as JSON\n"
                 "  velmora system transfer-ownership --new-owner <principal-uuid>\n"
                 "\n"
                 "  # Print only the instance UUID\n"
                 "  velmora system transfer-ownership --new-owner <principal-uuid> --format quiet",
      .args = cli::NoArgs(),
  });
  // Holds both values until runTransferInstance reads them; o must outlive this function, since
  // the flags and the lambda refer to it.
  auto& o = cmd->Keep<system::TransferOptions>();
  cmd->Flags().StringVar(&o.newOwner, "new-owner", "", "",
                         "Required destination human principal UUID");
  // Makes the parser insist that the flag is given. Whether its value is a valid UUID is checked
  // later, in runTransferInstance.
  cmd->MustMarkFlagRequired("new-owner");
  shared::AddFormatFlag(cmd->Flags(), o.format, shared::kRecordFormat);
  cmd->MutableSpec().run = [&o](cli::Command& c, const cli::Args&) {
    return system::runTransferInstance(c, o);
  };
  return cmd;
}

CommandPtr NewSystemDrainCommand() { return system::newDrainCommand(); }
CommandPtr NewSystemHealthCommand() { return system::newHealthCommand(); }
// newMigrateCommand sits in an unnamed namespace and has internal linkage, so other source files
// reach it through this name.
CommandPtr NewSystemMigrateCommand() { return system::newMigrateCommand(); }

}  // namespace velmora::commands
