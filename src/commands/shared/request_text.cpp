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

}  // namespace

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
    const bool list = f->value->Type() == "strings" || f->value->Type() == "stringArray";
    return Failf("invalid UTF-8 in --{}: {}", f->name, base::Quote(list ? bad->text : value));
  }
  return Fail(net::InvalidUTF8Error(*bad));
}

}  // namespace velmora::commands::shared
