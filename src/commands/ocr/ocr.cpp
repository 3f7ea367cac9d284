#include "commands/ocr/ocr.h"

#include <ctype.h>
#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <istream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "api/ocr_service.h"
#include "api/record_json.h"
#include "base/os_error.h"
#include "base/std_streams.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/families.h"
#include "commands/shared/call.h"
#include "commands/shared/format_flag.h"
#include "commands/shared/rpc_errors.h"
#include "env/env.h"
#include "net/call.h"
#include "net/rpc_client.h"
#include "state/output_file.h"
#include "state/user_file.h"

namespace velmora::commands::ocr {
namespace {

constinit const shared::FormatFlag kOcrFormat{.default_name = "json",
                                              .help = "Output format: json or markdown",
                                              .names = {"json", "markdown"},
                                              .shorthand = ""};

using cli::Args;
using cli::Command;

struct OcrOptions {
  std::string inputFile;
  std::string inputFormat = "auto";
  std::string outputFile;
  std::string outputFormat = "json";
  bool includeRawJSON = false;
  bool includeMarkdown = false;
  int markdownWidth = 80;
  bool markdownRaw = false;
  int startPage = 0;
  int endPage = 0;
  std::chrono::nanoseconds timeout = std::chrono::seconds(120);
};

enum markdownBlock {
  markdownBlockNone = 0,
  markdownBlockParagraph = 1,
  markdownBlockHeading = 2,
  markdownBlockReference = 3,
  markdownBlockList = 4,
  markdownBlockQuote = 5,
  markdownBlockCode = 6,
  markdownBlockIndented = 7,
  markdownBlockTable = 8,
  markdownBlockMath = 9,
  markdownBlockShout = 10,
};

// ---- line classifiers ----------------------------------------------------------------

std::string_view trimLeftBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

std::string_view trimRightBlanks(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
  return s.substr(0, n);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isMarkdownFence(std::string_view line) {
  auto t = trimLeftBlanks(line);
  return t.starts_with("```") || t.starts_with("~~~");
}

bool isMarkdownHeading(std::string_view line) {
  auto t = trimLeftBlanks(line);
  size_t n = 0;
  while (n < t.size() && t[n] == '#') ++n;
  if (n < 1 || n > 6) return false;
  return n == t.size() || t[n] == ' ' || t[n] == '\t';
}

bool isMarkdownBracketedReference(std::string_view line) {
  auto t = trimLeftBlanks(line);
  if (!t.starts_with('[')) return false;
  size_t i = 1;
  while (i < t.size() && isDigit(t[i])) ++i;
  return i > 1 && i < t.size() && t[i] == ']';
}

bool isMarkdownListItem(std::string_view line) {
  auto t = trimLeftBlanks(line);
  if (t.starts_with("- ") || t.starts_with("* ") || t.starts_with("+ ")) return true;
  size_t i = 0;
  while (i < t.size() && isDigit(t[i])) ++i;
  return i > 0 && i + 1 < t.size() && t[i] == '.' && (t[i + 1] == ' ' || t[i + 1] == '\t');
}

bool isMarkdownBlockquote(std::string_view line) { return trimLeftBlanks(line).starts_with('>'); }
bool isMarkdownTableRow(std::string_view line) { return trimLeftBlanks(line).starts_with('|'); }
bool isMarkdownIndented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

locale_t utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool isMarkdownShoutLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  bool letter = false;
  locale_t loc = utf8Locale();
  for (size_t i = 0; i < t.size();) {
    int width = 1;
    char32_t r = base::DecodeRune(t.substr(i), width);
    i += width > 0 ? static_cast<size_t>(width) : 1;
    wint_t w = static_cast<wint_t>(r);
    bool isAlpha = loc != static_cast<locale_t>(0) ? iswalpha_l(w, loc) : (r < 128 && isalpha(r));
    bool isLower = loc != static_cast<locale_t>(0) ? iswlower_l(w, loc) : (r < 128 && islower(r));
    if (isLower) return false;
    if (isAlpha) letter = true;
  }
  return letter;
}

bool isMathDelimiterLine(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  return t == "$$" || t == "\\[" || t == "\\]";
}

// ---- input and output ----------------------------------------------------------------

Result<std::string> readOcrInputFromStdin(const env::Env& env, std::istream& in) {
  if (env.stdinIsTTY()) return Fail("input file is required (or pipe data to stdin)");
  auto data = base::ReadToEnd(in, SIZE_MAX, "failed to read stdin");
  if (!data) return std::unexpected(data.error());
  if (data->empty()) return Fail("no input provided via stdin");
  return data;
}

Result<std::string> readOcrInput(const env::Env& env, std::istream& input,
                                 const std::string& path) {
  if (path.empty() || path == "-") return readOcrInputFromStdin(env, input);
  state::UserFileStream in(path);
  if (!in) {
    return WrapErr("failed to read input file",
                   Error(fmt::format("open {}: {}", path, base::ErrnoText(errno))));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    return WrapErr("failed to read input file",
                   Error(fmt::format("read {}: {}", path, base::ErrnoText(errno))));
  }
  std::string data = ss.str();
  if (data.empty()) return Fail("input file is empty");
  return data;
}

struct PageRange {
  std::optional<int32_t> start;
  std::optional<int32_t> end;
};

Result<PageRange> resolveOcrPageRange(Command& cmd, const OcrOptions& o) {
  PageRange r;
  if (cmd.Changed("start-page")) r.start = o.startPage;
  if (cmd.Changed("end-page")) r.end = o.endPage;
  if (r.start && *r.start < 0) return Fail("start-page must be non-negative");
  if (r.end && *r.end < 0) return Fail("end-page must be non-negative");
  if (r.start && r.end && *r.end < *r.start) {
    return Fail("end-page must be greater than or equal to start-page");
  }
  return r;
}

// The server's text keeps its lines (and CR LF line ends) but never drives
// the terminal: other control characters are shown escaped.
std::string escapeServerLines(std::string_view text) {
  std::string out;
  for (const auto& line : base::Split(text, "\n")) {
    std::string_view body = line;
    const bool crlf = body.ends_with('\r');
    if (crlf) body.remove_suffix(1);
    out += base::EscapeControls(body);
    if (crlf) out += '\r';
    out += '\n';
  }
  out.pop_back();  // Split gives one piece more than there are line feeds
  return out;
}

Status writeOcrOutput(Command& cmd, const OcrOptions& o, const std::string& payload) {
  if (o.outputFile.empty() || o.outputFile == "-") {
    cmd.Out() << payload;
    cmd.Out().flush();
    if (!cmd.Out()) return WrapErr("failed to write output", Error("write error"));
    return Ok();
  }
  // A regular file is replaced whole (a failed write leaves the old one as it
  // was); a device or FIFO is written in place; a link's target is replaced.
  state::OutputFileOptions opts;
  opts.allowUnnamed = state::UnnamedStagingAllowed(env::Of(cmd).lookupEnv);
  if (auto st = state::WriteOutputFile(o.outputFile, payload, opts); !st) {
    return WrapErr("failed to write output file", st.error());
  }
  cmd.Err() << "OCR output written to " << o.outputFile << "\n";
  return Ok();
}

Status runOcr(Command& cmd, const Args&, OcrOptions& o) {
  cmd.SilenceUsage();
  auto format = shared::CheckFormat(kOcrFormat, o.outputFormat);
  if (!format) return std::unexpected(format.error());
  o.outputFormat = *format;
  const bool markdown = o.outputFormat == "markdown";
  if (markdown && o.markdownWidth < 0) {
    return Fail("markdown width must be greater than or equal to zero");
  }
  auto inputFormat = parseOcrInputFormat(o.inputFormat);
  if (!inputFormat) return std::unexpected(inputFormat.error());
  auto range = resolveOcrPageRange(cmd, o);
  if (!range) return std::unexpected(range.error());
  auto content = readOcrInput(env::Of(cmd), cmd.In(), o.inputFile);
  if (!content) return std::unexpected(content.error());

  v1::OcrDocumentRequest req;
  req.set_content(std::move(*content));
  req.set_format(*inputFormat);
  req.set_include_raw_json(o.includeRawJSON);
  req.set_include_markdown(o.includeMarkdown || markdown);
  if (range->start) req.set_start_page(*range->start);
  if (range->end) req.set_end_page(*range->end);

  std::chrono::nanoseconds limit =
      o.timeout > std::chrono::nanoseconds::zero() ? o.timeout : std::chrono::nanoseconds::zero();
  auto ocrClient = [limit](Command& c) -> Result<std::unique_ptr<api::OcrServiceClient>> {
    auto conn = env::Of(c).Connection(limit);
    if (!conn) return std::unexpected(conn.error());
    return api::NewOcrServiceClient(net::NewGRPCClient(*conn));
  };
  auto resp = shared::Call(
      cmd,
      shared::CallSpec{.options = {.Operation = "ocr document", .Resource = "document"},
                       .order = shared::CallOrder::kKeyFirst,
                       .timeout = limit},
      ocrClient, &api::OcrServiceClient::OcrDocument, req);
  if (!resp) return std::unexpected(resp.error());

  warnOcrPageErrors(resp->get(), &cmd.Err());

  std::string payload;
  if (markdown) {
    payload = renderOcrMarkdown(resp->get());
    if (!o.markdownRaw) payload = formatOcrMarkdown(payload, o.markdownWidth);
    payload = escapeServerLines(payload);
  } else {
    auto json = api::formatProtoMessageAsJSON(**resp);
    if (!json) return WrapErr("failed to format JSON output", json.error());
    payload = std::move(*json);
  }
  return writeOcrOutput(cmd, o, ensureTrailingNewline(std::move(payload)));
}

}  // namespace

Result<v1::InputFormat> parseOcrInputFormat(std::string_view text) {
  std::string v = base::ToLower(base::TrimSpace(text));
  if (v.empty() || v == "auto") return v1::INPUT_FORMAT_UNSPECIFIED;
  if (v == "pdf") return v1::INPUT_FORMAT_PDF;
  if (v == "tif" || v == "tiff") return v1::INPUT_FORMAT_TIFF;
  if (v == "png") return v1::INPUT_FORMAT_PNG;
  if (v == "jpg" || v == "jpeg") return v1::INPUT_FORMAT_JPEG;
  if (v == "bmp") return v1::INPUT_FORMAT_BMP;
  return Failf("invalid input format: {} (expected auto, pdf, tiff, png, jpeg, bmp)", text);
}

std::string renderOcrMarkdown(const v1::OcrDocumentResponse* resp) {
  if (resp == nullptr || resp->pages_size() == 0) return "";
  std::string out;
  for (int i = 0; i < resp->pages_size(); ++i) {
    if (i > 0) out += "\n\n";
    const auto& page = resp->pages(i);
    if (page.has_page() && page.page().has_markdown()) out += page.page().markdown();
  }
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::vector<std::string> splitMathDelimiterLine(std::string_view line) {
  if (line.find("$$") == std::string_view::npos) return {std::string(line)};
  std::vector<std::string> out;
  size_t pos = 0;
  bool first = true;
  for (;;) {
    size_t next = line.find("$$", pos);
    std::string_view piece =
        line.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos);
    if (!first) out.emplace_back("$$");
    first = false;
    std::string_view t = base::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
    if (next == std::string_view::npos) break;
    pos = next + 2;
  }
  return out;
}

std::string formatOcrMarkdown(std::string_view markdown, int width) {
  std::string text;
  text.reserve(markdown.size());
  for (size_t i = 0; i < markdown.size(); ++i) {
    if (markdown[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < markdown.size() && markdown[i + 1] == '\n') ++i;
    } else {
      text.push_back(markdown[i]);
    }
  }
  while (text.ends_with('\n')) text.pop_back();
  if (text.empty()) return "";

  std::vector<std::string> lines;
  for (const auto& raw : base::Split(text, "\n")) {
    for (auto& piece : splitMathDelimiterLine(raw)) lines.push_back(std::move(piece));
  }

  std::vector<std::string> out;
  std::vector<std::string> paragraph;
  markdownBlock lastBlock = markdownBlockNone;
  bool inFence = false;
  bool inMath = false;

  auto blank = [&] {
    if (!out.empty() && !out.back().empty()) out.emplace_back();
  };
  auto flush = [&] {
    if (paragraph.empty()) return;
    std::vector<std::string> words;
    for (const auto& l : paragraph) {
      for (auto& w : base::Fields(l)) words.push_back(std::move(w));
    }
    std::string joined = base::Join(words, " ");
    if (width > 0) {
      for (auto& l : base::Split(base::wrapText(joined, width, ""), "\n")) {
        out.push_back(std::move(l));
      }
    } else {
      out.push_back(std::move(joined));
    }
    lastBlock = markdownBlockParagraph;
    paragraph.clear();
  };
  auto underHeadingOrShout = [&] {
    return lastBlock == markdownBlockHeading || lastBlock == markdownBlockShout;
  };
  auto simpleBlock = [&](const std::string& line, markdownBlock kind) {
    flush();
    if (lastBlock != kind && !underHeadingOrShout()) blank();
    out.push_back(line);
    lastBlock = kind;
  };

  for (const auto& working : lines) {
    std::string line(trimRightBlanks(working));
    std::string trimmed(base::TrimSpace(working));
    if (inFence) {
      out.push_back(line);
      if (isMarkdownFence(line)) {
        lastBlock = markdownBlockCode;
        inFence = false;
      }
    } else if (isMathDelimiterLine(line)) {
      flush();
      if (!inMath && !underHeadingOrShout()) blank();
      out.push_back(trimmed);
      lastBlock = markdownBlockMath;
      if (inMath) out.emplace_back();
      inMath = !inMath;
    } else if (inMath) {
      out.push_back(line);
    } else if (isMarkdownFence(line)) {
      flush();
      if (!underHeadingOrShout()) blank();
      out.push_back(line);
      lastBlock = markdownBlockCode;
      inFence = true;
    } else if (trimmed.empty()) {
      flush();
      blank();
      lastBlock = markdownBlockNone;
    } else if (isMarkdownHeading(line)) {
      flush();
      blank();
      out.push_back(line);
      out.emplace_back();
      lastBlock = markdownBlockHeading;
    } else if (isMarkdownBracketedReference(line)) {
      flush();
      if (lastBlock != markdownBlockReference && !underHeadingOrShout()) blank();
      if (width > 0) {
        for (auto& l : base::Split(base::wrapText(trimmed, width, ""), "\n")) {
          out.push_back(std::move(l));
        }
      } else {
        out.push_back(line);
      }
      lastBlock = markdownBlockReference;
    } else if (isMarkdownListItem(line)) {
      simpleBlock(line, markdownBlockList);
    } else if (isMarkdownBlockquote(line)) {
      simpleBlock(line, markdownBlockQuote);
    } else if (isMarkdownTableRow(line)) {
      simpleBlock(line, markdownBlockTable);
    } else if (isMarkdownIndented(line)) {
      simpleBlock(line, markdownBlockIndented);
    } else if (isMarkdownShoutLine(line)) {
      flush();
      if (lastBlock == markdownBlockParagraph) blank();
      out.push_back(line);
      lastBlock = markdownBlockShout;
    } else {
      if (paragraph.empty()) {
        if (lastBlock != markdownBlockNone && lastBlock != markdownBlockParagraph) blank();
        lastBlock = markdownBlockParagraph;
      }
      paragraph.push_back(line);
    }
  }
  flush();
  std::string result = base::Join(out, "\n");
  while (result.ends_with('\n')) result.pop_back();
  return result;
}

void warnOcrPageErrors(const v1::OcrDocumentResponse* resp, std::ostream* err) {
  if (resp == nullptr || err == nullptr) return;
  for (const auto& page : resp->pages()) {
    if (!page.has_status()) continue;
    std::string msg(base::TrimSpace(page.status().message()));
    if (msg.empty()) msg = "unknown error";
    *err << fmt::format("Warning: page {} failed ({}): {}\n", page.page_index(),
                        page.status().code(), base::EscapeControls(msg));
  }
}

std::string ensureTrailingNewline(std::string text) {
  if (!text.empty() && !text.ends_with('\n')) text.push_back('\n');
  return text;
}

std::unique_ptr<Command> NewOcrCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "ocr",
      .short_help = commands::kOCRShortHelp,
      .long_help = "Run layout-aware OCR on a document or image and return the structured "
                   "response.\nInput is read from a file or standard input; the output is JSON "
                   "by default.",
      .example = "  # OCR a PDF and print JSON\n"
                 "  velmora ocr --file report.pdf\n"
                 "\n"
                 "  # OCR a TIFF and print markdown\n"
                 "  velmora ocr --file scan.tiff --format markdown\n"
                 "\n"
                 "  # OCR a PDF piped through standard input\n"
                 "  cat report.pdf | velmora ocr --input-format pdf --format json",
      .args = cli::ArbitraryArgs(),
      .calls = {.services = {"OcrService"}},
  });
  OcrOptions& o = cmd->Keep<OcrOptions>();
  auto& f = cmd->Flags();
  f.StringVar(&o.inputFile, "file", "", "", "Path to input file (use - to read from stdin)");
  f.StringVar(&o.inputFormat, "input-format", "", "auto",
              "Input format: auto, pdf, tiff, png, jpeg, bmp");
  f.StringVar(&o.outputFile, "output", "o", "", "Write output to file (default stdout)");
  shared::AddFormatFlag(f, o.outputFormat, kOcrFormat);
  f.BoolVar(&o.includeRawJSON, "include-raw-json", "", false, "Include raw OCR JSON payload");
  f.BoolVar(&o.includeMarkdown, "include-markdown", "", false,
            "Include markdown rendering in response");
  f.IntVar(&o.markdownWidth, "markdown-width", "", 80,
           "Wrap markdown output to N columns (0 disables wrapping)");
  f.BoolVar(&o.markdownRaw, "markdown-raw", "", false,
            "Disable markdown formatting and emit raw OCR output");
  f.IntVar(&o.startPage, "start-page", "", 0, "0-based inclusive start page");
  f.IntVar(&o.endPage, "end-page", "", 0, "0-based inclusive end page");
  f.DurationVar(&o.timeout, "timeout", "", std::chrono::seconds(120),
                "Request timeout (0 for no timeout)");
  cmd->MutableSpec().run = [&o](Command& c, const Args& args) { return runOcr(c, args, o); };
  return cmd;
}

}  // namespace velmora::commands::ocr
