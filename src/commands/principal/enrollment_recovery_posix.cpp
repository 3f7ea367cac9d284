#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/os_error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/principal/enrollment_recovery.h"
#include "state/files.h"

namespace velmora::commands::principal {
namespace {

constexpr const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

Error sysError(int err) { return Error(base::ErrnoText(err)); }

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Decodes unpadded base32 (either case); false on any other character.
bool decodeBase32(std::string_view text, std::string* out) {
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::strchr(kAlphabet, c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (c == '\0' || p == nullptr) return false;
    buffer = (buffer << 5) | static_cast<unsigned>(p - kAlphabet);
    bits += 5;
    if (bits >= 8) {
      out->push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  return true;
}

Result<std::string> encodeState(const enrollmentCompletionState& s) {
  try {
    nlohmann::ordered_json j = {{"apiKeyId", s.APIKeyID}, {"rawApiKey", s.RawAPIKey}};
    return j.dump();
  } catch (const std::exception& e) {
    return WrapErr("failed to encode enrollment recovery state", Error(e.what()));
  }
}

Status writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(sysError(errno));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

std::string encodeUnpaddedBase32(std::string_view bytes) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

bool isCanonicalRawAPIKey(std::string_view key) {
  if (!key.starts_with("vx_") || base::ToLower(key) != key) return false;
  std::string bytes;
  if (!decodeBase32(key.substr(3), &bytes) || bytes.size() != 16) return false;
  return "vx_" + encodeUnpaddedBase32(bytes) == key;
}

std::function<Result<std::string>(size_t)> enrollmentRandomReader = [](size_t n) {
  return base::RandomBytes(n);
};
std::function<Result<std::string>()> enrollmentAPIKeyIDGenerator = []() -> Result<std::string> {
  auto id = base::NewRandomUUIDBytes();
  if (!id) return std::unexpected(id.error());
  return base::formatUUID(*id);
};

Result<enrollmentCompletionState> generateEnrollmentAPIKey() {
  auto bytes = enrollmentRandomReader(16);
  if (!bytes || bytes->size() != 16) {
    return WrapErr("failed to generate initial API key",
                   bytes ? Error("short random read") : bytes.error());
  }
  auto id = enrollmentAPIKeyIDGenerator();
  if (!id) return WrapErr("failed to generate initial API key", id.error());
  return enrollmentCompletionState{*id, "vx_" + encodeUnpaddedBase32(*bytes)};
}

Result<enrollmentCompletionState> readEnrollmentCompletionState(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    Error e = sysError(errno);
    if (errno == ENOENT) e.set_kind(ErrorKind::kNotFound);
    return Fail(std::move(e));
  }
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return Failf("enrollment recovery state {} must be a regular owner-only file (mode 0600)",
                 path);
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return WrapErr(fmt::format("failed to read enrollment recovery state {}", path),
                   sysError(errno));
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return WrapErr(fmt::format("failed to read enrollment recovery state {}", path), sysError(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > 65536) break;
  }
  ::close(fd);
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.value("apiKeyId", nlohmann::json()).is_string() ||
      !j.value("rawApiKey", nlohmann::json()).is_string()) {
    return WrapErr(fmt::format("failed to decode enrollment recovery state {}", path),
                   Error("not a recovery record"));
  }
  enrollmentCompletionState s{j["apiKeyId"].get<std::string>(), j["rawApiKey"].get<std::string>()};
  if (auto id = base::uuidStringToBytes(s.APIKeyID); !id) {
    return WrapErr(fmt::format("enrollment recovery state {} has an invalid API-key UUID", path),
                   id.error());
  }
  if (!isCanonicalRawAPIKey(s.RawAPIKey)) {
    return Failf("enrollment recovery state {} has a noncanonical raw API key", path);
  }
  return s;
}

Result<bool> publishEnrollmentCompletionState(const std::string& dir, const std::string& path,
                                              const std::string& json) {
  std::string tmp = dir + "/.enrollment-recovery-XXXXXX.tmp";
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0)
    return WrapErr("failed to create temporary enrollment recovery state", sysError(errno));
  auto fail = [&](const char* context, int err) -> Result<bool> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return WrapErr(context, sysError(err));
  };
  if (::fchmod(fd, 0600) != 0)
    return fail("failed to secure temporary enrollment recovery state", errno);
  if (auto st = writeAll(fd, json); !st) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return WrapErr("failed to write temporary enrollment recovery state", st.error());
  }
  if (::fsync(fd) != 0) return fail("failed to persist temporary enrollment recovery state", errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail("failed to close temporary enrollment recovery state", errno);
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    if (::unlink(tmp.c_str()) != 0) {
      return WrapErr(fmt::format("enrollment recovery state was published at {}, but temporary "
                                 "cleanup failed",
                                 path),
                     sysError(errno));
    }
    // The new name is durable once the directory is.
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
      ::fsync(dfd);
      ::close(dfd);
    }
    return true;
  }
  const int linkErr = errno;
  if (linkErr == EEXIST) {
    if (::unlink(tmp.c_str()) != 0) {
      return WrapErr(
          "another process published enrollment recovery state, but temporary cleanup "
          "failed",
          sysError(errno));
    }
    return false;
  }
  ::unlink(tmp.c_str());
  return WrapErr(fmt::format("failed to publish enrollment recovery state {}", path),
                 sysError(linkErr));
}

Result<loadedEnrollmentState> loadOrCreateEnrollmentCompletionState(std::string_view credential) {
  auto home = state::ResolveVelmoraHomeDir();
  if (!home) return WrapErr("failed to locate enrollment recovery directory", home.error());
  const std::string dir = *home + "/enrollment-recovery";
  {
    // Parents first, then the directory itself, each 0700 when made here.
    std::string partial;
    for (const auto& piece : base::Split(dir, "/")) {
      partial += piece;
      if (!partial.empty() && ::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
        return WrapErr("failed to create enrollment recovery directory", sysError(errno));
      }
      partial += "/";
    }
    // Something else in the directory's place is not taken for it.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
      return WrapErr("failed to create enrollment recovery directory", sysError(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
      return WrapErr("failed to create enrollment recovery directory",
                     Error(fmt::format("{}: not a directory", dir)));
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
      return WrapErr("failed to secure enrollment recovery directory", sysError(errno));
    }
  }
  const std::string path = dir + "/" + sha256Hex(credential) + ".json";
  auto existing = readEnrollmentCompletionState(path);
  if (existing) return loadedEnrollmentState{*existing, path};
  if (existing.error().kind() != ErrorKind::kNotFound) return std::unexpected(existing.error());
  auto fresh = generateEnrollmentAPIKey();
  if (!fresh) return std::unexpected(fresh.error());
  auto encoded = encodeState(*fresh);
  if (!encoded) return std::unexpected(encoded.error());
  auto published = publishEnrollmentCompletionState(dir, path, *encoded);
  if (!published) return std::unexpected(published.error());
  if (*published) return loadedEnrollmentState{*fresh, path};
  auto winner = readEnrollmentCompletionState(path);
  if (!winner) return std::unexpected(winner.error());
  return loadedEnrollmentState{*winner, path};
}

Status removeEnrollmentCompletionState(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(sysError(errno));
  return Ok();
}

}  // namespace velmora::commands::principal
