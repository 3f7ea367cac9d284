// `user enroll`: an enrollment credential exchanged for the first API key.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/record_json.h"
#include "api/user_service.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/shared/call.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/lifecycle_output.h"
#include "commands/shared/raw_key.h"
#include "commands/shared/record_runners.h"
#include "commands/shared/rpc_errors.h"
#include "commands/user/enrollment_recovery.h"
#include "commands/user/user.h"
#include "commands/user/user_common.h"
#include "env/env.h"
#include "net/call.h"
#include "net/context.h"
#include "net/rpc_client.h"
#include "velmora/v1/user.pb.h"

namespace velmora::commands::user {
namespace {

// Trades an enrollment credential for a user's first API key and prints that key. The runner
// settles the output format, finds the credential, prepares a request, calls the service, checks
// the reply, prints the key and finally drops the recovery state. In the default mode the key pair
// comes from local recovery state obtained before the call, so a repeat can send the same pair.
// With a server-generated key there is no such state, and a lost reply is final. That difference
// decides how errors are worded and when state may be removed.
constexpr const char* kEnrollmentTokenEnv = "VELMORA_ENROLLMENT_TOKEN";

// ---- enroll --------------------------------------------------------------------

struct completeUserEnrollmentOptions {
  // A single "-" means read the credential from piped standard input; other text is the credential
  // itself.
  std::string token;
  std::string tokenFile;
  bool tokenPrompt = false;
  // Turns off the local recovery state, so the reply becomes the sole source of the raw key.
  bool serverGenerateKey = false;
  std::string format = "table";
  bool quiet = false;
};

// Reads one hidden line from the terminal. The prompt and the line break after it go to standard
// error, which leaves standard output for the key alone.
Result<std::string> promptForEnrollmentCredential(Command& cmd) {
  if (!env::Of(cmd).stdinIsTTY())
    return Fail("--token-prompt requires an interactive terminal (TTY)");
  cmd.Err() << "Enter enrollment credential: ";
  // The prompt must be flushed before the blocking read, or the user could face a silent terminal.
  VELMORA_TRY(shared::FlushedOrFail(cmd.Err(), "failed to write enrollment prompt"));
  auto line = env::Of(cmd).readHiddenLine();
  // Hidden entry does not echo the Enter key, so the line is ended here, before the error check,
  // to keep a read error off the prompt's line.
  cmd.Err() << "\n";
  if (!line) return WrapErr("failed to read enrollment credential", line.error());
  VELMORA_TRY(shared::FlushedOrFail(cmd.Err(), "failed to finish enrollment prompt"));
  std::string v = *line;
  // Strips one line ending, LF first and then CR, so "abc\r\n" becomes "abc". Other whitespace is
  // kept, and a bare Enter ends up as the empty-credential error.
  if (v.ends_with('\n')) v.pop_back();
  if (v.ends_with('\r')) v.pop_back();
  if (v.empty()) return Fail("enrollment credential is empty");
  return v;
}

// Picks the credential from one explicit source, or falls back to piped input and then the prompt.
// Conflicts are rejected before anything is read, so no input is consumed on that error.
Result<std::string> resolveEnrollmentCredential(Command& cmd,
                                                const completeUserEnrollmentOptions& o) {
  const bool tokenSet = cmd.Changed("token");
  const bool fileSet = cmd.Changed("token-file");
  // Trimming makes a variable that holds just whitespace count as unset.
  const std::string env(base::TrimSpace(env::Of(cmd).lookupEnv(kEnrollmentTokenEnv)));
  // Flags count by being given, not by their value. With --token and the environment variable both
  // present the sum is 1 + 0 + 0 + 1 = 2, which is refused; an empty --token still counts as 1 and
  // fails further down.
  const int sources =
      (tokenSet ? 1 : 0) + (fileSet ? 1 : 0) + (o.tokenPrompt ? 1 : 0) + (env.empty() ? 0 : 1);
  if (sources > 1) {
    return Failf(
        "provide only one enrollment credential source: --token, --token-file, --token-prompt, "
        "or {}{}",
        kEnrollmentTokenEnv,
        env.empty() ? "" : fmt::format(" (note: {} is currently set)", kEnrollmentTokenEnv));
  }
  if (tokenSet) {
    if (o.token == "-") {
      // On a terminal "-" would wait for typed input that is visible on screen, so it is turned
      // away in favour of the hidden prompt.
      if (env::Of(cmd).stdinIsTTY()) {
        return Fail("--token - requires piped input; use --token-prompt for hidden entry");
      }
      return shared::readCredentialFromReader(cmd.In(), shared::maxCredentialSize);
    }
    if (base::TrimSpace(o.token).empty()) return Fail("--token requires a non-empty value");
    cmd.Err() << "Warning: --token may expose the enrollment credential in shell history and "
                 "process listings.\n";
    VELMORA_TRY(shared::FlushedOrFail(cmd.Err(), "failed to write enrollment credential warning"));
    return std::string(base::TrimSpace(o.token));
  }
  if (fileSet) {
    if (base::TrimSpace(o.tokenFile).empty()) return Fail("--token-file requires a path");
    return shared::readCredentialFromFile(env::Of(cmd), o.tokenFile);
  }
  // Without --token-prompt the order is environment variable, then piped input. A terminal with no
  // source given falls through to the prompt below.
  if (!o.tokenPrompt) {
    if (!env.empty()) return env;
    if (!env::Of(cmd).stdinIsTTY()) {
      return shared::readCredentialFromReader(cmd.In(), shared::maxCredentialSize);
    }
  }
  return promptForEnrollmentCredential(cmd);
}

// Prints the key in the chosen format, then the reminder to save it. The raw key is a separate
// argument because in the local mode the reply does not carry it. A failed write is returned as an
// error, which the caller relies on to keep the recovery state.
Status renderCompletedUserEnrollment(Command& cmd, const v1::CompleteUserEnrollmentResponse& r,
                                     const std::string& raw, const std::string& format) {
  if (!r.has_api_key() || raw.empty()) {
    return Fail("complete user enrollment response omitted API-key metadata");
  }
  std::ostream& out = cmd.Out();
  const std::string id = base::formatUUID(r.api_key().api_key_id());
  if (format == "json") {
    auto json = api::formatProtoMessageAsJSON(r);
    if (!json)
      return WrapErr("failed to format enrollment completion response as JSON", json.error());
    // Parsing with exceptions off yields a discarded value on bad input, so one test covers both
    // broken JSON and a document that is not an object.
    auto doc = nlohmann::json::parse(*json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      return WrapErr("failed to compose enrollment completion JSON", Error("not an object"));
    }
    // Adds the key at the top level, so locally generated and server-generated keys appear under
    // the same name.
    doc["rawApiKey"] = raw;
    out << base::WriteJSON(doc, {.escapeHTML = false});
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write enrollment completion JSON"));
  } else if (format == "quiet") {
    out << shared::ShownRawKey(raw, shared::KeyField::kLine) << "\n";
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write initial API key"));
  } else if (format == "compact") {
    out << fmt::format("{}\t{}\t{}\n", id, shared::ShownRawKey(raw, shared::KeyField::kCell),
                       r.already_completed());
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write compact enrollment completion"));
  } else if (format == "table") {
    out << fmt::format(
        "Enrollment Completed: {}\nAPI Key ID:          {}\nKey Prefix:          {}\n"
        "Raw API Key:         {}\n",
        !r.already_completed(), id, base::EscapeCell(r.api_key().key_prefix()),
        shared::ShownRawKey(raw, shared::KeyField::kCell));
    VELMORA_TRY(shared::FlushedOrFail(out, "failed to write enrollment completion response"));
    // A first completion prints "Enrollment Completed: true" and no extra line. A repeat prints
    // false there, and this line tells the user that it was an exact retry.
    if (r.already_completed()) {
      out << "Exact Retry:          true\n";
      VELMORA_TRY(shared::FlushedOrFail(out, "failed to write enrollment retry classification"));
    }
  } else {
    return Failf("unsupported enrollment output format {}", base::Quote(format));
  }
  // The reminder goes to standard error so that scripts capturing standard output get just the
  // formatted result.
  cmd.Err() << "IMPORTANT: Save the raw API key. It will not be shown by the server again.\n";
  return shared::FlushedOrFail(cmd.Err(), "failed to write initial API-key warning");
}

// Runs the whole exchange. The format is resolved first, so a bad flag fails before the user is
// prompted or the one-time credential is spent.
Status runEnroll(Command& cmd, const completeUserEnrollmentOptions& o) {
  auto format = shared::ResolveLifecycleListOutput(cmd, o.format, o.quiet);
  if (!format) return std::unexpected(format.error());
  auto credential = resolveEnrollmentCredential(cmd, o);
  if (!credential) return std::unexpected(credential.error());

  v1::CompleteUserEnrollmentRequest req;
  req.set_enrollment_token(*credential);
  std::string path;
  std::string localRaw;
  if (!o.serverGenerateKey) {
    // The key pair must exist in recovery state before the request is sent; otherwise a lost reply
    // would leave the user with an enrolled key they do not hold.
    auto loaded = loadOrCreateEnrollmentCompletionState(env::Of(cmd), *credential);
    if (!loaded) return std::unexpected(loaded.error());
    path = loaded->path;
    // The state stores the key ID as UUID text, while the request field takes bytes.
    auto id = base::uuidStringToBytes(loaded->state.APIKeyID);
    if (!id) return WrapErr("invalid API-key UUID in enrollment recovery state", id.error());
    req.set_api_key_id(*id);
    req.set_raw_api_key(loaded->state.RawAPIKey);
    localRaw = loaded->state.RawAPIKey;
  } else {
    // Written and flushed before the call, so the user sees the risk while nothing has been
    // committed yet.
    cmd.Err() << "WARNING: Server-generated raw API-key delivery is one-time. If the response is "
                 "lost after completion commits, the raw key cannot be recovered by retrying.\n";
    VELMORA_TRY(
        shared::FlushedOrFail(cmd.Err(), "failed to write server-generated API-key warning"));
  }
  const bool local = !o.serverGenerateKey;
  // Local-mode errors name the state file and advise repeating the command, which resends the same
  // key ID and raw key.
  auto retained = [&](const Error& e) {
    return Error::WithCause(
        fmt::format("{}; retry the same command\u2014the exact API-key tuple is retained in {}",
                    e.message(), path),
        e);
  };
  auto indeterminate = [](const Error& e) {
    return Error::WithCause(
        fmt::format("{}; completion may have committed, and no key recovery is possible because "
                    "server-generated raw API keys are delivered only once",
                    e.message()),
        e);
  };
  auto wrapFailure = [&](const Error& e) { return local ? retained(e) : indeterminate(e); };

  auto resp = shared::Call(cmd,
                           shared::CallSpec{.options = {.Operation = "complete user enrollment",
                                                        .Resource = "user enrollment"},
                                            .key = shared::KeyUse::kNone},
                           userClient, &api::UserServiceClient::CompleteUserEnrollment, req);
  // Local mode adds the retry advice to every call error. Server mode adds its warning just when
  // the outcome is unknown; a definite failure passes through unchanged, since saying that it may
  // have committed would mislead.
  if (!resp) {
    if (local) return Fail(retained(resp.error()));
    if (shared::OutcomeUnknown(resp.error())) return Fail(indeterminate(resp.error()));
    return std::unexpected(resp.error());
  }
  if (*resp == nullptr) {
    return Fail(wrapFailure(shared::EmptyReply("complete user enrollment")));
  }
  const auto& r = **resp;
  std::string shown;
  {
    // The first mismatch between the reply and the chosen mode is recorded here, and one exit
    // below wraps it with that mode's recovery advice.
    std::string problem;
    if (!r.has_api_key()) {
      problem = "complete user enrollment response omitted API-key metadata";
    } else if (!local) {
      // A retry cannot deliver a server-generated key again, so this reply is an error even though
      // the enrollment itself is complete.
      if (r.already_completed()) {
        problem = "complete user enrollment reported an exact retry for a server-generated request";
      } else if (!r.has_raw_api_key()) {
        problem =
            "complete user enrollment response omitted the one-time server-generated raw API key";
      } else if (!r.raw_api_key().starts_with("vx_")) {
        problem =
            "complete user enrollment response contained an invalid server-generated raw API key";
      } else {
        shown = r.raw_api_key();
      }
    } else if (r.has_raw_api_key()) {
      // The server is not expected to send back a key the client made, so an echo is treated as a
      // bad reply and the key is not printed.
      problem =
          "complete user enrollment response unexpectedly echoed a client-generated raw API key";
    } else if (!isCanonicalRawAPIKey(localRaw)) {
      problem = "enrollment recovery state has a noncanonical raw API key";
    } else {
      shown = localRaw;
    }
    if (!problem.empty()) return Fail(wrapFailure(Error(problem)));
  }
  // If printing fails, local state is still on disk and the command can be repeated. A
  // server-generated key has no second copy, and the error says so.
  if (auto st = renderCompletedUserEnrollment(cmd, r, shown, *format); !st) {
    if (local) return Fail(retained(st.error()));
    return Fail(Error::WithCause(
        st.error().message() +
            "; the server-generated raw API key cannot be recovered or redisclosed",
        st.error()));
  }
  // Removal must stay after successful rendering. Done earlier, a failed write could lose the last
  // copy of the raw key. If removal itself fails, the command reports an error although the key
  // has already been printed.
  if (local) {
    if (auto st = removeEnrollmentCompletionState(path); !st) {
      return WrapErr("enrollment completed, but its sensitive recovery state could not be removed",
                     st.error());
    }
  }
  return Ok();
}

}  // namespace

std::unique_ptr<Command> newEnrollCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "enroll",
      .short_help = "Exchange an enrollment credential for your initial API key",
      .long_help =
          "Complete human enrollment without an existing Velmora API key.\n"
          "\n"
          "The credential comes from exactly one of --token, --token-file (an owner-only file),\n"
          "--token-prompt (hidden terminal entry) or VELMORA_ENROLLMENT_TOKEN; without any of\n"
          "them it is read from piped standard input, else prompted for.\n"
          "\n"
          "By default the API key is generated here and kept in an owner-only recovery file\n"
          "under the Velmora home directory until the server has confirmed the completion, so\n"
          "running the same command again after a lost reply sends the same key. With\n"
          "--server-generate-key the server generates the key instead; it is shown once and a\n"
          "lost reply cannot be recovered.",
      .example = "  velmora user enroll --token-prompt\n"
                 "  velmora user enroll --token-file ./enrollment-token\n"
                 "  VELMORA_ENROLLMENT_TOKEN=vxe_... velmora user enroll --quiet\n"
                 "  velmora user enroll --token-prompt --server-generate-key",
      .args = cli::NoArgs(),
      .calls = {.services = {"UserService"}},
  });
  // The flag bindings and the run lambda hold references to these options after this function
  // returns, so they are kept with the command and not on the stack.
  auto& o = cmd->Keep<completeUserEnrollmentOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.token, "token", "", "",
              "Enrollment credential (use '-' for piped stdin; visible in shell history)");
  f.StringVar(&o.tokenFile, "token-file", "", "",
              "Read the enrollment credential from an owner-only file");
  f.BoolVar(&o.tokenPrompt, "token-prompt", "", false,
            "Prompt for the enrollment credential with input hidden");
  f.BoolVar(&o.serverGenerateKey, "server-generate-key", "", false,
            "Let the server generate the initial API key (one-time response; no recovery state)");
  shared::AddFormatFlag(f, o.format, shared::kLifecycleListFormat);
  f.BoolVar(&o.quiet, "quiet", "q", false, "Output only the raw API key");
  cmd->MutableSpec().run = [&o](Command& c, const Args&) { return runEnroll(c, o); };
  return cmd;
}

}  // namespace velmora::commands::user
