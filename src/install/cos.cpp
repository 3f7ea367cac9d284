/*
 * Builds the docker command lines for hosts without a Compose plugin and runs them as install
 * steps. The setup step fetches the Compose image ahead of the up and down steps, which both start
 * it through cosComposeArgs. Image pulls go through pullWithMirror, which tries the named registry
 * and then the mirror. The image pull step hands PullAndVerifyImage a set of callbacks built on
 * cosImageDigest and pullWithMirror, so that function sets the order and the docker calls stay
 * here. The shell step starts no container; it puts the toolbox directory on the user's PATH.
 */
#include "install/cos.h"

#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"
#include "host/fs.h"
#include "host/logger.h"
#include "host/runner.h"
#include "install/host_bits.h"
#include "install/image_interfaces.h"
#include "install/settings.h"

namespace velmora::install {

namespace {

// Avoids a doubled slash: "/a/" and "/a" both give "/a/x" for the name "x".
std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// "[a b c]": a list as the debug lines show it.
std::string listText(const std::vector<std::string>& args) {
  return "[" + base::Join(args, " ") + "]";
}

// Tells apart a failed docker call, output of the wrong shape, and an image without a digest, so
// that the pull step can word an error for each.
enum class DigestFailure { kInspect, kParse, kNone };
struct DigestError {
  DigestFailure kind;
  Error error;
};

// The image's repository digest, asked of docker directly.
std::expected<std::string, DigestError> cosImageDigest(const net::Context& ctx, Logger* log,
                                                       const std::string& image) {
  auto r = host::RunCommandSplitOutput(ctx, log, "docker",
                                       {"inspect", "--format={{json .RepoDigests}}", image});
  if (!r.status) return std::unexpected(DigestError{DigestFailure::kInspect, r.status.error()});
  nlohmann::json j = base::ParseJSONOrDiscarded(base::TrimSpace(r.stdout_text));
  // JSON null is accepted beside an array: it stands for an image without repository digests and
  // ends as kNone below, not as a parse failure.
  bool valid = !j.is_discarded() && (j.is_null() || j.is_array());
  if (valid && j.is_array()) {
    for (const auto& e : j) valid = valid && e.is_string();
  }
  if (!valid) {
    return std::unexpected(
        DigestError{DigestFailure::kParse, Error("output is not a JSON array of strings")});
  }
  if (j.is_array()) {
    for (const auto& e : j) {
      std::string s = e.get<std::string>();
      // "@sha256:" is 8 characters long, so "repo@sha256:ab12" is found at 4 and yields "ab12",
      // the digest without its algorithm prefix. The first entry that has the marker wins.
      if (size_t at = s.find("@sha256:"); at != std::string::npos) return s.substr(at + 8);
    }
  }
  return std::unexpected(DigestError{
      DigestFailure::kNone, Error(fmt::format("no sha256 repo digest found for image {}", image))});
}

// Pulls the image, else its mirror copy tagged with the requested reference.
Status pullWithMirror(const net::Context& ctx, Logger& log, const std::string& image,
                      bool quietFallback, const std::string& failureContext) {
  // The mirror is tried after any failure here, whatever its cause. quietFallback decides whether
  // the user sees a warning about it or just a debug line.
  if (host::RunCommandQuiet(ctx, &log, "docker", {"pull", image})) return Ok();
  if (quietFallback) {
    log.Debug("Primary pull failed, trying {} mirror...", kCOSRegistryMirror);
  } else {
    log.Warning("Docker Hub pull failed, trying {}...", kCOSRegistryMirror);
  }
  // docker stores a mirror pull under the mirror's name. The tag afterwards is what lets later
  // commands, such as the inspect in cosImageDigest, find the image by the reference the caller
  // asked for.
  std::string mirror = cosMirrorImage(image);
  if (auto st = host::RunCommandQuiet(ctx, &log, "docker", {"pull", mirror}); !st) {
    return WrapErr(failureContext, st.error());
  }
  (void)host::RunCommandQuiet(ctx, &log, "docker", {"tag", mirror, image});
  return Ok();
}

}  // namespace

std::vector<std::string> cosComposeArgs(const std::string& workDir,
                                        const std::vector<std::string>& composeArgs) {
  // The mounted socket lets Compose inside the container drive the host's daemon. Mounting workDir
  // at the same path on both sides keeps absolute paths valid in the container and for the daemon
  // alike. For "/d" and {"down"} the list ends in "-v /d:/d -w /d", the image, then "down".
  std::vector<std::string> a{"run",
                             "--rm",
                             "-e",
                             std::string("DOCKER_API_VERSION=") + kCOSDockerAPIVersion,
                             "-e",
                             std::string("COMPOSE_API_VERSION=") + kCOSDockerAPIVersion,
                             "-v",
                             "/var/run/docker.sock:/var/run/docker.sock",
                             "-v",
                             workDir + ":" + workDir,
                             "-w",
                             workDir,
                             kCOSComposeImage};
  // Has to follow the image name: docker reads what comes before it as its own options and passes
  // what comes after it to the container.
  a.insert(a.end(), composeArgs.begin(), composeArgs.end());
  return a;
}

std::string cosMirrorImage(const std::string& image) {
  return std::string(kCOSRegistryMirror) + "/" + image;
}

StepPtr NewCOSDockerSetup(const net::Context& ctx) {
  return std::make_shared<step_COSDockerSetup>(ctx);
}

Status step_COSDockerSetup::Run(Logger& log) {
  // "docker info" has to reach the daemon, so a client whose daemon is not running fails here,
  // before the pull is tried.
  if (auto st = host::RunCommandQuiet(Ctx, &log, "docker", {"info"}); !st) {
    return WrapErr("docker is not functional on this COS instance", st.error());
  }
  log.Success("Docker is available on COS");
  log.Info("Pulling containerized Docker Compose image...");
  VELMORA_TRY(pullWithMirror(Ctx, log, kCOSComposeImage, false,
                             "failed to pull compose image from any registry"));
  log.Success("Docker Compose image ready");
  return Ok();
}

Status step_COSPullImage::Run(Logger& log) {
  // The callbacks capture this frame and the step by reference, so they may be called during Run
  // but not stored beyond it. CosignInstance is dereferenced here and must not be null.
  return PullAndVerifyImage(
      log, {.image = ImageToPull,
            .cosign = *CosignInstance,
            .settings = Settings,
            .skip_verify = SkipVerify,
            .up_to_date = ImageUpToDate,
            .digest = [&]() -> std::optional<std::string> {
              // Before a pull, an image that is absent or has no digest is an ordinary case, so
              // the three failure kinds collapse into "no digest".
              auto d = cosImageDigest(Ctx, &log, ImageToPull);
              if (!d) return std::nullopt;
              return *d;
            },
            .pull =
                [&] {
                  return pullWithMirror(
                      Ctx, log, ImageToPull, true,
                      fmt::format("failed to pull image {} (also tried mirror)", ImageToPull));
                },
            .pull_failed = "Failed to pull image from any registry",
            .pulled_digest = [&]() -> Result<std::string> {
              auto pulled = cosImageDigest(Ctx, &log, ImageToPull);
              if (pulled) return *pulled;
              // After a pull a missing digest is an error. kNone leaves the switch because its
              // message already names the image and needs no further context.
              switch (pulled.error().kind) {
                case DigestFailure::kInspect:
                  return WrapErr("failed to inspect pulled image", pulled.error().error);
                case DigestFailure::kParse:
                  return WrapErr("failed to parse repo digests", pulled.error().error);
                case DigestFailure::kNone:
                  break;
              }
              return Fail(pulled.error().error);
            }});
}

Status step_COSComposeUp::Run(Logger& log) {
  log.Info("Starting Velmora services (this may take a few minutes)...");
  // Both files are addressed under InstallDir because that is the directory cosComposeArgs mounts;
  // a path outside it would not exist in the Compose container.
  auto args = cosComposeArgs(InstallDir, {"-f", joinPath(InstallDir, ComposeBaseFile), "--env-file",
                                          joinPath(InstallDir, ComposeEnvFile), "--project-name",
                                          ProjectName, "up", "-d"});
  log.Debug("COS compose up: docker {}", listText(args));
  if (auto r = host::RunCommand(Ctx, &log, "docker", args); !r.status) {
    log.Error("Failed to start services: {}", r.status.error().message());
    log.Error(
        "If this is a port conflict, another process may have claimed the port after scanning. "
        "Re-run the install to auto-select new ports.");
    return WrapErr("compose up failed", r.status.error());
  }
  log.Success("Velmora services started");
  return Ok();
}

Status step_COSComposeDown::Run(Logger& log) {
  log.Info("Stopping Velmora services...");
  // ProjectName must be the one used for the start, since Compose finds the containers to stop by
  // project.
  std::vector<std::string> compose{"-f", joinPath(InstallDir, ComposeBaseFile), "--project-name",
                                   ProjectName, "down"};
  // "-v" belongs to the "down" subcommand and so goes after it. It deletes the project's named
  // volumes together with their data.
  if (RemoveVolumes) compose.push_back("-v");
  auto args = cosComposeArgs(InstallDir, compose);
  log.Debug("COS compose down: docker {}", listText(args));
  if (auto r = host::RunCommand(Ctx, &log, "docker", args); !r.status) {
    log.Error("Failed to stop services: {}", r.status.error().message());
    return WrapErr("compose down failed", r.status.error());
  }
  log.Success("Velmora services stopped and removed");
  return Ok();
}

// Fails just when no home directory can be found. An unwritable .bashrc ends in a hint to the user
// and Ok, so it does not stop the installation.
Status step_COSShellSetup::Run(Logger& log) {
  auto home = userHomeDir(host_);
  if (!home) return WrapErr("failed to determine home directory", home.error());
  std::string rc = joinPath(*home, ".bashrc");
  std::string content;
  // A missing or unreadable file leaves content empty, and the step goes on to the append.
  if (std::ifstream in(rc, std::ios::binary); in) {
    std::ostringstream text;
    text << in.rdbuf();
    content = std::move(text).str();
  }
  // $PATH stays literal and inside quotes, so the shell expands it at login. The line written is:
  // export PATH="/var/lib/toolbox:$PATH".
  const std::string exportValue = std::string("\"") + kToolboxDir + ":$PATH\"";
  // Keeps a repeated run from appending the same lines again.
  if (content.find(kToolboxDir) != std::string::npos) {
    log.Success("PATH already configured for /var/lib/toolbox");
    return Ok();
  }
  AppendResult appended = appendToFile(
      rc, "\n# Add toolbox to PATH for Velmora CLI\nexport PATH=" + exportValue + "\n");
  if (!appended.opened) {
    host::PrependToSearchPath(kToolboxDir);
    log.Info("Added /var/lib/toolbox to PATH for this session.");
    log.Info("To make it permanent, add to your shell profile: export PATH=" + exportValue);
    return Ok();
  }
  if (!appended.written) {
    log.Warning("Could not write to {}: {}", rc, appended.written.error().message());
    log.Info("To persist PATH, add to your shell profile: export PATH=" + exportValue);
    return Ok();
  }
  log.Success("Added /var/lib/toolbox to PATH in ~/.bashrc");
  return Ok();
}

}  // namespace velmora::install
