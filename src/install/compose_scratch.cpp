/*
 * Gives the server in an existing docker-compose.yml a named Docker volume at /tmp, or refuses
 * with a reason when the layout or the temporary-storage settings are not ones it can handle. The
 * step reads the Compose file and .env, and the analysis turns them into either a refusal or a
 * queue of line insertions. The edited text goes through the same analysis again, and its entry
 * counts must equal those of the first pass plus the additions. Overlays and the process
 * environment are checked last, before the write. A refusal leaves the file alone and does not
 * fail the step.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "base/os_error.h"
#include "host/executor.h"
#include "host/logger.h"
#include "host/probes.h"
#include "install/compose_editor.h"
#include "install/compose_reconcile.h"
#include "install/step.h"
#include "install/yaml_tree.h"
#include "net/context.h"

namespace velmora::install {

namespace {

using yaml::Kind;
using yaml::Node;

// An existing mount counts as standard only if its text equals this exactly.
// "velmora-scratch:/tmp:rw" has the same target but is refused as custom.
constexpr std::string_view kScratchMount = "velmora-scratch:/tmp";
constexpr std::string_view kNotRecognized =
    "the Compose layout is not recognized; configure a disk-backed /tmp mount manually";
constexpr std::string_view kTempDirKeys[] = {"TMPDIR", "TMP", "TEMP"};
constexpr const char* kJVMKeys[] = {"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"};

std::string_view trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

bool isTempDirKey(std::string_view key) {
  for (auto k : kTempDirKeys) {
    if (key == k) return true;
  }
  return false;
}

// Accepts a null pointer, so the value of a failed lookup can be passed in directly.
bool isStrScalar(const Node* n) { return n && n->kind == Kind::Scalar && n->tag == "!!str"; }

bool isBlockMapping(const Node* n) { return n && n->kind == Kind::Mapping && n->plainBlock; }

// Children alternate between key and value, so six children make three entries. A null node counts
// as zero.
std::size_t entryCount(const Node* n) { return n ? n->children.size() / 2 : 0; }

// Lines split at line feeds only, as an environment file is read.
template <typename F>
void forEachEnvLine(std::string_view content, F f) {
  std::size_t pos = 0;
  // The bound is inclusive so that text after the last line feed is also delivered: "a\n" yields
  // "a" and then an empty line, and empty content yields one empty line.
  while (pos <= content.size()) {
    std::size_t nl = content.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    f(content.substr(pos, end - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// The lexically cleaned form of an absolute slash-separated path.
std::string cleanPath(std::string_view p) {
  // Cleaning lets a roundabout target be compared by plain string: "/data/../tmp/" becomes "/tmp".
  // A ".." at the root is dropped, so "/../x" becomes "/x".
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= p.size()) {
    std::size_t slash = p.find('/', pos);
    std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    std::string_view part = p.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string out;
  for (auto part : parts) {
    out += '/';
    out += part;
  }
  return out.empty() ? "/" : out;
}

// Aliases, merge keys and tags outside the standard set.
bool hasScratchInheritance(const Node& n) {
  if (n.kind == Kind::Alias || n.tag == "!!merge") return true;
  // An untagged node and tags such as "!!str" pass, while an application tag such as "!reset"
  // counts as inheritance because it can change how Compose merges the value.
  if (!n.tag.empty() && !n.tag.starts_with("!!")) return true;
  for (const Node* c : n.children) {
    if (hasScratchInheritance(*c)) return true;
  }
  return false;
}

// The container path a mount targets, or nullopt when it cannot be known
// without the operator.
std::optional<std::string> scratchMountTarget(const Node& mount) {
  std::string target;
  if (mount.kind == Kind::Mapping) {
    auto t = yaml::MappingEntry(&mount, "target");
    // Compose would substitute a "$" expression later, so the path is not known here.
    if (!t.value || t.value->kind != Kind::Scalar || contains(t.value->text, "$")) {
      return std::nullopt;
    }
    target = t.value->text;
  } else if (isStrScalar(&mount) && !contains(mount.text, "$")) {
    std::vector<std::string_view> parts;
    std::string_view s = mount.text;
    for (std::size_t pos = 0;;) {
      std::size_t c = s.find(':', pos);
      parts.push_back(
          s.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
      if (c == std::string_view::npos) break;
      pos = c + 1;
    }
    // A single part is the container path itself. With two or three parts the second is the
    // target, so "data:/tmp:ro" gives "/tmp".
    if (parts.size() == 1) {
      target = parts[0];
    } else if (parts.size() <= 3) {
      target = parts[1];
    } else {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  if (!target.starts_with("/")) return std::nullopt;
  return cleanPath(target);
}

// Checks the server's environment block first and then .env, and returns the first reason found,
// or an empty string.
std::string scratchBaseEnvironmentConflict(const Node& server, std::string_view env) {
  if (const Node* e = yaml::MappingEntry(&server, "environment").value) {
    if (e->kind == Kind::Sequence) {
      for (const Node* item : e->children) {
        if (!isStrScalar(item)) {
          return "unrecognized server environment settings need manual storage review";
        }
        std::string_view t = item->text;
        std::size_t eq = t.find('=');
        // An item without "=" has eq at npos, so the whole item becomes the key. Compose takes the
        // value of such an item from outside the file, hence the unresolved flag passed below.
        std::string_view key = t.substr(0, eq);
        if (contains(key, "$"))
          return "unresolved server environment keys need manual storage review";
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : t.substr(eq + 1);
        auto r = scratchEnvironmentValueConflict(key, value, eq == std::string_view::npos);
        if (!r.empty()) return r;
      }
    } else if (e->kind == Kind::Mapping) {
      for (std::size_t i = 0; i + 1 < e->children.size(); i += 2) {
        const Node* k = e->children[i];
        const Node* v = e->children[i + 1];
        if (contains(k->text, "$"))
          return "unresolved server environment keys need manual storage review";
        // Null and other non-string values are passed as unresolved. That matters only for the JVM
        // keys: a bare "OTEL_SERVICE_NAME:" passes, a bare "JAVA_TOOL_OPTIONS:" is refused.
        auto r = scratchEnvironmentValueConflict(k->text, isStrScalar(v) ? v->text : "",
                                                 !isStrScalar(v));
        if (!r.empty()) return r;
      }
    } else {
      return "unresolved server environment settings need manual storage review";
    }
  }
  std::string found;
  forEachEnvLine(env, [&](std::string_view line) {
    // The line walk has no early exit, so this guard keeps the first reason and skips the
    // remaining lines.
    if (!found.empty()) return;
    std::string_view t = trim(line);
    if (t.starts_with("export ")) t = trim(t.substr(7));
    std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return;
    // A commented-out setting falls through here, since its key is then "# JAVA_TOOL_OPTIONS" and
    // matches none of the JVM names.
    if (!scratchJVMEnvironmentKey(trim(t.substr(0, eq)))) return;
    std::string_view value = t.substr(eq + 1);
    if (contains(value, "$") || contains(value, "@")) {
      found = "unresolved JVM environment settings in .env need manual storage review";
    }
  });
  return found;
}

// What the analysis saw, so that an edit can be checked against it.
struct scratchShape {
  // A count stays zero when its block is absent. A server without a volumes block therefore has
  // mounts 0 before an edit and must have mounts 1 after it.
  std::size_t rootKeys = 0, serviceKeys = 0, serverKeys = 0, mounts = 0, declarations = 0;
  bool standardMount = false, declared = false, serverVolumes = false, rootVolumes = false;
};

// Each queue entry pairs a zero-based line index with the lines to go after that line. On an early
// refusal the shape is empty or only partly filled, but it is complete when the reason is
// kScratchAlreadyMounted.
struct scratchAnalysis {
  std::string reason;  // empty: the edit below applies
  scratchShape shape;
  std::vector<queuedLines> queue;
};

// Works from the raw text to the structure: a line scan, the YAML parse, the generated service
// block, the environment and finally the volumes. The lines argument must come from the same text
// as compose, because node line numbers are used to index it.
scratchAnalysis analyseComposeScratch(std::string_view compose, std::string_view env,
                                      const std::vector<composeLine>& lines) {
  scratchAnalysis a;
  // Returns a copy of the shared result, so whatever was recorded in the shape before the refusal
  // travels with it. The already-mounted case depends on this.
  auto refuse = [&](std::string_view why) {
    a.reason = std::string(why);
    return a;
  };
  // Scanning raw lines finds the property wherever it is written, even in another service or a
  // list item, without knowing which key holds it.
  for (const auto& l : lines) {
    if (!isCommentLine(l.text) && contains(l.text, "java.io.tmpdir")) {
      return refuse("an explicit JVM temporary directory is configured");
    }
  }
  bool envTmpdir = false;
  forEachEnvLine(env, [&](std::string_view line) {
    if (!isCommentLine(line) && contains(line, "java.io.tmpdir")) envTmpdir = true;
  });
  if (envTmpdir) return refuse("an explicit JVM temporary directory is configured");

  yaml::Decoder dec(compose);
  auto first = dec.Next();
  if (!first || !*first || (*first)->document().children.size() != 1) return refuse(kNotRecognized);
  auto further = dec.Next();
  // The second read must succeed and yield nothing. A read error after the first document is
  // refused here too.
  if (!further || *further) {
    return refuse("multiple YAML documents are not supported for automatic storage updates");
  }
  const Node& root = *(*first)->document().children[0];
  if (!yaml::FullDecode(root) || hasScratchInheritance(root)) {
    return refuse("duplicate keys, aliases, or inherited configuration need manual storage review");
  }
  if (yaml::MappingEntry(&root, "include").key) {
    return refuse("included Compose files need manual storage review");
  }
  // New root-level volumes are appended after the last line, and behind an explicit "..." they
  // would fall outside the document.
  for (const auto& l : lines) {
    if (trim(l.text) == "...")
      return refuse("explicit YAML document endings need manual storage review");
  }
  // Compares the complete line, so other indentation or a trailing comment is a mismatch. The
  // inserted lines have fixed indentation and fit only below keys written exactly this way. The
  // range check guards the step from one-based node lines to the zero-based vector.
  auto lineReads = [&](const Node* key, std::string_view text) {
    return key && key->line >= 1 && key->line <= static_cast<int>(lines.size()) &&
           lines[key->line - 1].text == text;
  };

  auto services = yaml::MappingEntry(&root, "services");
  auto server = yaml::MappingEntry(services.value, "server");
  if (!isBlockMapping(services.value) || !lineReads(services.key, "services:") ||
      !isBlockMapping(server.value) || !lineReads(server.key, "  server:")) {
    return refuse(
        "the generated services.server block was not found; configure a disk-backed /tmp mount "
        "manually");
  }
  const Node& srv = *server.value;
  // The generated template names the container "velmora-", the profile and "-server", and sets an
  // image. Both marks are required before the service is treated as the installer's.
  auto name = yaml::MappingEntry(&srv, "container_name");
  if (!name.value || name.value->kind != Kind::Scalar ||
      !name.value->text.starts_with("velmora-") || !yaml::MappingEntry(&srv, "image").key) {
    return refuse("the server is not recognized as an installer-generated service");
  }
  // These keys can mount something over /tmp, pull settings in from elsewhere or change how the
  // JVM is launched, none of which the later checks would see.
  for (auto k : {"tmpfs", "volumes_from", "extends", "env_file", "command", "entrypoint"}) {
    if (yaml::MappingEntry(&srv, k).key) {
      return refuse("custom server storage or launch configuration needs manual storage review");
    }
  }
  if (auto r = scratchBaseEnvironmentConflict(srv, env); !r.empty()) return refuse(r);

  scratchShape& s = a.shape;
  s.rootKeys = entryCount(&root);
  s.serviceKeys = entryCount(services.value);
  s.serverKeys = entryCount(&srv);
  auto decls = yaml::MappingEntry(&root, "volumes");
  if (decls.key) {
    // A flow mapping such as "volumes: {}" or a bare "volumes:" is refused, since only a block
    // mapping is known to take further indented lines.
    if (!isBlockMapping(decls.value) || !lineReads(decls.key, "volumes:")) {
      return refuse("the volume declarations need manual storage review");
    }
    s.rootVolumes = true;
    s.declarations = entryCount(decls.value);
    if (auto d = yaml::MappingEntry(decls.value, kScratchVolume); d.key) {
      const Node* v = d.value;
      // Three forms count as the standard declaration: a bare key, an empty mapping, and a mapping
      // whose sole entry is "driver: local". Extra options or "external: true" are refused.
      bool ok = (v->kind == Kind::Scalar && v->tag == "!!null") ||
                (v->kind == Kind::Mapping && v->children.empty());
      if (!ok && v->kind == Kind::Mapping && v->children.size() == 2) {
        const Node* k = v->children[0];
        ok = k->kind == Kind::Scalar && k->text == "driver" && isStrScalar(v->children[1]) &&
             v->children[1]->text == "local";
      }
      if (!ok)
        return refuse("the custom velmora-scratch volume declaration needs manual storage review");
      s.declared = true;
    }
  }
  auto mounts = yaml::MappingEntry(&srv, "volumes");
  if (mounts.key) {
    if (mounts.value->kind != Kind::Sequence || !mounts.value->plainBlock ||
        !lineReads(mounts.key, "    volumes:")) {
      return refuse("the server mounts need manual storage review");
    }
    s.serverVolumes = true;
    s.mounts = mounts.value->children.size();
    for (const Node* m : mounts.value->children) {
      auto target = scratchMountTarget(*m);
      // One unresolved target stops the whole edit, because it might turn out to be /tmp.
      if (!target) return refuse("a mount target cannot be safely resolved without operator input");
      // A mount at "/" would cover /tmp, and one below it, such as "/tmp/work", would overlap. The
      // slash in the prefix keeps "/tmpfiles" out of the match.
      if (*target == "/" || *target == "/tmp" || target->starts_with("/tmp/")) {
        if (m->kind != Kind::Scalar || m->text != kScratchMount || s.standardMount) {
          return refuse(
              "custom or duplicate server mounts for temporary storage need manual review");
        }
        s.standardMount = true;
      }
    }
  }
  // Reports that nothing is left to do. This is also the outcome that reconcileComposeScratch
  // demands when it reads its own edit back.
  if (s.standardMount && s.declared) return refuse(kScratchAlreadyMounted);

  if (!s.standardMount) {
    // With an existing list the mount becomes its first item, directly below "volumes:". Otherwise
    // a new block goes directly below "  server:".
    if (s.serverVolumes) {
      a.queue.push_back({mounts.key->line - 1, {"      - velmora-scratch:/tmp"}});
    } else {
      a.queue.push_back({server.key->line - 1, {"    volumes:", "      - velmora-scratch:/tmp"}});
    }
  }
  // The mount and the declaration are handled separately, so a file that has just one of them
  // receives only the other. A missing root block is added after the last line, with a blank line
  // in front.
  if (s.rootVolumes && !s.declared) {
    a.queue.push_back({decls.key->line - 1, {"  velmora-scratch:", "    driver: local"}});
  } else if (!s.rootVolumes) {
    a.queue.push_back({static_cast<int>(lines.size()) - 1,
                       {"", "volumes:", "  velmora-scratch:", "    driver: local"}});
  }
  return a;
}

}  // namespace

bool scratchJVMEnvironmentKey(std::string_view key) {
  for (auto k : kJVMKeys) {
    if (key == k) return true;
  }
  return false;
}

// A temporary-directory key conflicts whatever its value is, even an empty one. A JVM key
// conflicts only if its value cannot be read in full here: "-Xmx2g" passes, "$OPTS" does not.
std::string scratchEnvironmentValueConflict(std::string_view key, std::string_view value,
                                            bool unresolved) {
  if (isTempDirKey(key)) {
    return "custom temporary-directory environment settings need manual storage review";
  }
  if (!scratchJVMEnvironmentKey(key)) return {};
  // This is the pass-through the installer's template writes. It contains "$" but is accepted, as
  // the values that can fill it are checked in .env and in the process environment.
  if (key == "JAVA_TOOL_OPTIONS" && !unresolved && value == "${JAVA_TOOL_OPTIONS:-}") return {};
  if (unresolved || contains(value, "@") || contains(value, "$")) {
    return "custom or unresolved JVM environment settings need manual storage review";
  }
  return {};
}

// The returned content is the unchanged input whenever the reason is not empty, so callers can
// detect an edit by comparing content.
scratchResult reconcileComposeScratch(std::string_view compose, std::string_view env) {
  auto lines = composeLines(compose);
  auto a = analyseComposeScratch(compose, env, lines);
  if (!a.reason.empty()) return {std::string(compose), a.reason};
  std::string merged = insertComposeLines(compose, lines, a.queue, 128);
  // The edit assumes the installer's indentation. Read the result back: it
  // must hold exactly the old entries plus the standard mount and
  // declaration, or the file is left as it was.
  auto mergedLines = composeLines(merged);
  auto b = analyseComposeScratch(merged, env, mergedLines);
  const scratchShape &o = a.shape, &n = b.shape;
  // For example, a server with two mounts in a file without root volumes must come back with three
  // mounts, one more root key, one declaration and the same number of server keys.
  bool asExpected =
      b.reason == kScratchAlreadyMounted && n.rootKeys == o.rootKeys + (o.rootVolumes ? 0 : 1) &&
      n.serviceKeys == o.serviceKeys && n.serverKeys == o.serverKeys + (o.serverVolumes ? 0 : 1) &&
      n.mounts == o.mounts + (o.standardMount ? 0 : 1) &&
      n.declarations == o.declarations + (o.declared ? 0 : 1);
  if (!asExpected) return {std::string(compose), std::string(kNotRecognized)};
  return {std::move(merged), ""};
}

std::string scratchOverlayConflict(std::string_view overlay) {
  yaml::Decoder dec(overlay);
  auto first = dec.Next();
  if (!first || !*first || (*first)->document().children.size() != 1) {
    return "unrecognized YAML needs manual storage review";
  }
  auto further = dec.Next();
  if (!further || *further) return "multiple YAML documents need manual storage review";
  const Node& root = *(*first)->document().children[0];
  if (root.kind != Kind::Mapping || !yaml::FullDecode(root) || hasScratchInheritance(root)) {
    return "duplicate keys, aliases, or inheritance need manual storage review";
  }
  if (yaml::MappingEntry(&root, "include").key || yaml::MappingEntry(&root, "volumes").key) {
    return "custom or included volume definitions need manual storage review";
  }
  const Node* services = yaml::MappingEntry(&root, "services").value;
  if (!services || services->kind != Kind::Mapping)
    return "unrecognized services need manual storage review";
  auto server = yaml::MappingEntry(services, "server");
  // An overlay that does not touch the server cannot alter its mounts or environment.
  if (!server.key) return {};
  if (server.value->kind != Kind::Mapping)
    return "unrecognized server settings need manual storage review";
  for (auto k :
       {"volumes", "tmpfs", "volumes_from", "extends", "env_file", "command", "entrypoint"}) {
    if (yaml::MappingEntry(server.value, k).key) {
      return "custom server storage or launch settings were preserved";
    }
  }
  auto env = yaml::MappingEntry(server.value, "environment");
  if (env.key) {
    const Node* e = env.value;
    if (e->kind != Kind::Mapping && e->kind != Kind::Sequence) {
      return "interpolated environment settings need manual storage review";
    }
    // One loop serves both forms. In a sequence each child is "KEY=value" and is cut at "="; in a
    // mapping the children are keys and values in turn, and a key without "=" is compared whole.
    for (const Node* c : e->children) {
      std::string_view t = c->text;
      std::string_view name = t.substr(0, t.find('='));
      if (contains(t, "java.io.tmpdir") || scratchJVMEnvironmentKey(name) || isTempDirKey(name)) {
        return "custom temporary-directory or JVM environment settings were preserved";
      }
    }
  }
  return {};
}

// Compose prefers process variables over .env when it fills in expressions, so these values can
// reach the server too. Without a lookup function no conflict is reported, and if several keys
// conflict the last one decides the reason.
std::string scratchProcessEnvironmentConflict(const base::EnvLookup& env) {
  std::string reason;
  if (!env) return reason;
  for (const char* k : kJVMKeys) {
    const std::string v = env(k);
    if (contains(v, "java.io.tmpdir")) {
      reason = "the process environment selects a JVM temporary directory";
    } else if (contains(v, "$") || contains(v, "@")) {
      reason = "unresolved process JVM environment settings need manual storage review";
    }
  }
  return reason;
}

Status step_ReconcileComposeScratch::Run(Logger& log) {
  std::string path = InstallDir + "/docker-compose.yml";
  auto compose = readComposeFile(path);
  if (!compose) return WrapErr("read Docker Compose scratch configuration", compose.error());
  // The outer result carries read errors and the inner optional tells whether the file exists. A
  // missing Compose file is only a warning, and a missing .env counts as empty.
  if (!*compose) {
    log.Warning("Scratch storage unchanged: {} is missing", path);
    return Ok();
  }
  auto env = readComposeFile(InstallDir + "/.env");
  if (!env) return WrapErr("read environment before reconciling scratch storage", env.error());
  const std::string& original = **compose;
  auto r = reconcileComposeScratch(original, env->value_or(""));
  bool changed = r.content != original;
  // An overlay can override the mount whether it is new or already present, so both cases need the
  // check. After any other refusal there is nothing more to decide.
  if (changed || r.reason == kScratchAlreadyMounted) {
    for (const auto& name : overlayFiles) {
      std::string overlayPath = InstallDir + "/" + name;
      auto overlay = readComposeFile(overlayPath);
      // Unlike the base file, a listed overlay has to exist, so absence is turned into an error
      // with the system's ENOENT text.
      if (overlay && !*overlay) {
        overlay = std::unexpected(Error("open " + overlayPath + ": " + base::ErrnoText(ENOENT)));
      }
      if (!overlay) {
        return WrapErr("read active Compose overlay " + name + " before updating scratch storage",
                       overlay.error());
      }
      if (auto c = scratchOverlayConflict(**overlay); !c.empty()) {
        r = {original, "active Compose overlay " + name + ": " + c};
        break;
      }
    }
    if (auto p = scratchProcessEnvironmentConflict(host_.env); !p.empty()) r = {original, p};
    // Computed again because a conflict above may have put the original content back.
    changed = r.content != original;
  }
  if (!changed) {
    if (r.reason == kScratchAlreadyMounted) {
      log.Info("Scratch storage unchanged: {}", r.reason);
    } else {
      log.Warning(
          "Scratch storage unchanged: {}. Review the server's temporary storage manually; "
          "it must be disk-backed and writable by the server",
          r.reason);
    }
    return Ok();
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return WrapErr("stat Docker Compose scratch configuration",
                   Error("stat " + path + ": " + base::ErrnoText(errno)));
  }
  auto ex = host::ExecutorOrDefault(ex_, false, host_.env, net::Context());
  // The mask strips the file type and keeps the permission bits, so a mode of 0100600 is passed on
  // as 0600 and a private file is not opened up.
  if (auto w = ex->WriteFile(&log, path, r.content, st.st_mode & 07777); !w) {
    return WrapErr("update Docker Compose scratch storage", w.error());
  }
  log.Success("Added project-scoped Docker volume {} at the server's /tmp", kScratchVolume);
  return Ok();
}

}  // namespace velmora::install
