/*
 * Changes an existing .env in two separate steps: one adds required defaults that are missing, the
 * other points VELMORA_IMAGE at a new image and records it in the install config. Both read the
 * whole file, compute new text in memory and write it back through the executor. They differ on a
 * missing file: the backfill warns and succeeds, while the image update fails, having nothing to
 * switch.
 */
#include "host/env_file.h"
#include "host/executor.h"
#include "host/logger.h"
#include "install/compose_reconcile.h"
#include "install/image_interfaces.h"
#include "install/manager.h"
#include "install/step.h"
#include "net/context.h"
#include "state/install_config.h"

namespace velmora::install {

namespace {

// Used for the log message: the names A and B give "[A B]", and an empty list gives "[]".
std::string joinList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

}  // namespace

Status step_ReconcileEnvFile::Run(Logger& log) {
  auto ex = host::ExecutorOrDefault(ex_, false, {}, net::Context());
  std::string path = InstallDir + "/.env";
  auto content = readComposeFile(path);
  if (!content) {
    log.Error("Failed to read .env: {}", content.error().message());
    return WrapErr("failed to read .env", content.error());
  }
  // The result has two layers: an outer error means the read failed, while an empty inner value
  // means there is no file. Only after both checks may **content be used.
  if (!*content) {
    log.Warning("No .env found at {}; skipping default-env reconciliation", path);
    return Ok();
  }
  auto merged = host::MergeMissingEnvDefaults(
      **content, Defaults, "Added by `velmora system upgrade` to backfill required defaults");
  // Returning here leaves the file unwritten when there is nothing to add, so repeated upgrades do
  // not touch it.
  if (merged.added.empty()) {
    log.Success("Environment file already has all required defaults");
    return Ok();
  }
  if (auto st = ex->WriteFile(&log, path, merged.content, filePermissions(path, 0600)); !st) {
    log.Error("Failed to update .env: {}", st.error().message());
    return WrapErr("failed to update .env", st.error());
  }
  log.Success("Backfilled missing .env defaults: {}", joinList(merged.added));
  return Ok();
}

// Replaces every line that defines VELMORA_IMAGE, duplicates included, so no older value can win
// by its position. Other lines are copied byte for byte, with their comments and line endings.
// From "A=1" followed by two defining lines, the result is "A=1" and the new line twice.
Result<std::string> switchEnvImage(std::string_view content, const std::string& image) {
  auto line = host::EnvFileLine("VELMORA_IMAGE", image);
  if (!line) return std::unexpected(line.error());
  std::string out;
  bool replaced = false;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    // The end lies past the newline, so each piece carries its own terminator. A last line without
    // one ends at the end of the text, and the loop still advances.
    size_t end = nl == std::string_view::npos ? content.size() : nl + 1;
    std::string_view l = content.substr(pos, end - pos);
    std::string_view bare = l;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    // The key test sees the line without its CR and LF, but the copy below uses the untrimmed
    // text.
    if (host::EnvFileDefinesKey(bare, "VELMORA_IMAGE")) {
      out += *line;
      replaced = true;
    } else {
      out += l;
    }
    pos = end;
  }
  if (!replaced) {
    // Without this newline, a file ending in "A=1" would have the image assignment glued onto that
    // value.
    if (!out.empty() && !out.ends_with('\n')) out += '\n';
    out += *line;
  }
  return out;
}

Status step_UpdateImage::Run(Logger& log) {
  auto ex = host::ExecutorOrDefault(ex_, false, {}, net::Context());
  log.Info("Updating image to {}...", NewImage);
  std::string path = InstallDir + "/.env";
  auto content = readComposeFile(path);
  if (content && !*content)
    content = std::unexpected(Error("open " + path + ": no such file or directory"));
  if (!content) {
    log.Error("Failed to read .env: {}", content.error().message());
    return WrapErr("failed to read .env", content.error());
  }
  auto updated = switchEnvImage(**content, NewImage);
  if (!updated) {
    log.Error("Failed to write .env: {}", updated.error().message());
    return WrapErr("failed to write .env", updated.error());
  }
  if (auto st = ex->WriteFile(&log, path, *updated, filePermissions(path, 0600)); !st) {
    log.Error("Failed to write .env: {}", st.error().message());
    return WrapErr("failed to write .env", st.error());
  }
  // The record is updated only after .env has been written. If the update fails, .env already
  // names the new image, and running the step again rewrites the same line and retries the record.
  auto store = state::installconfig::OpenStore(InstallDir);
  if (auto st = store.Update([&](state::installconfig::InstallConfig& rec) -> Status {
        rec.VelmoraImage = NewImage;
        return Ok();
      });
      !st) {
    log.Error("Failed to update install config: {}", st.error().message());
    return WrapErr("failed to update install config", st.error());
  }
  // The file names the image now: every defining line was replaced, or one appended.
  log.Success("Image updated to {}", NewImage);
  return Ok();
}

}  // namespace velmora::install
