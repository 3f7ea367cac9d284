// Root acting for a sudo caller (uid 65534 here) hands the caller only what
// it makes: an existing home and its parents keep their owner and mode,
// whatever the command, a usage error included; a home it makes, and the
// parents it makes for it, are the caller's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/run.h"

namespace velmora::testing {
namespace sudo_home_test {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr uid_t kCaller = 65534;

struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const Owner&) const = default;
};

Owner ownerOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {static_cast<uid_t>(-1), static_cast<gid_t>(-1), 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

std::string show(const Owner& o) {
  return std::to_string(o.uid) + ":" + std::to_string(o.gid) + " " + std::to_string(o.mode);
}

ProcessResult run(const std::vector<std::string>& args, const std::string& home) {
  std::vector<std::string> argv = {BuiltProgram("velmora")};
  argv.insert(argv.end(), args.begin(), args.end());
  Env env = {{"VELMORA_HOME_DIR", home},
             {"SUDO_USER", "nobody"},
             {"SUDO_UID", std::to_string(kCaller)},
             {"SUDO_GID", std::to_string(kCaller)},
             {"VELMORA_PROFILE", std::nullopt},
             {"VELMORA_SERVER_URL", "http://127.0.0.1:1"},
             {"VELMORA_API_KEY", "k"},
             {"NO_COLOR", "1"}};
  return RunProcess(argv, {.env = env});
}

const std::vector<std::vector<std::string>>& commands() {
  static const std::vector<std::vector<std::string>> all = {
      {"version"},
      {"no-such-command"},
      {"memory", "get", "--no-such-flag"},
      {"profile", "list"},
      {"profile", "create", "p", "--server-url", "http://127.0.0.1:1", "--api-key", "k"},
      {"system", "info"},
      {"space", "list"},
  };
  return all;
}

TEST(SudoHome, AnExistingHomeAndItsParentsKeepTheirOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir root;
  const std::string parent = root / "parent";
  const std::string home = parent + "/home";
  fs::create_directories(home);
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0751), 0);
  const Owner homeBefore = ownerOf(home), parentBefore = ownerOf(parent),
              rootBefore = ownerOf(root.path());
  for (const auto& args : commands()) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    run(args, home);
    EXPECT_EQ(ownerOf(home), homeBefore) << show(ownerOf(home));
    EXPECT_EQ(ownerOf(parent), parentBefore) << show(ownerOf(parent));
    EXPECT_EQ(ownerOf(root.path()), rootBefore) << show(ownerOf(root.path()));
  }
  // What the commands made inside it is the caller's.
  if (fs::exists(home + "/config.toml")) {
    EXPECT_EQ(ownerOf(home + "/config.toml").uid, kCaller);
  }
}

TEST(SudoHome, AHomeItMakesIsTheCallers) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  TempDir root;
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const Owner rootBefore = ownerOf(root.path());
  const std::string home = root / "made/for/home";
  auto r = run({"profile", "list"}, home);
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::string& made : {root / "made", root / "made/for", home}) {
    SCOPED_TRACE(made);
    EXPECT_EQ(ownerOf(made).uid, kCaller);
    EXPECT_EQ(ownerOf(made).gid, kCaller);
  }
  EXPECT_EQ(ownerOf(root.path()), rootBefore);
}

}  // namespace sudo_home_test
}  // namespace velmora::testing
