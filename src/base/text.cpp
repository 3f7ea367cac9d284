#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/display_width.h"
#include "base/quoted.h"
#include "base/unicode_print.h"

namespace velmora::base {

// ---- UTF-8 -------------------------------------------------------------------

char32_t DecodeRune(std::string_view s, int& width) {
  constexpr char32_t kError = 0xFFFD;
  width = 1;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return b0;
  int n;
  char32_t r;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kError;
  }
  if (s.size() < static_cast<size_t>(n)) return kError;
  for (int i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kError;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kError;
  width = n;
  return r;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    int w;
    if (DecodeRune(s, w) == 0xFFFD && w == 1) return false;
    s.remove_prefix(w);
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsBidiFormat(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool IsInvisibleFormat(char32_t r) {
  return IsBidiFormat(r) || r == 0x00AD || (r >= 0x200B && r <= 0x200D) || r == 0x2028 ||
         r == 0x2029 || (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// ---- quoting -------------------------------------------------------------------

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s, "\a\b\f\n\r\t\v", [](std::string& o, char32_t r, std::string_view raw) {
    static constexpr char kHex[] = "0123456789abcdef";
    if (r == 0xFFFD && raw.size() == 1) {
      const auto b = static_cast<unsigned char>(raw[0]);
      o += "\\x";
      o += kHex[b >> 4];
      o += kHex[b & 0xF];
      return true;
    }
    if (IsPrintRune(r)) return false;
    if (r < ' ' || r == 0x7F) {
      o += "\\x";
      o += kHex[r >> 4];
      o += kHex[r & 0xF];
    } else if (r < 0x10000) {
      o += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      o += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
    }
    return true;
  });
  return out;
}

// ---- shortening and wrapping ----------------------------------------------------

std::string truncateString(std::string_view text, int maxLen) {
  if (maxLen < 0) maxLen = 0;
  if (text.size() <= static_cast<size_t>(maxLen)) return std::string(text);
  // With a maximum below 3 there is no room for a prefix: only the dots remain.
  const size_t keep = maxLen > 3 ? static_cast<size_t>(maxLen - 3) : 0;
  return std::string(text.substr(0, WholeGraphemeBytes(text, keep))) + "...";
}

std::string truncateMaybe(std::string_view text, int maxLen, bool noTruncate) {
  if (noTruncate) return std::string(text);
  return truncateString(text, maxLen);
}

std::string truncateStringWithInfo(std::string_view text, int maxLen) {
  if (maxLen < 0) maxLen = 0;
  if (text.size() <= static_cast<size_t>(maxLen)) return std::string(text);
  int cut = maxLen - 20;
  for (int i = maxLen - 20; i >= maxLen - 40 && i > 0; --i) {
    const char c = text[static_cast<size_t>(i)];
    if (c == ' ' || c == '\n' || c == '\t') {
      cut = i;
      break;
    }
  }
  // Maxima below 20 leave nothing before the cut.
  if (cut < 0) cut = 0;
  const auto at = static_cast<size_t>(cut);
  return fmt::format("{}... [+{} chars]", text.substr(0, at), text.size() - at);
}

std::string wrapText(std::string_view text, int width, std::string_view indent) {
  if (width <= 0) return std::string(text);
  const std::vector<std::string> words = Fields(text);
  if (words.empty()) return std::string(text);
  const size_t limit = static_cast<size_t>(width);
  std::string out;
  std::string line(indent);
  auto finish = [&] {
    if (!out.empty()) out += '\n';
    out += line;
  };
  bool lineHasWord = false;
  for (const std::string& word : words) {
    const size_t candidate = line.size() + (lineHasWord ? 1 : 0) + word.size();
    if (candidate > limit) {
      if (lineHasWord) finish();
      line.assign(indent);
      line += word;
    } else {
      if (lineHasWord) line += ' ';
      line += word;
    }
    lineHasWord = true;
  }
  if (lineHasWord) finish();
  return out;
}

// ---- numbers ----------------------------------------------------------------------

namespace {

// Shortest round-trip decimal digits of a finite v: v = 0.d1d2...dn x 10^dp.
// Zero has no digits.
struct Decimal {
  bool neg = false;
  std::string digits;
  int dp = 0;
};

Decimal ShortestDecimal(double v) {
  Decimal d;
  d.neg = std::signbit(v);
  if (v == 0) return d;
  char buf[64];
  const auto res =
      std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  std::string_view es = text.substr(e + 1);
  if (!es.empty() && es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.dp = exp + 1;
  return d;
}

// %e with the shortest digits: d.ddde±XX (at least two exponent digits).
std::string FormatE(const Decimal& d) {
  std::string out = d.neg ? "-" : "";
  out += d.digits.empty() ? '0' : d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  const int exp = d.digits.empty() ? 0 : d.dp - 1;
  out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', std::abs(exp));
  return out;
}

// %f with the shortest digits.
std::string FormatF(const Decimal& d) {
  std::string out = d.neg ? "-" : "";
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) out += i < nd ? d.digits[static_cast<size_t>(i)] : '0';
  } else {
    out += '0';
  }
  const int frac = std::max(nd - d.dp, 0);
  if (frac > 0) {
    out += '.';
    for (int i = 0; i < frac; ++i) {
      const int j = d.dp + i;
      out += (j >= 0 && j < nd) ? d.digits[static_cast<size_t>(j)] : '0';
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const Decimal d = ShortestDecimal(v);
  // %v picks the exponent form by the decimal exponent against a precision of
  // six, even when more digits are printed.
  const int exp = d.dp - 1;
  if (!d.digits.empty() && (exp < -4 || exp >= 6)) return FormatE(d);
  return FormatF(d);
}

std::string FormatJSONNumber(double v) {
  if (!std::isfinite(v)) return "null";
  const Decimal d = ShortestDecimal(v);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string out = FormatE(d);
    // "1e-07" reads "1e-7".
    const size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
    return out;
  }
  return FormatF(d);
}

// ---- small string helpers ---------------------------------------------------------

std::string_view TrimSpace(std::string_view s) {
  // Leading white space.
  while (!s.empty()) {
    int w;
    const char32_t r = DecodeRune(s, w);
    if (!IsSpaceRune(r)) break;
    s.remove_prefix(static_cast<size_t>(w));
  }
  // Trailing white space: keep up to the end of the last other rune.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    int w;
    const char32_t r = DecodeRune(s.substr(i), w);
    i += static_cast<size_t>(w);
    if (!IsSpaceRune(r)) end = i;
  }
  return s.substr(0, end);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> parts;
  if (sep.empty()) {
    for (char c : s) parts.emplace_back(1, c);
    return parts;
  }
  size_t pos = 0;
  while (true) {
    const size_t next = s.find(sep, pos);
    if (next == std::string_view::npos) {
      parts.emplace_back(s.substr(pos));
      return parts;
    }
    parts.emplace_back(s.substr(pos, next - pos));
    pos = next + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> words;
  size_t start = std::string_view::npos;
  size_t i = 0;
  while (i < s.size()) {
    int w;
    const char32_t r = DecodeRune(s.substr(i), w);
    const bool space = IsSpaceRune(r);
    if (space && start != std::string_view::npos) {
      words.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(w);
  }
  if (start != std::string_view::npos) words.emplace_back(s.substr(start));
  return words;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string ShellQuote(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("._~+/=:@,-").find(c) != std::string_view::npos;
  };
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

bool shellSafeByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("._~+/=:@,-").find(c) != std::string_view::npos;
}

// True when a bare word of safe bytes would still be changed by a shell:
// tilde expansion at the start or after = or : (bash expands those in words
// that look like assignments), and zsh's =command expansion.
bool expandsBare(std::string_view s) {
  if (s.starts_with('~') || s.starts_with('=')) return true;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '~' && (s[i - 1] == '=' || s[i - 1] == ':')) return true;
  }
  return false;
}

// Whether the value needs the $'...' form: a control character, a
// non-printable character or invalid UTF-8 anywhere in it.
bool needsEscapedForm(std::string_view s) {
  while (!s.empty()) {
    int w;
    const char32_t r = DecodeRune(s, w);
    if (w == 1 && r == 0xFFFD) return true;
    if (r != ' ' && !IsPrintRune(r)) return true;
    s.remove_prefix(static_cast<size_t>(w));
  }
  return false;
}

std::string dollarQuote(std::string_view s) {
  std::string out = "$'";
  while (!s.empty()) {
    int w;
    const char32_t r = DecodeRune(s, w);
    const bool invalid = w == 1 && r == 0xFFFD;
    if (r == '\\') {
      out += "\\\\";
    } else if (r == '\'') {
      out += "\\'";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (invalid || (r != ' ' && !IsPrintRune(r))) {
      // Three octal digits always: no following character can extend the
      // escape, in any of the shells that read this form.
      for (int i = 0; i < w; ++i) {
        out += fmt::format("\\{:03o}", static_cast<unsigned char>(s[static_cast<size_t>(i)]));
      }
    } else {
      out.append(s.substr(0, static_cast<size_t>(w)));
    }
    s.remove_prefix(static_cast<size_t>(w));
  }
  out += '\'';
  return out;
}

}  // namespace

std::string ShellHintValue(std::string_view s, HintQuote form) {
  if (std::all_of(s.begin(), s.end(), shellSafeByte)) {
    switch (form) {
      case HintQuote::kDouble:
        return "\"" + std::string(s) + "\"";
      case HintQuote::kSingle:
        return "'" + std::string(s) + "'";
      case HintQuote::kBare:
        if (!s.empty() && !expandsBare(s)) return std::string(s);
        return "'" + std::string(s) + "'";
    }
  }
  if (needsEscapedForm(s)) return dollarQuote(s);
  const std::string_view inner = form == HintQuote::kSingle ? "'\"'\"'" : "'\\''";
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += inner;
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The number written by the n hex digits at the start of s, or -1.
long hexNumber(std::string_view s, size_t n) {
  if (s.size() < n) return -1;
  long v = 0;
  for (size_t i = 0; i < n; ++i) {
    const int d = hexValue(s[i]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

// What one escape at the start of s (a backslash) stands for: the bytes and
// the length of the escape in s. Covers the spellings a server uses when it
// quotes a value: JSON (\" \\ \/ \n \uXXXX with surrogate pairs), %q-style
// (\xNN \a \v \UXXXXXXXX) and three-digit octal.
struct Unescaped {
  std::string bytes;
  size_t len = 0;
};

std::optional<Unescaped> unescapeAt(std::string_view s) {
  if (s.size() < 2 || s[0] != '\\') return std::nullopt;
  auto byte = [](int b, size_t len) {
    return Unescaped{std::string(1, static_cast<char>(b)), len};
  };
  auto rune = [](long cp, size_t len) -> std::optional<Unescaped> {
    if (cp < 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    Unescaped u;
    AppendRune(u.bytes, static_cast<char32_t>(cp));
    u.len = len;
    return u;
  };
  switch (s[1]) {
    case 'a':
      return byte('\a', 2);
    case 'b':
      return byte('\b', 2);
    case 'f':
      return byte('\f', 2);
    case 'n':
      return byte('\n', 2);
    case 'r':
      return byte('\r', 2);
    case 't':
      return byte('\t', 2);
    case 'v':
      return byte('\v', 2);
    case '\\':
    case '"':
    case '\'':
    case '/':
      return byte(s[1], 2);
    case 'x': {
      const long v = hexNumber(s.substr(2), 2);
      if (v < 0) return std::nullopt;
      return byte(static_cast<int>(v), 4);
    }
    case 'u': {
      const long v = hexNumber(s.substr(2), 4);
      if (v >= 0xD800 && v <= 0xDBFF && s.size() >= 12 && s[6] == '\\' && s[7] == 'u') {
        const long low = hexNumber(s.substr(8), 4);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          return rune(0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00), 12);
        }
      }
      return rune(v, 6);
    }
    case 'U':
      return rune(hexNumber(s.substr(2), 8), 10);
    default:
      break;
  }
  if (s.size() >= 4 && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' &&
      s[3] <= '7') {
    return byte((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'), 4);
  }
  return std::nullopt;
}

// Where a spelling of secret[j:] that starts at text[p] ends, or npos: each
// byte of the secret stands as it is or as an escape of it, so a value quoted
// by the server in JSON or %q form is found as well as the raw one. failed
// holds the places (text, secret) from which no spelling ends, so that a
// secret with many backslashes costs no more than one with a few.
size_t secretEnd(std::string_view text, size_t p, std::string_view secret, size_t j,
                 std::set<std::pair<size_t, size_t>>& failed) {
  while (j < secret.size()) {
    if (p >= text.size()) return std::string_view::npos;
    if (text[p] == '\\') {
      // A backslash of the secret may stand raw or escaped; try the raw one
      // first, then the escape.
      if (secret[j] == '\\' && !failed.contains({p + 1, j + 1})) {
        const size_t raw = secretEnd(text, p + 1, secret, j + 1, failed);
        if (raw != std::string_view::npos) return raw;
        failed.insert({p + 1, j + 1});
      }
      auto u = unescapeAt(text.substr(p));
      if (!u || !secret.substr(j).starts_with(u->bytes)) return std::string_view::npos;
      p += u->len;
      j += u->bytes.size();
      continue;
    }
    if (text[p] != secret[j]) return std::string_view::npos;
    ++p;
    ++j;
  }
  return p;
}

}  // namespace

SecretRedactor::SecretRedactor(const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (!secret.empty()) order_.push_back(secret);
  }
  std::stable_sort(order_.begin(), order_.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::optional<std::string> SecretRedactor::Redact(std::string_view text) const {
  auto wordByte = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  };
  constexpr size_t kWholeWordBelow = 8;
  // Made only once a secret is found: a text without one is never copied.
  std::optional<std::string> out;
  std::string_view cur = text;
  bool escapes = cur.find('\\') != std::string_view::npos;
  for (const std::string& secret : order_) {
    // Nothing to do unless the text holds the secret's first byte or an
    // escape that may stand for it.
    if (!escapes && cur.find(secret[0]) == std::string_view::npos) continue;
    std::string next;
    size_t from = 0;
    std::set<std::pair<size_t, size_t>> failed;
    for (size_t at = 0; at < cur.size(); ++at) {
      if (cur[at] != secret[0] && cur[at] != '\\') continue;
      const size_t end = secretEnd(cur, at, secret, 0, failed);
      if (end == std::string_view::npos) continue;
      if (secret.size() < kWholeWordBelow &&
          ((at > 0 && wordByte(cur[at - 1])) || (end < cur.size() && wordByte(cur[end])))) {
        continue;
      }
      next.append(cur, from, at - from);
      next += kRedacted;
      from = end;
      at = end - 1;
    }
    if (from == 0) continue;
    next.append(cur, from, std::string_view::npos);
    out = std::move(next);
    cur = *out;
    escapes = cur.find('\\') != std::string_view::npos;
  }
  return out;
}

std::string RedactSecrets(std::string_view text, const std::vector<std::string>& secrets) {
  auto redacted = SecretRedactor(secrets).Redact(text);
  return redacted ? std::move(*redacted) : std::string(text);
}

namespace {

// What EscapeControls and EscapeCell leave as they are among the C0 controls.
struct KeptControls {
  bool tab = false;
  bool newline = false;
};

// The joiners: invisible, but they reorder nothing, and Persian and Indic
// words and emoji sequences need them.
bool isJoiner(char32_t r) { return r == 0x200C || r == 0x200D; }

// Appends the character of w bytes at the start of s, escaped when it is a
// control, an invisible format character or a byte of invalid UTF-8.
void appendEscaped(std::string& out, std::string_view s, int w, char32_t r, KeptControls keep) {
  const bool invalid = w == 1 && r == 0xFFFD;
  const bool kept = (keep.tab && r == '\t') || (keep.newline && r == '\n');
  const bool control = (r < 0x20 && !kept) || r == 0x7F || (r >= 0x80 && r < 0xA0);
  if (invalid || control || (IsInvisibleFormat(r) && !isJoiner(r))) {
    // Quote gives the escape between its two double quotes.
    const std::string q = Quote(s.substr(0, static_cast<size_t>(w)));
    out.append(q, 1, q.size() - 2);
  } else {
    out.append(s.substr(0, static_cast<size_t>(w)));
  }
}

std::string escapeControls(std::string_view s, KeptControls keep) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    int w;
    const char32_t r = DecodeRune(s, w);
    appendEscaped(out, s, w, r, keep);
    s.remove_prefix(static_cast<size_t>(w));
  }
  return out;
}

}  // namespace

std::string EscapeControls(std::string_view s, bool keepNewlines) {
  return escapeControls(s, {.tab = true, .newline = keepNewlines});
}

std::string EscapeCell(std::string_view s) { return escapeControls(s, {}); }

std::string CutCell(std::string_view s, int maxLen, bool noTruncate) {
  if (noTruncate) return EscapeCell(s);
  if (maxLen < 0) maxLen = 0;
  // The cut of truncateString: whole graphemes within maxLen-3 bytes, then
  // the dots.
  const bool cut = s.size() > static_cast<size_t>(maxLen);
  const std::string_view kept =
      cut ? s.substr(0, WholeGraphemeBytes(s, maxLen > 3 ? static_cast<size_t>(maxLen - 3) : 0))
          : s;
  const std::string_view dots = cut ? "..." : "";
  std::string cell = EscapeCell(kept);
  // No text takes more cells than it has bytes.
  const size_t most = static_cast<size_t>(maxLen) - dots.size();
  if (dots.size() <= static_cast<size_t>(maxLen) &&
      (cell.size() <= most || DisplayWidth(cell) <= static_cast<int>(most))) {
    return cell.append(dots);
  }
  // The escapes made the cell wider than its column: it is cut again, at a
  // whole grapheme or escape, to the column's width with the dots.
  const int room = maxLen > 3 ? maxLen - 3 : 0;
  std::string out;
  int width = 0;
  for (std::string_view rest = kept; !rest.empty();) {
    const Grapheme g = NextGrapheme(rest);
    const std::string piece = EscapeCell(rest.substr(0, g.size));
    // An escape always lengthens what it stands for.
    const int piece_width = piece.size() == g.size ? g.width : DisplayWidth(piece);
    if (width + piece_width > room) break;
    out += piece;
    width += piece_width;
    rest.remove_prefix(g.size);
  }
  return out + "...";
}

}  // namespace velmora::base
