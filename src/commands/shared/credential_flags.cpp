/*
 * Turns the credential flags and one environment variable into at most one endpoint
 * authentication. The flags are bound to the fields of a CredentialFlagSet, so the set must
 * outlive its command, and Build has to run after parsing. Build counts the sources and refuses
 * conflicts before it reads a key, so a conflict neither consumes standard input nor shows a
 * prompt. File and piped keys share one bounded reader, while the hidden prompt reads by its own
 * path; both end in the same API key message.
 */
#include "commands/shared/credential_flags.h"

#include <ios>
#include <ostream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/os_error.h"
#include "base/std_streams.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/shared/credential_file.h"
#include "env/env.h"

namespace velmora::commands::shared {
namespace {

// Drops one final "\n", then one final "\r".
void trimLineEnd(std::string& s) {
  // The order matters: "key\r\n" loses both characters only because "\n" goes first. Just one line
  // end is dropped, so "key\n\n" keeps a "\n".
  if (!s.empty() && s.back() == '\n') s.pop_back();
  if (!s.empty() && s.back() == '\r') s.pop_back();
}

// A flag the command already has is left alone and stays bound to whatever it was first bound to,
// so the field in s then keeps its default.
void addFlags(CredentialFlagSet& s, cli::FlagSet& flags, bool keyFlagsOnly) {
  if (flags.Lookup("cred-api-key") == nullptr) {
    flags.StringVar(&s.apiKey, "cred-api-key", "", "",
                    "API key for provider endpoint (use \"-\" to read from piped stdin)");
  }
  if (flags.Lookup("cred-api-key-file") == nullptr) {
    flags.StringVar(&s.apiKeyFile, "cred-api-key-file", "", "",
                    "Read API key from file (file should be mode 0600)");
  }
  if (flags.Lookup("cred-api-key-prompt") == nullptr) {
    flags.BoolVar(&s.apiKeyPrompt, "cred-api-key-prompt", "", false,
                  "Prompt for API key interactively (requires TTY, input hidden)");
  }
  if (keyFlagsOnly) return;
  if (flags.Lookup("cred-gcp") == nullptr) {
    flags.BoolVar(&s.gcpUseAdc, "cred-gcp", "", false,
                  "Use Google Application Default Credentials");
  }
  if (flags.Lookup("cred-gcp-scope") == nullptr) {
    flags.StringSliceVar(&s.gcpScopes, "cred-gcp-scope", "", {},
                         "Additional Google ADC OAuth scope (can be specified multiple times)");
  }
  if (flags.Lookup("cred-gcp-quota") == nullptr) {
    flags.StringVar(&s.gcpQuotaProject, "cred-gcp-quota", "", "",
                    "Quota project for Google ADC requests");
  }
}

v1::EndpointAuthentication apiKeyAuth(std::string key) {
  v1::EndpointAuthentication auth;
  auth.set_kind(v1::CREDENTIAL_KIND_API_KEY);
  auth.mutable_api_key()->set_inline_secret(std::move(key));
  return auth;
}

}  // namespace

void CredentialFlagSet::AddFlags(cli::Command& cmd) { addFlags(*this, cmd.Flags(), false); }
void CredentialFlagSet::AddPersistentFlags(cli::Command& cmd) {
  addFlags(*this, cmd.PersistentFlags(), false);
}
void CredentialFlagSet::AddAPIKeyFlags(cli::Command& cmd) { addFlags(*this, cmd.Flags(), true); }

Result<std::optional<v1::EndpointAuthentication>> CredentialFlagSet::Build(
    cli::Command& cmd) const {
  // Changed, not the value, decides here, so an explicitly empty --cred-api-key counts as a source
  // and is refused below instead of being ignored. The prompt goes by its value:
  // --cred-api-key-prompt=false is no source.
  const bool keyGiven = cmd.Changed("cred-api-key");
  const bool fileGiven = cmd.Changed("cred-api-key-file");
  const bool prompt = apiKeyPrompt;
  // Trimmed first, so a variable holding only blanks counts as not set.
  const std::string env(base::TrimSpace(env::Of(cmd).lookupEnv(kCredAPIKeyEnv)));
  // True even for --cred-gcp=false or a scope on its own, so that these reach the specific
  // messages further down.
  const bool adc = gcpUseAdc || cmd.Changed("cred-gcp") || cmd.Changed("cred-gcp-scope") ||
                   cmd.Changed("cred-gcp-quota");

  // A key flag together with a set variable makes 2 and fails; there is no precedence between
  // sources.
  const int sources = int(keyGiven) + int(fileGiven) + int(prompt) + int(!env.empty());
  if (sources > 1) {
    std::string msg = fmt::format(
        "provide only one credential source: --cred-api-key, --cred-api-key-file, "
        "--cred-api-key-prompt, or {} environment variable",
        kCredAPIKeyEnv);
    if (!env.empty()) msg += fmt::format(" (note: {} is currently set)", kCredAPIKeyEnv);
    return Fail(msg);
  }
  if (sources == 1 && adc) {
    std::string what = "API key options";
    // The variable is then the one key source, and the message names it because the user may not
    // have typed any key option.
    if (!keyGiven && !fileGiven && !prompt) {
      what = fmt::format("{} environment variable (currently set)", kCredAPIKeyEnv);
    }
    return Failf("provide only one credential source: {} or GCP ADC flags, not both", what);
  }

  if (keyGiven) {
    if (apiKey == "-") {
      auto key = readCredentialFromStdin(env::Of(cmd), cmd.In());
      if (!key) return std::unexpected(key.error());
      return apiKeyAuth(std::move(*key));
    }
    std::string key(base::TrimSpace(apiKey));
    if (key.empty()) return Fail("--cred-api-key requires a non-empty value");
    return apiKeyAuth(std::move(key));
  }
  if (fileGiven) {
    auto key = readCredentialFromFile(env::Of(cmd), apiKeyFile);
    if (!key) return std::unexpected(key.error());
    return apiKeyAuth(std::move(*key));
  }
  if (prompt) {
    auto key = promptForCredential(env::Of(cmd), "Enter API key: ", cmd.Err());
    if (!key) return std::unexpected(key.error());
    return apiKeyAuth(std::move(*key));
  }
  if (!env.empty()) return apiKeyAuth(env);
  // No source at all is a success with an empty optional, which callers must tell apart from an
  // error.
  if (!adc) return std::optional<v1::EndpointAuthentication>();

  // Some ADC flag was given but ADC is off. If --cred-gcp itself was changed, it was switched off
  // explicitly; otherwise only a scope or quota flag was given.
  if (!gcpUseAdc) {
    if (cmd.Changed("cred-gcp")) {
      return Fail("--cred-gcp is disabled; remove --cred-gcp=false or set --cred-gcp=true");
    }
    return Fail("set --cred-gcp before specifying ADC scopes or quota project");
  }
  v1::EndpointAuthentication auth;
  auth.set_kind(v1::CREDENTIAL_KIND_GCP_ADC);
  v1::GcpAdcAuth* gcp = auth.mutable_gcp_adc();
  for (const auto& scope : gcpScopes) {
    std::string_view s = base::TrimSpace(scope);
    if (s.empty()) return Fail("--cred-gcp-scope values must not be empty");
    gcp->add_scopes(std::string(s));
  }
  if (!gcpQuotaProject.empty()) {
    std::string_view q = base::TrimSpace(gcpQuotaProject);
    if (q.empty()) return Fail("--cred-gcp-quota must not be empty");
    gcp->set_quota_project_id(std::string(q));
  }
  return auth;
}

Result<std::string> readCredentialFromReader(std::istream& in, size_t maxSize) {
  // One byte more than allowed, so that an oversized credential shows without reading the rest of
  // the input.
  std::string buf(maxSize + 1, '\0');
  // With badbit in the exception mask the stream passes on its buffer's own
  // failure (a file stream's carries the system's reason, "is a directory").
  const std::ios::iostate mask = in.exceptions();
  std::string reason = "read error";
  try {
    // Inside the try because setting the mask throws at once if the stream is already bad.
    in.exceptions(mask | std::ios::badbit);
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  } catch (const std::ios_base::failure& e) {
    const std::error_code& code = e.code();
    // Only codes of these two categories are errno values; for others the general reason stays.
    if (code.category() == std::generic_category() || code.category() == std::system_category())
      reason = base::ErrnoText(code.value());
  }
  try {
    in.exceptions(mask);
  } catch (const std::ios_base::failure&) {
    // The stream is bad; the state below says so.
  }
  if (in.bad()) return WrapErr("failed to read credential", Error(reason));
  // A read the signal broke off, or one that failed, is no empty credential.
  if (base::Interrupted())
    return std::unexpected(base::InterruptedError("failed to read credential"));
  if (const int err = base::StreamErrno(in); err != 0) {
    return WrapErr("failed to read credential", Error(base::ErrnoText(err)));
  }
  // Cuts the buffer to the bytes that arrived. A short read sets failbit and eofbit, which is the
  // normal case here and no error.
  buf.resize(static_cast<size_t>(in.gcount()));
  // Checked before the line end is dropped, so that counts too: with maxSize 4, "abc\n" passes and
  // "abcd\n" is refused.
  if (buf.size() > maxSize) return Failf("credential exceeds maximum size of {} bytes", maxSize);
  trimLineEnd(buf);
  if (buf.empty()) return Fail("credential is empty");
  return buf;
}

Result<std::string> readCredentialFromFile(const env::Env& env, const std::string& path) {
  auto mode = credentialFileMode(path);
  if (!mode) return WrapErr("failed to stat credential file", mode.error());
  // Tests the group and other bits: 0640 leaves 0040 and warns, 0600 leaves 0. A warning does not
  // stop the read.
  if ((*mode & 0077) != 0) {
    env.warn(fmt::format("credential file {} has mode {:04o}; consider restricting to 0600",
                         base::Quote(path), *mode & 0777));
  }
  auto in = openCredentialFile(path);
  if (!in) return WrapErr("failed to open credential file", in.error());
  return readCredentialFromReader(**in, maxCredentialSize);  // closed when *in goes
}

Result<std::string> readCredentialFromStdin(const env::Env& env, std::istream& in) {
  // Checked before reading, since a read from a terminal would sit waiting for typed input.
  if (env.stdinIsTTY()) {
    return Fail(
        "--cred-api-key \"-\" requires piped input; use --cred-api-key-prompt for interactive "
        "entry");
  }
  return readCredentialFromReader(in, maxCredentialSize);
}

Result<std::string> promptForCredential(const env::Env& env, std::string_view prompt,
                                        std::ostream& err) {
  if (!env.stdinIsTTY()) {
    return Fail("--cred-api-key-prompt requires an interactive terminal (TTY)");
  }
  err << prompt;
  // Flushed so that the prompt is visible before the read blocks.
  err.flush();
  auto line = env.readHiddenLine();
  // The hidden Enter leaves the cursor on the prompt's line. Written before the result is checked,
  // so an error message also starts on a new line.
  err << "\n";
  err.flush();
  if (!line) return WrapErr("failed to read credential", line.error());
  std::string key = std::move(*line);
  trimLineEnd(key);
  if (key.empty()) return Fail("credential is empty");
  return key;
}

}  // namespace velmora::commands::shared
