#include "quickstart/receipts.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "base/format.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "net/connection.h"
#include "net/url.h"
#include "quickstart/receipts_platform.h"
#include "quickstart/run.h"
#include "state/files.h"
#include "state/paths.h"

namespace velmora::quickstart {

namespace {

constexpr auto kSaveLockWait = std::chrono::seconds(5);

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The escaped path unescapes: every "%" is followed by two hexadecimal digits.
bool unescapes(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || !hexDigit(path[i + 1]) || !hexDigit(path[i + 2])) return false;
    i += 2;
  }
  return true;
}

}  // namespace

namespace {

// Whether a stored receipt is of the run being saved.
bool sameRun(const Run& stored, const Run& run) {
  return stored.ID == run.ID && stored.ServerURL == run.ServerURL && stored.Plan == run.Plan &&
         stored.StartedAt == run.StartedAt;
}

}  // namespace

struct Store::Known {
  // What identifies one version of a file: a file renamed into place, or
  // changed in place, differs in one of these.
  struct FileVersion {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    struct timespec mtime {};
    struct timespec ctime {};
    bool operator==(const FileVersion& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
             ctime.tv_nsec == o.ctime.tv_nsec;
    }
  };

  // The version of the file at path now; nothing when there is none.
  static std::optional<FileVersion> versionOf(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }

  std::mutex mu;
  std::string path;
  std::string bytes;
  Run run;  // what bytes hold
  std::optional<FileVersion> version;

  // Whether the file at p is still the version that held content.
  bool holds(const std::string& p, const std::string& content) {
    std::lock_guard lock(mu);
    return version && path == p && bytes == content && versionOf(p) == version;
  }
  // Remembers that p holds content, the receipt of r, as the version the
  // file has now, unless that is not the version before (the file changed
  // meanwhile).
  void remember(const std::string& p, std::string content, const Run& r,
                const std::optional<FileVersion>& before = std::nullopt) {
    auto now = versionOf(p);
    std::lock_guard lock(mu);
    path = p;
    bytes = std::move(content);
    run = r;
    version = before && before != now ? std::nullopt : now;
  }
  // The run that p's bytes hold when they are content as last known.
  std::optional<Run> runOf(const std::string& p, const std::string& content) {
    std::lock_guard lock(mu);
    if (!version || path != p || bytes != content) return std::nullopt;
    return run;
  }
};

Store::Store(std::string directory)
    : directory_(std::move(directory)), last_(std::make_shared<Known>()) {}

bool validID(std::string_view text) {
  auto bytes = base::uuidStringToBytes(text);
  if (!bytes) return false;
  if (*bytes == std::string(16, '\0')) return false;
  auto canonical = base::uuidBytesToString(*bytes);
  return canonical && *canonical == text;
}

Result<std::string> CanonicalServerURL(std::string_view input) {
  constexpr std::string_view kScheme = "Velmora server URL must use http or https";
  std::string text(base::TrimSpace(input));
  if (size_t sep = text.find("://"); sep != std::string::npos) {
    std::string scheme = base::ToLower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") return Fail(std::string(kScheme));
    text = scheme + text.substr(sep);
  } else if (text.find(":/") != std::string::npos) {
    return Fail(std::string(kScheme));
  }
  auto normalized = net::NormalizeAddress(text);
  if (!normalized) return Fail("invalid Velmora server URL");
  auto u = net::ParseURL(*normalized);
  if (!u || u->Hostname().empty() || (u->scheme != "http" && u->scheme != "https")) {
    return Fail(std::string(kScheme));
  }
  if (u->hasUserinfo || !u->rawQuery.empty() || u->forceQuery || !u->fragment.empty() ||
      normalized->find('#') != std::string::npos) {
    return Fail("Velmora server URL must not contain credentials, a query, or a fragment");
  }
  u->host = base::ToLower(u->host);
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  if (!unescapes(path)) return Fail("invalid Velmora server path");
  u->path = path;
  return u->String();
}

Result<std::string> Store::path(std::string_view id) const {
  if (!validID(id)) return Fail("run ID must be a canonical UUID");
  std::string dir = directory_;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + std::string(id) + ".json";
}

Status Store::ensureDirectory() const {
  auto dir = openDirectory();
  if (!dir) return std::unexpected(dir.error());
  return Ok();
}

Result<state::StateDir> Store::openDirectory() const {
  auto dir = state::OpenStateDir(directory_, {.create = true, .mode = 0700, .own = true});
  if (!dir) return WrapErr("create quick-start receipt directory", dir.error());
  return dir;
}

Result<Unlock> Store::Lock(std::string_view id) const {
  auto p = path(id);
  if (!p) return Fail(p.error());
  auto dir = openDirectory();
  if (!dir) return Fail(dir.error());
  const std::string name = std::string(id) + ".json.operation.lock";
  auto fd = state::OpenStateLockFile(*dir, name);
  if (!fd) return WrapErr("lock quick-start run", fd.error());
  auto lock = platform::TryLockFile(*fd, dir->PathOf(name));
  if (!lock) return Fail(lock.error());
  if (!lock->acquired) {
    Error busy(fmt::format("quick-start run {} is already active in another process", id));
    if (lock->closeError) {
      return Fail(Error(busy.message() + "\n" + lock->closeError->message()));
    }
    return Fail(busy);
  }
  auto held = std::make_shared<platform::HeldLock>(std::move(lock->held));
  return Unlock([held]() -> Status { return held->Release(); });
}

Status validateRun(const Run& run) {
  if (run.Version != receiptVersion || !validID(run.ID)) {
    return Fail("invalid quick-start receipt version or run ID");
  }
  auto url = CanonicalServerURL(run.ServerURL);
  if (!url || *url != run.ServerURL) return Fail("invalid server in quick-start receipt");
  if (run.Plan.Provider.empty() || run.Steps.size() != Kinds.size()) {
    return Fail("invalid quick-start plan or steps");
  }
  std::set<std::string> requested;
  for (size_t i = 0; i < run.Steps.size(); ++i) {
    const Step& s = run.Steps[i];
    if (s.Kind != Kinds[i] || s.Spec.Kind != s.Kind) return Fail("invalid quick-start step order");
    if (!ValidStatus(s.Status)) return Fail("invalid quick-start step status");
    for (const std::string* id : {&s.ResourceID, &s.RequestedID, &s.Spec.EmbedderID}) {
      if (!id->empty() && !validID(*id)) return Fail("invalid resource ID in quick-start receipt");
    }
    if (!s.RequestedID.empty() && !requested.insert(s.RequestedID).second) {
      return Fail("duplicate create ID in quick-start receipt");
    }
    if (s.CreatedByRun && (s.ResourceID.empty() || s.ResourceID != s.RequestedID)) {
      return Fail("invalid creation ownership in quick-start receipt");
    }
  }
  return Ok();
}

Result<Run> decodeRun(std::string_view bytes) {
  auto run = DecodeRunJSON(bytes);
  if (!run) {
    if (run.error().Is(ErrTrailingData)) return Fail(run.error());
    return WrapErr("invalid quick-start receipt", run.error());
  }
  VELMORA_TRY(validateRun(*run));
  return run;
}

Status Store::Save(const Run& run) const {
  VELMORA_TRY(validateRun(run));
  auto p = path(run.ID);
  if (!p) return Fail(p.error());
  VELMORA_TRY(ensureDirectory());
  std::string content = EncodeRun(run);
  if (content.size() + 1 > maxReceiptBytes) return Fail("quick-start receipt is too large");
  content += '\n';
  // The bytes already there: no lock, sync or rename buys anything.
  if (last_->holds(*p, content)) return Ok();
  state::TxFile file = state::NewTxFile(*p, 0600, kSaveLockWait);
  auto st = file.Update([&](const state::FileContent& old) -> Result<std::string> {
    if (old && !old->empty()) {
      // Bytes this store wrote or read there need no decoding again.
      std::optional<Run> stored = last_->runOf(*p, *old);
      if (!stored) {
        auto decoded = decodeRun(*old);
        if (!decoded) return Fail(decoded.error());
        stored = std::move(*decoded);
      }
      if (!sameRun(*stored, run)) return Fail("refusing to overwrite a different quick-start run");
    }
    return content;
  });
  if (!st) return st;
  last_->remember(*p, std::move(content), run);
  return Ok();
}

Result<Run> Store::Load(std::string_view id, std::string_view serverURL) const {
  auto p = path(id);
  if (!p) return Fail(p.error());
  const std::optional<Known::FileVersion> before = Known::versionOf(*p);
  auto bytes = state::ReadStateFile(*p, maxReceiptBytes);
  if (!bytes) {
    if (bytes.error().Is(state::ErrStateFileTooLarge)) {
      return Fail("quick-start receipt is too large");
    }
    return WrapErr("read quick-start receipt", bytes.error());
  }
  if (!*bytes) {
    Error missing = base::OsError("open", *p, ENOENT);
    missing.set_kind(ErrorKind::kNotFound);
    return WrapErr("read quick-start receipt", missing);
  }
  auto run = decodeRun(**bytes);
  if (!run) return Fail(run.error());
  if (before) last_->remember(*p, std::move(**bytes), *run, before);
  auto url = CanonicalServerURL(serverURL);
  if (!url) return Fail(url.error());
  if (run->ID != id || run->ServerURL != *url) {
    return Fail(
        "quick-start receipt belongs to a different run or server; select its original "
        "server/profile");
  }
  return run;
}

}  // namespace velmora::quickstart
