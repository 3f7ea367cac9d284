// The endpoint credential flags of the model commands: how the server shall
// authenticate to a model provider (an API key from a flag, a file, piped
// standard input, a hidden prompt or VELMORA_CRED_API_KEY; or Google
// Application Default Credentials), with the one-source rule, and the wire
// EndpointAuthentication they give.
//
// Use:
//   auto& creds = cmd->Keep<CredentialFlagSet>();
//   creds.AddFlags(*cmd);                 // while the tree is assembled
//   ... run:  auto auth = creds.Build(cmd);
//             if (!auth) return error;    // nothing sent
//             if (*auth) *req.mutable_credentials() = **auth;
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velmora/v1/credentials.pb.h"

namespace velmora::cli {
class Command;
}

namespace velmora::env {
class Env;
}

namespace velmora::commands::shared {

// The most read from a credential file or from piped standard input.
inline constexpr size_t maxCredentialSize = 65536;

inline constexpr const char* kCredAPIKeyEnv = "VELMORA_CRED_API_KEY";

class CredentialFlagSet {
 public:
  // Flag values, bound to --cred-api-key, --cred-api-key-file,
  // --cred-api-key-prompt, --cred-gcp, --cred-gcp-scope, --cred-gcp-quota.
  std::string apiKey;
  std::string apiKeyFile;
  bool apiKeyPrompt = false;  // callers may set it before Build
  bool gcpUseAdc = false;
  std::vector<std::string> gcpScopes;
  std::string gcpQuotaProject;

  // All six flags on the command's local flags.
  void AddFlags(cli::Command& cmd);
  // All six on its persistent flags, so that subcommands inherit them.
  void AddPersistentFlags(cli::Command& cmd);
  // Only the three API-key flags, on the local flags.
  void AddAPIKeyFlags(cli::Command& cmd);

  // The authentication the flags and the environment variable (read through
  // the command's environment) specify; none when
  // nothing was specified. May read standard input or prompt (on cmd's error
  // stream). The set itself is only read.
  Result<std::optional<v1::EndpointAuthentication>> Build(cli::Command& cmd) const;
};

// Reads at most maxSize bytes (more fails), drops one final line feed and
// then one final carriage return; an empty result fails.
Result<std::string> readCredentialFromReader(std::istream& in, size_t maxSize);
// The credential in a file, with a warning (env.warn) when the file is open
// to group or others.
Result<std::string> readCredentialFromFile(const env::Env& env, const std::string& path);
// The credential piped on the command's input `in`; a terminal
// (env.stdinIsTTY) is refused.
Result<std::string> readCredentialFromStdin(const env::Env& env, std::istream& in);
// Shows prompt on err, reads one hidden line through env.readHiddenLine and
// ends the prompt's line, also when the read failed.
Result<std::string> promptForCredential(const env::Env& env, std::string_view prompt,
                                        std::ostream& err);

}  // namespace velmora::commands::shared
