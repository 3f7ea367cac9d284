// The steps of the server's installation plan and of the lifecycle plans.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environ.h"
#include "base/error.h"
#include "initialization/initialization.h"
#include "install/step.h"
#include "install/template.h"
#include "net/context.h"

namespace velmora::host {
// Declarations are enough here because Executor is held through shared_ptr and EnvEntry is only
// named in a return type. Code that calls RequiredEnvDefaults needs the full EnvEntry.
class Executor;
class Logger;
struct EnvEntry;
}  // namespace velmora::host

namespace velmora::install {

class Docker;
class attestationVerifier;
class imagePuller;

// How an installation serves: the compose template's view of it.
enum class TLSMODE { SELF_SIGNED = 0, PLAIN_TEXT = 1, CUSTOM = 2 };

// Takes the same three inputs as determineTLSModeString. The enum is what step_GetComposeFiles
// accepts and the string what step_WriteInstallConfig accepts, so both must be derived from the
// same values or the record would disagree with the compose files.
TLSMODE determineTLSMode(bool tlsDisabled, const std::string& cert, const std::string& key);
// "disabled", "custom" or "self-signed", as the install record keeps it.
std::string determineTLSModeString(bool tlsDisabled, const std::string& cert,
                                   const std::string& key);

// The numeric group under which the server container reads its TLS key.
inline constexpr int64_t kTLSKeyGroup = 65532;

// ---- ports and directories ---------------------------------------------------

class step_FindPorts : public Step {
 public:
  // Copies the pointers, not the numbers. A later step built with the same cell reads whatever it
  // holds when that step runs: if a cell made with 8080 is set to 8081 in between, the later step
  // gets 8081.
  step_FindPorts(int64_t defaultREST, int64_t defaultGRPC, IntCell rest, IntCell grpc)
      : DefaultRESTPort(defaultREST),
        DefaultGRPCPort(defaultGRPC),
        RESTPort(rest),
        GRPCPort(grpc) {}
  std::string GetDescription() const override { return "Scan for available REST and gRPC ports"; }
  std::string GetName() const override { return "Find Available Ports"; }
  Status Run(Logger& log) override;

  // Plain numbers, fixed when the step is built, unlike the cells below, which other steps can
  // share.
  int64_t DefaultRESTPort, DefaultGRPCPort;
  IntCell RESTPort, GRPCPort;
};

class step_SetupVelmoraDirs : public Step {
 public:
  // The base directory comes first and the Velmora directory second. Both are strings, so swapped
  // arguments still compile.
  step_SetupVelmoraDirs(std::string base, std::string dir, bool remote,
                        std::shared_ptr<host::Executor> ex)
      : BaseDir(std::move(base)), VelmoraDir(std::move(dir)), UseRemoteDB(remote), ex_(ex) {}
  std::string GetDescription() const override { return "Create Velmora installation directories"; }
  std::string GetName() const override { return "Setup Directories"; }
  Status Run(Logger& log) override;

  std::string BaseDir, VelmoraDir;
  bool UseRemoteDB;

 private:
  std::shared_ptr<host::Executor> ex_;
};

// ---- compose files and environment file ---------------------------------------

// The values the main compose template sees.
struct ComposeTemplateData {
  bool MountTLSCerts = false;
  bool TLSDisabled = false;
  std::string HostCertPath;
  std::string HostKeyPath;
  std::string ProfileName;
  // Numbers rather than cells: the ports must be settled before this struct is filled, since a
  // later change to a cell doesn't reach it. Zero is merely the unfilled state.
  int64_t RESTPort = 0;
  int64_t GRPCPort = 0;

  TemplateData ToTemplateData() const;
};

// The rendered main compose file.
Result<std::string> RenderComposeFile(const ComposeTemplateData& data);

class step_GetComposeFiles : public Step {
 public:
  // The parameters run certificate, then key, while the members are declared key, then
  // certificate. The initialisers go by name, so each path lands in its own field; keep that in
  // mind when adding a parameter. The port cells must be filled by the time Run reads them.
  step_GetComposeFiles(std::string dir, std::string platform, TLSMODE tls, std::string cert,
                       std::string key, std::string profile, IntCell rest, IntCell grpc,
                       std::shared_ptr<host::Executor> ex)
      : VelmoraDir(std::move(dir)),
        Platform(std::move(platform)),
        TLSsetting(tls),
        KeyPath(std::move(key)),
        CertPath(std::move(cert)),
        ProfileName(std::move(profile)),
        RESTPort(rest),
        GRPCPort(grpc),
        ex_(ex) {}
  std::string GetDescription() const override {
    return "Generate Docker Compose configuration files from embedded template";
  }
  std::string GetName() const override { return "Generate Compose Files"; }
  Status Run(Logger& log) override;

  // Members are initialised in the order of these declarations, not in that of the constructor's
  // list, so keep the two in step when moving a field.
  std::string VelmoraDir, Platform;
  TLSMODE TLSsetting;
  std::string KeyPath, CertPath, ProfileName;
  IntCell RESTPort, GRPCPort;

 private:
  std::shared_ptr<host::Executor> ex_;
};

// The defaults every environment file must hold.
std::vector<host::EnvEntry> RequiredEnvDefaults();

// Plain values only, with no cells, so everything in here must be known when the plan is made. A
// port found while the plan runs can't reach the environment file through this struct.
struct CreateEnvFileOptions {
  std::string VelmoraDir;
  bool UseRemoteDB = false;
  std::string DBURL, DBUser, DBPassword;
  std::string VelmoraImage, PgvectorImage;
  bool TLSDisabled = false;
  std::string TLSCertFile, TLSKeyFile;
  std::string TLSSelfSignedHostnames;
};

// The text of a new environment file.
Result<std::string> BuildEnvFile(const CreateEnvFileOptions& o);

class step_CreateEnvFile : public Step {
 public:
  // The step keeps its own copy of the options, so changes the caller makes afterwards have no
  // effect on the file it writes.
  step_CreateEnvFile(CreateEnvFileOptions o, std::shared_ptr<host::Executor> ex)
      : o_(std::move(o)), ex_(ex) {}
  std::string GetDescription() const override {
    return "Generate .env configuration file for Docker Compose";
  }
  std::string GetName() const override { return "Create Environment File"; }
  Status Run(Logger& log) override;

 private:
  CreateEnvFileOptions o_;
  std::shared_ptr<host::Executor> ex_;
};

// ---- image --------------------------------------------------------------------

// The image provenance settings the plans pass to the image step.
struct ProvenanceSettings {
  // The timeout is kept as text in the form of kProvenanceTimeout (\"60s\"), not as a duration, so
  // the type doesn't catch a malformed value.
  std::string Timeout, CertIdentityRegexp, CertOIDCIssuer, WorkflowRepository, WorkflowName,
      AttestationType;
};
ProvenanceSettings DefaultProvenanceSettings();

// The result owns its text, so it stays valid after the buffer behind output is gone.
Result<std::string> extractSubjectDigest(std::string_view output);
// Success is an Ok status and not a boolean, so a mismatch can travel up like any other error.
// Both digests are plain strings: keep the pulled one first.
Status compareDigests(const std::string& pulled, const std::string& attested);
Result<std::string> verifyProvenance(Logger& log, attestationVerifier& v, const std::string& image,
                                     const ProvenanceSettings& s);

// One image pulled and, unless skipped, its provenance verified: the digest
// compared before and after the pull (whether it was up to date), then the
// attested digest against the pulled one. What differs between the roads
// is how the image is pulled and its digest read.
struct ImagePullRoad {
  // The image, the verifier and the settings are references, so the road owns none of them.
  // Whoever fills it must keep them alive until PullAndVerifyImage has returned, and the struct
  // shouldn't be stored.
  const std::string& image;
  attestationVerifier& cosign;
  const ProvenanceSettings& settings;
  bool skip_verify;
  // Being shared, the cell outlives the road, so a later step can still read the answer.
  BoolCell up_to_date;
  // The image's digest, nothing when it cannot be read.
  std::function<std::optional<std::string>()> digest;
  // Returns only a status; what was pulled is asked through the two digest functions, which lets
  // each road read it in its own way.
  std::function<Status()> pull;
  // Not owned either: a string literal fits, but the c_str() of a temporary would dangle.
  const char* pull_failed;  // the spinner's line when the pull fails
  // The pulled image's digest to verify, its failure worded.
  std::function<Result<std::string>()> pulled_digest;
};
// The first digest must be read before the pull. Read afterwards, it would be compared with itself
// and every image would look up to date. If the digest is A before and A after, nothing new came;
// A before and B after means a newer image.
Status PullAndVerifyImage(Logger& log, const ImagePullRoad& road);

class step_VerifyImage : public Step {
 public:
  step_VerifyImage(std::string image, std::shared_ptr<imagePuller> docker,
                   std::shared_ptr<attestationVerifier> cosign, bool skipVerify,
                   ProvenanceSettings settings, BoolCell upToDate = nullptr)
      : ImageToPull(std::move(image)),
        DockerInstance(std::move(docker)),
        CosignInstance(std::move(cosign)),
        SkipVerify(skipVerify),
        Settings(std::move(settings)),
        ImageUpToDate(std::move(upToDate)) {}
  std::string GetDescription() const override { return "Pull and verify the Velmora Docker image"; }
  std::string GetName() const override { return "Verify Image"; }
  Status Run(Logger& log) override;

  std::string ImageToPull;
  std::shared_ptr<imagePuller> DockerInstance;
  std::shared_ptr<attestationVerifier> CosignInstance;
  bool SkipVerify;
  ProvenanceSettings Settings;
  // Null unless the plan passes a cell, as the constructor's default shows, so it has to be tested
  // before anything is written through it.
  BoolCell ImageUpToDate;
};

// ---- compose up / down and readiness ------------------------------------------

std::vector<std::string> ComposeOverlayFiles(bool remoteDB, const std::string& platform,
                                             const std::string& localDBFile,
                                             const std::string& macFile);

// Bare file names without a directory, so each use must supply the installation's directory or run
// inside it.
inline constexpr const char* kComposeBaseFile = "docker-compose.yml";
inline constexpr const char* kComposeLocalDBFile = "docker-compose.local-db.yml";
inline constexpr const char* kComposeMacOSARM64File = "docker-compose.macos-arm64.yml";
inline constexpr const char* kComposeEnvFile = ".env";

// Both the up and the down step take one of these by value. Build them from the same values, or
// the down step may address other files, services or containers than the up step started.
struct ComposeProject {
  std::string Dir;
  bool UseRemoteDB = false;
  std::string Platform;
  // Compose finds a project's containers, networks and volumes by this name. Under a different
  // name, a down would leave the running ones alone.
  std::string ProjectName;

  // Order matters to Compose: later files override earlier ones, and relative paths resolve
  // against the first, so the base file has to lead.
  std::vector<std::string> Files() const;
  // Compose passes over services whose profile isn't enabled, so a profile missing here means that
  // its services aren't started.
  std::vector<std::string> Profiles() const;
};

class step_ComposeUp : public Step {
 public:
  step_ComposeUp(ComposeProject p, std::shared_ptr<Docker> d) : p_(std::move(p)), d_(d) {}
  std::string GetDescription() const override {
    return "Start Velmora services with Docker Compose";
  }
  std::string GetName() const override { return "Start Services"; }
  Status Run(Logger& log) override;

 private:
  ComposeProject p_;
  std::shared_ptr<Docker> d_;
};

class step_ComposeDown : public Step {
 public:
  // There is no default for removeVolumes, so each caller has to decide about the stored data
  // explicitly.
  step_ComposeDown(ComposeProject p, std::shared_ptr<Docker> d, bool removeVolumes)
      : p_(std::move(p)), d_(d), RemoveVolumes(removeVolumes) {}
  std::string GetDescription() const override {
    return "Stop and remove Velmora Docker Compose services";
  }
  std::string GetName() const override { return "Stop Services"; }
  Status Run(Logger& log) override;

 private:
  ComposeProject p_;
  std::shared_ptr<Docker> d_;

 public:
  // Compose keeps named volumes through a plain down, so a later up finds its data again. Removing
  // them deletes that data for good.
  bool RemoveVolumes;
};

// Probes the server's readiness until it answers, the time is up or ctx
// (the command's) ends.
class step_WaitForReady : public Step {
 public:
  // Any whole chrono unit converts without loss, so std::chrono::seconds(60) arrives as
  // 60,000,000,000 ns, while a bare number doesn't compile.
  step_WaitForReady(IntCell rest, bool tlsDisabled, std::chrono::nanoseconds timeout,
                    net::Context ctx)
      : RESTPort(rest), TLSDisabled(tlsDisabled), Timeout(timeout), Ctx(std::move(ctx)) {}
  std::string GetDescription() const override {
    return "Wait for the Velmora server to become ready";
  }
  std::string GetName() const override { return "Wait For Server"; }
  Status Run(Logger& log) override;

  // A cell, because the port may not be settled until an earlier step has run.
  IntCell RESTPort;
  bool TLSDisabled;
  // Interval isn't a constructor parameter and can be changed on the finished step. With its 2 s,
  // a Timeout of 60 s has room for at most 30 full pauses, fewer when the probes themselves take
  // time.
  std::chrono::nanoseconds Timeout;
  // Step::Run receives only the logger, so the context has to be handed over when the step is
  // built.
  net::Context Ctx;
  // Pause between probes.
  std::chrono::nanoseconds Interval = std::chrono::seconds(2);
};

// ---- login, record, profile, initialisation, completion -------------------------

class step_DockerLogin : public Step {
 public:
  // Three strings in a row: registry, user, password. A plan that pulls private images needs this
  // step ahead of the pull, which otherwise has no credentials to use.
  step_DockerLogin(std::string registry, std::string user, std::string password,
                   std::shared_ptr<Docker> d)
      : Registry(std::move(registry)),
        Username(std::move(user)),
        Password(std::move(password)),
        d_(d) {}
  std::string GetDescription() const override {
    return "Authenticate with Docker registry to pull private images";
  }
  std::string GetName() const override { return "Docker Registry Login"; }
  Status Run(Logger& log) override;

  std::string Registry, Username, Password;

 private:
  std::shared_ptr<Docker> d_;
};

class step_WriteInstallConfig : public Step {
 public:
  // The TLS mode is the text from determineTLSModeString, not the enum. The step belongs after the
  // port search, or the record would keep ports that the search then changes.
  step_WriteInstallConfig(std::string dir, std::string profile, std::string image, bool remote,
                          std::string platform, std::string tlsMode, IntCell rest, IntCell grpc)
      : InstallDir(std::move(dir)),
        ProfileName(std::move(profile)),
        VelmoraImage(std::move(image)),
        UseRemoteDB(remote),
        Platform(std::move(platform)),
        TLSMode(std::move(tlsMode)),
        RESTPort(rest),
        GRPCPort(grpc) {}
  std::string GetDescription() const override {
    return "Write versioned install metadata (install-config.json)";
  }
  std::string GetName() const override { return "Write Install Config"; }
  Status Run(Logger& log) override;

  std::string InstallDir, ProfileName, VelmoraImage;
  bool UseRemoteDB;
  std::string Platform, TLSMode;
  IntCell RESTPort, GRPCPort;
};

class step_CreateProfile : public Step {
 public:
  // Only the gRPC cell is taken, so a profile made here can't record the REST port.
  step_CreateProfile(std::string profile, IntCell grpc, bool tlsDisabled, std::string dir,
                     std::shared_ptr<host::Executor> ex, base::EnvLookup env)
      : ProfileName(std::move(profile)),
        GRPCPort(grpc),
        TLSDisabled(tlsDisabled),
        InstallDir(std::move(dir)),
        Env(std::move(env)),
        ex_(ex) {}
  std::string GetDescription() const override {
    return "Create a CLI profile linked to this install and set it as current";
  }
  std::string GetName() const override { return "Create CLI Profile"; }
  Status Run(Logger& log) override;

  std::string ProfileName;
  IntCell GRPCPort;
  bool TLSDisabled;
  std::string InstallDir;
  base::EnvLookup Env;  // where the profile file is found

 private:
  std::shared_ptr<host::Executor> ex_;
};

class step_InitializeSystem : public Step {
 public:
  // Needs a server that already answers and a profile to save the key in, so it belongs after the
  // readiness wait and the profile step. The profile name and env must match those given to
  // step_CreateProfile, or the key would go elsewhere.
  step_InitializeSystem(std::string profile, IntCell grpc, bool tlsDisabled,
                        std::shared_ptr<host::Executor> ex, net::Context ctx,
                        initialization::Dialer dial, base::EnvLookup env)
      : ProfileName(std::move(profile)),
        GRPCPort(grpc),
        TLSDisabled(tlsDisabled),
        Ctx(std::move(ctx)),
        Dial(std::move(dial)),
        Env(std::move(env)),
        ex_(ex) {}
  std::string GetDescription() const override {
    return "Create root user and save API key to profile";
  }
  std::string GetName() const override { return "Initialize System"; }
  Status Run(Logger& log) override;

  std::string ProfileName;
  IntCell GRPCPort;
  bool TLSDisabled;
  net::Context Ctx;  // the command's: the call ends with it
  initialization::Dialer Dial;
  base::EnvLookup Env;  // where the profile file is found

 private:
  std::shared_ptr<host::Executor> ex_;
};

class step_MarkInstallComplete : public Step {
 public:
  step_MarkInstallComplete(BoolCell installed, bool tlsDisabled, IntCell rest, std::string profile,
                           std::shared_ptr<Docker> d, base::EnvLookup env)
      : Installed(installed),
        TLSDisabled(tlsDisabled),
        RESTPort(rest),
        ProfileName(std::move(profile)),
        Env(std::move(env)),
        d_(d) {}
  std::string GetDescription() const override { return "Sets installation as complete"; }
  std::string GetName() const override { return "Mark Installation as complete"; }
  Status Run(Logger& log) override;

  // Shared, so that whoever made the cell sees the change after the run; a plain bool would change
  // only the step's own copy.
  BoolCell Installed;
  bool TLSDisabled;
  IntCell RESTPort;
  std::string ProfileName;
  base::EnvLookup Env;  // where the profile file is found

 private:
  std::shared_ptr<Docker> d_;
};

class step_DeleteProfile : public Step {
 public:
  // Pass the same lookup that was used when the profile was created. With other variables, a
  // different profile file may be found and the entry would stay behind.
  step_DeleteProfile(std::string profile, base::EnvLookup env)
      : ProfileName(std::move(profile)), Env(std::move(env)) {}
  std::string GetDescription() const override {
    return "Remove the CLI profile associated with this install";
  }
  std::string GetName() const override { return "Delete CLI Profile"; }
  Status Run(Logger& log) override;

  std::string ProfileName;
  base::EnvLookup Env;  // where the profile file is found
};

}  // namespace velmora::install
