/*
 * Keeps one generated API key per enrollment credential on disk, so that a repeated enrollment
 * sends the key of the first attempt. loadOrCreateEnrollmentCompletionState hashes the credential
 * into a file name and tries readStateIn; only when the file is missing does it generate a key,
 * encode it and hand it to publishStateIn. If another process publishes first, the new key is
 * dropped and the winner's file is read. Reading and publishing work relative to one open
 * directory handle, so both act on the same directory. Once the file is no longer needed,
 * removeEnrollmentCompletionState takes the path that loading returned.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/os_error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "commands/user/enrollment_recovery.h"
#include "env/env.h"
#include "state/files.h"
#include "state/paths.h"

namespace velmora::commands::user {
namespace {

// The position of a character is its 5-bit value: 'a' is 0, 'z' is 25, '2' is 26 and '7' is 31.
// Encoder and decoder both index this string, so reordering it would make existing state files
// fail their check or decode to other bytes.
constexpr const char* kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";

Error sysError(int err) { return Error(base::ErrnoText(err)); }

std::string sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte goes first, so 0xA7 becomes "a7". A SHA-256 digest of 32 bytes
    // gives 64 characters, none of which needs escaping in a file name.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// Decodes unpadded base32 (either case); false on any other character.
bool decodeBase32(std::string_view text, std::string* out) {
  // Bits collect at the low end of buffer, and bits counts those not yet written out. At most 7
  // wait before a character adds 5, so 12 are in use at once; older bits shifted off the top of
  // the unsigned value have already been written.
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = std::strchr(kAlphabet, c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // strchr also finds the terminating zero of the alphabet, so a zero character in the text
    // would pass as index 32 without its own check.
    if (c == '\0' || p == nullptr) return false;
    buffer = (buffer << 5) | static_cast<unsigned>(p - kAlphabet);
    bits += 5;
    if (bits >= 8) {
      out->push_back(static_cast<char>((buffer >> (bits - 8)) & 0xFF));
      bits -= 8;
    }
  }
  // Up to 7 leftover bits are dropped without being checked. Different texts can therefore decode
  // to the same bytes, which is why isCanonicalRawAPIKey encodes the result again and compares.
  return true;
}

Result<std::string> encodeState(const enrollmentCompletionState& s) {
  try {
    // ordered_json keeps the fields in the order written here. dump throws on text that is not
    // valid UTF-8, and the catch turns that into an ordinary error.
    nlohmann::ordered_json j = {{"apiKeyId", s.APIKeyID}, {"rawApiKey", s.RawAPIKey}};
    return j.dump();
  } catch (const std::exception& e) {
    return WrapErr("failed to encode enrollment recovery state", Error(e.what()));
  }
}

Status writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so each round continues at done. A call interrupted by
    // a signal before it wrote anything is repeated.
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
    // One byte can complete two characters: with 4 bits waiting, 8 more make 12, which yields two
    // groups of 5 and leaves 2. That is why this is a loop and not a single test.
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  // The remaining bits are moved to the top of a last group and filled with zeros. The single byte
  // 0xFF gives 31, '7', then its last three bits become 11100, which is 28, '4', so the result is
  // "74".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

bool isCanonicalRawAPIKey(std::string_view key) {
  if (!key.starts_with("vx_") || base::ToLower(key) != key) return false;
  std::string bytes;
  if (!decodeBase32(key.substr(3), &bytes) || bytes.size() != 16) return false;
  // 16 bytes are 128 bits, while 26 characters carry 130, so the last character has two spare
  // bits. Encoding again yields zeros there, and a key with other spare bits fails the comparison
  // although it decodes to 16 bytes.
  return "vx_" + encodeUnpaddedBase32(bytes) == key;
}

Result<enrollmentCompletionState> generateEnrollmentAPIKey(const env::Env& env) {
  auto bytes = env.randomBytes(16);
  // A read that succeeds with the wrong length is refused too, since a key made from it would fail
  // isCanonicalRawAPIKey when the state is read back.
  if (!bytes || bytes->size() != 16) {
    return WrapErr("failed to generate initial API key",
                   bytes ? Error("short random read") : bytes.error());
  }
  auto id = env.newUUID();
  if (!id) return WrapErr("failed to generate initial API key", id.error());
  return enrollmentCompletionState{*id, "vx_" + encodeUnpaddedBase32(*bytes)};
}

namespace {

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  // A slash at position 0 is kept, so "/a" gives "/" and not an empty string; "/a/b" gives "/a",
  // and a bare name gives ".".
  return slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
}

std::string nameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads and checks the state file name in dir (regular, owner-only, valid
// JSON, UUID, canonical raw key). A missing file fails with an error of kind
// kNotFound.
Result<enrollmentCompletionState> readStateIn(const state::StateDir& dir, const std::string& name) {
  const std::string path = dir.PathOf(name);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // errno is saved at once, because building the error may make calls that change it, and the
    // ENOENT test below needs the original value.
    const int err = errno;
    Error e = sysError(err);
    if (err == ENOENT) e.set_kind(ErrorKind::kNotFound);
    return Fail(std::move(e));
  }
  // The symbolic link itself was examined, so a link fails the regular-file test even when its
  // target is a regular file. The mask 077 covers group and others: 0640 leaves 040 and is
  // refused, 0600 leaves 0.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return Failf("enrollment recovery state {} must be a regular owner-only file (mode 0600)",
                 path);
  }
  auto data = state::ReadStateFile(dir, name, 65536);
  // The file can vanish between the check above and this read. That becomes a plain read error
  // without kind kNotFound, so the caller stops and does not generate another key.
  if (data && !*data) data = std::unexpected(sysError(ENOENT));
  if (!data) {
    // An oversized file is treated as empty text, which does not parse, so it is reported below as
    // a record that cannot be decoded and not as a read failure.
    if (data.error().Is(state::ErrStateFileTooLarge)) data = std::string();
    if (!data) {
      return WrapErr(fmt::format("failed to read enrollment recovery state {}", path),
                     data.error());
    }
  }
  auto j = base::ParseJSONOrDiscarded(**data);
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

// Publishes json as name in dir unless the name exists; true when this call
// did. Under sudo the file is the caller's.
Result<bool> publishStateIn(const state::StateDir& dir, const std::string& name,
                            const std::string& json) {
  const std::string path = dir.PathOf(name);
  std::string tmpName;
  int fd = -1;
  // O_EXCL makes openat fail on a name already taken, and only that error leads to another random
  // name. After 100 collisions the loop ends with fd still negative.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto suffix = base::RandomBytes(6);
    if (!suffix) {
      return WrapErr("failed to create temporary enrollment recovery state", suffix.error());
    }
    tmpName = ".enrollment-recovery-" + encodeUnpaddedBase32(*suffix) + ".tmp";
    fd = ::openat(dir.fd(), tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno != EEXIST) {
      return WrapErr("failed to create temporary enrollment recovery state", sysError(errno));
    }
  }
  if (fd < 0)
    return WrapErr("failed to create temporary enrollment recovery state", sysError(EEXIST));
  auto dropTemp = [&] { return ::unlinkat(dir.fd(), tmpName.c_str(), 0); };
  auto fail = [&](const char* context, int err) -> Result<bool> {
    if (fd >= 0) ::close(fd);
    dropTemp();
    return WrapErr(context, sysError(err));
  };
  // The umask can remove bits from the mode given to openat, so the exact mode is set on the open
  // file. Mode and owner are settled before the key is written.
  if (::fchmod(fd, 0600) != 0)
    return fail("failed to secure temporary enrollment recovery state", errno);
  if (auto ids = state::SudoCallerIDs();
      ids && ::fchown(fd, static_cast<uid_t>(ids->first), static_cast<gid_t>(ids->second)) != 0) {
    return fail("failed to secure temporary enrollment recovery state", errno);
  }
  // This path cleans up by itself because fail takes an errno value, while writeAll already
  // returns a finished error.
  if (auto st = writeAll(fd, json); !st) {
    ::close(fd);
    dropTemp();
    return WrapErr("failed to write temporary enrollment recovery state", st.error());
  }
  // The contents must reach the disk before the final name exists. Otherwise a crash could leave a
  // published file that is empty or incomplete.
  if (::fsync(fd) != 0) return fail("failed to persist temporary enrollment recovery state", errno);
  int rc = ::close(fd);
  // Cleared before the result is checked, so that fail does not close the descriptor a second
  // time.
  fd = -1;
  if (rc != 0) return fail("failed to close temporary enrollment recovery state", errno);
  // linkat fails with EEXIST when the name is taken, whereas a rename would replace the other
  // process's key. After success both names refer to the same file, and removing the temporary one
  // leaves the published one intact.
  if (::linkat(dir.fd(), tmpName.c_str(), dir.fd(), name.c_str(), 0) == 0) {
    if (dropTemp() != 0) {
      return WrapErr(fmt::format("enrollment recovery state was published at {}, but temporary "
                                 "cleanup failed",
                                 path),
                     sysError(errno));
    }
    // The new name is durable once the directory is.
    ::fsync(dir.fd());
    return true;
  }
  const int linkErr = errno;
  if (linkErr == EEXIST) {
    if (dropTemp() != 0) {
      return WrapErr(
          "another process published enrollment recovery state, but temporary cleanup "
          "failed",
          sysError(errno));
    }
    return false;
  }
  dropTemp();
  return WrapErr(fmt::format("failed to publish enrollment recovery state {}", path),
                 sysError(linkErr));
}

// The state file's directory, without creating it.
Result<state::StateDir> openStateDirOf(const std::string& path) {
  // Opening without creation keeps a removal from making the directory it was asked to clean.
  return state::OpenStateDir(dirOf(path), {.create = false});
}

}  // namespace

Result<loadedEnrollmentState> loadOrCreateEnrollmentCompletionState(const env::Env& env,
                                                                    std::string_view credential) {
  auto home = state::ResolveVelmoraHomeDir(env.lookupEnv);
  if (!home) return WrapErr("failed to locate enrollment recovery directory", home.error());
  // Made 0700 with its parents, and kept 0700 when it exists.
  auto dir = state::OpenStateDir(*home + "/enrollment-recovery",
                                 {.create = true, .mode = 0700, .own = true});
  if (!dir) {
    // Something else in the directory's place is not taken for it.
    struct stat st {};
    const std::string where = *home + "/enrollment-recovery";
    if (::lstat(where.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      return WrapErr("failed to create enrollment recovery directory",
                     Error(fmt::format("{}: not a directory", where)));
    }
    return WrapErr("failed to create enrollment recovery directory", dir.error());
  }
  // The name depends only on the credential, so each attempt with the same credential finds the
  // same file, and the credential itself does not appear in the path.
  const std::string name = sha256Hex(credential) + ".json";
  const std::string path = dir->PathOf(name);
  auto existing = readStateIn(*dir, name);
  if (existing) return loadedEnrollmentState{*existing, path};
  // Only a missing file leads to a new key. A file with a wrong mode or a damaged record ends the
  // call and is left in place, since the key in it may already have been sent.
  if (existing.error().kind() != ErrorKind::kNotFound) return std::unexpected(existing.error());
  auto fresh = generateEnrollmentAPIKey(env);
  if (!fresh) return std::unexpected(fresh.error());
  auto encoded = encodeState(*fresh);
  if (!encoded) return std::unexpected(encoded.error());
  auto published = publishStateIn(*dir, name, *encoded);
  if (!published) return std::unexpected(published.error());
  if (*published) return loadedEnrollmentState{*fresh, path};
  // Another process linked its file after the first read. Its key is the one on disk, so the fresh
  // one is discarded and the winner's file passes the same checks as an existing one.
  auto winner = readStateIn(*dir, name);
  if (!winner) return std::unexpected(winner.error());
  return loadedEnrollmentState{*winner, path};
}

Status removeEnrollmentCompletionState(const std::string& path) {
  auto dir = openStateDirOf(path);
  if (!dir) {
    // Without the directory there can be no state file, so a missing directory counts as success
    // and removal can be repeated.
    if (dir.error().kind() == ErrorKind::kNotFound) return Ok();
    return std::unexpected(dir.error());
  }
  return state::RemoveStateFile(*dir, nameOf(path));
}

}  // namespace velmora::commands::user
