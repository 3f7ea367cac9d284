// The upgrade's compose reconcilers: they bring the docker-compose.yml of an
// older installation up to what a fresh install writes (the server settings it
// forwards, a healthcheck the current image can run, the project's scratch
// volume at /tmp) by inserting or replacing whole lines only. A file that
// does not have the installer's layout is left byte for byte as it was, with
// a message that says what to change by hand; the upgrade goes on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "base/environ.h"
#include "base/error.h"
#include "host/probes.h"
#include "install/image_probe.h"
#include "install/step.h"

namespace velmora::host {
class Executor;
class Logger;
}  // namespace velmora::host

namespace velmora::install {

struct composeLine;

// ---- server settings (environment entries and the stop grace period) --------

struct managedEnvironmentEntry {
  std::string key;
  std::vector<std::string> comments;  // whole template lines above the entry
  std::string mapping;                // the whole template line of the entry
};

struct managedServerSettings {
  std::vector<managedEnvironmentEntry> environment;
  std::string stopGracePeriod;  // the whole template line
};

struct reconcileResult {
  std::string merged;
  std::vector<std::string> added;
  bool recognized = false;
};

// What the embedded compose template forwards, read from its unrendered text.
Result<managedServerSettings> templateManagedServerSettings();
Result<managedServerSettings> managedServerSettingsOf(std::string_view templateText);

// The content with the missing settings inserted; no input or output.
reconcileResult reconcileServerSettings(std::string_view content,
                                        const managedServerSettings& managed);

void warnManualUpdate(Logger& log, const std::string& composePath,
                      const managedServerSettings& managed);

class step_ReconcileComposeEnvironment : public Step {
 public:
  step_ReconcileComposeEnvironment(std::string dir, std::shared_ptr<host::Executor> ex)
      : InstallDir(std::move(dir)), ex_(std::move(ex)) {}
  std::string GetDescription() const override {
    return "Ensure Docker Compose forwards the server settings a fresh install forwards";
  }
  std::string GetName() const override { return "Reconcile Compose Environment"; }
  Status Run(Logger& log) override;

  std::string InstallDir;

 private:
  std::shared_ptr<host::Executor> ex_;
};

// ---- server healthcheck ------------------------------------------------------

struct serverHealthcheck {
  std::vector<std::string> comments;
  std::string test;
};

inline constexpr std::string_view kHealthcheckProgram = "/app/healthcheck";

Result<serverHealthcheck> templateServerHealthcheck();
Result<serverHealthcheck> serverHealthcheckOf(std::string_view templateText);
int findServerHealthcheckTest(const std::vector<composeLine>& lines);
bool isLegacyServerHealthcheck(std::string_view text);

class step_ReconcileComposeHealthcheck : public Step {
 public:
  step_ReconcileComposeHealthcheck(std::string dir, std::string image, ImageFileProbe probe,
                                   std::shared_ptr<host::Executor> ex)
      : InstallDir(std::move(dir)),
        Image(std::move(image)),
        probe_(std::move(probe)),
        ex_(std::move(ex)) {}
  std::string GetDescription() const override {
    return "Replace the legacy curl server healthcheck, which cannot run on the distroless image";
  }
  std::string GetName() const override { return "Reconcile Compose Healthcheck"; }
  Status Run(Logger& log) override;

  std::string InstallDir, Image;

 private:
  ImageFileProbe probe_;
  std::shared_ptr<host::Executor> ex_;
};

// ---- scratch volume at the server's /tmp ----------------------------------------

inline constexpr std::string_view kScratchVolume = "velmora-scratch";
inline constexpr std::string_view kScratchAlreadyMounted =
    "the standard velmora-scratch volume is already mounted at /tmp";

struct scratchResult {
  std::string content;
  std::string reason;  // empty when content is the merged text
};

// The compose content with the scratch mount and declaration added, or the
// content unchanged and why; no input or output.
scratchResult reconcileComposeScratch(std::string_view compose, std::string_view env);
// Why an active overlay file stops the edit; empty when it does not.
std::string scratchOverlayConflict(std::string_view overlay);
bool scratchJVMEnvironmentKey(std::string_view key);
std::string scratchEnvironmentValueConflict(std::string_view key, std::string_view value,
                                            bool unresolved);
// Why the JVM option variables env gives stop the edit; empty when they do
// not (an unset lookup gives none).
std::string scratchProcessEnvironmentConflict(const base::EnvLookup& env);

class step_ReconcileComposeScratch : public Step {
 public:
  // The JVM option variables are read as host gives them.
  step_ReconcileComposeScratch(std::string dir, std::vector<std::string> overlays,
                               std::shared_ptr<host::Executor> ex, host::HostView host)
      : InstallDir(std::move(dir)),
        overlayFiles(std::move(overlays)),
        ex_(std::move(ex)),
        host_(std::move(host)) {}
  std::string GetDescription() const override {
    return "Add Docker-managed disk scratch storage without replacing custom temporary storage";
  }
  std::string GetName() const override { return "Reconcile Compose Scratch Storage"; }
  Status Run(Logger& log) override;

  std::string InstallDir;
  std::vector<std::string> overlayFiles;

 private:
  std::shared_ptr<host::Executor> ex_;
  host::HostView host_;
};

// ---- shared by the steps ---------------------------------------------------------

// The bytes of a state file of the installation (compose or environment
// file); nullopt when it does not exist. Only a regular file within the state
// file cap is read, and under sudo a link is refused.
Result<std::optional<std::string>> readComposeFile(const std::string& path);
// The file's permission bits, or fallback when it cannot be inspected.
mode_t filePermissions(const std::string& path, mode_t fallback);

}  // namespace velmora::install
