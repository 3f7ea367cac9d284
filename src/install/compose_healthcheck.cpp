/*
 * Replaces the server's healthcheck test line in an installed docker-compose.yml, but only when it
 * is exactly a line an older release wrote and the image is found to contain the new program. Run
 * narrows this down in turn: locate the line, compare it with the template's, compare it with the
 * legacy lines, probe the image, then splice in the new text. Each case where the line is left
 * alone returns Ok; only a malformed template, a failed read or a failed write is an error.
 */
#include "base/error.h"
#include "base/text.h"
#include "host/executor.h"
#include "host/logger.h"
#include "install/compose_editor.h"
#include "install/compose_reconcile.h"
#include "install/compose_templates.h"
#include "install/image_probe.h"
#include "install/step.h"
#include "net/context.h"

namespace velmora::install {

namespace {

// The test lines older releases wrote, each compared whole.
constexpr std::string_view kLegacyHealthchecks[] = {
    R"(      test: ["CMD-SHELL", "curl -fk https://localhost:8080/health || exit 1"])",
    R"(      test: ["CMD-SHELL", "curl -fk https://localhost:8080/readyz || exit 1"])",
    R"(      test: ["CMD-SHELL", "curl -f http://localhost:8080/readyz || exit 1"])",
};

std::string_view trimLeft(std::string_view s) {
  std::size_t n = s.find_first_not_of(" \t");
  return n == std::string_view::npos ? std::string_view() : s.substr(n);
}

}  // namespace

bool isLegacyServerHealthcheck(std::string_view text) {
  for (auto l : kLegacyHealthchecks) {
    // The comparison includes indentation and quoting, so a legacy line with another port or one
    // extra space counts as customized and is kept.
    if (text == l) return true;
  }
  return false;
}

int findServerHealthcheckTest(const std::vector<composeLine>& lines) {
  int n = static_cast<int>(lines.size());
  auto [server, serverEnd] = findComposeBlock(lines, "  server:", 2, 0, n);
  if (server < 0) return -1;
  auto [hc, hcEnd] = findComposeBlock(lines, "    healthcheck:", 4, server + 1, serverEnd);
  if (hc < 0) return -1;
  int found = -1;
  for (int i = hc + 1; i < hcEnd; ++i) {
    if (composeMappingKey(lines[i].text, "      ") != "test") continue;
    // Two test keys in one healthcheck are ambiguous, so they are treated like none at all.
    if (found >= 0) return -1;
    found = i;
  }
  return found;
}

Result<serverHealthcheck> serverHealthcheckOf(std::string_view templateText) {
  auto lines = composeLines(templateText);
  int at = findServerHealthcheckTest(lines);
  if (at < 0) return Fail("no unique services.server.healthcheck.test line");
  serverHealthcheck out;
  out.test = std::string(lines[at].text);
  // Collects the unbroken run of comment lines directly above the test line. A blank line or
  // another key stops the walk, and the healthcheck header stops it at the latest.
  int first = at;
  while (first > 0 && isCommentLine(lines[first - 1].text)) --first;
  for (int i = first; i < at; ++i) out.comments.emplace_back(lines[i].text);
  // The image is probed for kHealthcheckProgram, so a template line using another program would
  // make that probe meaningless.
  if (out.test.find(kHealthcheckProgram) == std::string::npos) {
    return Failf("server healthcheck {} does not use {}", base::Quote(out.test),
                 kHealthcheckProgram);
  }
  return out;
}

Result<serverHealthcheck> templateServerHealthcheck() {
  return serverHealthcheckOf(dockerComposeTemplate);
}

Status step_ReconcileComposeHealthcheck::Run(Logger& log) {
  std::string path = InstallDir + "/docker-compose.yml";
  auto want = templateServerHealthcheck();
  if (!want) return WrapErr("embedded Docker Compose template is malformed", want.error());
  auto content = readComposeFile(path);
  if (!content) return WrapErr("failed to read Docker Compose file", content.error());
  // Without a file there is no healthcheck to replace, so the step ends without a message.
  if (!*content) return Ok();
  const std::string& text = **content;
  auto lines = composeLines(text);
  int at = findServerHealthcheckTest(lines);
  if (at < 0) {
    log.Success("Server healthcheck is not installer-generated; left unchanged");
    return Ok();
  }
  const composeLine& line = lines[at];
  // Testing this before the probe means a file that is already up to date needs no look into the
  // image.
  if (line.text == want->test) {
    log.Success("Server healthcheck already uses {}", kHealthcheckProgram);
    return Ok();
  }
  if (!isLegacyServerHealthcheck(line.text)) {
    log.Success("Server healthcheck is customized; left unchanged");
    return Ok();
  }
  // A step built without a probe takes the same path as a failed probe: a warning, and the file
  // stays unchanged.
  auto has = probe_ ? probe_(log, Image, std::string(kHealthcheckProgram))
                    : Result<bool>(std::unexpected(Error("no image probe")));
  if (!has) {
    log.Warning(
        "Could not check {} for {}, so the legacy curl healthcheck in {} was left unchanged ({}). "
        "Re-run `velmora system upgrade` once the image is pulled, or replace its test line "
        "with: {}",
        Image, kHealthcheckProgram, path, has.error().message(), trimLeft(want->test));
    return Ok();
  }
  // Here the probe did answer. Switching anyway would point the healthcheck at a program the image
  // lacks, and the container would be reported unhealthy.
  if (!*has) {
    log.Warning(
        "Image {} has no {} (it predates Velmora 1.0.291); keeping the legacy curl "
        "healthcheck",
        Image, kHealthcheckProgram);
    return Ok();
  }
  // The new comment lines take the ending of the line being replaced, so a file with "\r\n"
  // endings stays consistent.
  std::string_view eol = lineEnding(text, line);
  std::string merged;
  merged.reserve(text.size() + 512);
  merged.append(text, 0, line.start);
  for (const auto& c : want->comments) {
    merged.append(c);
    merged.append(eol);
  }
  merged.append(want->test);
  // Copying resumes at bodyEnd, not end, so the old line's own ending closes the new test line.
  // Comments that stood above the old line are in the first part and stay.
  merged.append(text, line.bodyEnd);
  auto ex = host::ExecutorOrDefault(ex_, false, {}, net::Context());
  if (auto st = ex->WriteFile(&log, path, merged, filePermissions(path, 0644)); !st) {
    return WrapErr("failed to update Docker Compose healthcheck", st.error());
  }
  log.Success("Updated the server healthcheck to {}", kHealthcheckProgram);
  return Ok();
}

}  // namespace velmora::install
