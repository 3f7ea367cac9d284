// The environment child programs are started with: the process's own,
// without the program's secret variables.
#pragma once

#include <array>
#include <string_view>
#include <vector>

namespace velmora::base {

// Every variable the program reads a secret from: the server's API key, the
// database password, a provider's key, an enrollment token and the image
// registry's password. None reaches a child program; a child that needs a
// secret gets it on its standard input.
inline constexpr std::array<std::string_view, 5> kSecretVariables = {
    "VELMORA_API_KEY",          "VELMORA_DB_PASSWORD", "VELMORA_CRED_API_KEY",
    "VELMORA_ENROLLMENT_TOKEN", "GHCR_PASSWORD",
};

// True when a "NAME=value" entry (or a bare name) sets a secret variable.
bool IsSecretEntry(std::string_view entry);

// The process's environment without the secret variables, as the
// environment argument of execve or posix_spawn: its entries are those of
// the process's, valid while the process's environment is not changed.
class ChildEnvironment {
 public:
  ChildEnvironment();
  char* const* get() const { return entries_.data(); }

 private:
  std::vector<char*> entries_;
};

}  // namespace velmora::base
