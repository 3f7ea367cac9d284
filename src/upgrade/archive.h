// Extraction of the executable from a release archive.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::upgrade {

// How the target file is opened: truncating a file that may exist, or
// creating a fresh one (O_EXCL). Links are never followed.
enum class CreateMode { kTruncate, kExclusive };

// Largest executable taken from an archive, as large as the largest archive
// downloaded: a small archive can expand into an entry of any size.
inline constexpr std::uint64_t kMaxExecutableBytes = 512ull << 20;

// Writes the archive's entry named executableName (the last path element,
// compared exactly) to targetPath, then gives it mode 0755. The kind is told by the
// archive name: ".tar.gz" (gzip tar) or ".zip"; anything else is refused.
// Only a regular-file entry is accepted, of at most maxBytes bytes; a larger
// one fails, and what was written of it stays for the caller to remove.
Status UncompressAndWriteBinary(std::string_view archive, std::string_view archiveName,
                                std::string_view executableName, const std::string& targetPath,
                                CreateMode mode = CreateMode::kTruncate,
                                std::uint64_t maxBytes = kMaxExecutableBytes);

// The same into the open file fd (called name in errors), at its offset; the
// file's mode, syncing and closing are the caller's.
Status UncompressAndWriteBinaryTo(std::string_view archive, std::string_view archiveName,
                                  std::string_view executableName, int fd, const std::string& name,
                                  std::uint64_t maxBytes = kMaxExecutableBytes);

Status extractFromTarGz(std::string_view archive, std::string_view executableName,
                        const std::string& targetPath, CreateMode mode = CreateMode::kTruncate,
                        std::uint64_t maxBytes = kMaxExecutableBytes);
Status extractFromZip(std::string_view archive, std::string_view executableName,
                      const std::string& targetPath, CreateMode mode = CreateMode::kTruncate,
                      std::uint64_t maxBytes = kMaxExecutableBytes);

}  // namespace velmora::upgrade
