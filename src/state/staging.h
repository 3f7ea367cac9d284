// Staging files: what the program writes under a temporary name (a download,
// an output file, the upgrade's new executable and its backup) before it is
// put in place.
//
// Each is made under a fresh name of its own, exclusively, and holds an
// exclusive flock for as long as it is open, which is until it has its final
// name. A process that dies without removing its file (kill -9, a crash,
// memory that ran out at the wrong moment) leaves a file nobody holds; the
// next run that stages a file in the same directory under the same prefix
// removes such files. A file some running process still writes is locked,
// and kept.
#pragma once

#include <string>
#include <string_view>

namespace velmora::state {

// Characters for a fresh name: random, or from the clock and the process
// when the random source is not ready.
std::string StagingSuffix();

// Creates dir/<prefix><suffix> exclusively, mode 0600 (less the umask), open
// for reading and writing, close-on-exec and locked. The descriptor, or
// -errno as open(2) fails; path receives the name, and slot the file's
// second-signal removal (base::ReserveTempFile) to untrack once it is renamed
// or removed.
int CreateStagingFile(const std::string& dir, std::string_view prefix, std::string& path,
                      int& slot);

// Takes the staging lock on an open file (one with no name yet, which keeps
// the lock once it is linked in): 0, or the errno.
int LockStagingFile(int fd);

// Whether name is prefix followed by the random part of a staging name (six
// or ten letters and digits).
bool IsStagingName(std::string_view name, std::string_view prefix);

// Removes from dir the regular files with a staging name of prefix that
// belong to this process's user and that no process holds: those it can lock
// at once. Links, directories, other names and files held by a running
// process are left alone; a directory that cannot be read or written is
// left as it is.
void SweepStaleStagingFiles(const std::string& dir, std::string_view prefix);

}  // namespace velmora::state
