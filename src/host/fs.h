// The few file-system calls of the host module that differ between hosts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace velmora::host {

// Creates one directory with perm (less the process's umask); errors read
// "mkdir <path>: <reason>".
Status MakeDirectory(const std::string& path, mode_t perm);

// The owner's user ID of an existing path (links followed), or -1.
int64_t PathOwner(const std::string& path);

// Puts dir in front of this process's PATH, joined with the host's list
// separator (dir alone when PATH is empty).
void PrependToSearchPath(const std::string& dir);

}  // namespace velmora::host
