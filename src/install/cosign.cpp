/*
 * Finds the cosign tool, installs it from its release download and runs its attestation check. The
 * install step downloads into a private directory, compares the file's SHA-256 with the release's
 * checksum list, and copies it to the first location that accepts it. A later check looks the
 * binary up afresh through resolveCosignBinary, whose fixed locations match the first two install
 * targets, so those two lists have to change together. Before the tool is started, process-wide
 * environment variables point it at a cache directory.
 */
#include "install/cosign.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.h"
#include "host/fs.h"
#include "host/http_client.h"
#include "host/logger.h"
#include "install/settings.h"

#include "host/executor.h"
#include "host/runner.h"
#include "state/files.h"

namespace velmora::install {

std::shared_ptr<Cosign> NewCosignPackage(host::HostView host, const net::Context& ctx) {
  return std::make_shared<Cosign>(std::move(host), ctx);
}

namespace {
// stat follows symbolic links, so a link to an executable counts. The S_ISREG test is needed
// because directories usually carry the execute bit too.
bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Tries the PATH elements from left to right and returns the first executable match, or "" if
// there is none. For "cosign" and "/a::/b" the candidates are /a/cosign, ./cosign and /b/cosign,
// as an empty element means the current directory.
std::string searchPath(const std::string& name, const host::HostView& host) {
  const std::string path = host.Getenv("PATH");
  if (path.empty()) return "";
  std::string_view rest = path;
  while (true) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    // Without a further colon this was the last element. Going on would compute npos + 1, which
    // wraps to 0, and the loop would test the same element forever.
    if (colon == std::string_view::npos) return "";
    rest.remove_prefix(colon + 1);
  }
}

// A cache directory is used only when it is ours: a real directory owned by
// us (or, under sudo, by the user who called sudo, to whom it is handed back
// after every check) and closed to group and others.
bool privateDir(const std::string& p, int64_t invoker) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory is refused. The mask 022
  // covers the write bits of group and others: mode 0755 passes, 0775 does not. A negative invoker
  // means there is no sudo caller to accept.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         (st.st_uid == ::geteuid() || (invoker >= 0 && st.st_uid == invoker)) &&
         (st.st_mode & 022) == 0;
}
}  // namespace

Result<std::string> resolveCosignBinary(const host::HostView& host) {
  if (std::string p = searchPath("cosign", host); !p.empty()) return p;
  // Covers an installed tool whose directory is not on PATH. PATH comes first, so a copy the user
  // chose there wins.
  for (const char* p : {"/usr/local/bin/cosign", "/var/lib/toolbox/cosign"}) {
    if (isExecutableFile(p)) return std::string(p);
  }
  return Fail("cosign binary not found in PATH or known install locations");
}

// Asks the same lookup that VerifyAttestation uses, so a tool reported as present here is one the
// check can find.
bool Cosign::NeedsInstall() { return !resolveCosignBinary(host_).has_value(); }

Result<Steps> Cosign::Plan(InstallOptions& opts) {
  // Set before the early return, so the package counts as planned even when verification is
  // skipped and it adds no steps.
  planned_ = true;
  if (opts.SkipVerify) return Steps{};
  std::string platform = opts.Platform;
  if (platform.starts_with("wsl1-") || platform.starts_with("wsl2-")) {
    // The release files are named by operating system and architecture, and WSL runs the Linux
    // build: "wsl2-amd64" keeps "-amd64" and becomes "linux-amd64".
    platform = "linux" + platform.substr(platform.find('-'));
  }
  auto ex = host::ExecutorOrDefault(opts.Executor, opts.NoSudo, opts.Host.env, opts.Ctx);
  return Steps{std::make_shared<step_InstallCosign>(platform, ex, host_)};
}

namespace {

// The home directory of the user this process runs as (root's under sudo).
std::string ownHome(const host::HostView& host) {
  if (std::string h = host.Getenv("HOME"); !h.empty()) return h;
  if (const struct passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return "";
}

// bad() is checked after the copy to tell a read error from the normal end of the file. An empty
// file gives an empty string, not an error.
Result<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("cannot read {}", path);
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Failf("cannot read {}", path);
  return buf.str();
}

// The digest a release's checksum list gives for file ("<hex>  <name>" lines,
// the name possibly marked "*" for binary mode), or "".
std::string publishedDigest(std::string_view list, const std::string& file) {
  // For the line "ab12  *cosign-linux-amd64", sp is 4, hex is "ab12", and name loses its blanks
  // and then the "*" before it is compared. The whole name must match, so a longer name with the
  // same beginning is passed over.
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find('\n', at);
    std::string_view line = list.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? list.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t sp = line.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    std::string_view hex = line.substr(0, sp);
    std::string_view name = line.substr(sp);
    // find_first_not_of gives npos when nothing but blanks follow; the min turns that into the
    // full length, since removing more than the view holds is undefined.
    name.remove_prefix(std::min(name.find_first_not_of(" \t"), name.size()));
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == file) return std::string(hex);
  }
  return "";
}

// Removes the private download directory unless asked to keep it.
struct DownloadDir {
  // Stays empty when no directory could be made, in which case the destructor has nothing to
  // remove.
  std::string path;
  bool keep = false;
  ~DownloadDir() {
    if (path.empty() || keep) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

Status step_InstallCosign::Run(Logger& log) {
  if (!searchPath("cosign", host_).empty()) {
    log.Info("cosign is already installed");
    return Ok();
  }
  const std::string name = "cosign-" + Platform;
  const std::string url = std::string(kCosignReleaseURL) + "/" + name;
  auto spinner = log.LoadingStart("Downloading Cosign for image signature verification...");
  log.Debug("Downloading from: {}", url);

  // Everything is fetched into a directory only we can reach, never the
  // working directory, and checked there before it goes anywhere else.
  DownloadDir dir;
  // mkdtemp writes the final name over the X's, so it needs this writable string, and it creates
  // the directory with mode 0700.
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-cosign-XXXXXX").string();
  if (char* made = ::mkdtemp(tmpl.data()); made != nullptr) dir.path = made;
  // "-O" names the file after the last part of the URL and "--output-dir" puts it in dir, which is
  // why it is later found at dir.path plus name. "--fail" turns an HTTP error into a failed
  // command instead of a saved error page.
  auto fetch = [&](const std::string& from) {
    return ex_->Run(
        &log, "curl",
        {"--fail", "--silent", "--show-error", "--output-dir", dir.path, "-O", "-L", from});
  };
  Status got = dir.path.empty()
                   ? Failf("cannot create a download directory: {}", base::ErrnoText(errno))
                   : fetch(url).status;
  if (!got) {
    log.LoadingFail(spinner, "Failed to download cosign");
    log.Debug("URL: {}", url);
    return WrapErr("failed to download cosign", got.error());
  }
  log.LoadingStop(spinner, "Cosign downloaded");

  const std::string file = dir.path + "/" + name;
  // Each missing piece is a failure: without a checksum list, or without an entry for this file in
  // it, the download is not installed. The final comparison is between hex strings, so letter case
  // counts.
  auto integrity = [&]() -> Status {
    const std::string sumsURL = std::string(kCosignReleaseURL) + "/" + kCosignChecksumsFile;
    if (auto r = fetch(sumsURL); !r.status) {
      return WrapErr(fmt::format("no published digest for {}", name), r.status.error());
    }
    auto sums = readWhole(dir.path + "/" + kCosignChecksumsFile);
    if (!sums) return WrapErr(fmt::format("no published digest for {}", name), sums.error());
    std::string want = publishedDigest(*sums, name);
    if (want.empty()) return Failf("no published digest for {}", name);
    auto data = readWhole(file);
    if (!data) return std::unexpected(data.error());
    std::string have = host::Sha256Hex(*data);
    if (have != want) {
      return Failf("digest mismatch for {}: downloaded sha256:{}, published sha256:{}", name, have,
                   want);
    }
    return Ok();
  };
  // Comes before the chmod and the copies, so a file that fails is deleted without having been
  // made executable here.
  if (auto st = integrity(); !st) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    log.Error("Downloaded cosign failed its integrity check: {}", st.error().message());
    return WrapErr("failed to download cosign", st.error());
  }

  // Matters for the last fallback, where the downloaded file itself is kept for use. The copies
  // get their mode from "install -m".
  if (::chmod(file.c_str(), 0755) != 0) {
    Error cause(base::ErrnoText(errno));
    log.Error(
        "Failed to make cosign executable, try with sudo or disable image verification (not "
        "recommended)");
    return WrapErr("failed to make cosign executable", cause);
  }
  // A fresh copy owned by whoever installs it (root through sudo), never the
  // downloaded file itself.
  std::string target;
  for (const char* dest : {"/usr/local/bin/cosign", "/var/lib/toolbox/cosign"}) {
    if (ex_->RunPrivileged(&log, "install", {"-m", "0755", file, dest}).status) {
      target = dest;
      break;
    }
  }
  // Neither system directory took the file, so the user's own bin is tried without privileges. It
  // may not be on PATH, hence the prepend.
  if (target.empty()) {
    if (std::string home = ownHome(host_); !home.empty()) {
      std::string bin = home + "/bin";
      if (ex_->MkdirAll(&log, bin, 0755) &&
          ex_->Run(&log, "install", {"-m", "0755", file, bin + "/cosign"}).status) {
        target = bin + "/cosign";
        host::PrependToSearchPath(bin);
      }
    }
  }
  if (target.empty()) {
    log.Debug("Could not move cosign to a bin directory, keeping it in {}", dir.path);
    // Stops the destructor from deleting the directory that now holds the only copy.
    dir.keep = true;
    target = file;
  }
  log.Success("Cosign installed successfully at {}", target);
  return Ok();
}

std::string ensureCosignCacheDir(const host::HostView& host) {
  std::string home;
  int64_t invoker = -1;
  if (auto u = state::ResolveInvokingUser(host.env); u) {
    // Under sudo this is the caller's home, not root's, and the caller's UID is passed on so that
    // privateDir accepts a directory they own.
    home = u->Home;
    if (u->UnderSudo) invoker = u->UID;
  }
  if (home.empty()) home = host.Getenv("HOME");
  std::string dir;
  if (!home.empty()) {
    dir = home + "/.sigstore";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec) && !std::filesystem::exists(dir, ec)) {
      ::mkdir(dir.c_str(), 0700);
    }
    // An existing path that fails the test is left untouched, and a fresh temporary directory
    // takes its place.
    if (!privateDir(dir, invoker)) dir.clear();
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
  // Has to precede the run, because it sets the variables that tell the tool where its cache is.
  std::string cache = ensureCosignCacheDir(host_);
  auto bin = resolveCosignBinary(host_);
  if (!bin) return WrapErr("cosign attestation verification failed", bin.error());
  auto r = host::RunCommandSplitOutput(
      ctx_, log, *bin,
      {"verify-attestation", "--type", type, "--certificate-identity-regexp", identityRegexp,
       "--certificate-oidc-issuer", issuer, "--certificate-github-workflow-repository", repository,
       "--certificate-github-workflow-name", workflow, "--timeout", timeout, image});
  // Under sudo the tool may have written root-owned files into the user's cache. They are handed
  // back whether the check passed or not, and a failure to do so is logged without changing the
  // result.
  if (auto st = state::ChownRecursiveToSudoUser(cache); !st && log != nullptr) {
    log->Debug("could not hand cosign cache {} to the invoking user: {}", cache,
               st.error().message());
  }
  if (!r.status) {
    // The tool says why on its standard error; keep that with the exit status.
    std::string why = r.status.error().message();
    std::string_view text = r.stderr_text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
      text.remove_suffix(1);
    if (!text.empty()) why += "\n" + std::string(text);
    return WrapErr("cosign attestation verification failed", Error(why));
  }
  return r.stdout_text;
}

}  // namespace velmora::install
