/*
 * Adds server settings missing from an installed docker-compose.yml, with the embedded template as
 * the source of both the keys and the exact lines. managedServerSettingsOf turns the template into
 * an ordered list, reconcileServerSettings compares that list with the file's text and builds the
 * merged text, and Run does the reading, reporting and writing. Only the presence of a key is
 * checked, so values already in the file are kept. Run acts on two result fields: an unrecognized
 * layout gives a warning, and an empty added list means nothing is written.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "host/executor.h"
#include "host/logger.h"
#include "install/compose_editor.h"
#include "install/compose_reconcile.h"
#include "install/compose_templates.h"
#include "install/step.h"
#include "net/context.h"
#include "state/paths.h"

namespace velmora::install {

Result<std::optional<std::string>> readComposeFile(const std::string& path) {
  return state::ReadStateFile(path);
}

mode_t filePermissions(const std::string& path, mode_t fallback) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fallback;
  // The mask drops the file type bits and keeps the permissions along with setuid, setgid and
  // sticky.
  return st.st_mode & 07777;
}

namespace {

// A key line inside a block can open a value continued on deeper lines (a
// block scalar, a folded plain scalar): lines queued after it go after the
// last of those, so the value stays whole.
int pastContinuation(const std::vector<composeLine>& lines, int anchor, int blockEnd, int indent) {
  // For "      A: >" followed by two lines indented by eight, this ends on the second of them.
  // Blank lines are stepped over but count only if a deeper line follows, so blank lines after the
  // value stay below the insertion.
  int last = anchor;
  for (int i = anchor + 1; i < blockEnd; ++i) {
    std::string_view t = lines[i].text;
    if (isBlankLine(t)) continue;
    if (leadingSpaces(t) <= indent) break;
    last = i;
  }
  return last;
}

}  // namespace

Result<managedServerSettings> managedServerSettingsOf(std::string_view templateText) {
  auto lines = composeLines(templateText);
  int n = static_cast<int>(lines.size());
  auto [server, serverEnd] = findComposeBlock(lines, "  server:", 2, 0, n);
  if (server < 0) return Failf("no unique {} block", base::Quote("server:"));
  // The search is confined to the server block, so an environment block of another service neither
  // matches nor makes the header ambiguous.
  auto [env, envEnd] = findComposeBlock(lines, "    environment:", 4, server + 1, serverEnd);
  if (env < 0) return Failf("no unique server {} block", base::Quote("environment:"));
  managedServerSettings out;
  for (int i = server + 1; i < serverEnd; ++i) {
    if (composeMappingKey(lines[i].text, "    ") == "stop_grace_period") {
      out.stopGracePeriod = std::string(lines[i].text);
    }
  }
  if (out.stopGracePeriod.empty()) return Fail("server block has no stop_grace_period");
  std::vector<std::string> comments;
  for (int i = env + 1; i < envEnd; ++i) {
    std::string_view t = lines[i].text;
    if (isCommentLine(t)) {
      // Comments are held back until the next line shows whether they belong to an entry.
      comments.emplace_back(t);
      continue;
    }
    std::string_view key = composeMappingKey(t, "      ");
    if (!key.empty()) {
      out.environment.push_back({std::string(key), std::move(comments), std::string(t)});
    }
    // Any line that is not a comment ends the run. Comments above a blank or unrecognized line are
    // dropped, and after an entry this brings the moved-from vector back to a known empty state.
    comments.clear();
  }
  if (out.environment.empty()) return Fail("server environment block is empty");
  return out;
}

Result<managedServerSettings> templateManagedServerSettings() {
  return managedServerSettingsOf(dockerComposeTemplate);
}

reconcileResult reconcileServerSettings(std::string_view content,
                                        const managedServerSettings& managed) {
  reconcileResult unrecognized{std::string(content), {}, false};
  auto lines = composeLines(content);
  int n = static_cast<int>(lines.size());
  auto [server, serverEnd] = findComposeBlock(lines, "  server:", 2, 0, n);
  if (server < 0) return unrecognized;
  auto [env, envEnd] = findComposeBlock(lines, "    environment:", 4, server + 1, serverEnd);
  if (env < 0) return unrecognized;

  // The keys are views into content. If a key occurs twice, the later line replaces the earlier
  // one and becomes the anchor.
  std::map<std::string_view, int> existing;
  for (int i = env + 1; i < envEnd; ++i) {
    std::string_view t = lines[i].text;
    if (isBlankLine(t) || isCommentLine(t)) continue;
    if (leadingSpaces(t) > 6) continue;  // continues the entry above
    std::string_view key = composeMappingKey(t, "      ");
    // List syntax such as "      - A=1" ends up here. Mapping lines inserted among list items
    // would not be valid YAML, so the whole file is given up as unrecognized, even if only the
    // grace period is missing.
    if (key.empty()) return unrecognized;
    existing[key] = i;
  }

  // The grace period goes after container_name if there is one, otherwise after image, otherwise
  // directly below the header. An image line above container_name is only a provisional anchor,
  // and one below it is ignored.
  int graceAnchor = server;
  bool gracePresent = false;
  for (int i = server + 1; i < serverEnd; ++i) {
    std::string_view key = composeMappingKey(lines[i].text, "    ");
    if (key == "container_name") {
      graceAnchor = i;
    } else if (key == "image" && graceAnchor == server) {
      graceAnchor = i;
    } else if (key == "stop_grace_period") {
      gracePresent = true;
    }
  }

  reconcileResult out;
  out.recognized = true;
  std::vector<queuedLines> queue;
  if (!gracePresent) {
    int at = graceAnchor == server ? server : pastContinuation(lines, graceAnchor, serverEnd, 4);
    queue.push_back({at, {managed.stopGracePeriod}});
    out.added.push_back("stop_grace_period");
  }
  // The anchor follows template order, so a missing entry lands after the nearest earlier template
  // entry that the file has. With A, B, C, D in the template and A, D in the file, B and C are
  // both queued after A and the result reads A, B, C, D.
  int anchor = env;
  for (const auto& e : managed.environment) {
    if (auto it = existing.find(e.key); it != existing.end()) {
      anchor = it->second;
      continue;
    }
    int at = anchor == env ? env : pastContinuation(lines, anchor, envEnd, 6);
    // Neighbouring entries for one line share a queue element. Indices may still go backwards when
    // the file orders its keys differently from the template; insertComposeLines sorts them.
    if (queue.empty() || queue.back().after != at) queue.push_back({at, {}});
    auto& q = queue.back().lines;
    q.insert(q.end(), e.comments.begin(), e.comments.end());
    q.push_back(e.mapping);
    out.added.push_back(e.key);
  }
  if (out.added.empty()) {
    out.merged = std::string(content);
    return out;
  }
  out.merged = insertComposeLines(content, lines, queue, 64 * out.added.size());
  return out;
}

void warnManualUpdate(Logger& log, const std::string& composePath,
                      const managedServerSettings& managed) {
  std::string list = managed.stopGracePeriod;
  for (const auto& e : managed.environment) list += "\n" + e.mapping;
  log.Warning(
      "Could not safely update {}; make sure services.server forwards these lines from a fresh "
      "install (stop_grace_period under services.server, the rest under "
      "services.server.environment), then run `velmora system stop` and `velmora system "
      "start`:\n{}",
      composePath, list);
}

Status step_ReconcileComposeEnvironment::Run(Logger& log) {
  std::string path = InstallDir + "/docker-compose.yml";
  // The template is parsed before the file is read, so a malformed template stops the step with
  // nothing changed.
  auto managed = templateManagedServerSettings();
  if (!managed) return WrapErr("embedded Docker Compose template is malformed", managed.error());
  auto content = readComposeFile(path);
  if (!content) return WrapErr("failed to read Docker Compose file", content.error());
  // A missing file is not a failure of the step: the user gets the lines to add by hand and the
  // step returns Ok.
  if (!*content) {
    warnManualUpdate(log, path, *managed);
    return Ok();
  }
  auto r = reconcileServerSettings(**content, *managed);
  if (!r.recognized) {
    warnManualUpdate(log, path, *managed);
    return Ok();
  }
  if (r.added.empty()) {
    log.Success("Docker Compose already forwards every server setting a fresh install forwards");
    return Ok();
  }
  auto ex = host::ExecutorOrDefault(ex_, false, {}, net::Context());
  // Passing the file's current permission bits keeps a mode the user has tightened, such as 0600,
  // from being widened to 0644.
  if (auto st = ex->WriteFile(&log, path, r.merged, filePermissions(path, 0644)); !st) {
    return WrapErr("failed to update Docker Compose environment", st.error());
  }
  std::string keys;
  for (const auto& k : r.added) keys += (keys.empty() ? "" : ", ") + k;
  log.Success("Updated Docker Compose with {} missing server setting(s): {}", r.added.size(), keys);
  return Ok();
}

}  // namespace velmora::install
