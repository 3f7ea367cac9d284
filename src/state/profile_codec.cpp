// The only translation unit that compiles the TOML library.
#define TOML_HEADER_ONLY 1
#include <utility>

#include <toml++/toml.h>

#include <fmt/format.h>

#include "base/nesting.h"
#include "base/quoted.h"
#include "base/text.h"
#include "state/profile.h"
#include "state/profile_codec.h"

namespace velmora::state {

namespace {

const char* typeName(toml::node_type t) {
  switch (t) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

// Holds the source name by reference, so a Decoder must not outlive the string given to its
// constructor.
class Decoder {
 public:
  explicit Decoder(const std::string& source) : source_(source) {}

  // A missing key is not an error and leaves out as the caller set it. A value of another type
  // fails and is named by its dotted path, such as profiles.a.api_key.
  Status str(const toml::table& t, std::string_view key, const std::string& where,
             std::string& out) const {
    const toml::node* n = t.get(key);
    if (n == nullptr) return Ok();
    if (const auto* s = n->as_string()) {
      out = s->get();
      return Ok();
    }
    return typeError(where.empty() ? std::string(key) : where + "." + std::string(key), "string",
                     *n);
  }

  Status typeError(const std::string& where, std::string_view want, const toml::node& n) const {
    const auto& at = n.source().begin;
    return Failf("failed to decode {} at line {}, column {}: {}: expected a {}, found {}", source_,
                 at.line, at.column, where, want, typeName(n.type()));
  }

 private:
  const std::string& source_;
};

Status checkUTF8(std::string_view what, std::string_view name, std::string_view value) {
  if (base::ValidUTF8(value)) return Ok();
  return Failf("cannot write {} of profile {}: not valid UTF-8", what, base::Quote(name));
}

}  // namespace

// Works in three steps: a nesting check, the parse, then a walk over the known keys that ends at
// the first wrong type. The current name is not checked against the profiles; GetCurrentProfile
// reports one without an entry.
Result<ProfileSet> decodeProfileSetToml(std::string_view content, const std::string& sourcePath) {
  // The parser recurses on nested tables and dotted keys.
  if (auto deep = base::CheckTOMLNesting(content); !deep) {
    return Failf("failed to parse {}: {}", sourcePath, deep.error().message());
  }
  toml::table root;
  // toml::parse throws on bad syntax; the exception is turned into an ordinary error with its
  // position here.
  try {
    root = toml::parse(content, sourcePath);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    return Failf("failed to parse {} at line {}, column {}: {}", sourcePath, at.line, at.column,
                 e.description());
  }

  Decoder dec(sourcePath);
  ProfileSet set;
  VELMORA_TRY(dec.str(root, "current_profile", "", set.CurrentProfile));

  const toml::node* profiles = root.get("profiles");
  if (profiles == nullptr) return set;
  const toml::table* ptable = profiles->as_table();
  // typeError returns a Status, so its error is taken out and wrapped again to fit the Result of
  // this function.
  if (ptable == nullptr) return Fail(dec.typeError("profiles", "table", *profiles).error());

  for (const auto& [key, node] : *ptable) {
    const std::string name(key.str());
    const std::string where = "profiles." + name;
    const toml::table* t = node.as_table();
    if (t == nullptr) return Fail(dec.typeError(where, "table", node).error());
    Profile p;
    p.Name = name;
    VELMORA_TRY(dec.str(*t, "server_url", where, p.ServerURL));
    VELMORA_TRY(dec.str(*t, "api_key", where, p.APIKey));
    VELMORA_TRY(dec.str(*t, "install_type", where, p.InstallType));
    // The presence of the table is what counts: an empty local_docker table still sets
    // LocalDocker, with an empty Path, and the encoder writes it back.
    if (const toml::node* ld = t->get("local_docker")) {
      const toml::table* ldt = ld->as_table();
      if (ldt == nullptr) return Fail(dec.typeError(where + ".local_docker", "table", *ld).error());
      LocalDockerConfig cfg;
      VELMORA_TRY(dec.str(*ldt, "path", where + ".local_docker", cfg.Path));
      p.LocalDocker = std::move(cfg);
    }
    // TOML keys are unique within a table, so emplace finds no earlier entry of that name.
    set.Profiles.emplace(name, std::move(p));
  }
  return set;
}

namespace {

// A TOML basic string: quotes, backslashes and every control character
// escaped, line and paragraph separators too, so that the text stays on one
// line and reads back byte for byte. The text must be valid UTF-8.
std::string basicString(std::string_view s) {
  std::string out;
  base::AppendQuoted(out, s, "\b\t\n\f\r", [](std::string& o, char32_t r, std::string_view) {
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f) || r == 0x2028 || r == 0x2029) {
      o += fmt::format("\\u{:04X}", static_cast<unsigned>(r));
      return true;
    }
    return false;
  });
  return out;
}

// A key: bare when it is made only of the bare-key characters, else quoted.
std::string tomlKey(std::string_view k) {
  // An empty key has to be quoted, and so has one with a dot, since a bare a.b would mean b inside
  // table a. velmora-3 stays bare.
  bool bare = !k.empty();
  for (char c : k) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) bare = false;
  }
  return bare ? std::string(k) : basicString(k);
}

}  // namespace

// Builds the whole text anew from the set, so comments and unknown keys in the old file do not
// survive an update. Profiles come out in map order, which gives equal sets the same text.
Result<std::string> encodeProfileSetToml(const ProfileSet& set) {
  // TOML strings are UTF-8: other bytes would be stored as different
  // characters, so the value read back would not be the one given. Such a
  // set is refused before anything is written.
  if (!base::ValidUTF8(set.CurrentProfile)) {
    return Fail("cannot write current profile name: not valid UTF-8");
  }
  std::string out = "current_profile = " + basicString(set.CurrentProfile) + "\n";
  if (set.Profiles.empty()) out += "\n[profiles]\n";
  for (const auto& [name, p] : set.Profiles) {
    // These checks run before the values are quoted, because basicString requires valid UTF-8.
    VELMORA_TRY(checkUTF8("name", name, name));
    VELMORA_TRY(checkUTF8("server URL", name, p.ServerURL));
    VELMORA_TRY(checkUTF8("API key", name, p.APIKey));
    VELMORA_TRY(checkUTF8("install type", name, p.InstallType));
    const std::string header = "profiles." + tomlKey(name);
    out += "\n[" + header + "]\n";
    out += "server_url = " + basicString(p.ServerURL) + "\n";
    if (!p.APIKey.empty()) out += "api_key = " + basicString(p.APIKey) + "\n";
    if (!p.InstallType.empty()) out += "install_type = " + basicString(p.InstallType) + "\n";
    if (p.LocalDocker) {
      VELMORA_TRY(checkUTF8("install path", name, p.LocalDocker->Path));
      // The sub-table follows the profile's own keys because a TOML key belongs to the nearest
      // header above it; a server_url written after this header would land in local_docker.
      out += "\n[" + header + ".local_docker]\n";
      out += "path = " + basicString(p.LocalDocker->Path) + "\n";
    }
  }
  return out;
}

}  // namespace velmora::state
