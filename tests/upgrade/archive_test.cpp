/*
 * Checks UncompressAndWriteBinary, which takes an archive held in memory, finds one named
 * executable in it and writes that to a target path. Each test lays out files in a temporary
 * directory, packs them into bytes with the helpers, makes the call and then compares both the
 * error text and what is on disk. The archive's name selects the format, while the executable's
 * name selects the entry. Many messages are compared word for word, so rewording one in the code
 * breaks these tests.
 */
#include "upgrade/archive.h"

#include <gtest/gtest.h>

#include "upgrade_test_util.h"

namespace velmora::upgrade {
namespace {

using namespace testutil;

constexpr const char* kExe = "velmora-linux-amd64";

TEST(ArchiveTest, ExtractsTheNamedEntryFromTarGzAndZip) {
  TempDir tmp;
  fs::create_directories(tmp / "src/dist");
  WriteFile(tmp / "src/README", "readme");
  WriteFile(tmp / "src/dist/velmora-linux-amd64", "#!/bin/sh\necho new\n");
  // Starts with the wanted name and is packed ahead of the real entry, so a match by prefix would
  // write this text instead.
  WriteFile(tmp / "src/velmora-linux-amd64.sig", "not it");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"velmora-linux-amd64.tar.gz",
       TarGz(tmp / "src", "README velmora-linux-amd64.sig dist/velmora-linux-amd64")},
      {"velmora-linux-amd64.exe.zip",
       Zip(tmp / "src", "README velmora-linux-amd64.sig dist/velmora-linux-amd64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = tmp / "out";
    WriteFile(target, "old contents that are longer than the new ones, to be truncated");
    // The entry is stored under dist/ but asked for by its bare name: the directory in front does
    // not count.
    ASSERT_TRUE(UncompressAndWriteBinary(c.bytes, c.name, kExe, target));
    EXPECT_EQ(ReadFile(target), "#!/bin/sh\necho new\n");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // The archive is sound but has no such entry, and the message names the executable that was
    // asked for, not the archive.
    auto missing = UncompressAndWriteBinary(c.bytes, c.name, "velmora-darwin-arm64", target);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "executable velmora-darwin-arm64 not found in archive");
  }
}

TEST(ArchiveTest, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  fs::create_directories(tmp / "link");
  fs::create_symlink("/bin/sh", tmp / "link/velmora-linux-amd64");
  fs::create_directories(tmp / "dir/velmora-linux-amd64");
  fs::create_directories(tmp / "hard");
  WriteFile(tmp / "hard/a", "payload");
  // The order in the tar list below matters: with a packed first, the wanted name becomes the
  // link. The other way round it would be the regular file and be accepted.
  fs::create_hard_link(tmp / "hard/a", tmp / "hard/velmora-linux-amd64");
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"symlink", TarGz(tmp / "link", "velmora-linux-amd64")},
      {"directory", TarGz(tmp / "dir", "velmora-linux-amd64")},
      // tar stores the second name of a file as a hard link to the first.
      {"hard link", TarGz(tmp / "hard", "a velmora-linux-amd64")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = tmp / "out";
    auto st = UncompressAndWriteBinary(c.bytes, "x.tar.gz", kExe, target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "archive entry velmora-linux-amd64 is not a regular file");
    // symlink_status does not follow links, so even a dangling link left at the target would count
    // as existing. The refusal has to come before anything is created there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  }
}

TEST(ArchiveTest, BadArchivesFailWithTheirStage) {
  TempDir tmp;
  fs::create_directories(tmp / "src");
  WriteFile(tmp / "src/velmora-linux-amd64", std::string(200000, 'x'));
  std::string good = TarGz(tmp / "src", "velmora-linux-amd64");
  std::string target = tmp / "out";

  // The bytes are a good tar.gz; the name alone gets it refused, since .tgz is not among the
  // accepted endings.
  auto tgz = UncompressAndWriteBinary(good, "velmora-linux-amd64.tgz", kExe, target);
  ASSERT_FALSE(tgz);
  EXPECT_EQ(tgz.error().message(), "unsupported archive format: velmora-linux-amd64.tgz");

  auto notGzip = UncompressAndWriteBinary("plain text", "a.tar.gz", kExe, target);
  ASSERT_FALSE(notGzip);
  EXPECT_TRUE(notGzip.error().message().starts_with("failed to create gzip reader: "));

  // Where the cut shows depends on how the data was compressed: while the tar header is being read
  // or while the contents are being copied. Either message is accepted.
  auto truncated =
      UncompressAndWriteBinary(good.substr(0, good.size() / 2), "a.tar.gz", kExe, target);
  ASSERT_FALSE(truncated);
  EXPECT_TRUE(truncated.error().message().starts_with("failed to write binary: ") ||
              truncated.error().message().starts_with("failed to read tar entry: "))
      << truncated.error().message();

  auto notZip = UncompressAndWriteBinary("plain text", "a.zip", kExe, target);
  ASSERT_FALSE(notZip);
  EXPECT_TRUE(notZip.error().message().starts_with("failed to create zip reader: "))
      << notZip.error().message();
}

TEST(ArchiveTest, ExclusiveModeNeverOpensAnExistingPath) {
  TempDir tmp;
  fs::create_directories(tmp / "src");
  WriteFile(tmp / "src/velmora-linux-amd64", "new");
  std::string bytes = TarGz(tmp / "src", "velmora-linux-amd64");
  WriteFile(tmp / "victim", "keep");
  fs::create_symlink(tmp / "victim", tmp / "planted");
  // The path exists as a symbolic link, and exclusive creation fails on the link itself without
  // looking at what it points to.
  auto exclusive =
      UncompressAndWriteBinary(bytes, "a.tar.gz", kExe, tmp / "planted", CreateMode::kExclusive);
  ASSERT_FALSE(exclusive);
  // The / binds tighter than +, so the path is joined first and then placed in the message.
  EXPECT_EQ(exclusive.error().message(),
            "failed to create target file: open " + tmp / "planted" + ": file exists");
  // The system's reason reads in lower case, as everywhere else.
  auto replacing = UncompressAndWriteBinary(bytes, "a.tar.gz", kExe, tmp / "planted");
  // The default mode may open an existing file, but it does not follow a link in the last part of
  // the path, hence the different reason.
  ASSERT_FALSE(replacing);
  EXPECT_EQ(replacing.error().message(), "failed to create target file: open " + tmp / "planted" +
                                             ": too many levels of symbolic links");
  // Checked after both calls: neither of them wrote through the link.
  EXPECT_EQ(ReadFile(tmp / "victim"), "keep");
}

// A small archive can hold an executable of any size: the entry is capped as
// a download is, at the cap exactly it is still taken.
TEST(ArchiveTest, AnEntryLargerThanTheCapIsRefused) {
  TempDir tmp;
  fs::create_directories(tmp / "src");
  // 1 << 20 is 1048576, the number the message below spells out, so the two must change together.
  constexpr std::uint64_t kCap = 1 << 20;
  // The sizes sit on both sides of the limit: kCap bytes are taken and one byte more is refused,
  // in tar.gz and in zip alike.
  struct Case {
    const char* name;
    std::uint64_t size;
    bool taken;
  } cases[] = {
      {"velmora-linux-amd64.tar.gz", kCap, true},
      {"velmora-linux-amd64.tar.gz", kCap + 1, false},
      {"velmora-linux-amd64.tar.gz", 64 * kCap, false},
      {"velmora-linux-amd64.exe.zip", kCap + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " of " + std::to_string(c.size) + " bytes");
    // A sparse file of zeros, which compresses to almost nothing.
    ASSERT_EQ(Shell("truncate -s " + std::to_string(c.size) + " " +
                    Q(tmp / ("src/" + std::string(kExe)))),
              0);
    std::string bytes =
        std::string(c.name).ends_with(".zip") ? Zip(tmp / "src", kExe) : TarGz(tmp / "src", kExe);
    // Makes sure the case tests what it should. For the 64 * kCap entry the archive must be under
    // 1048576 bytes, smaller than the cap itself, so its own size gives no hint of what it unpacks
    // to.
    ASSERT_LT(bytes.size(), c.size / 64);
    std::string target = tmp / "out";
    // The target is shared by the cases; without this the file from the accepted one would still
    // be there when the next sizes are measured.
    fs::remove(target);
    auto st = UncompressAndWriteBinary(bytes, c.name, kExe, target, CreateMode::kTruncate, kCap);
    if (c.taken) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(fs::file_size(target), c.size);
      continue;
    }
    // A refused entry may leave a partial file or none at all; the last check allows both, as long
    // as the file is no larger than the cap.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "archive entry velmora-linux-amd64 is larger than 1048576 bytes");
    // Nothing is written beyond the cap whatever the caller does with the file.
    EXPECT_LE(fs::exists(target) ? fs::file_size(target) : 0, kCap);
  }
}

}  // namespace
}  // namespace velmora::upgrade
