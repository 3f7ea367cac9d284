/*
 * Turns version text into numbers and identifier lists, and ranks two parsed versions.
 * ParseVersion cuts the text from the right, first build, then pre-release, then the numbers; its
 * helpers also get the whole text, but only to quote it in errors. CompareVersions relies on rules
 * enforced while parsing, above all the ban on leading zeros, so a Version filled in by hand must
 * keep them too.
 */
#include "upgrade/semver.h"

#include <charconv>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::upgrade {

namespace {

bool isIdentChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text is not a number, which makes parseNumber refuse the empty piece in "1..2".
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty pieces are kept: "1..2" gives three pieces and "" gives one empty piece, which lets
// callers reject them. The pieces are views into s, so its text must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return out;
}

Result<std::uint64_t> parseNumber(std::string_view s, std::string_view whole) {
  if (!allDigits(s)) return Failf("invalid semantic version {}", base::Quote(whole));
  if (s.size() > 1 && s[0] == '0') {
    return Failf("invalid semantic version {}: numbers may not have leading zeros",
                 base::Quote(whole));
  }
  std::uint64_t v = 0;
  // A value beyond 64 bits, such as 18446744073709551616, is reported as an error instead of
  // wrapping.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) {
    return Failf("invalid semantic version {}: number out of range", base::Quote(whole));
  }
  return v;
}

Status checkIdentifiers(std::string_view list, bool numericNoLeadingZero, std::string_view whole) {
  for (std::string_view id : split(list, '.')) {
    if (id.empty())
      return Failf("invalid semantic version {}: empty identifier", base::Quote(whole));
    for (char c : id) {
      if (!isIdentChar(c)) {
        return Failf("invalid semantic version {}: invalid character", base::Quote(whole));
      }
    }
    // Applies to pre-releases only: "rc.01" is refused, while the build "001" passes. A single "0"
    // is allowed.
    if (numericNoLeadingZero && allDigits(id) && id.size() > 1 && id[0] == '0') {
      return Failf("invalid semantic version {}: numeric identifier has a leading zero",
                   base::Quote(whole));
    }
  }
  return Ok();
}

}  // namespace

std::string Version::String() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!prerelease.empty()) out += "-" + prerelease;
  if (!build.empty()) out += "+" + build;
  return out;
}

Result<Version> ParseVersion(std::string_view text) {
  std::string_view s = text;
  if (s.starts_with('v')) s.remove_prefix(1);
  Version v;
  // The build part is cut off first because it may hold a dash: in "1.0.0+a-b" a search for the
  // dash would otherwise find a pre-release "b".
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    v.build = std::string(s.substr(plus + 1));
    s = s.substr(0, plus);
    VELMORA_TRY(checkIdentifiers(v.build, false, text));
  }
  // The first dash ends the numbers and later ones belong to the identifiers, so "1.0.0-rc-1" has
  // the pre-release "rc-1". A bare "1.0.0-" fails as an empty identifier.
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    v.prerelease = std::string(s.substr(dash + 1));
    s = s.substr(0, dash);
    VELMORA_TRY(checkIdentifiers(v.prerelease, true, text));
  }
  auto parts = split(s, '.');
  if (parts.size() > 3) return Failf("invalid semantic version {}", base::Quote(text));
  // Numbers that are left out keep their default of 0, so "v1.2" becomes 1.2.0.
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < parts.size(); ++i) {
    auto n = parseNumber(parts[i], text);
    if (!n) return std::unexpected(n.error());
    *fields[i] = *n;
  }
  return v;
}

Result<Version> ParseReleaseVersion(std::string_view text) {
  if (text.starts_with("server-v")) text.remove_prefix(8);
  return ParseVersion(text);
}

int CompareVersions(const Version& a, const Version& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  if (a.prerelease.empty() || b.prerelease.empty()) {
    // A release sorts after any of its pre-releases.
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  }
  // The first differing pair decides. For "rc.2" and "rc.10" the second pair has lengths 1 and 2,
  // giving -1, where plain text order would put "rc.10" first. Staying with text also avoids
  // overflow, as these numbers have no upper limit.
  auto x = split(a.prerelease, '.');
  auto y = split(b.prerelease, '.');
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool xn = allDigits(x[i]);
    bool yn = allDigits(y[i]);
    if (xn && yn) {
      // No leading zeros: a longer number is larger.
      if (x[i].size() != y[i].size()) return x[i].size() < y[i].size() ? -1 : 1;
      if (int c = x[i].compare(y[i])) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers sort before alphanumeric ones
    } else if (int c = x[i].compare(y[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // With all shared identifiers equal, the longer list is larger: "alpha" sorts before "alpha.1".
  return cmp(x.size(), y.size());
}

std::string formatVersionForDisplay(const Version& v) {
  // Build metadata is dropped in this short form.
  if (v.major == 0 && v.minor == 0 && v.patch == 0 && !v.prerelease.empty()) return v.prerelease;
  return v.String();
}

}  // namespace velmora::upgrade
