// Files a flag names: under sudo as root they are opened with the caller's
// rights, otherwise plainly.
#include "state/user_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>

#include "state/state_test_util.h"
#include "support/run.h"

namespace velmora::state {
namespace {

using testutil::ScopedEnv;
using velmora::testing::TempDir;
using velmora::testing::WriteFile;

TEST(ReadUserFile, OpensWithTheSudoCallersRights) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  struct stat parent {};
  ::stat(std::filesystem::path(dir.path()).parent_path().c_str(), &parent);
  if ((parent.st_mode & 01) == 0) GTEST_SKIP() << dir.path() << " is out of reach of others";
  const std::string open = dir / "open", secret = dir / "secret", theirs = dir / "theirs";
  WriteFile(open, "for everyone\n");
  WriteFile(secret, "root only\n");
  WriteFile(theirs, "the caller's\n");
  ::chmod(open.c_str(), 0644);
  ::chmod(secret.c_str(), 0600);
  ::chmod(theirs.c_str(), 0600);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);

  ScopedEnv env;
  env.ClearSudo();
  // Outside sudo root reads what root may.
  ASSERT_TRUE(ReadUserFile(secret));
  EXPECT_EQ(*ReadUserFile(secret), "root only\n");

  env.Set("SUDO_USER", "nobody");
  env.Set("SUDO_UID", "65534");
  env.Set("SUDO_GID", "65534");
  struct Case {
    std::string path, content, err;
  } cases[] = {
      {open, "for everyone\n", ""},
      {theirs, "the caller's\n", ""},
      {secret, "", "open " + secret + ": permission denied"},
      {dir / "missing", "", "open " + dir / "missing" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = ReadUserFile(c.path);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // The stream form fails the same way, with the reason in errno.
  UserFileStream in(secret);
  EXPECT_FALSE(in);
  EXPECT_EQ(in.OpenError(), EACCES);
  UserFileStream ok(open);
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ok), {}), "for everyone\n");
  // The process itself keeps root.
  EXPECT_EQ(::geteuid(), 0u);
  EXPECT_EQ(::getuid(), 0u);
}

}  // namespace
}  // namespace velmora::state
