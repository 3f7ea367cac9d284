// The receipt store: one JSON file per run under a directory, rewritten after
// every change, with a per-run operation lock so that one process at a time
// works on a run, size-capped atomic saves that refuse to overwrite another
// run, and strict loading. Also the canonical forms receipts rely on: the
// server URL and the run or resource ID.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmora::state {
class StateDir;
}  // namespace velmora::state

namespace velmora::quickstart {

struct Run;

// The largest receipt, final line feed included.
inline constexpr size_t maxReceiptBytes = 1048576;

// Releases a run's operation lock (and closes its file); calling it again
// does nothing.
using Unlock = std::function<Status()>;

class Store {
 public:
  explicit Store(std::string directory);
  const std::string& Directory() const { return directory_; }

  // Takes the run's exclusive operation lock without waiting.
  Result<Unlock> Lock(std::string_view id) const;
  // Writes the run's receipt, unless the file still holds the very bytes the
  // store last wrote or read there (the same file, unchanged since): a save
  // that would write them again is skipped. Copies of a store share what it
  // knows.
  Status Save(const Run& run) const;
  // The run of that ID, which must belong to the server (compared in
  // canonical form).
  Result<Run> Load(std::string_view id, std::string_view serverURL) const;

  // The receipt path of a canonical run ID.
  Result<std::string> path(std::string_view id) const;
  Status ensureDirectory() const;
  // The receipt directory (mode 0700, the sudo caller's), made when missing.
  Result<state::StateDir> openDirectory() const;

 private:
  struct Known;
  // What the store last wrote or read, and of which file.
  std::string directory_;
  std::shared_ptr<Known> last_;
};

inline Store NewStore(std::string directory) { return Store(std::move(directory)); }

// The receipt's run: strict JSON reading, then validateRun.
Result<Run> decodeRun(std::string_view bytes);
// The receipt rules checked on every save, load and engine call.
Status validateRun(const Run& run);

// The canonical form of a server URL: http or https, lower-case host with an
// explicit port, no trailing "/" on the path, no credentials, query or
// fragment.
Result<std::string> CanonicalServerURL(std::string_view text);

// A canonical lower-case, hyphenated, non-nil UUID.
bool validID(std::string_view text);

}  // namespace velmora::quickstart
