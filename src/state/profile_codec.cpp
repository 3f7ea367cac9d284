// The only translation unit that compiles the TOML library.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <sstream>

#include "base/text.h"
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

class Decoder {
 public:
  explicit Decoder(const std::string& source) : source_(source) {}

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

Result<ProfileSet> decodeProfileSetToml(std::string_view content, const std::string& sourcePath) {
  toml::table root;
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
    if (const toml::node* ld = t->get("local_docker")) {
      const toml::table* ldt = ld->as_table();
      if (ldt == nullptr) return Fail(dec.typeError(where + ".local_docker", "table", *ld).error());
      LocalDockerConfig cfg;
      VELMORA_TRY(dec.str(*ldt, "path", where + ".local_docker", cfg.Path));
      p.LocalDocker = std::move(cfg);
    }
    set.Profiles.emplace(name, std::move(p));
  }
  return set;
}

Result<std::string> encodeProfileSetToml(const ProfileSet& set) {
  // TOML strings are UTF-8: the writer would store other bytes as different
  // characters, so the value read back would not be the one given. Such a
  // set is refused before anything is written.
  if (!base::ValidUTF8(set.CurrentProfile)) {
    return Fail("cannot write current profile name: not valid UTF-8");
  }
  toml::table profiles;
  for (const auto& [name, p] : set.Profiles) {
    VELMORA_TRY(checkUTF8("name", name, name));
    VELMORA_TRY(checkUTF8("server URL", name, p.ServerURL));
    VELMORA_TRY(checkUTF8("API key", name, p.APIKey));
    VELMORA_TRY(checkUTF8("install type", name, p.InstallType));
    toml::table t;
    t.insert("server_url", p.ServerURL);
    if (!p.APIKey.empty()) t.insert("api_key", p.APIKey);
    if (!p.InstallType.empty()) t.insert("install_type", p.InstallType);
    if (p.LocalDocker) {
      VELMORA_TRY(checkUTF8("install path", name, p.LocalDocker->Path));
      t.insert("local_docker", toml::table{{"path", p.LocalDocker->Path}});
    }
    profiles.insert(name, std::move(t));
  }
  toml::table root;
  root.insert("current_profile", set.CurrentProfile);
  root.insert("profiles", std::move(profiles));

  // Plain basic strings only: the writer's multi-line and literal forms do not
  // keep every value (a leading line break is dropped when read back).
  std::ostringstream os;
  os << toml::toml_formatter(root, toml::format_flags::none) << "\n";
  return os.str();
}

}  // namespace velmora::state
