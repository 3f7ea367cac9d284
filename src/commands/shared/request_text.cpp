#include "commands/shared/request_text.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "net/rpc_client.h"

namespace velmora::commands::shared {
namespace {

// The flags cmd was given: its own, then those of its ancestors it inherits.
std::vector<const cli::Flag*> givenFlags(cli::Command& cmd) {
  std::vector<const cli::Flag*> out;
  auto add = [&out](cli::FlagSet& set) {
    for (const cli::Flag* f : set.Sorted()) {
      if (f->changed && f->value) out.push_back(f);
    }
  };
  add(cmd.Flags());
  for (cli::Command* c = &cmd; c != nullptr; c = c->Parent()) add(c->PersistentFlags());
  return out;
}

// "invalid UTF-8 in --<name>: <value>", where a list flag (its value shown
// as "[a,b]") names the first item that is not valid UTF-8.
Error invalidFlag(const cli::Flag& f, std::string_view value) {
  const std::string type = f.value->Type();
  if ((type == "strings" || type == "stringArray") && value.starts_with('[') &&
      value.ends_with(']')) {
    for (const std::string& item : base::Split(value.substr(1, value.size() - 2), ",")) {
      if (!base::ValidUTF8(item)) {
        return Error(fmt::format("invalid UTF-8 in --{}: {}", f.name, base::Quote(item)));
      }
    }
  }
  return Error(fmt::format("invalid UTF-8 in --{}: {}", f.name, base::Quote(value)));
}

}  // namespace

Status CheckGivenFlagsUTF8(cli::Command& cmd) {
  for (const cli::Flag* f : givenFlags(cmd)) {
    const std::string value = f->value->String();
    if (!base::ValidUTF8(value)) return Fail(invalidFlag(*f, value));
  }
  return Ok();
}

Status CheckRequestText(cli::Command& cmd, const google::protobuf::Message& req) {
  auto bad = net::FindInvalidUTF8(req);
  if (!bad) return Ok();
  for (const cli::Flag* f : givenFlags(cmd)) {
    // A list flag shows its items joined: an item holding the text is found
    // in the whole.
    const std::string value = f->value->String();
    if (base::ValidUTF8(value)) continue;
    if (value.find(bad->text) == std::string::npos && bad->text.find(value) == std::string::npos) {
      continue;
    }
    return Fail(invalidFlag(*f, value));
  }
  return Fail(net::InvalidUTF8Error(*bad));
}

}  // namespace velmora::commands::shared
