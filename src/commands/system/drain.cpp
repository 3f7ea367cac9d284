// `velmora system drain`: the server's drain mode.
#include <chrono>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/admin_service.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/call_context.h"
#include "commands/system/system_common.h"
#include "net/call.h"

namespace velmora::commands::system {
namespace {

using cli::Args;
using cli::Command;
using nlohmann::ordered_json;

// Implements the drain command from flags to printed result. newDrainCommand stores a DrainOptions
// in the command and binds the flags to it; when the command runs, runDrain validates those
// values, sends one Drain request through shared::Call and prints the state as text or JSON. All
// checks come before the request, so invalid input does not reach the server.
struct DrainOptions {
  int64_t timeoutSec = 900;
  std::string reason;
  bool wait = false;
  std::string output;
};

// Falls back to the decimal number when the enum has no name for the value, so a state unknown to
// this build is still reported.
std::string lifecycleStateName(int state) {
  if (v1::LifecycleState_IsValid(state)) {
    return v1::LifecycleState_Name(static_cast<v1::LifecycleState>(state));
  }
  return std::to_string(state);
}

Status runDrain(Command& cmd, const DrainOptions& o) {
  VELMORA_TRY(shared::RequireAPIKey(cmd));
  auto format = base::normalizeOutputFormat(o.output);
  if (!format) return std::unexpected(format.error());
  if (o.timeoutSec < 0) return Fail("timeout must be greater than or equal to zero");
  // Must stay ahead of the int32 cast below. A timeout of 3000000000 fits the 64-bit option but
  // not the request field, and the cast would turn it into -1294967296.
  if (o.timeoutSec > std::numeric_limits<int32_t>::max()) {
    return Fail("timeout exceeds maximum allowed value");
  }

  v1::DrainRequest req;
  req.set_timeout_sec(static_cast<int32_t>(o.timeoutSec));
  req.set_reason(std::string(base::TrimSpace(o.reason)));
  req.set_wait_for_quiesce(o.wait);
  auto reply = shared::Call(cmd,
                            {.options = net::Options{.Operation = "drain", .Resource = "server"},
                             .order = shared::CallOrder::kKeyFirst,
                             .silence_usage = false,
                             .timeout = std::chrono::seconds(15)},
                            sharedAdminClient, &api::AdminServiceClient::Drain, req);
  if (!reply) return std::unexpected(reply.error());
  // Borrowed from reply, which owns the message; reply must therefore outlive the printing.
  const v1::DrainResponse& resp = **reply;

  const std::string state = lifecycleStateName(resp.state());
  if (*format == "json") {
    ordered_json j;
    j["state"] = state;
    j["quiesced"] = resp.quiesced();
    // The key is present only for a non-empty message, so JSON consumers must treat it as
    // optional; state and quiesced are always written.
    if (!resp.message().empty()) j["message"] = resp.message();
    cmd.Out() << base::WriteJSON(j);
    return {};
  }
  cmd.Out() << fmt::format("State: {}\n", state);
  cmd.Out() << fmt::format("Quiesced: {}\n", resp.quiesced());
  // msg is trimmed first, so blank text prints no line, and then escaped, since the server
  // supplies it.
  if (auto msg = base::TrimSpace(resp.message()); !msg.empty()) {
    cmd.Out() << fmt::format("Message: {}\n", base::EscapeControls(msg));
  }
  return {};
}

CommandPtr newDrainCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "drain",
      .short_help = commands::kSystemDrainShortHelp,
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
      .calls = {.services = {"AdminService"}},
  });
  // The flags and the run lambda keep references to this object, so it belongs to the command, not
  // to this function's stack. The 900 passed below repeats the struct's default.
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

}  // namespace
}  // namespace velmora::commands::system

namespace velmora::commands {

// Exposes the builder, which has internal linkage, under the name that other source files link to.
CommandPtr NewSystemDrainCommand() { return system::newDrainCommand(); }

}  // namespace velmora::commands
