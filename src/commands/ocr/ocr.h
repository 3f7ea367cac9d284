// `ocr`: layout-aware recognition of a document or image on the server, printed
// as the JSON of the whole reply or as the pages' markdown, reflowed for
// reading in a terminal unless asked for raw.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velmora/v1/ocr.pb.h"

namespace velmora::commands::ocr {

// The `ocr` command itself is declared with the other families
// (commands/families.h).

Result<v1::InputFormat> parseOcrInputFormat(std::string_view text);

// The pages' markdown, one section per page result, joined by an empty line.
std::string renderOcrMarkdown(const v1::OcrDocumentResponse* resp);
// The markdown reflowed to width columns (0: paragraphs joined, not wrapped).
std::string formatOcrMarkdown(std::string_view markdown, int width);
std::vector<std::string> splitMathDelimiterLine(std::string_view line);

// "Warning: page %d failed (%d): %s" per failed page.
void warnOcrPageErrors(const v1::OcrDocumentResponse* resp, std::ostream* err);

std::string ensureTrailingNewline(std::string text);

}  // namespace velmora::commands::ocr
