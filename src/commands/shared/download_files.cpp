#include "commands/shared/download_files.h"

#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "commands/shared/content_files.h"
#include "state/output_file.h"

namespace velmora::commands::shared {
namespace {

// A character that must not reach a name a server chose: C0 and C1
// controls, DEL, the bidirectional format characters (which show a name in
// another order than it has, "bidi\u202etxt.exe" as "bidiexe.txt") and bytes
// of invalid UTF-8.
bool holdsControl(std::string_view name) {
  while (!name.empty()) {
    int w = 0;
    const char32_t r = base::DecodeRune(name, w);
    if ((w == 1 && r == 0xFFFD) || r < 0x20 || (r >= 0x7F && r <= 0x9F) || base::IsBidiFormat(r)) {
      return true;
    }
    name.remove_prefix(static_cast<size_t>(w));
  }
  return false;
}

std::optional<std::string> cleanName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const std::string_view trimmed = base::TrimSpace(name);
  if (trimmed == "." || trimmed == ".." || holdsControl(trimmed)) return std::nullopt;
  std::string out = sanitizeFilename(name);
  if (out.starts_with('.')) out[0] = '_';
  if (out.size() > 255) return std::nullopt;
  return out;
}

}  // namespace

std::string safeServerFileName(std::string_view name, std::string_view fallback) {
  if (auto out = cleanName(name)) return *out;
  if (auto out = cleanName(fallback)) return *out;
  return "download";
}

Status writeNewFileNoReplace(const std::string& path, std::string_view data, bool allowUnnamed) {
  state::OutputFileOptions opts;
  opts.noReplace = true;
  opts.tempPrefix = ".velmora-download-";
  opts.allowUnnamed = allowUnnamed;
  auto st = state::WriteOutputFile(path, data, opts);
  if (!st && st.error().Is(state::ErrOutputExists)) {
    return Failf("{} already exists; not replacing it (use -o to choose another path)", path);
  }
  return st;
}

Status writeUserNamedFile(const std::string& path, std::string_view data, bool allowUnnamed) {
  state::OutputFileOptions opts;
  opts.tempPrefix = ".velmora-download-";
  opts.allowUnnamed = allowUnnamed;
  return state::WriteOutputFile(path, data, opts);
}

}  // namespace velmora::commands::shared
