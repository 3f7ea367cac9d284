/*
 * Builds the ping command and runs it: flags and target IDs are checked, one client is made, and
 * the targets are pinged one after another. For each target runPing either makes a single call
 * through runPingOnce or opens a stream, sends one configuration message and prints what arrives
 * until the stream ends. The checks on flags and IDs come before the client is made, so a bad
 * argument sends nothing. A failed target does not stop the ones after it; runPingCommand collects
 * the failures and returns them at the end.
 */
#include "commands/shared/ping_command.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "api/ping_service.h"
#include "api/stub.h"
#include "base/text.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/call_context.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
#include "net/call.h"
#include "net/connection.h"
#include "net/rpc_client.h"

namespace velmora::commands::shared {
namespace {

using cli::Args;
using cli::Command;
using std::chrono::nanoseconds;

// The defaults stand here and again in the flag declarations of NewPingCommand, so a change has to
// be made in both. payloadSet has no flag of its own: runPingCommand fills it in.
struct pingOptions {
  int count = 4;
  nanoseconds interval = std::chrono::seconds(1);
  nanoseconds timeout = std::chrono::seconds(5);
  int payloadSize = 64;
  std::string payloadText;
  std::string payloadType = "text";
  bool payloadSet = false;
  bool once = false, quiet = false, verbose = false, jitter = false;
};

// 4294967295, which as milliseconds is about 49.7 days.
constexpr int64_t kMaxWire = std::numeric_limits<uint32_t>::max();

// Keeps out values that the later casts to uint32_t would distort: a count of -1 would be sent as
// 4294967295. Zero passes for the count, the interval, the timeout and the size. The count and the
// size need no upper check, since a non-negative 32-bit int fits.
Status validatePingFlags(Command& cmd, const pingOptions& o) {
  if (cmd.Changed("payload") && cmd.Changed("size")) {
    return Fail("use either --payload or --size, not both");
  }
  if (o.count < 0) return Fail("--count must be zero or a positive number");
  if (o.interval.count() < 0) {
    return Fail("--interval must be zero or a positive duration, such as 1s");
  }
  if (o.timeout.count() < 0) {
    return Fail("--timeout must be zero or a positive duration, such as 5s");
  }
  if (o.payloadSize < 0) return Fail("--size must be zero or a positive number of bytes");
  // The wire carries 32-bit unsigned milliseconds and counts.
  auto ms = [](nanoseconds d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  if (ms(o.interval) > kMaxWire) return Failf("--interval must be at most {}ms", kMaxWire);
  if (ms(o.timeout) > kMaxWire) return Failf("--timeout must be at most {}ms", kMaxWire);
  return Ok();
}

Result<v1::PayloadType> parsePayloadType(const std::string& value) {
  if (value.empty()) return v1::PAYLOAD_TYPE_TEXT;
  const std::string v = base::ToLower(value);
  if (v == "json") return v1::PAYLOAD_TYPE_JSON;
  if (v == "text") return v1::PAYLOAD_TYPE_TEXT;
  return Failf("invalid --payload-type {}; choose text or json", base::Quote(value));
}

// The second value tells whether word names a type: " LLMs " gives the LLM type and true. A UUID
// matches none of the words, so an ID in first place gives false and is read as a target.
std::pair<v1::TargetType, bool> pingTargetType(std::string_view word) {
  const std::string w = base::ToLower(base::TrimSpace(word));
  if (w == "embedder" || w == "embedders") return {v1::TARGET_TYPE_EMBEDDER, true};
  if (w == "reranker" || w == "rerankers") return {v1::TARGET_TYPE_RERANKER, true};
  if (w == "llm" || w == "llms") return {v1::TARGET_TYPE_LLM, true};
  if (w == "decision-model" || w == "decision-models")
    return {v1::TARGET_TYPE_DECISION_MODEL, true};
  return {v1::TARGET_TYPE_UNSPECIFIED, false};
}

// ids and bytes run in parallel: bytes[i] is the binary form of ids[i]. The typed text is for
// messages, the bytes go into the requests.
struct pingTargets {
  std::vector<std::string> ids;  // as typed
  std::vector<std::string> bytes;
  v1::TargetType hint = v1::TARGET_TYPE_UNSPECIFIED;
};

// "llm <id>" sets the hint to LLM and starts at index 1; "<id1> <id2>" keeps defaultHint and
// starts at 0. One malformed ID fails the whole list, so no target is pinged when another is
// mistyped.
Result<pingTargets> parsePingTargets(const Args& args, v1::TargetType defaultHint) {
  if (args.empty()) return Fail("at least one resource ID is required");
  pingTargets t;
  t.hint = defaultHint;
  size_t first = 0;
  if (auto [hint, named] = pingTargetType(args[0]); named) {
    if (defaultHint != v1::TARGET_TYPE_UNSPECIFIED) {
      return Failf("resource type {} cannot be used here; pass only resource IDs after 'ping'",
                   base::Quote(args[0]));
    }
    // MinimumNArgs(1) lets a lone type word through. Without this check the list would be empty
    // and the command would succeed without pinging anything.
    if (args.size() == 1) {
      return Failf("at least one resource ID is required after {}", base::Quote(args[0]));
    }
    t.hint = hint;
    first = 1;
  }
  for (size_t i = first; i < args.size(); i++) {
    auto b = base::uuidStringToBytes(args[i]);
    if (!b)
      return WrapErr(fmt::format("resource ID {} must be a UUID", base::Quote(args[i])), b.error());
    t.ids.push_back(args[i]);
    t.bytes.push_back(std::move(*b));
  }
  return t;
}

Status writeOut(std::ostream& out, const std::string& text) {
  out << text;
  out.flush();  // results are shown as they arrive
  // Tested after the flush, because buffered text may fail only then.
  if (!out) return Fail("write error");
  return Ok();
}

// Gives a line such as "ok seq=3 bytes=64/512 status=200 rtt=12.30ms". Text from the reply is
// escaped or quoted, so that control characters in it do not act on the terminal.
Status printPingResult(std::ostream& out, const v1::PingResult& r, bool verbose) {
  std::string text =
      fmt::format("{} seq={} bytes={}/{} status={} rtt={:.2f}ms", r.ok() ? "ok" : "error", r.seq(),
                  r.bytes_sent(), r.bytes_received(), r.http_status(), r.rtt_ms());
  if (!r.endpoint().resolved_endpoint().empty()) {
    text += " endpoint=" + base::EscapeControls(r.endpoint().resolved_endpoint());
  }
  if (!r.error_message().empty()) text += " msg=" + base::Quote(r.error_message());
  if (verbose && !r.metadata().empty()) {
    text += "\n  metadata:";
    for (const auto& [k, v] : r.metadata())
      text += fmt::format("\n    {}: {}", base::EscapeControls(k), base::EscapeControls(v));
  }
  return writeOut(out, text + "\n");
}

Status printPingNotice(std::ostream& out, const v1::PingNotice& n, bool verbose) {
  std::string text = fmt::format("notice[{}]: {}", base::EscapeControls(n.code()),
                                 base::EscapeControls(n.message()));
  if (verbose) {
    for (const auto& [k, v] : n.details())
      text += fmt::format("\n  {}: {}", base::EscapeControls(k), base::EscapeControls(v));
  }
  return writeOut(out, text + "\n");
}

Status printPingSummary(std::ostream& out, const v1::PingSummary& s, bool verbose) {
  std::string text = fmt::format(
      "--- ping statistics ---\n{} requests transmitted, {} responses received\n"
      "ok={} errors={} timeouts={}",
      s.requests(), s.responses(), s.ok(), s.errors(), s.timeouts());
  // A zero average or rate drops its line, so a summary can end after the counts.
  if (s.rtt_avg_ms() > 0) {
    text += fmt::format("\nround-trip min/avg/p90/max = {:.2f}/{:.2f}/{:.2f}/{:.2f} ms",
                        s.rtt_min_ms(), s.rtt_avg_ms(), s.rtt_p90_ms(), s.rtt_max_ms());
  }
  if (s.requests_per_second() > 0) {
    text += fmt::format("\nthroughput: {:.2f} req/s, {:.2f} bytes/s", s.requests_per_second(),
                        s.bytes_per_second());
  }
  if (verbose && !s.applied_limits().empty()) {
    text += "\napplied limits:";
    for (const auto& [k, v] : s.applied_limits())
      text += fmt::format("\n  {}: {}", base::EscapeControls(k), base::EscapeControls(v));
  }
  return writeOut(out, text + "\n");
}

constexpr auto kPingOnceMargin = std::chrono::seconds(30);
constexpr auto kPingOnceUnboundedLimit = std::chrono::seconds(60);

// Drops fractions of a millisecond: 1500 microseconds become 1. The value fits the result only
// because validatePingFlags has bounded it.
uint32_t wireMs(nanoseconds d) {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A template because PingOnceRequest and PingConfig are separate types with the same two setters.
// Text given with --payload is sent even when it is empty; with --size 0 and no --payload neither
// field is set.
template <typename Msg>
void setPayload(Msg& m, const pingOptions& o) {
  if (o.payloadSet) {
    m.set_payload(o.payloadText);
  } else if (o.payloadSize > 0) {
    m.set_payload_size_bytes(static_cast<uint32_t>(o.payloadSize));
  }
}

// The default --timeout of 5 s gives the call 35 s. The status returned tells whether the call and
// the writes worked: a result with ok=false is printed and still returns success.
Status runPingOnce(Command& cmd, const net::Context& ctx, std::ostream& out,
                   api::PingServiceClient& client, const std::string& id, v1::TargetType hint,
                   v1::PayloadType payloadType, const pingOptions& o, const net::Options& opts) {
  v1::PingOnceRequest req;
  req.set_target_id(id);
  req.set_target_type_hint(hint);
  req.set_payload_type(payloadType);
  req.set_timeout_ms(wireMs(o.timeout));
  setPayload(req, o);
  // The client has no time limit (the stream needs none); this one call
  // waits for the provider's whole wait and the server's answer after it:
  // --timeout plus 30 s, or 60 s when the provider's wait is unbounded.
  const nanoseconds limit =
      o.timeout.count() > 0 ? o.timeout + kPingOnceMargin : nanoseconds(kPingOnceUnboundedLimit);
  auto reply = CallIn(cmd, ctx, CallSpec{.options = opts, .timeout = limit, .require_reply = true},
                      client, &api::PingServiceClient::PingOnce, req);
  if (!reply) return std::unexpected(reply.error());
  const v1::PingResult& r = **reply;
  if (!o.quiet) VELMORA_TRY(printPingResult(out, r, o.verbose));
  // Composed here from the one result, and printed with --quiet too.
  std::string text =
      fmt::format("--- ping statistics ---\n1 request, ok={}, status={}", r.ok(), r.http_status());
  if (!r.error_message().empty()) text += "\nerror: " + base::EscapeControls(r.error_message());
  text += fmt::format("\nround-trip = {:.2f} ms\n", r.rtt_ms());
  return writeOut(out, text);
}

Status runPing(Command& cmd, const net::Context& ctx, std::ostream& out,
               api::PingServiceClient& client, const std::string& idText, const std::string& id,
               v1::TargetType hint, v1::PayloadType payloadType, const pingOptions& o) {
  VELMORA_TRY(writeOut(out, fmt::format("Pinging {}...\n", idText)));
  // A failure without the server's words names its status.
  const net::Options opts{.Operation = "ping",
                          .Resource = "inference resource",
                          .ResourceID = idText,
                          .NoMessage = [](int code) {
                            return fmt::format("ping failed with gRPC status {}",
                                               base::ToUpper(net::CodeName(code)));
                          }};
  // Branches before the configuration is built, so the count, interval and jitter are not sent
  // with --once.
  if (o.once) return runPingOnce(cmd, ctx, out, client, id, hint, payloadType, o, opts);

  v1::PingClientMessage msg;
  v1::PingConfig* cfg = msg.mutable_config();
  cfg->set_target_id(id);
  cfg->set_target_type_hint(hint);
  cfg->set_count(static_cast<uint32_t>(o.count));
  cfg->set_interval_ms(wireMs(o.interval));
  cfg->set_timeout_ms(wireMs(o.timeout));
  cfg->set_payload_type(payloadType);
  cfg->set_jitter(o.jitter);
  setPayload(*cfg, o);

  // The stream's later failures are worded in the context it was opened in,
  // which carries the key among the secrets its texts leave out.
  std::optional<net::Context> opened_in;
  // CallIn hands the context to this function and gives back only the stream, so the context is
  // copied out here.
  auto open = [&opened_in](api::PingServiceClient& c, const net::Context& in,
                           const v1::PingClientMessage&) {
    opened_in = in;
    return c.Ping(in);
  };
  auto opened = CallIn(cmd, ctx, CallSpec{.options = opts}, client, open, msg);
  if (!opened) return std::unexpected(opened.error());
  // Read only after the open succeeded, since opened_in is empty until the function above has run.
  const net::Context& callCtx = *opened_in;
  auto& stream = **opened;
  // Closes the stream on an early return below, such as after a failed write, and drops the result
  // because another error is already being returned. It is declared after opened and so destroyed
  // first, while the stream still exists.
  struct closer {
    api::PingServicePingClientStream& s;
    bool done = false;
    ~closer() {
      if (!done) (void)s.Close();
    }
  } guard{stream};
  if (auto st = stream.Send(msg); !st) return Fail(net::FormatError(callCtx, st.error(), opts));
  // The configuration is the one message the client sends; this ends the sending side while
  // receiving goes on.
  if (auto st = stream.CloseSend(); !st) return Fail(net::FormatError(callCtx, st.error(), opts));
  while (true) {
    auto next = stream.Receive();
    // Receive reports both the normal end and a failure as an error; only the normal end goes on
    // to Close for the final status.
    if (!next) {
      if (!net::IsEndOfStream(next.error())) {
        return Fail(net::FormatError(callCtx, next.error(), opts));
      }
      // Set before Close is called, so that the guard does not close the stream a second time.
      guard.done = true;
      return net::FormatError(callCtx, stream.Close(), opts);
    }
    const v1::PingServerMessage& m = **next;
    switch (m.kind_case()) {
      case v1::PingServerMessage::kResult:
        // --quiet drops the result lines only; notices and the summary are printed either way.
        if (!o.quiet) VELMORA_TRY(printPingResult(out, m.result(), o.verbose));
        break;
      case v1::PingServerMessage::kNotice:
        VELMORA_TRY(printPingNotice(out, m.notice(), o.verbose));
        break;
      case v1::PingServerMessage::kSummary:
        VELMORA_TRY(printPingSummary(out, m.summary(), o.verbose));
        break;
      // A message with no kind set, or of a kind not handled above, is passed over and the loop
      // reads on.
      default:
        break;
    }
  }
}

Status runPingCommand(Command& cmd, const Args& args, const pingOptions& opts,
                      v1::TargetType hint) {
  VELMORA_TRY(validatePingFlags(cmd, opts));
  auto payloadType = parsePayloadType(opts.payloadType);
  if (!payloadType) return std::unexpected(payloadType.error());
  auto targets = parsePingTargets(args, hint);
  if (!targets) return std::unexpected(targets.error());
  pingOptions o = opts;
  o.payloadSet = cmd.Changed("payload");
  // Mistakes in flags and arguments have returned above; failures of the key, the client and the
  // calls come below, where usage help would not explain them.
  cmd.SilenceUsage();
  VELMORA_TRY(shared::RequireAPIKey(cmd));

  auto client_made = NewPingClient(cmd);

  if (!client_made) return std::unexpected(client_made.error());

  auto client = std::move(*client_made);
  const net::Context& ctx = commandContext(cmd);
  std::vector<std::string> failures;
  Error firstFailure;
  for (size_t i = 0; i < targets->ids.size(); i++) {
    if (i > 0) {
      // A failed write ends the run at once, since the results of further targets could not be
      // shown either. The message still carries the earlier failures.
      if (auto st = writeOut(cmd.Out(), "\n"); !st) {
        failures.push_back(st.error().message());
        return Fail(base::Join(failures, "\n"));
      }
    }
    auto st = runPing(cmd, ctx, cmd.Out(), *client, targets->ids[i], targets->bytes[i],
                      targets->hint, *payloadType, o);
    if (!st) {
      const Error& e = st.error();
      if (failures.empty()) firstFailure = e;
      failures.push_back(e.message());
    }
  }
  if (failures.empty()) return Ok();
  // A single failure is returned as the Error it was, with what it holds beyond its message.
  // Several are kept only as text: if the first and third of three targets fail, their two
  // messages are joined by a line break.
  if (failures.size() == 1) return Fail(firstFailure);
  return Fail(base::Join(failures, "\n"));
}

}  // namespace

// The client is made without a time limit so that runPing's stream can last as long as its
// requests do: --count 100 at the default interval takes well over a minute. runPingOnce passes a
// limit with its own call.
Result<std::unique_ptr<api::PingServiceClient>> NewPingClient(Command& cmd) {
  return env::Of(cmd).Client(api::NewPingServiceClient, net::kDefaultRequestTimeout,
                             nanoseconds(0));
}

// hint selects the help texts and, unless it is UNSPECIFIED, fixes the type for the targets. name
// is used only in the last branch, for types that have no texts of their own.
std::unique_ptr<Command> NewPingCommand(std::string name, v1::TargetType hint) {
  Command::Spec spec;
  if (hint == v1::TARGET_TYPE_UNSPECIFIED) {
    spec.use = "ping [embedder|reranker|llm|decision-model] <resource-id> [resource-id...]";
    spec.short_help = kPingShortHelp;
    spec.long_help =
        "Send test requests to LLMs, embedders, rerankers or decision models registered in "
        "Velmora.\nEach request calls the provider and measures how long the response takes.\n"
        "\n"
        "Use --once to send one request, or --count to choose how many. The command prints\n"
        "each result and a summary. Provider charges may apply.";
    spec.example =
        "  # One request to a decision model\n"
        "  velmora ping decision-model 2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13 --once\n"
        "\n"
        "  # Five requests through the decision-model command\n"
        "  velmora decision-model ping 2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13 --count 5";
  } else if (hint == v1::TARGET_TYPE_DECISION_MODEL) {
    spec.use = "ping <resource-id> [resource-id...]";
    spec.short_help = "Check connectivity to decision models";
    spec.long_help =
        "Send test requests to decision models registered in Velmora. Each request uses the\n"
        "decision model's saved credentials and settings, calls the provider and measures how\n"
        "long the response takes.\n"
        "\n"
        "Use --once to send one request, or --count to choose how many. The command prints\n"
        "each result and a summary. Provider charges may apply.";
    spec.example =
        "  # One request\n"
        "  velmora decision-model ping 2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13 --once\n"
        "\n"
        "  # Five requests, each allowed ten seconds\n"
        "  velmora decision-model ping 2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13 --count 5 "
        "--timeout 10s";
  } else {
    spec.use = "ping <resource-id> [resource-id...]";
    spec.short_help = fmt::format("Probe connectivity for {} resources", name);
  }
  spec.args = cli::MinimumNArgs(1);
  spec.calls = {.services = {"PingService"}};
  auto cmd = std::make_unique<Command>(std::move(spec));
  // Kept in the command itself, since the flags and the run function refer to it after this
  // function has returned.
  auto& o = cmd->Keep<pingOptions>();
  auto& f = cmd->Flags();
  f.IntVar(&o.count, "count", "c", 4, "Number of test requests (0 uses the server default)");
  f.DurationVar(&o.interval, "interval", "i", std::chrono::seconds(1),
                "Delay between requests, such as 500ms or 1s (0 uses the server default)");
  f.DurationVar(&o.timeout, "timeout", "t", std::chrono::seconds(5),
                "Maximum wait for each response, such as 5s or 1m30s (0 uses the server default)");
  f.IntVar(&o.payloadSize, "size", "s", 64,
           "Size of the generated test input in bytes; cannot be combined with --payload");
  f.StringVar(&o.payloadText, "payload", "", "", "Text or JSON to send with each request");
  f.StringVar(&o.payloadType, "payload-type", "", "text", "Payload type: text or json");
  f.BoolVar(&o.once, "once", "", false,
            "Send one request (--count, --interval and --jitter are ignored)");
  f.BoolVar(&o.quiet, "quiet", "q", false, "Show only the summary");
  f.BoolVar(&o.verbose, "verbose", "v", false, "Include metadata for each result");
  f.BoolVar(&o.jitter, "jitter", "", false, "Vary the delay between test requests");
  // Set after construction because it refers to o, which exists only once the command does. hint
  // is captured by value, as the parameter is gone when the command runs.
  cmd->MutableSpec().run = [&o, hint](Command& c, const Args& a) {
    return runPingCommand(c, a, o, hint);
  };
  return cmd;
}

}  // namespace velmora::commands::shared
