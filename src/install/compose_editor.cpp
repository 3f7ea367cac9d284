/*
 * Splits a compose text into line records, finds blocks and keys by exact indentation, and builds
 * a copy with extra lines inserted. The records hold offsets and views into the original text, so
 * that text must outlive them and must be the same one later given to insertComposeLines. Line
 * indices tie the steps together: findComposeBlock returns them and queuedLines refers to them.
 */
#include "install/compose_editor.h"

#include <algorithm>

namespace velmora::install {

std::vector<composeLine> composeLines(std::string_view content) {
  std::vector<composeLine> out;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    // For "a\r\nb" the records are start 0, bodyEnd 1, end 3 and then 3, 4, 4; each record starts
    // where the one before ended, so together they cover every byte.
    std::size_t body = end;
    if (body > pos && content[body - 1] == '\n') --body;
    // A lone carriage return at the very end of the content is an ending too.
    if (body > pos && content[body - 1] == '\r') --body;
    out.push_back({pos, body, end, content.substr(pos, body - pos)});
    pos = end;
  }
  return out;
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\n';
}

}  // namespace

bool isBlankLine(std::string_view text) { return std::all_of(text.begin(), text.end(), isSpace); }

bool isCommentLine(std::string_view text) {
  auto it = std::find_if_not(text.begin(), text.end(), isSpace);
  return it != text.end() && *it == '#';
}

int leadingSpaces(std::string_view text) {
  std::size_t n = text.find_first_not_of(' ');
  // A line of spaces only yields its length. Tabs are not counted, so a line indented with a tab
  // has 0 and ends any block being scanned.
  return static_cast<int>(n == std::string_view::npos ? text.size() : n);
}

std::pair<int, int> findComposeBlock(const std::vector<composeLine>& lines, std::string_view header,
                                     int indent, int start, int end) {
  start = std::max(start, 0);
  end = std::min(end, static_cast<int>(lines.size()));
  int found = -1;
  for (int i = start; i < end; ++i) {
    if (lines[i].text != header) continue;
    // With two equal headers there is no telling which block is meant, so the search gives up
    // rather than take the first.
    if (found >= 0) return {-1, -1};
    found = i;
  }
  if (found < 0) return {-1, -1};
  for (int i = found + 1; i < end; ++i) {
    std::string_view t = lines[i].text;
    if (isBlankLine(t) || isCommentLine(t)) continue;
    // With indent 2, "    image: x" stays in the block and "  db:" ends it. Blank lines and
    // comments just before "  db:" still fall inside the range returned.
    if (leadingSpaces(t) <= indent) return {found, i};
  }
  return {found, end};
}

std::string_view composeMappingKey(std::string_view text, std::string_view indentation) {
  if (!text.starts_with(indentation)) return {};
  std::string_view rest = text.substr(indentation.size());
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (std::size_t i = 0; i < colon; ++i) {
    char c = rest[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    // This also rejects deeper lines: with six spaces given, a line indented by eight leaves a
    // space at the front of rest, so it has no key here.
    if (!ok) return {};
  }
  return rest.substr(0, colon);
}

std::string_view lineEnding(std::string_view content, const composeLine& line) {
  std::string_view ending = content.substr(line.bodyEnd, line.end - line.bodyEnd);
  if (ending == "\r\n") return "\r\n";
  if (ending == "\n") return "\n";
  return content.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

std::string insertComposeLines(std::string_view content, const std::vector<composeLine>& lines,
                               const std::vector<queuedLines>& queue, std::size_t extraBytes) {
  std::vector<const queuedLines*> order;
  order.reserve(queue.size());
  for (const auto& q : queue) order.push_back(&q);
  // The stable sort keeps entries for the same line in the order they were queued, and sorting
  // pointers avoids copying their strings.
  std::stable_sort(order.begin(), order.end(),
                   [](const queuedLines* a, const queuedLines* b) { return a->after < b->after; });
  std::string out;
  out.reserve(content.size() + extraBytes);
  std::size_t next = 0;
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
    const composeLine& l = lines[i];
    out.append(content.substr(l.start, l.end - l.start));
    // The walk relies on each after being an index into lines: a negative one would never match
    // and would hold back every entry sorted behind it.
    if (next >= order.size() || order[next]->after != i) continue;
    std::string_view eol = lineEnding(content, l);
    if (l.end == l.bodyEnd) out.append(eol);
    for (; next < order.size() && order[next]->after == i; ++next) {
      for (const auto& q : order[next]->lines) {
        out.append(q);
        out.append(eol);
      }
    }
  }
  return out;
}

}  // namespace velmora::install
