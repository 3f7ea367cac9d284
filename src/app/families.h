// The one table of command families the root builds its tree from.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/families.h"

namespace velmora::app {

// What the families are built from: the raw argument list the tree will run
// on (some families choose flags by it) and the build stamps, read through
// the pointers when a command runs.
struct TreeInput {
  const std::vector<std::string>& args;
  const std::string* git_version;
  const std::string* git_commit;
};

// Where a family's command goes: under the root or under its `system` group.
enum class Parent { kRoot, kSystem };

// A family's command as the tree lists it before it is built (its name, short
// help and aliases, the same as the built command's), and how to build it.
struct Family {
  Parent parent;
  std::string_view name;
  std::string_view short_help;
  std::span<const std::string_view> aliases;
  commands::CommandPtr (*build)(const TreeInput&);
};

// Every family in the order the tree adds them; the families under `system`
// are added to the `system` group when it is built.
std::span<const Family> Families();

}  // namespace velmora::app
