// The one table of command families the root builds its tree from.
#pragma once

#include <span>
#include <string>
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

// Where a family's commands go: under the root or under its `system` group.
enum class Parent { kRoot, kSystem };

struct Family {
  Parent parent;
  std::vector<commands::CommandPtr> (*build)(const TreeInput&);
};

// Every family in the order the tree adds them; the `system` group comes
// before the families that go under it.
std::span<const Family> Families();

}  // namespace velmora::app
