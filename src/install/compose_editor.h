// The compose line editor shared by the upgrade's compose reconcilers: a
// compose text as line records with byte offsets, blocks found by their
// header line and indentation, `key:` lines recognised at an exact
// indentation, and the line ending that inserted text must use. Edits made
// with it insert or replace whole lines; every other byte stays as it was.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::install {

// One line of a compose text. text holds the bytes from start to bodyEnd: no
// line feed, and no carriage return standing directly before one.
struct composeLine {
  std::size_t start = 0;
  std::size_t bodyEnd = 0;
  std::size_t end = 0;  // past the line ending; bodyEnd for a last line without one
  std::string_view text;
};

// The lines of content (views into it). Empty content has no lines; content
// ending in a line feed has no empty last line.
std::vector<composeLine> composeLines(std::string_view content);

// The block of the line that reads exactly header among lines [start, end):
// the header's index and the index that ends its block (the first later line
// below end that is neither blank nor a comment and indented by at most
// indent spaces; end when none comes). (-1, -1) when no line or more than one
// line reads header.
std::pair<int, int> findComposeBlock(const std::vector<composeLine>& lines, std::string_view header,
                                     int indent, int start, int end);

// The key of a `key:` line at exactly the indentation given: letters, digits
// and underscores before the first colon; empty for anything else.
std::string_view composeMappingKey(std::string_view text, std::string_view indentation);

// The number of spaces before the first other character.
int leadingSpaces(std::string_view text);

// Only white space.
bool isBlankLine(std::string_view text);
// The first character that is not white space is '#'.
bool isCommentLine(std::string_view text);

// "\n" or "\r\n": the ending of text inserted after the line. A line without
// an ending of its own takes "\r\n" when content holds one anywhere.
std::string_view lineEnding(std::string_view content, const composeLine& line);

// The lines queued after given line indices written into a copy of content:
// after a line with queued lines, its ending when it has none, then each
// queued line followed by the line's ending. extraBytes reserves room.
struct queuedLines {
  int after = 0;
  std::vector<std::string> lines;
};
std::string insertComposeLines(std::string_view content, const std::vector<composeLine>& lines,
                               const std::vector<queuedLines>& queue, std::size_t extraBytes);

}  // namespace velmora::install
