// `system quickstart`: one provider key becomes a tested embedder, LLM,
// reranker and first space. This header holds what the command shares with
// its `retry` and `undo` subcommands: the options record, the collaborators,
// the common flags, the output check, the key input, the provider choice and
// the confirmation.
#pragma once

#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <string_view>

#include "base/environ.h"
#include "base/error.h"
#include "net/connection.h"
#include "quickstart/run.h"

namespace velmora {
struct ResolvedSettings;
}

namespace velmora::cli {
class Command;
}

namespace velmora::commands::shared {
class CredentialFlagSet;
}

namespace velmora::commands::quickstart {

namespace qs = velmora::quickstart;

// Flag values of one command.
struct quickstartCommandOptions {
  shared::CredentialFlagSet* credentials = nullptr;  // this command's own set
  std::string provider;
  std::string spaceName;
  bool noSpace = false;
  bool yes = false;
  bool dryRun = false;
  std::string output;
};

// The command's collaborators, replaceable so that it runs against fakes.
struct quickstartCommandDeps {
  // Makes the server client for a server address and the server API key,
  // connecting with connect: the environment it reads and the profile the
  // address came from, which a failure names. It may still run after the
  // command has ended, so connect holds no stream or memo of the command's.
  std::function<Result<std::shared_ptr<qs::Client>>(
      const std::string& server, const std::string& apiKey, const net::ConnectOptions& connect)>
      client;
  // The current server address, from the resolved settings.
  std::function<std::string(const ResolvedSettings& settings)> server;
  // The receipt directory, below the home env names.
  std::function<Result<std::string>(const base::EnvLookup& env)> directory;
};

// One buffered reader over the command's standard input, shared by the
// provider menu and the confirmation so that a line typed ahead is not lost.
class quickstartLineReader {
 public:
  explicit quickstartLineReader(std::istream& in) : in_(in) {}
  // One line without its end; the end of input ends a line.
  Result<std::string> ReadLine();

 private:
  std::istream& in_;
};

// `--yes` and `-o/--output`, and with credentials the endpoint-credential
// flags of options.credentials.
void addQuickstartCommonFlags(cli::Command& cmd, quickstartCommandOptions& options,
                              bool credentials);

// "table" or "json" (trimmed, lower-cased); else "--output must be table or
// json".
Result<std::string> validateQuickstartOutput(std::string_view value);

// The normalised provider key; empty without error when it is not required
// and no source was given. With no source, a required key is asked for with
// hidden input on a terminal (the set's prompt switch is set for that).
Result<std::string> readQuickstartKey(cli::Command& cmd, shared::CredentialFlagSet& credentials,
                                      bool required);

// The provider of the key: detected, or chosen from a menu on a terminal.
Result<std::string> selectQuickstartProvider(cli::Command& cmd, quickstartLineReader& reader,
                                             std::string_view key);

// Nothing when the user agreed or yes is set.
Status confirmQuickstart(cli::Command& cmd, quickstartLineReader& reader, bool yes,
                         std::string_view prompt);

// `quickstart` with its subcommands, over the given collaborators.
std::unique_ptr<cli::Command> newSystemQuickstartCommand(quickstartCommandDeps deps);

}  // namespace velmora::commands::quickstart
