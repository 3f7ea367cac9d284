#include "install/cosign.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "host/runner.h"
#include "state/files.h"

namespace velmora::install {

std::shared_ptr<Cosign> NewCosignPackage() {
  static std::shared_ptr<Cosign> instance = std::make_shared<Cosign>();
  return instance;
}

namespace {
bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string searchPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// A cache directory is used only when it is ours: a real directory owned by
// us and closed to group and others.
bool privateDir(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}
}  // namespace

Result<std::string> resolveCosignBinary() {
  if (std::string p = searchPath("cosign"); !p.empty()) return p;
  for (const char* p : {"/usr/local/bin/cosign", "/var/lib/toolbox/cosign"}) {
    if (isExecutableFile(p)) return std::string(p);
  }
  return Fail("cosign binary not found in PATH or known install locations");
}

bool Cosign::NeedsInstall() { return !resolveCosignBinary().has_value(); }

Result<Steps> Cosign::Plan(InstallOptions& opts) {
  planned_ = true;
  if (opts.SkipVerify) return Steps{};
  std::string platform = opts.Platform;
  if (platform.starts_with("wsl1-") || platform.starts_with("wsl2-")) {
    platform = "linux" + platform.substr(platform.find('-'));
  }
  auto ex = host::ExecutorOrDefault(opts.Executor, opts.NoSudo);
  return Steps{std::make_shared<step_InstallCosign>(platform, ex)};
}

Status step_InstallCosign::Run(Logger& log) {
  if (!searchPath("cosign").empty()) {
    log.Info("cosign is already installed");
    return Ok();
  }
  // Downloading the tool is not part of this build.
  log.Error("Cosign is not installed; install it or re-run with --skip-verify (not recommended)");
  return Fail("cosign is not installed: " + resolveCosignBinary().error().message());
}

std::string ensureCosignCacheDir() {
  std::string home;
  if (auto u = state::ResolveInvokingUser(); u && !u->Home.empty()) home = u->Home;
  if (home.empty()) {
    const char* h = std::getenv("HOME");
    if (h != nullptr) home = h;
  }
  std::string dir;
  if (!home.empty()) {
    dir = home + "/.sigstore";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) && !std::filesystem::exists(dir, ec)) {
      ::mkdir(dir.c_str(), 0700);
    }
    if (!privateDir(dir)) dir.clear();
  }
  if (dir.empty()) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "velmora-sigstore-XXXXXX").string();
    if (char* made = ::mkdtemp(tmpl.data()); made != nullptr) dir = made;
  }
  ::setenv("TUF_ROOT", dir.c_str(), 1);
  ::setenv("SIGSTORE_CACHE", dir.c_str(), 1);
  return dir;
}

Result<std::string> Cosign::VerifyAttestation(const std::string& image, const std::string& type,
                                              const std::string& identityRegexp,
                                              const std::string& issuer,
                                              const std::string& repository,
                                              const std::string& workflow,
                                              const std::string& timeout, Logger* log) {
  std::string cache = ensureCosignCacheDir();
  auto bin = resolveCosignBinary();
  if (!bin) return WrapErr("cosign attestation verification failed", bin.error());
  auto r = host::RunCommandSplitOutput(
      log, *bin,
      {"verify-attestation", "--type", type, "--certificate-identity-regexp", identityRegexp,
       "--certificate-oidc-issuer", issuer, "--certificate-github-workflow-repository", repository,
       "--certificate-github-workflow-name", workflow, "--timeout", timeout, image});
  if (auto st = state::ChownRecursiveToSudoUser(cache); !st && log != nullptr) {
    log->Debug("could not hand cosign cache {} to the invoking user: {}", cache,
               st.error().message());
  }
  if (!r.status) return WrapErr("cosign attestation verification failed", r.status.error());
  return r.stdout_text;
}

}  // namespace velmora::install
