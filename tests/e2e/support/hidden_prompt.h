// A command that asks a hidden question at once (a provider key typed with
// the echo off), for the tests that signal it at its prompt on a terminal.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace velmora::testing {

inline std::vector<std::string> HiddenPromptCommand() {
  return {BuiltProgram("velmora"),
          "embedder",
          "create",
          "--display-name",
          "e",
          "--provider-type",
          "openai",
          "--endpoint-url",
          "https://api.example.test",
          "--model-identifier",
          "m",
          "--dimensionality",
          "8",
          "--cred-api-key-prompt"};
}

// Its environment over the test's own: a home of its own and a server that is
// never reached, since the command ends at its prompt.
inline std::map<std::string, std::optional<std::string>> HiddenPromptEnv(const std::string& home) {
  return {{"VELMORA_HOME_DIR", home},
          {"VELMORA_SERVER_URL", "http://127.0.0.1:1"},
          {"VELMORA_API_KEY", "k"},
          {"VELMORA_PROFILE", std::nullopt},
          {"TERM", "dumb"}};
}

}  // namespace velmora::testing
