#include "commands/shared/download_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "commands/shared/content_files.h"
#include "state/output_file.h"

namespace velmora::commands::shared {
namespace {

bool acceptable(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/') return false;
  }
  return true;
}

std::string clean(std::string_view name) {
  std::string out = sanitizeFilename(name);
  if (out.starts_with('.')) out[0] = '_';
  return out;
}

}  // namespace

std::string safeServerFileName(std::string_view name, std::string_view fallback) {
  std::string out = clean(name);
  if (acceptable(out)) return out;
  out = clean(fallback);
  return acceptable(out) ? out : std::string("download");
}

Status writeNewFileNoReplace(const std::string& path, std::string_view data) {
  state::OutputFileOptions opts;
  opts.noReplace = true;
  opts.tempPrefix = ".velmora-download-";
  auto st = state::WriteOutputFile(path, data, opts);
  if (!st && st.error().Is(state::ErrOutputExists)) {
    return Failf("{} already exists; not replacing it (use -o to choose another path)", path);
  }
  return st;
}

Status writeUserNamedFile(const std::string& path, std::string_view data) {
  state::OutputFileOptions opts;
  opts.tempPrefix = ".velmora-download-";
  return state::WriteOutputFile(path, data, opts);
}

}  // namespace velmora::commands::shared
