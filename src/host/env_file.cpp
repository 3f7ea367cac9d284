/*
 * Scans environment files line by line for the keys they set, and builds text to add to them.
 * Merging looks up each default with the same line parser and appends only the absent ones,
 * working on a copy of the content. Writing a single line first asks whether the value can be
 * represented at all, then chooses between the bare and the single-quoted form. Nothing here
 * touches the disk: callers pass the text in and get text back.
 */
#include "host/env_file.h"

#include <optional>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::host {

namespace {

// The key a line sets, if any.
std::optional<std::string_view> envLineKey(std::string_view line) {
  line = base::TrimSpace(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  constexpr std::string_view kExport = "export";
  // The word counts as a prefix only with a blank after it: "export A=1" sets A, while
  // "exported=1" sets exported and "export=1" sets export.
  if (line.size() > kExport.size() && line.starts_with(kExport) &&
      (line[kExport.size()] == ' ' || line[kExport.size()] == '\t')) {
    line.remove_prefix(kExport.size());
    std::size_t start = line.find_first_not_of(" \t");
    // remove_prefix beyond the length is undefined, so npos is turned into the whole rest of the
    // line.
    line.remove_prefix(start == std::string_view::npos ? line.size() : start);
  }
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = base::TrimSpace(line.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return key;
}

}  // namespace

bool EnvFileDefinesKey(std::string_view content, std::string_view key) {
  while (true) {
    std::size_t nl = content.find('\n');
    // For the last line nl is npos and substr takes all that remains. Content ending in a line
    // feed gives one more, empty line, which sets no key.
    std::optional<std::string_view> found = envLineKey(content.substr(0, nl));
    if (found && *found == key) return true;
    if (nl == std::string_view::npos) return false;
    content.remove_prefix(nl + 1);
  }
}

MergedEnv MergeMissingEnvDefaults(std::string_view content, const std::vector<EnvEntry>& defaults,
                                  std::string_view provenance) {
  MergedEnv merged;
  std::vector<const EnvEntry*> missing;
  for (const EnvEntry& entry : defaults) {
    // The lookup is against the original content, not the growing result, so a key listed twice in
    // defaults is appended twice.
    if (!EnvFileDefinesKey(content, entry.Key)) missing.push_back(&entry);
  }
  merged.content = content;
  if (missing.empty()) return merged;
  // Ends an unfinished last line so that the next line feed really makes an empty line: "A=1" with
  // the default B=2 and provenance p becomes "A=1\n\n# p\nB=2\n".
  if (!content.empty() && content.back() != '\n') merged.content += '\n';
  merged.content += '\n';
  merged.content += "# ";
  merged.content += provenance;
  merged.content += '\n';
  for (const EnvEntry* entry : missing) {
    merged.content += entry->Key;
    merged.content += '=';
    // The value goes in as it stands, without the quoting of EnvFileLine, so a default must
    // already be in the form the file needs.
    merged.content += entry->Value;
    merged.content += '\n';
    merged.added.push_back(entry->Key);
  }
  return merged;
}

std::optional<std::string> EnvValueFault(std::string_view value) {
  if (value.find('\n') != std::string_view::npos || value.find('\r') != std::string_view::npos) {
    return "a line break";
  }
  if (value.find("\\'") != std::string_view::npos) return "a backslash before a single quote";
  if (value.ends_with('\\')) return "a backslash at its end";
  return std::nullopt;
}

Result<std::string> EnvFileLine(std::string_view key, std::string_view value) {
  if (auto fault = EnvValueFault(value)) {
    return Failf("the value of {} holds {}, which an environment file cannot carry", key, *fault);
  }
  // Blanks matter only at the ends: "a b" stays bare, " a" is quoted. An empty value gives "KEY=".
  bool quote = value.find_first_of("$#'\"\\") != std::string_view::npos ||
               (!value.empty() && (value.front() == ' ' || value.front() == '\t' ||
                                   value.back() == ' ' || value.back() == '\t'));
  if (!quote) return fmt::format("{}={}\n", key, value);
  // Inside single quotes Compose takes every byte as it is, except that a
  // backslash before a quote escapes it.
  std::string out = fmt::format("{}='", key);
  // it's becomes 'it\'s'. EnvValueFault has already refused a backslash before a quote or at the
  // end, so the only escaping backslashes are those added here and the closing quote really
  // closes.
  for (char c : value) {
    if (c == '\'') out += '\\';
    out += c;
  }
  out += "'\n";
  return out;
}

}  // namespace velmora::host
