// `velmora system health`: the standard gRPC health probes.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/health_service.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/call_context.h"
#include "env/env.h"
#include "grpc/health/v1/health.pb.h"
#include "net/call.h"

namespace velmora::commands::system {
namespace {

using cli::Args;
using cli::Command;
using nlohmann::ordered_json;
namespace health = grpc::health::v1;

// Runs a gRPC health check and turns its answer into output and a success or failure status.
// newHealthCommand binds the flags to a HealthOptions kept in the command, and runHealth
// normalizes the probe name, builds a check function on the environment's connection and calls it
// through shared::Call. The reply is mapped to a healthResult that feeds both output formats. The
// result is printed before a status other than SERVING is returned as an error.
struct HealthOptions {
  std::string probe;
  std::string output;
  std::string service;
};

struct healthResult {
  std::string probe, service, status, message;
};

Status runHealth(Command& cmd, const HealthOptions& o) {
  cmd.SilenceUsage();
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeOutputFormat(o.output);
  if (!format) return std::unexpected(format.error());
  // Trimming and lowercasing come before the comparison, so "STARTUP" is accepted; a value of
  // blanks counts as "ready".
  std::string probe = base::ToLower(base::TrimSpace(o.probe));
  if (probe.empty()) probe = "ready";
  if (probe != "ready" && probe != "live" && probe != "startup") {
    return Failf("invalid probe {} (expected ready, live, or startup)", base::Quote(o.probe));
  }

  // Used to detect a blank service and to fill the printed name. It points into o.service and
  // copies nothing, so o must stay alive.
  const std::string_view trimmedService = base::TrimSpace(o.service);
  health::HealthCheckRequest req;
  req.set_service(o.service);
  // shared::Call expects a factory that yields an owned client, so the check function is wrapped
  // in a unique_ptr. If no connection can be made, that error is returned and no check is sent.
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
        return check(c, r);
      },
      req);
  if (!reply) return std::unexpected(reply.error());

  // Without a message the status becomes 0, UNKNOWN in the gRPC health protocol, which counts as a
  // failed probe. Using int keeps values outside the enum usable in the switch.
  const int status = *reply ? static_cast<int>((*reply)->status()) : 0;
  healthResult r{
      .probe = probe,
      .service = trimmedService.empty() ? std::string("<aggregate>") : std::string(trimmedService)};
  // The validity test comes first because only known values have a name; others are printed as
  // digits, so a new server status is not lost.
  r.status = health::HealthCheckResponse::ServingStatus_IsValid(status)
                 ? health::HealthCheckResponse::ServingStatus_Name(
                       static_cast<health::HealthCheckResponse::ServingStatus>(status))
                 : std::to_string(status);
  bool ok = false;
  switch (status) {
    case health::HealthCheckResponse::UNKNOWN:
      r.message = "service status unknown";
      break;
    case health::HealthCheckResponse::SERVING:
      r.message = "service is serving";
      // The only place that sets ok, so SERVING is the sole status that lets the command succeed.
      ok = true;
      break;
    case health::HealthCheckResponse::NOT_SERVING:
      r.message = "service not serving";
      break;
    case health::HealthCheckResponse::SERVICE_UNKNOWN:
      // For the startup probe an unknown service is described as a server still starting up; the
      // other two probes report it as unknown. Both count as failure.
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
    // Escaped because the name is user input and could hold control characters; JSON output goes
    // through WriteJSON instead.
    cmd.Out() << fmt::format("Service: {}\n", base::EscapeControls(r.service));
    cmd.Out() << fmt::format("Status: {}\n", r.status);
    cmd.Out() << fmt::format("Message: {}\n", r.message);
  }
  // Returned only after printing, so monitoring scripts can read the details and also rely on the
  // failure. A NOT_SERVING readiness check ends with "health probe ready reported NOT_SERVING".
  if (!ok) return Failf("health probe {} reported {}", r.probe, r.status);
  return {};
}

CommandPtr newHealthCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "health",
      .short_help = commands::kSystemHealthShortHelp,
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
      .calls = {.services = {"grpc.health.v1.Health"}},
  });
  // Referenced by the flags and the run lambda after this function ends, hence kept in the
  // command.
  auto& o = cmd->Keep<HealthOptions>();
  cmd->Flags().StringVar(&o.probe, "probe", "", "ready",
                         "Probe to execute: ready, live, or startup");
  cmd->Flags().StringVar(&o.output, "output", "", "text", "Output format: text or json");
  cmd->Flags().StringVar(&o.service, "service", "", "",
                         "Fully-qualified gRPC service name (defaults to aggregate health)");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runHealth(c, o); };
  return cmd;
}

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

// Makes the builder from the unnamed namespace available to other source files.
CommandPtr NewSystemHealthCommand() { return system::newHealthCommand(); }

}  // namespace velmora::commands
