/*
 * Runs programs and creates files and directories for the installer, adding sudo and correcting
 * ownership where the process's identity calls for it. Privileged runs first have their command
 * line rewritten by one shared helper and then use the same runner functions as plain runs, with
 * the stored context. Directory creation notes what is missing before it makes anything, so that
 * only new directories are handed to the invoking user. The two concerns exclude each other: sudo
 * is added only when the process is not root, and ownership changes only when it is.
 */
#include "host/executor.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "host/fs.h"
#include "host/logger.h"
#include "host/process.h"
#include "state/paths.h"

namespace velmora::host {

namespace {

namespace fs = std::filesystem;

// The path in its shortest lexical form: no repeated or trailing separators,
// no "." parts, ".." resolved where it can be; "." for an empty path.
std::string cleanPath(const std::string& path) {
  // lexically_normal leaves an empty path empty, so that case is answered first.
  if (path.empty()) return ".";
  // Works on the text alone: "a//b/../c/" becomes "a/c/", and the loop below drops the last slash
  // but keeps a lone "/". parentDir relies on this, as it would take "/a/b" for the parent of
  // "/a/b/".
  std::string clean = fs::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

// The directory part of a clean path: "." for a bare name, "/" at the top.
std::string parentDir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Links are followed, so a link to nothing counts as not found. So does a path whose status cannot
// be read, for example for lack of permission.
bool pathFound(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st);
}

// The directories of path that are not there yet, deepest first, up to the
// first that exists or the top of the file system.
std::vector<std::string> missingAncestors(const std::string& path) {
  std::vector<std::string> missing;
  std::string cur = path;
  // With only /a present, "/a/b/c" gives "/a/b/c", then "/a/b".
  while (!pathFound(cur)) {
    missing.push_back(cur);
    std::string parent = parentDir(cur);
    // "/" and "." are their own parents; without this the loop would not end when even they cannot
    // be read.
    if (parent == cur) break;
    cur = std::move(parent);
  }
  return missing;
}

// Works from the top down by calling itself for the parent first; an existing directory ends the
// recursion. Something else at the path, such as a regular file, is reported as ENOTDIR.
Status mkdirAll(const std::string& path, mode_t perm) {
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (!ec && fs::exists(st)) {
    if (fs::is_directory(st)) return Ok();
    return Failf("mkdir {}: {}", path, ErrnoText(ENOTDIR));
  }
  std::string parent = parentDir(path);
  // The same test as in missingAncestors stops the recursion at "/" or ".".
  if (parent != path) VELMORA_TRY(mkdirAll(parent, perm));
  Status made = MakeDirectory(path, perm);
  // symlink_status does not follow links, so after a failed creation only a real directory at the
  // path counts as success, not a link to one.
  if (!made) {
    // Someone else may have created it meanwhile.
    if (fs::is_directory(fs::symlink_status(path, ec))) return Ok();
    return made;
  }
  return Ok();
}

}  // namespace

// The search for sudo comes last and is skipped for root or when sudo is switched off. It is
// repeated on each call, so a sudo installed during the run is noticed.
bool HostExecutor::shouldEscalate() { return !isRoot_ && !noSudo_ && CommandExists("sudo"); }

bool HostExecutor::CanEscalate() { return shouldEscalate(); }

std::pair<std::string, std::vector<std::string>> HostExecutor::privilegedArgv(
    const std::string& program, const std::vector<std::string>& args) {
  if (!shouldEscalate()) return {program, args};
  // apt-get with {"update"} becomes sudo with {"apt-get", "update"}: the program moves to the
  // front of its own arguments.
  std::vector<std::string> sudo_args;
  sudo_args.reserve(args.size() + 1);
  sudo_args.push_back(program);
  sudo_args.insert(sudo_args.end(), args.begin(), args.end());
  return {"sudo", std::move(sudo_args)};
}

void HostExecutor::chownToInvoker(Logger* log, const std::string& path) {
  // Both conditions are needed: a plain user's files already belong to that user, and for root
  // without sudo there is nobody to hand them to.
  if (!isRoot_ || !user_.UnderSudo) return;
  Status changed = chown_(path, user_.UID, user_.GID);
  if (!changed && log != nullptr) {
    log->Warning("Failed to set ownership of {}: {}", path, changed.error().message());
  }
}

Status HostExecutor::Chown(Logger* log, const std::string& path) {
  chownToInvoker(log, path);
  return Ok();
}

Status HostExecutor::MkdirAll(Logger* log, const std::string& path, mode_t perm) {
  std::string clean = cleanPath(path);
  // Must come before the creation, after which nothing would be missing. Directories that already
  // exist are not in the list and keep their owner.
  std::vector<std::string> created = missingAncestors(clean);
  auto home = state::ResolveVelmoraHomeDir(env_);
  // When the home directory cannot be resolved, or the path lies outside it, the ordinary creation
  // below is used even for root under sudo.
  if (state::RunningAsRootForSudoCaller() && home && state::PathIsWithin(clean, *home)) {
    // Below the client's home nothing is made or entered through a link.
    auto dir = state::OpenStateDir(clean, {.create = true, .mode = perm});
    if (!dir) return std::unexpected(dir.error());
  } else {
    VELMORA_TRY(mkdirAll(clean, perm));
  }
  for (const std::string& dir : created) chownToInvoker(log, dir);
  return Ok();
}

Status HostExecutor::WriteFile(Logger* log, const std::string& path, std::string_view data,
                               mode_t perm) {
  VELMORA_TRY(state::WriteStateFile(path, data, perm));
  // Comes after the write because the write replaces the file, and an owner set earlier would be
  // lost with the old one.
  chownToInvoker(log, path);
  return Ok();
}

CombinedOutput HostExecutor::Run(Logger* log, const std::string& program,
                                 const std::vector<std::string>& args) {
  // Plain runs do not go through privilegedArgv, so no sudo is added even when CanEscalate is
  // true.
  return RunCommand(ctx_, log, program, args);
}

Status HostExecutor::RunQuiet(Logger* log, const std::string& program,
                              const std::vector<std::string>& args) {
  return RunCommandQuiet(ctx_, log, program, args);
}

SplitOutput HostExecutor::RunSplitOutput(Logger* log, const std::string& program,
                                         const std::vector<std::string>& args) {
  return RunCommandSplitOutput(ctx_, log, program, args);
}

CombinedOutput HostExecutor::RunWithStdin(Logger* log, std::string_view input,
                                          const std::string& program,
                                          const std::vector<std::string>& args) {
  return RunCommandWithStdin(ctx_, log, input, program, args);
}

CombinedOutput HostExecutor::RunPrivileged(Logger* log, const std::string& program,
                                           const std::vector<std::string>& args) {
  // When escalation is not possible the program still starts, with the rights the process has; a
  // lack of privilege then shows as the program's own failure.
  auto [prog, argv] = privilegedArgv(program, args);
  return RunCommand(ctx_, log, prog, argv);
}

Status HostExecutor::RunPrivilegedQuiet(Logger* log, const std::string& program,
                                        const std::vector<std::string>& args) {
  auto [prog, argv] = privilegedArgv(program, args);
  return RunCommandQuiet(ctx_, log, prog, argv);
}

SplitOutput HostExecutor::RunPrivilegedSplitOutput(Logger* log, const std::string& program,
                                                   const std::vector<std::string>& args) {
  auto [prog, argv] = privilegedArgv(program, args);
  return RunCommandSplitOutput(ctx_, log, prog, argv);
}

CombinedOutput HostExecutor::RunPrivilegedWithStdin(Logger* log, std::string_view input,
                                                    const std::string& program,
                                                    const std::vector<std::string>& args) {
  auto [prog, argv] = privilegedArgv(program, args);
  // With sudo in front, input is written to sudo's standard input, which the program started by it
  // inherits.
  return RunCommandWithStdin(ctx_, log, input, prog, argv);
}

std::shared_ptr<Executor> NewExecutor(bool noSudo, const base::EnvLookup& env,
                                      const net::Context& ctx) {
  Result<state::InvokingUser> user = state::ResolveInvokingUser(env);
  // Whether the process is root is settled here, once; a later change of the effective user is not
  // seen by this executor.
  return std::make_shared<HostExecutor>(noSudo, EffectiveUserIsRoot(),
                                        user ? std::move(*user) : state::InvokingUser{}, env, ctx);
}

std::shared_ptr<Executor> ExecutorOrDefault(std::shared_ptr<Executor> ex, bool noSudo,
                                            const base::EnvLookup& env, const net::Context& ctx) {
  // A given executor keeps the settings it was made with; noSudo, env and ctx are then ignored.
  if (ex) return ex;
  return NewExecutor(noSudo, env, ctx);
}

}  // namespace velmora::host
