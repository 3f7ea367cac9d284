// The executor: how installer steps run programs (as the user, or as root
// through sudo when that is needed and possible) and create files and
// directories that end up belonging to the person who typed the command.
// Every program it runs takes the context it was made with (the command's).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "host/runner.h"
#include "net/context.h"
#include "state/files.h"

namespace velmora::host {

class Logger;

class Executor {
 public:
  virtual ~Executor() = default;

  // Privileged runs would go through sudo.
  virtual bool CanEscalate() = 0;
  // Hands path to the invoking user when running as root under sudo; a failure
  // is only a warning, so this always succeeds.
  virtual Status Chown(Logger* log, const std::string& path) = 0;
  virtual std::string InvokingUsername() = 0;
  // Creates the directory and its missing parents; those it created are handed
  // to the invoking user. As root for a sudo caller, below the client's home no
  // link is followed.
  virtual Status MkdirAll(Logger* log, const std::string& path, mode_t perm) = 0;
  // Sudo was switched off.
  virtual bool NoSudo() = 0;
  virtual CombinedOutput Run(Logger* log, const std::string& program,
                             const std::vector<std::string>& args) = 0;
  virtual CombinedOutput RunPrivileged(Logger* log, const std::string& program,
                                       const std::vector<std::string>& args) = 0;
  virtual Status RunPrivilegedQuiet(Logger* log, const std::string& program,
                                    const std::vector<std::string>& args) = 0;
  virtual SplitOutput RunPrivilegedSplitOutput(Logger* log, const std::string& program,
                                               const std::vector<std::string>& args) = 0;
  virtual CombinedOutput RunPrivilegedWithStdin(Logger* log, std::string_view input,
                                                const std::string& program,
                                                const std::vector<std::string>& args) = 0;
  virtual Status RunQuiet(Logger* log, const std::string& program,
                          const std::vector<std::string>& args) = 0;
  virtual SplitOutput RunSplitOutput(Logger* log, const std::string& program,
                                     const std::vector<std::string>& args) = 0;
  virtual CombinedOutput RunWithStdin(Logger* log, std::string_view input,
                                      const std::string& program,
                                      const std::vector<std::string>& args) = 0;
  // Replaces the file atomically, then hands it to the invoking user; a state
  // file as the path layer writes it (under sudo a link is refused, otherwise
  // its target is replaced).
  virtual Status WriteFile(Logger* log, const std::string& path, std::string_view data,
                           mode_t perm) = 0;
};

// Changes the owner and group of a path.
using ChownFunc = std::function<Status(const std::string& path, int64_t uid, int64_t gid)>;

// The system's ownership change for hand-overs: the path itself is changed; a
// symbolic link at the path is never followed.
Status chownNoFollow(const std::string& path, int64_t uid, int64_t gid);

// The executor of this host. env is the environment its caller sees: where
// the client's home directory is found; the programs it runs end with ctx.
class HostExecutor : public Executor {
 public:
  HostExecutor(bool noSudo, bool isRoot, state::InvokingUser user, base::EnvLookup env,
               net::Context ctx, ChownFunc chown = chownNoFollow)
      : noSudo_(noSudo),
        isRoot_(isRoot),
        user_(std::move(user)),
        env_(std::move(env)),
        ctx_(std::move(ctx)),
        chown_(std::move(chown)) {}

  bool CanEscalate() override;
  Status Chown(Logger* log, const std::string& path) override;
  std::string InvokingUsername() override { return user_.Username; }
  Status MkdirAll(Logger* log, const std::string& path, mode_t perm) override;
  bool NoSudo() override { return noSudo_; }
  CombinedOutput Run(Logger* log, const std::string& program,
                     const std::vector<std::string>& args) override;
  CombinedOutput RunPrivileged(Logger* log, const std::string& program,
                               const std::vector<std::string>& args) override;
  Status RunPrivilegedQuiet(Logger* log, const std::string& program,
                            const std::vector<std::string>& args) override;
  SplitOutput RunPrivilegedSplitOutput(Logger* log, const std::string& program,
                                       const std::vector<std::string>& args) override;
  CombinedOutput RunPrivilegedWithStdin(Logger* log, std::string_view input,
                                        const std::string& program,
                                        const std::vector<std::string>& args) override;
  Status RunQuiet(Logger* log, const std::string& program,
                  const std::vector<std::string>& args) override;
  SplitOutput RunSplitOutput(Logger* log, const std::string& program,
                             const std::vector<std::string>& args) override;
  CombinedOutput RunWithStdin(Logger* log, std::string_view input, const std::string& program,
                              const std::vector<std::string>& args) override;
  Status WriteFile(Logger* log, const std::string& path, std::string_view data,
                   mode_t perm) override;

 private:
  bool shouldEscalate();
  // The program and arguments of a privileged run: "sudo program args..." when
  // escalating, else unchanged.
  std::pair<std::string, std::vector<std::string>> privilegedArgv(
      const std::string& program, const std::vector<std::string>& args);
  void chownToInvoker(Logger* log, const std::string& path);

  bool noSudo_;
  bool isRoot_;
  state::InvokingUser user_;
  base::EnvLookup env_;
  net::Context ctx_;
  ChownFunc chown_;
};

// An executor for the invoking user as resolved now through env (a failed
// resolution leaves a user that is never handed anything), whose programs end
// with ctx; never fails.
std::shared_ptr<Executor> NewExecutor(bool noSudo, const base::EnvLookup& env,
                                      const net::Context& ctx);

// The given executor, or a new one with the noSudo flag, env and ctx when
// there is none (an unset env sees no variable: no sudo caller, no home from
// HOME).
std::shared_ptr<Executor> ExecutorOrDefault(std::shared_ptr<Executor> ex, bool noSudo,
                                            const base::EnvLookup& env, const net::Context& ctx);

}  // namespace velmora::host
