// A user with a private group of his own, in a user database of the test's
// own: copies of the machine's passwd and group with the user added, written
// into a directory of the test and bind-mounted over /etc in a mount
// namespace, so the machine's stays as it is.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "support/run.h"

namespace velmora::testing {

// The prefix of a run that sees user (uid and gid id) in its user database,
// the copies written into dir; or why no namespace can be made here.
inline std::expected<std::vector<std::string>, std::string> PrivateGroupNamespace(
    const std::string& dir, const std::string& user, uid_t id) {
  const std::string n = std::to_string(id);
  WriteFile(dir + "/passwd",
            ReadFile("/etc/passwd") + user + ":x:" + n + ":" + n + "::/nonexistent:/bin/sh\n");
  WriteFile(dir + "/group", ReadFile("/etc/group") + user + ":x:" + n + ":\n");
  std::vector<std::string> ns = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "mount --bind \"$0\" /etc/passwd && mount --bind \"$1\" /etc/group && shift && exec \"$@\"",
      dir + "/passwd",
      dir + "/group"};
  auto probe = RunProcess({ns[0], ns[1], ns[2], ns[3], ns[4] + "; exit 0", ns[5], ns[6]});
  if (probe.status != 0) return std::unexpected(probe.err);
  return ns;
}

}  // namespace velmora::testing
