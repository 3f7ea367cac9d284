// The installer's building blocks: a Step is one unit of work, a Package an
// installable component that plans itself into steps, and a Manager plans the
// lifecycle of an existing installation. Values that one step hands to a later
// one travel in cells the plan makes; steps read them when they run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/probes.h"
#include "initialization/initialization.h"
#include "net/context.h"

namespace velmora::host {
class Executor;
class Logger;
}  // namespace velmora::host

namespace velmora::install {

using host::Logger;

// A value shared between the steps of one plan.
using IntCell = std::shared_ptr<int64_t>;
using BoolCell = std::shared_ptr<bool>;

inline IntCell NewIntCell(int64_t v) { return std::make_shared<int64_t>(v); }
inline BoolCell NewBoolCell(bool v) { return std::make_shared<bool>(v); }

class Step {
 public:
  virtual ~Step() = default;
  virtual std::string GetDescription() const = 0;
  virtual std::string GetName() const = 0;
  virtual Status Run(Logger& log) = 0;
};
using StepPtr = std::shared_ptr<Step>;
using Steps = std::vector<StepPtr>;

// What `system install` gathered; shared by every Plan of one run, which may
// write into it (absolute paths).
struct InstallOptions {
  std::string VelmoraDir;
  bool UseRemoteDB = false;
  std::string Platform;
  bool IsContainerOS = false;
  bool IsWSL = false;
  bool SkipDockerInstall = false;
  bool NoSudo = false;
  std::shared_ptr<host::Executor> Executor;
  bool Rootless = false;
  std::string DBURL;
  std::string DBUser;
  std::string DBPassword;
  std::string VelmoraImage;
  std::string PgvectorImage;
  bool TLSDisabled = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  int64_t RESTPort = 8080;
  int64_t GRPCPort = 9090;
  std::string ProfileName;
  std::string InstallDir;
  bool Debug = false;
  bool SkipVerify = false;
  bool UseCheckmarkLogger = false;
  // The command's context: the plan's steps, waits, programs and calls end
  // with it.
  net::Context Ctx;
  // Opens the initialisation's own connection to the installed server; unset,
  // the plan connects with the variables of Host.
  initialization::Dialer Dial;
  // The host the install probes: where its files are read and its variables.
  host::HostView Host;
};

// What a lifecycle command hands to the manager.
struct ManageOptions {
  std::string ProfileName;
  bool Debug = false;
  bool UseCheckmarkLogger = false;
  bool SkipVerify = false;
  std::string Image;
  // The host the lifecycle probes: where its files are read and its variables.
  host::HostView Host;
  // The command's context: the plan's steps, waits and programs end with it.
  net::Context Ctx;
};

class Package;
using PackagePtr = std::shared_ptr<Package>;

class Package {
 public:
  virtual ~Package() = default;
  virtual std::vector<PackagePtr> GetDependencies() = 0;
  virtual std::string GetDescription() const = 0;
  virtual std::string GetName() const = 0;
  virtual bool IsPlanned() const = 0;
  virtual bool NeedsInstall() = 0;
  virtual Result<Steps> Plan(InstallOptions& opts) = 0;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status EnsureLatest() = 0;
  virtual Result<Steps> Start() = 0;
  virtual Result<Steps> Stop() = 0;
  virtual Result<Steps> Uninstall() = 0;
  virtual Result<Steps> Upgrade(const ManageOptions& opts) = 0;
};

}  // namespace velmora::install
