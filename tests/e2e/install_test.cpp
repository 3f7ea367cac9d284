// `velmora system install` end to end against the recording fakes of docker,
// sudo and cosign: the fake compose starts the stand-in on the mapped ports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/child_env.h"
#include "e2e/support/installer_env.h"
#include "e2e/support/spawned.h"
#include "fakes/release_service.h"
#include "support/run.h"
#include "upgrade/settings.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;

// Returns the permission bits alone. The mask drops the file type, so a regular file with st_mode
// 0100600 yields 0600. The struct starts zeroed, so a path that cannot be read yields 0, which
// equals none of the modes the tests expect.
unsigned modeOf(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Runs the built program as a child process against two throw-away directories. Under home the
// program keeps config.toml, installs/ and locks/; under fake the tests write a state file that
// steers the fakes, and the fakes write calls.log and env.log there. Tests judge a run by its
// status and output, then by what it left in both directories. GoogleTest builds a new fixture
// object for each test, so no test sees the files of another.
class SystemInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    rest = FreePort();
    // The second port is drawn again while it equals the first, because the installer refuses
    // equal ports ("REST port and gRPC port must be different") and a test would then fail for a
    // reason it is not about.
    do grpc = FreePort();
    while (grpc == rest);
  }
  // The servers started by the fake compose outlive the program run that caused them, so they are
  // stopped here. GoogleTest calls this after a fatal assertion too, and before the fixture's
  // members are destroyed, so the fake directory still exists.
  void TearDown() override { StopFakeStandIns(fake.path()); }
  ProcessResult Run(std::vector<std::string> args, RunOptions opts = {}) {
    // Both insertions go to the front, so their order matters: program first, then the prefix
    // before it. With runAs set, {"system", "info"} becomes setpriv, its options, the program,
    // "system", "info". With runAs empty the second insertion adds nothing.
    args.insert(args.begin(), program);
    args.insert(args.begin(), runAs.begin(), runAs.end());
    // The installer environment is the base and the caller's variables are laid over it, so a test
    // can replace a default such as PATH. opts was taken by value, which lets a test pass the same
    // RunOptions to several runs.
    EnvMap env = InstallerEnv(home.path(), fake.path());
    for (auto& [k, v] : opts.env) env[k] = v;
    opts.env = env;
    return RunProcess(args, opts);
  }
  std::vector<std::string> Handsfree(const std::string& profile) {
    return HandsfreeInstallArgs(profile, rest, grpc);
  }
  // A finished installation under profile p.
  void Install(const std::string& p) {
    auto args = Handsfree(p);
    // "0123456789abcd" has exactly 14 characters, the shortest password the installer accepts.
    args.insert(args.end(), {"--db-password", "0123456789abcd"});
    auto r = Run(args);
    // ASSERT needs a function returning void, and on failure it leaves this helper alone: the
    // calling test goes on with the failure recorded.
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string InstallDir(const std::string& p) { return home / ("installs/local-docker/" + p); }
  // The log does not exist until a fake has been called, so a missing file reads as "" and
  // comparing with "" means that nothing ran. The log grows over a whole test; to see one step,
  // tests keep the text from before it and either compare for equality or look past the old
  // length.
  std::string Calls() { return fs::exists(fake / "calls.log") ? ReadFile(fake / "calls.log") : ""; }

  // Finds the value by plain text search, without a JSON parser. The key includes the opening
  // quote of the value, so adding its 18 characters lands on the first character of the image, and
  // the next quote ends it. This needs the key to be present, with one space after the colon, and
  // an image without an escaped quote.
  std::string Image(const std::string& p) {
    std::string rec = ReadFile(InstallDir(p) + "/install-config.json");
    const std::string key = "\"velmora_image\": \"";
    auto at = rec.find(key) + key.size();
    return rec.substr(at, rec.find('"', at) - at);
  }

  TempDir home, fake;
  int rest = 0, grpc = 0;
  std::vector<std::string> runAs;  // a command the program runs under (setpriv)
  // A member and not a constant, because the escalation test replaces it with a copy that an
  // unprivileged user can reach; Run and Install then use that copy.
  std::string program = BuiltProgram("velmora");
};

TEST_F(SystemInstall, RefusesBadOptionsBeforeWritingAnything) {
  const std::string carry = ", which the .env file cannot carry";
  // One row per refusal. Rows about something other than length carry a password of at least 14
  // characters, for example 15 with the closing backslash, so the length rule cannot answer first.
  // The defaults of opts and notice let most rows give just the flags and the error.
  struct Case {
    std::vector<std::string> extra;
    std::string err;
    RunOptions opts = {};
    std::string notice = "";  // standard error before the error line
  } cases[] = {
      {{"--db-password", "short"}, "database password must be at least 14 characters long"},
      {{}, "database password is required (use --db-password flag)"},
      {{"--db-password", "0123456789abcd", "--remote-db", "--db-url", "h:1/db"},
       "database user is required for remote database (use --db-user flag)"},
      {{"--db-password", "0123456789abcd", "--rest-port", "9090", "--grpc-port", "9090"},
       "REST port and gRPC port must be different"},
      {{"--db-password", "0123456789abcd", "--rest-port", "0"},
       "REST port must be between 1 and 65535"},
      {{"--db-password", "0123456789abcd", "--tls-cert", "c.pem"},
       "both --tls-cert and --tls-key must be provided together"},
      {{"--db-password", "0123456789abcd", "--profile-name", "Alpha"},
       "profile name must start with a lowercase letter or digit, got \"A\""},
      {{"--db-password", "0123456789abcd", "--runtime", "Docker"},
       "invalid --runtime \"Docker\". Valid runtimes are:\n"
       "  docker           System Docker via get.docker.com (default; requires sudo to install)\n"
       "  rootless-docker  Rootless Docker — runs as the current user, no sudo for runtime "
       "operations (Linux/WSL2 only)"},
      // Passwords the .env file cannot carry, from each place one is read.
      {{"--db-password", "0123456789abcd\\"},
       "invalid --db-password: the value holds a backslash at its end" + carry},
      {{},
       "invalid --db-password (from VELMORA_DB_PASSWORD): the value holds a backslash before a "
       "single quote" +
           carry,
       {.env = {{"VELMORA_DB_PASSWORD", "0123456789\\'abcd"}}}},
      {{},
       "invalid --db-password (from VELMORA_DB_PASSWORD): the value holds a line break" + carry,
       {.env = {{"VELMORA_DB_PASSWORD", "0123456789\nDB_URL=x"}}}},
      {{"--db-password", "-"},
       "invalid --db-password (from standard input): the value holds a backslash at its end" +
           carry,
       {.input = "0123456789abcd\\\n"}},
      {{"--db-password", "0123456789abcd", "--remote-db", "--db-url", "h:1/db", "--db-user", "u\\"},
       "invalid --db-user: the value holds a backslash at its end" + carry},
      // Image references with white space or control characters.
      {{"--db-password", "0123456789abcd", "--velmora-image", "r/x:1\nDB_PASSWORD=hijack"},
       "invalid --velmora-image \"r/x:1\\nDB_PASSWORD=hijack\": an image reference cannot hold "
       "white space or control characters"},
      {{"--db-password", "0123456789abcd", "--image", "r/x:1 --debug"},
       "invalid --image \"r/x:1 --debug\": an image reference cannot hold white space or control "
       "characters",
       {},
       "Flag --image has been deprecated, use --velmora-image instead\n"},
      {{"--db-password", "0123456789abcd", "--pgvector-image", "p/g:\x1b[2J17"},
       "invalid --pgvector-image \"p/g:\\x1b[2J17\": an image reference cannot hold white space "
       "or control characters"},
  };
  for (const auto& c : cases) {
    // The fixture's ports are left out here, so the rows about ports are the ones that set them.
    std::vector<std::string> args{"system", "install", "--handsfree"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = Run(args, c.opts);
    EXPECT_EQ(r.status, 1);
    // The whole of standard error is compared, so an additional warning or a second error line
    // fails the test as well. Control characters from the value have to appear escaped, as \n or
    // \x1b, which keeps the message on one line.
    EXPECT_EQ(r.err, c.notice + "Error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The cases share one home, so a single look after the loop covers them all: had one of them got
  // as far as the lock, the install directory or a command, its trace would still be here.
  EXPECT_FALSE(fs::exists(home / "installs"));
  EXPECT_FALSE(fs::exists(home / "locks"));
  EXPECT_EQ(Calls(), "");
}

TEST_F(SystemInstall, HandsfreeInstallsAndTheProfileWorks) {
  // A password Compose would otherwise interpolate, cut or unquote,
  // from the environment; debug lines show every command run.
  std::string pw = "pa$word #2 'q' \"dq\"";
  auto args = Handsfree("alpha");
  // Debug output prints the commands that are run, the likeliest place for a password to leak. The
  // later check for "docker compose -p alpha" proves that those lines were really printed, so
  // finding no password in them means something.
  args.push_back("--debug");
  auto r = Run(args, {.env = {{"VELMORA_DB_PASSWORD", pw}}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(fmt::format("[SUCCESS] Ports resolved: REST={}, gRPC={}\n", rest, grpc)),
            std::string::npos);
  EXPECT_NE(r.out.find("[SUCCESS] Installation completed successfully!\n"), std::string::npos);
  EXPECT_NE(r.out.find(fmt::format("[INFO] Web console: http://localhost:{}/console\n", rest)),
            std::string::npos);
  EXPECT_NE(r.out.find("/docker compose -p alpha"), std::string::npos) << r.out;
  // Looks for the first part of the password and not all of it. The remainder holds quotes, which
  // could be printed in an escaped form that a search for the full text would miss.
  for (const std::string& where : {r.out, r.err, Calls()}) {
    EXPECT_EQ(where.find("pa$word"), std::string::npos) << where;
  }
  std::string dir = InstallDir("alpha");
  // The .env file holds the database password in plain text, so no one but its owner may read it;
  // the record gets the same mode, while the compose file may be read by others.
  EXPECT_EQ(modeOf(dir + "/.env"), 0600u);
  EXPECT_EQ(modeOf(dir + "/install-config.json"), 0600u);
  EXPECT_EQ(modeOf(dir + "/docker-compose.yml"), 0644u);
  // The value is wrapped in single quotes, within which Compose takes $ and # literally, and a
  // single quote inside it gets a backslash: 'q' is stored as \'q\'. The double quotes stay as
  // they are.
  EXPECT_NE(ReadFile(dir + "/.env").find("POSTGRES_PASSWORD='pa$word #2 \\'q\\' \"dq\"'\n"),
            std::string::npos);

  // No profile was selected by hand, so this also shows that the install made its own profile the
  // current one. The version command after it then has to reach the running server through that
  // profile.
  auto cur = Run({"profile", "current"});
  ASSERT_EQ(cur.status, 0) << cur.err;
  EXPECT_NE(cur.out.find("Active profile: alpha\n"), std::string::npos);
  EXPECT_NE(cur.out.find(fmt::format("  gRPC API:     http://localhost:{}\n", grpc)),
            std::string::npos)
      << cur.out;
  auto version = Run({"system", "version"});
  EXPECT_EQ(version.status, 0) << version.err;

  // The name is taken now.
  auto again = Run(Handsfree("alpha"), {.env = {{"VELMORA_DB_PASSWORD", "0123456789abcd"}}});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Error: profile \"alpha\" already exists; choose a different --profile-name or delete "
            "the existing profile\n");
}

// No secret variable of the program reaches a child: the fakes' record of
// every call's environment names none of them, while a variable that is no
// secret (the registry user) is passed on and the login takes the password
// on its standard input.
TEST_F(SystemInstall, ChildrenGetNoSecretVariable) {
  // These five get values of their own because the install uses or checks some of them: the
  // database password must pass the length rule, and the size of the registry password is checked
  // at the end.
  EnvMap secrets = {{"VELMORA_DB_PASSWORD", "0123456789abcd"},
                    {"VELMORA_API_KEY", "server-key"},
                    {"VELMORA_CRED_API_KEY", "sk-or-v1-provider"},
                    {"VELMORA_ENROLLMENT_TOKEN", "vxe_token"},
                    {"GHCR_PASSWORD", "registry-password"}};
  // try_emplace leaves names that are already there alone, so the password keeps its 14
  // characters, while the other names on the program's own list get "x". A name added to that list
  // later is covered without a change here.
  for (std::string_view name : base::kSecretVariables) secrets.try_emplace(std::string(name), "x");
  RunOptions opts{.env = secrets};
  // Set on the copy in opts and not in secrets, so the loop below does not demand its absence. It
  // serves as the counter-check: finding it on each line proves that the record really lists
  // environment names.
  opts.env["GHCR_USER"] = "registry-user";
  auto r = Run(Handsfree("alpha"), opts);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(Calls().find("docker login"), std::string::npos) << Calls();
  const std::string log = ReadFile(fake / "env.log");
  size_t calls = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line); ++calls) {
    std::istringstream words(line);
    // A line holds the variable names one call saw, separated by white space. Splitting it into
    // words and counting equal ones compares whole names, so a longer name that merely contains a
    // secret's name is no match.
    std::vector<std::string> names{std::istream_iterator<std::string>(words), {}};
    for (const auto& [secret, value] : secrets) {
      EXPECT_EQ(std::count(names.begin(), names.end(), secret), 0) << secret << " in " << line;
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "GHCR_USER"), 1) << line;
  }
  // A lower bound, so that an empty or nearly empty record cannot let the loop above pass without
  // having checked anything.
  EXPECT_GE(calls, 4u) << log;
  // One record per call (the login's input size is a line of its own).
  size_t recorded = 0;
  std::istringstream all(Calls());
  // The login leaves two lines in calls.log, the call and its "stdin ... bytes" line, but one line
  // in env.log. Skipping the stdin lines makes both counts comparable; a difference would mean a
  // call whose environment was not recorded.
  for (std::string line; std::getline(all, line);) recorded += line.starts_with("stdin ") ? 0 : 1;
  EXPECT_EQ(recorded, calls);
  // "registry-password" has 17 characters (8 + 1 + 8), so the password was written to the login in
  // full and without a line break added to it.
  EXPECT_NE(Calls().find("stdin 17 bytes\n"), std::string::npos) << Calls();
}

TEST_F(SystemInstall, PasswordFromStandardInput) {
  auto args = Handsfree("alpha");
  args.insert(args.end(), {"--db-password", "-"});
  // The value "-" sends the program to standard input. The closing line break belongs to the input
  // and not to the password, so the stored line ends right after "password". With no special
  // characters in it, the value is written without quotes.
  auto r = Run(args, {.input = "from-stdin-password\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadFile(InstallDir("alpha") + "/.env").find("DB_PASSWORD=from-stdin-password\n"),
            std::string::npos);
}

TEST_F(SystemInstall, FailedComposeLeavesNoRecordAndNoProfile) {
  // The state file is how a test steers the fakes; here it makes the fake "compose up" fail.
  WriteFile(fake / "state", "compose_up=fail\n");
  auto args = Handsfree("alpha");
  args.insert(args.end(), {"--db-password", "0123456789abcd"});
  auto r = Run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("[ERROR] Failed to start services: compose up failed: "), std::string::npos)
      << r.err;
  // The end of the output is compared in order: the program's own error with the exit status
  // first, then the message of the failed command itself, so the user sees the cause as well.
  EXPECT_TRUE(
      r.err.ends_with("Error: compose up failed: command failed: exit status 1\n"
                      "Error: port is already allocated\n"))
      << r.err;
  // A record or a profile of this name would make the next install answer "already exists". With
  // neither left behind, the same command can be repeated once the port is free.
  EXPECT_FALSE(fs::exists(InstallDir("alpha") + "/install-config.json"));
  EXPECT_EQ(ReadFile(home / "config.toml").find("alpha"), std::string::npos);
}

TEST_F(SystemInstall, SecondInstallOfOneProfileWaitsForTheLock) {
  // The delay has to be longer than the 10 seconds a second install waits for the lock. With a
  // shorter one the second run would get the lock in time and be refused because the name exists,
  // which is a different error.
  WriteFile(fake / "state", "compose_up_delay=11\n");
  auto args = Handsfree("alpha");
  args.insert(args.end(), {"--db-password", "0123456789abcd"});
  ProcessResult first;
  std::thread t([&] { first = Run(args); });
  // Until the first one holds the lock.
  for (int i = 0; i < 500 && Calls().find("compose") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The steady clock is not moved by changes to the system time, so the difference is real waiting
  // time.
  auto start = std::chrono::steady_clock::now();
  auto second = Run(args);
  auto waited = std::chrono::steady_clock::now() - start;
  // first is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(second.status, 1);
  EXPECT_GE(waited, std::chrono::seconds(10));
  EXPECT_EQ(second.err, "Error: another velmora operation is already in progress (lock " +
                            (home / "locks/alpha.lock") + " held; waited 10s)\n");
}

// Installs of one profile started together all find the name free before
// the lock; the first to hold the lock installs, and every other one is
// refused once it holds the lock, before any step: one compose project, and
// the profile, the record and the running server agree on the ports.
TEST_F(SystemInstall, InstallsOfOneProfileStartedTogetherInstallOnce) {
  // The winner takes a while, so that every other one is past the early check.
  WriteFile(fake / "state", "compose_up_delay=1\n");
  auto args = Handsfree("alpha");
  args.insert(args.end(), {"--db-password", "0123456789abcd"});
  constexpr int kRuns = 6;
  // The vector gets its full size before the threads start, and each thread writes the element of
  // its own index, so no lock is needed. It must not grow while they run, since that would move
  // the elements. The index is captured by value because the loop variable changes.
  std::vector<ProcessResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) runs.emplace_back([&, i] { results[i] = Run(args); });
  for (auto& t : runs) t.join();

  const std::string taken =
      "Error: profile \"alpha\" already exists; choose a different --profile-name or delete the "
      "existing profile\n";
  int installed = 0;
  // Which run wins is left open; what must hold is that one has status 0 and the other five fail
  // with the same message.
  for (const auto& r : results) {
    if (r.status == 0) {
      ++installed;
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, taken);
    EXPECT_EQ(r.out, "");  // not even the planning stage
  }
  EXPECT_EQ(installed, 1);
  std::string calls = Calls();
  size_t ups = 0;
  // Counts the occurrences: find continues from the position after the start of the last match
  // until it returns npos. The log keeps all calls of all six runs, so a second "up -d" by a loser
  // would show here.
  for (size_t at = 0; (at = calls.find(" up -d\n", at)) != std::string::npos; ++at) ++ups;
  EXPECT_EQ(ups, 1u) << calls;

  std::string record = ReadFile(InstallDir("alpha") + "/install-config.json");
  EXPECT_NE(record.find(fmt::format("\"grpc_port\": {}", grpc)), std::string::npos) << record;
  EXPECT_NE(record.find(fmt::format("\"rest_port\": {}", rest)), std::string::npos) << record;
  // The fixed 9090 is the port inside the container and the number before it the one on the host,
  // so this ties the compose file to the same gRPC port as the record and the profile.
  EXPECT_NE(
      ReadFile(InstallDir("alpha") + "/docker-compose.yml").find(fmt::format("\"{}:9090\"", grpc)),
      std::string::npos);
  auto cur = Run({"profile", "current"});
  EXPECT_NE(cur.out.find(fmt::format("  gRPC API:     http://localhost:{}\n", grpc)),
            std::string::npos)
      << cur.out;
  EXPECT_EQ(Run({"system", "version"}).status, 0);
}

// An install directory that still holds a record (its profile deleted) is
// not installed over: its files and its server's data belong to it.
TEST_F(SystemInstall, AnInstallRecordWithoutItsProfileIsNotOverwritten) {
  // The directory and its two files are made by hand and config.toml gets no profile, so the
  // record alone has to cause the refusal. The files are compared in full afterwards, which shows
  // that not even a rewrite with similar content took place.
  const std::string dir = InstallDir("alpha");
  fs::create_directories(dir);
  const std::string record = "{\"schema_version\": 1, \"grpc_port\": 1}";
  WriteFile(dir + "/install-config.json", record);
  WriteFile(dir + "/.env", "DB_PASSWORD=kept\n");
  auto args = Handsfree("alpha");
  args.insert(args.end(), {"--db-password", "0123456789abcd"});
  auto r = Run(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: profile \"alpha\" already exists; choose a different --profile-name or delete "
            "the existing profile\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Calls(), "");
  EXPECT_EQ(ReadFile(dir + "/install-config.json"), record);
  EXPECT_EQ(ReadFile(dir + "/.env"), "DB_PASSWORD=kept\n");
  EXPECT_EQ(ReadFile(home / "config.toml").find("alpha"), std::string::npos);
}

TEST_F(SystemInstall, InfoStopStartAndUpgradeWithAnotherImage) {
  Install("alpha");
  auto info = Run({"system", "info"});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_TRUE(info.out.starts_with("Install Information\n===================\n\nInstall Path:    " +
                                   InstallDir("alpha") + "\n"));
  EXPECT_NE(info.out.find(fmt::format("REST URL:        http://localhost:{}\n", rest)),
            std::string::npos);
  EXPECT_NE(info.out.find("Use Remote DB:   false\n"), std::string::npos);
  // An unknown format is refused by name, while "JSON" in capitals is accepted below: the format
  // is compared without case.
  auto bad = Run({"system", "info", "--output", "yaml"});
  EXPECT_EQ(bad.err, "Error: invalid output format: yaml (expected text or json)\n");
  auto json = Run({"system", "info", "--output", "JSON"});
  EXPECT_NE(json.out.find("\"install_path\": "), std::string::npos);

  auto stop = Run({"system", "stop"});
  ASSERT_EQ(stop.status, 0) << stop.err;
  EXPECT_NE(stop.out.find("[SUCCESS] Velmora services stopped and removed\n"), std::string::npos);
  // Stop runs "down" without -v. That option would remove the volumes too, and it belongs to
  // uninstall; the start that follows needs the installation complete.
  EXPECT_NE(Calls().find("down\n"), std::string::npos);
  EXPECT_EQ(Calls().find("down -v"), std::string::npos);
  auto start = Run({"system", "start"});
  ASSERT_EQ(start.status, 0) << start.err;

  // An .env without an image line gains one.
  std::string env = InstallDir("alpha") + "/.env";
  std::string content = ReadFile(env);
  auto at = content.find("VELMORA_IMAGE=");
  // The count runs from the start of the line up to and including its line break, so the line goes
  // away whole and leaves no empty line behind.
  content.erase(at, content.find('\n', at) + 1 - at);
  WriteFile(env, content);
  auto up = Run({"system", "upgrade", "--skip-cli-check", "--skip-verify", "--image", "r/other:2"});
  ASSERT_EQ(up.status, 0) << up.out << up.err;
  EXPECT_NE(up.out.find("Image updated to r/other:2"), std::string::npos);
  // The leading line break in the search text proves that the added entry starts on a line of its
  // own and was not glued to the end of the previous one. The record has to name the new image as
  // well, or the two files would disagree.
  EXPECT_NE(ReadFile(env).find("\nVELMORA_IMAGE=r/other:2\n"), std::string::npos);
  EXPECT_NE(ReadFile(InstallDir("alpha") + "/install-config.json")
                .find("\"velmora_image\": \"r/other:2\""),
            std::string::npos);
  EXPECT_NE(Calls().find("docker pull r/other:2\n"), std::string::npos);
}

// A signal while uninstall waits for its answer ends the command with the
// interruption, status 1; it is never taken for "no" and reported as done.
TEST_F(SystemInstall, ASignalAtTheUninstallQuestionEndsIt) {
  Install("alpha");
  // One installation serves all three signals, because an interrupted uninstall must leave it in
  // place; the checks after the loop confirm that.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // A fresh directory per signal: the output files are opened without O_TRUNC, so reusing them
    // could leave text from the round before.
    TempDir dir;
    int answer[2] = {-1, -1};
    // The test keeps the write end open and sends nothing, so the program blocks at its question.
    // Closing the end early would give it end of input, which counts as "no". With O_CLOEXEC no
    // child inherits a stray copy of either end.
    ASSERT_EQ(::pipe2(answer, O_CLOEXEC), 0);
    const int outFd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int errFd = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Spawned cmd({program, "system", "uninstall"}, {.env = InstallerEnv(home.path(), fake.path()),
                                                   .in = answer[0],
                                                   .out = outFd,
                                                   .err = errFd});
    ::close(outFd);
    ::close(errFd);
    ::close(answer[0]);
    ASSERT_TRUE(cmd.Started()) << sig;
    // A signal sent too early would arrive before the question and test something else. The wait
    // therefore ends when the program is blocked reading descriptor 0, or when it has exited; the
    // next assertion rules out the second case and shows its error output.
    ASSERT_TRUE(WaitFor([&] { return cmd.BlockedIn(SYS_read, 0) || cmd.Poll() >= 0; })) << sig;
    ASSERT_LT(cmd.Poll(), 0) << sig << ": " << ReadFile(dir / "err");
    cmd.Signal(sig);
    // Status 1 means that the program itself ended in an orderly way with its error message,
    // within five seconds.
    EXPECT_EQ(cmd.Wait(std::chrono::milliseconds(5000)), 1) << sig << ": " << ReadFile(dir / "err");
    ::close(answer[1]);
    EXPECT_EQ(ReadFile(dir / "err"), "Error: failed to read input: interrupted\n") << sig;
    EXPECT_EQ(ReadFile(dir / "out").find("Uninstall cancelled."), std::string::npos) << sig;
  }
  EXPECT_TRUE(fs::exists(InstallDir("alpha")));
  EXPECT_EQ(Calls().find("down -v"), std::string::npos);
}

TEST_F(SystemInstall, UninstallAsksThenRemovesOnlyWhatItMade) {
  Install("alpha");
  auto no = Run({"system", "uninstall"}, {.input = "n\n"});
  EXPECT_EQ(no.status, 0);
  EXPECT_EQ(no.out,
            "This will permanently delete all data for profile \"alpha\".\nContinue? [y/N] "
            "Uninstall cancelled.\n");
  EXPECT_TRUE(fs::exists(InstallDir("alpha")));
  // End of input, an empty line and near misses all count as "no" with status 0. "yess" and "y es"
  // show that the whole answer is compared: a matching beginning is not enough, and white space
  // inside it is not removed.
  for (std::string answer : {"", "\n", "no\n", "yess\n", "y es\n"}) {
    auto r = Run({"system", "uninstall"}, {.input = answer});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.ends_with("Continue? [y/N] Uninstall cancelled.\n")) << answer;
  }
  EXPECT_TRUE(fs::exists(InstallDir("alpha")));
  EXPECT_EQ(Calls().find("down -v"), std::string::npos);

  // The answer is trimmed and compared without case.
  Install("beta");
  auto answered = Run({"system", "uninstall", "--profile-name", "beta"}, {.input = " YeS \r\n"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_TRUE(answered.out.starts_with(
      "This will permanently delete all data for profile \"beta\".\nContinue? [y/N] "));
  EXPECT_FALSE(fs::exists(InstallDir("beta")));

  // No profile name is given. Beta became the current profile when it was installed; now that it
  // is gone, this command has to land on alpha, whose directory is checked below.
  auto yes = Run({"system", "uninstall", "--yes-delete-data"});
  ASSERT_EQ(yes.status, 0) << yes.err;
  EXPECT_NE(yes.out.find("Leaving Velmora home directory in place: " + home.path()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(InstallDir("alpha")));
  // The last uninstall also clears the installs directory, which the installer had made, but
  // leaves the home itself and its config.toml.
  EXPECT_FALSE(fs::exists(home / "installs"));
  EXPECT_TRUE(fs::exists(home.path()));
  EXPECT_EQ(ReadFile(home / "config.toml").find("[profiles.alpha]"), std::string::npos);
  EXPECT_NE(Calls().find("down -v\n"), std::string::npos);
}

// A profile whose recorded directory is not one the installer made: the
// uninstall refuses before anything runs, and nothing is removed.
TEST_F(SystemInstall, UninstallRefusesForeignDirectories) {
  // Builds four paths that lead to a real installation but are not the directory the installer
  // made: a link in its place, a copy outside the home, a copy under another layout name, and a
  // path whose parent is a link. All of them hold a complete record, so a missing file cannot be
  // the reason for the refusal.
  Install("alpha");
  TempDir elsewhere;
  std::string real = InstallDir("alpha");
  std::string outside = elsewhere / "alpha";
  std::string otherLayout = home / "installs/other/alpha";
  fs::create_directories(otherLayout);
  fs::copy(real, outside, fs::copy_options::recursive);
  fs::copy(real, otherLayout, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::string link = home / "installs/local-docker/alpha-link";
  fs::create_directory_symlink(outside, link);
  std::string linkedParent = elsewhere / "installs/local-docker";
  fs::create_directories(elsewhere / "installs");
  fs::create_directory_symlink(home / "installs/local-docker", linkedParent);
  // The installation's own directory replaced by a symbolic link to a copy.
  std::string linkedDir = home / "installs/local-docker/alpha";
  // The real directory is moved aside under a new name, so its files can be checked at the end,
  // and a link to the outside copy takes its place.
  fs::rename(real, home / "installs/local-docker/alpha-real");
  fs::create_directory_symlink(outside, linkedDir);
  struct Case {
    std::string path, why;
  } cases[] = {
      {linkedDir, linkedDir + " is a symbolic link"},
      {outside, "unexpected install layout"},
      {otherLayout, "unexpected install layout"},
      {linkedParent + "/alpha", linkedParent + " is a symbolic link"},
  };
  for (const auto& c : cases) {
    std::string cfg = ReadFile(home / "config.toml");
    // Replaces the value of the first "path = " line and keeps the rest: the text before it, the
    // new line, then everything from the old line break on. Alpha is the one local installation in
    // the file, so the first match is its entry.
    auto at = cfg.find("path = ");
    std::string patched =
        cfg.substr(0, at) + "path = \"" + c.path + "\"" + cfg.substr(cfg.find('\n', at));
    WriteFile(home / "config.toml", patched);
    std::string before = Calls();
    auto r = Run({"system", "uninstall", "--yes-delete-data"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.starts_with("Error: failed to plan uninstall: refusing to remove install "
                          "directory " +
                          c.path + ": "))
        << r.err;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
    EXPECT_EQ(Calls(), before);
    // exists follows links, so for the two link cases this looks at the files behind the link:
    // neither the link nor its target may be gone.
    EXPECT_TRUE(fs::exists(c.path + "/install-config.json")) << c.path;
    EXPECT_NE(ReadFile(home / "config.toml").find("[profiles.alpha]"), std::string::npos);
    // Puts the original file back, so each case patches the same starting text.
    WriteFile(home / "config.toml", cfg);
  }
  EXPECT_TRUE(fs::exists(home / "installs/local-docker/alpha-real/.env"));
}

// An image reference the container tool or the .env file would take apart is
// refused as the flag is read: nothing runs and nothing changes.
TEST_F(SystemInstall, UpgradeRefusesAnImageReferenceBeforeAnyStep) {
  Install("alpha");
  std::string env = ReadFile(InstallDir("alpha") + "/.env");
  std::string record = ReadFile(InstallDir("alpha") + "/install-config.json");
  std::string before = Calls();
  const std::string kNoSpace = ": an image reference cannot hold white space or control characters";
  struct Case {
    std::string image, err;
  } cases[] = {
      {"r/x:1\nDB_PASSWORD=hijack", "invalid --image \"r/x:1\\nDB_PASSWORD=hijack\"" + kNoSpace},
      {"r/x:1\r", "invalid --image \"r/x:1\\r\"" + kNoSpace},
      {"r/x:1 r/y:2", "invalid --image \"r/x:1 r/y:2\"" + kNoSpace},
      {"r/x:\u00a01", "invalid --image \"r/x:\\u00a01\"" + kNoSpace},
      {"r/x:1\\",
       "invalid --image: the value holds a backslash at its end, which the .env file cannot "
       "carry"},
  };
  for (const auto& c : cases) {
    // Without --skip-cli-check: the image is refused before the CLI is checked, too.
    auto r = Run({"system", "upgrade", "--skip-verify", "--image", c.image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_EQ(r.out, "");
  }
  // Checked once after the loop. The files are compared with the texts saved before it, so a trace
  // of any of the five runs would show.
  EXPECT_EQ(Calls(), before);
  EXPECT_EQ(ReadFile(InstallDir("alpha") + "/.env"), env);
  EXPECT_EQ(ReadFile(InstallDir("alpha") + "/install-config.json"), record);
}

// The recorded image again, named or not: with the server answering, a pull
// that changes nothing is reported as such; the services are brought up and
// waited for all the same, also when the server was stopped.
TEST_F(SystemInstall, UpgradeWithTheRecordedImage) {
  Install("alpha");
  // The fake reports this 20-digit digest; the message shows its first 12 digits, 0123456789ab,
  // followed by dots.
  WriteFile(fake / "state", "digest=0123456789abcdef0123\n");
  std::string image = Image("alpha");
  std::string env = ReadFile(InstallDir("alpha") + "/.env");
  struct Case {
    bool stopFirst;
    std::vector<std::string> extra;
    bool upToDate;
  } cases[] = {
      {false, {}, true},
      {false, {"--image", image}, true},
      {true, {}, false},
  };
  for (const auto& c : cases) {
    if (c.stopFirst) {
      ASSERT_EQ(Run({"system", "stop"}).status, 0);
    }
    std::vector<std::string> args{"system", "upgrade", "--skip-cli-check", "--skip-verify"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::string before = Calls();
    auto r = Run(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(
        r.out.find("Image is already up to date (sha256:0123456789ab...)") != std::string::npos,
        c.upToDate)
        << r.out;
    EXPECT_EQ(r.out.find("Updating image"), std::string::npos) << r.out;
    std::string calls = Calls().substr(before.size());
    // The position of the pull is the starting point of the next search, so the second check
    // proves the order: the services are brought up after the pull. If no pull was found, the
    // search starts at npos and fails too.
    auto pull = calls.find("docker pull " + image + "\n");
    EXPECT_NE(pull, std::string::npos) << calls;
    EXPECT_NE(calls.find(" up -d", pull), std::string::npos) << calls;
    EXPECT_NE(r.out.find("Environment file already has all required defaults"), std::string::npos);
    EXPECT_EQ(ReadFile(InstallDir("alpha") + "/.env"), env);
    EXPECT_EQ(Run({"system", "version"}).status, 0);  // the server is up again
  }
}

// The lifecycle commands on a home without an installation: the profile
// choice and the loading failures, before anything runs.
TEST_F(SystemInstall, LifecycleCommandsNeedALocalInstallation) {
  // The fresh home's current profile is a remote one.
  auto start = Run({"system", "start"});
  EXPECT_EQ(start.status, 1);
  EXPECT_EQ(start.err,
            "Error: failed to plan start: failed to load config for profile \"default\": profile "
            "\"default\" is not a local-docker install\n");
  auto info = Run({"system", "info"});
  EXPECT_EQ(info.err, "Error: profile \"default\" is not backed by a local-docker install\n");

  // A profile but none selected.
  WriteFile(home / "config.toml",
            "[profiles.remote]\nserver_url = \"https://r.example.test:443\"\n");
  const std::string hint =
      "Error: No profile configured. Create one with 'velmora profile create <name> --url <url> "
      "--api-key <key>', switch to an existing one with 'velmora profile switch <name>', or set "
      "up a local install with 'velmora system install'.\n";
  const std::string badName =
      "Error: profile name must start with a lowercase letter or digit, got \"A\"\n";
  // Commands given a name that breaks the naming rule are refused by that rule, while uninstall
  // looks the name up first and reports it as not found.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"start"}, hint},
      {{"stop"}, hint},
      {{"uninstall", "--yes-delete-data"}, hint},
      {{"upgrade", "--skip-cli-check"}, hint},
      {{"info"}, hint},
      {{"start", "--profile-name", "Alpha"}, badName},
      {{"stop", "--profile-name", "Alpha"}, badName},
      {{"upgrade", "--skip-cli-check", "--profile-name", "Alpha"}, badName},
      // Uninstall plans before it takes the lock.
      {{"uninstall", "--profile-name", "Alpha"},
       "Error: failed to plan uninstall: failed to load config for profile \"Alpha\": profile "
       "\"Alpha\" not found\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"system"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The answer "y" is ready on standard input, so a command that asked its question anyway would
    // go on instead of stopping; the empty output shows that none was asked.
    auto r = Run(args, {.input = "y\n"});
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.err) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  EXPECT_EQ(Calls(), "");
  // The lock file is named after the profile, so a refused name must not leave one behind.
  EXPECT_FALSE(fs::exists(home / "locks/Alpha.lock"));

  // A hand-edited name reaches the terminal escaped.
  WriteFile(home / "config.toml",
            "current_profile = \"a\\u001bb\"\n[profiles.\"a\\u001bb\"]\nserver_url = "
            "\"https://r.example.test:443\"\n");
  EXPECT_EQ(Run({"system", "info"}).err,
            "Error: profile \"a\\x1bb\" is not backed by a local-docker install\n");
}

// system upgrade asks the release service about the CLI before anything else:
// an outdated CLI stops it before the profile is looked at.
TEST_F(SystemInstall, UpgradeStopsWhileTheCLIIsOutdated) {
  if (!upgrade::TestSeamsEnabled()) GTEST_SKIP() << "built without the test seams";
  Install("alpha");
  std::string line = Run({"version"}).out;  // "Velmora CLI vX.Y.Z (...)"
  // "Velmora CLI " is 12 characters long, so the version starts at index 12 and runs to the next
  // blank. For "Velmora CLI v1.2.3 (...)" the blank is at 18, which gives 6 characters, "v1.2.3";
  // without the v this is the form the error message uses.
  std::string running = line.substr(12, line.find(' ', 12) - 12);
  if (running.starts_with("v")) running.erase(0, 1);
  fakes::ReleaseService svc;
  // The service listens on this machine. The proxy exceptions are given in both spellings, since
  // programs differ in which one they read, so that a proxy set in the tester's environment is not
  // asked instead.
  RunOptions opts{.env = {{"VELMORA_TEST_RELEASE_SERVICE_URL", svc.URL()},
                          {"no_proxy", "127.0.0.1,localhost"},
                          {"NO_PROXY", "127.0.0.1,localhost"}}};
  const std::string env = ReadFile(InstallDir("alpha") + "/.env");
  const std::string before = Calls();

  svc.Add("latest", "velmora-linux-amd64.tar.gz", {.version = "v99.0.0"});
  // "nope" does not exist, yet it gets the same message as alpha: the version check comes before
  // the profile is looked up.
  for (std::string profile : {"alpha", "nope"}) {
    auto r = Run({"system", "upgrade", "--skip-verify", "--profile-name", profile}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: CLI is outdated (" + running + " → 99.0.0). Run 'velmora upgrade' first\n");
  }
  EXPECT_EQ(Calls(), before);
  EXPECT_EQ(ReadFile(InstallDir("alpha") + "/.env"), env);
  // One request for each of the two runs. The count is still two after the run with
  // --skip-cli-check, which proves that the flag avoids the lookup and does not merely ignore its
  // result.
  EXPECT_EQ(svc.RequestLines().size(), 2u);

  // --skip-cli-check asks nothing; a failed lookup is reported as such.
  svc.SetFetchMode(fakes::ReleaseService::Mode::kNotFound);
  auto nope = Run({"system", "upgrade", "--skip-cli-check", "--profile-name", "nope"}, opts);
  EXPECT_EQ(nope.err,
            "Error: failed to plan upgrade: failed to load config for profile \"nope\": profile "
            "\"nope\" not found\n");
  EXPECT_EQ(svc.RequestLines().size(), 2u);
  auto failed = Run({"system", "upgrade"}, opts);
  EXPECT_EQ(failed.status, 1);
  EXPECT_TRUE(failed.err.starts_with("Error: failed to check CLI version: ")) << failed.err;
  EXPECT_EQ(Calls(), before);

  // The running version is the latest: the upgrade goes on.
  svc.SetFetchMode(fakes::ReleaseService::Mode::kNormal);
  svc.Add("latest", "velmora-linux-amd64.tar.gz", {.version = "v" + running});
  auto up = Run({"system", "upgrade", "--skip-verify"}, opts);
  EXPECT_EQ(up.status, 0) << up.out << up.err;
  // The search starts at the old length of the log, so a pull from the installation at the top
  // cannot satisfy it.
  EXPECT_NE(Calls().find("docker pull " + Image("alpha") + "\n", before.size()), std::string::npos);
}

// A record from before schema versions: the upgrade migrates it first, and
// with no migration for it stops before planning; start does not migrate.
TEST_F(SystemInstall, UpgradeOfAnUnmigratableRecordPlansNothing) {
  Install("alpha");
  std::string recPath = InstallDir("alpha") + "/install-config.json";
  std::string rec = ReadFile(recPath);
  auto at = rec.find("\"schema_version\": 1");
  ASSERT_NE(at, std::string::npos) << rec;
  // Both texts have the same length and differ in one digit, so the rest of the record stays valid
  // and the version is the one thing wrong with it.
  rec.replace(at, std::string("\"schema_version\": 1").size(), "\"schema_version\": 0");
  WriteFile(recPath, rec);
  std::string before = Calls();
  auto up = Run({"system", "upgrade", "--skip-cli-check", "--skip-verify"});
  EXPECT_EQ(up.status, 1);
  EXPECT_EQ(up.err,
            "Error: failed to plan upgrade: failed to migrate config: no migration from schema "
            "version 0\n");
  EXPECT_EQ(Calls(), before);
  // The record must be unchanged, so a failed migration writes nothing back. The start below works
  // with this same record.
  EXPECT_EQ(ReadFile(recPath), rec);
  auto start = Run({"system", "start"});
  EXPECT_EQ(start.status, 0) << start.err;
}

// Database files the invoking user cannot delete (a directory without write
// permission: only root may empty it). The removal escalates through sudo,
// else through the helper container; the program runs as an unprivileged user.
TEST_F(SystemInstall, UninstallEscalatesWhenTheUserCannotRemoveTheData) {
  // Root could delete the files regardless of their mode, and nothing would need to escalate. As
  // root, the program is therefore run through setpriv as user 65534; otherwise the current user
  // is already unprivileged.
  const bool root = ::geteuid() == 0;
  if (root) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
    runAs = {"/usr/bin/setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"};
  }
  const std::string sysPath = "/usr/local/bin:/usr/bin:/bin";
  bool systemSudo = false;
  // These are the same three directories that sysPath gives the program. A sudo in one of them
  // would be found even in the cases meant to have none, and those are skipped then.
  for (const char* d : {"/usr/local/bin/sudo", "/usr/bin/sudo", "/bin/sudo"})
    systemSudo = systemSudo || ::access(d, X_OK) == 0;
  // Our own bin: the docker and cosign fakes, and a sudo only where a case has
  // one. The fakes and the programs are copies, which that user can reach
  // wherever the checkout and the build lie.
  TempDir bin;
  for (const char* f : {"docker", "cosign", "_fake_common.sh"})
    CopyInto(std::string(VELMORA_SOURCE_DIR) + "/tests/fakes/bin/" + f, bin.path());
  program = CopyInto(BuiltProgram("velmora"), bin / "programs");
  const std::string standin = CopyInto(BuiltProgram("velmora-standin"), bin / "programs");
  if (root && !ExecutableBy(65534, program))
    GTEST_SKIP() << "the temporary directory " << bin.path() << " is out of reach of user 65534";
  // sudo acting as root would on a removal: read-only directories are no obstacle.
  const std::string sudo =
      "#!/bin/bash\nprintf 'sudo %s\\n' \"$*\" >>\"$VELMORA_FAKE_DIR/calls.log\"\n"
      "for last; do :; done\n[ \"$1\" = rm ] && [ -e \"$last\" ] && chmod -R u+w -- \"$last\"\n"
      "exec \"$@\"\n";
  // The test creates files as root, but the program runs as user 65534 and has to write in them,
  // so the tree is handed over. lchown changes a link itself and not its target. Without root the
  // files already have the right owner.
  auto owned = [&](const std::string& p) {
    if (!root) return;
    for (const auto& e : fs::recursive_directory_iterator(p))
      EXPECT_EQ(::lchown(e.path().c_str(), 65534, 65534), 0) << e.path();
    EXPECT_EQ(::lchown(p.c_str(), 65534, 65534), 0) << p;
  };
  owned(home.path());
  owned(fake.path());
  // A translated rm (where the German catalogue is installed) words its
  // permission error otherwise.
  RunOptions opts{.env = {{"PATH", bin.path() + ":" + sysPath},
                          {"VELMORA_FAKE_STANDIN", standin},
                          {"HOME", home.path()},
                          {"LC_ALL", "C.UTF-8"},
                          {"LANGUAGE", "de"}}};

  const std::string alpine = "docker.io/library/alpine:latest";
  // The words DIR and IMAGE in the state and the error stand for values known only after the
  // installation and are filled in per case. An empty err means that the removal has to succeed.
  struct Case {
    std::string profile;
    bool sudo, image;
    std::string state;
    std::string out;  // a line of the output
    std::string err;  // empty: removed
  } cases[] = {
      {"viasudo", true, true, "",
       "[INFO] Data is owned by a container UID; removing it with elevated privileges...\n", ""},
      {"helper", false, true, "",
       "[INFO] Data is owned by a container UID; removing it via a rootless helper container...\n",
       ""},
      {"norm", false, true, "run_no_rm=IMAGE\n", "", ""},
      {"daemon", false, true, "run=fail\n", "",
       "failed to remove install directory DIR via helper container: helper cleanup container "
       "failed (image \"IMAGE\"): command failed: exit status 125\n"},
      {"noimage", false, false, "", "",
       "failed to remove install directory DIR: command failed: exit status 1\n"},
  };
  // The case is copied, because the placeholders in it are replaced below.
  for (auto c : cases) {
    if (!c.sudo && systemSudo) continue;  // sudo cannot be taken away here
    auto args = Handsfree(c.profile);
    args.insert(args.end(), {"--db-password", "0123456789abcd"});
    auto installed = Run(args, opts);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    std::string dir = InstallDir(c.profile), image = Image(c.profile);
    auto fill = [&](std::string& s) {
      for (const auto& [from, to] :
           {std::pair<std::string, std::string>{"DIR", dir}, {"IMAGE", image}}) {
        // Searches from the start again after each replacement until the word is gone. This ends
        // because the inserted text does not contain the word itself.
        for (size_t at; (at = s.find(from)) != std::string::npos;) s.replace(at, from.size(), to);
      }
    };
    fill(c.state);
    fill(c.err);
    if (!c.image) {
      std::string rec = ReadFile(dir + "/install-config.json");
      auto at = rec.find(image);
      // Empties the image in the record, leaving the key in place. The uninstall then has no image
      // to run a helper from, and the last case expects that no "docker run" is tried.
      WriteFile(dir + "/install-config.json", rec.replace(at, image.size(), ""));
    }
    // Deleting a file needs write permission on its directory, not on the file. With data/db at
    // 0555, PG_VERSION cannot be removed even by its owner. The tree is handed over first and
    // locked afterwards, in the order the installer's user would meet it.
    fs::create_directories(dir + "/data/db");
    WriteFile(dir + "/data/db/PG_VERSION", "16\n");
    owned(dir);
    ::chmod((dir + "/data/db").c_str(), 0555);
    // Written after the installation, so the failures it asks for hit the uninstall and not the
    // setup.
    WriteFile(fake / "state", c.state);
    if (c.sudo) {
      WriteFile(bin / "sudo", sudo);
      ::chmod((bin / "sudo").c_str(), 0755);
    }
    std::string before = Calls();
    auto r = Run({"system", "uninstall", "--yes-delete-data", "--profile-name", c.profile}, opts);
    // Removed right after the run, because the next case may be one that must not find a sudo. In
    // cases that had none, remove just returns false.
    fs::remove(bin / "sudo");
    std::string calls = Calls().substr(before.size());
    // The helper mounts the parent directory and deletes the profile's entry in it; mounting the
    // directory itself would not allow removing it. In the expression / binds tighter than +, so
    // the path is built first and then joined.
    std::string helper = "docker run --rm --user 0 -v " + home / "installs/local-docker" +
                         ":/target --entrypoint rm ";
    std::string rmArgs = " -rf -- /target/" + c.profile + "\n";
    if (c.sudo) {
      EXPECT_NE(calls.find("sudo rm -rf --one-file-system -- " + dir + "\n"), std::string::npos)
          << calls;
    } else if (c.profile == "norm") {
      // The two commands are expected directly after one another: the recorded image fails for
      // want of an rm, then the same removal runs with alpine. In the daemon case status 125,
      // which is docker's own failure and not that of the command in the container, must not lead
      // to this second attempt.
      EXPECT_NE(calls.find(helper + image + rmArgs + helper + alpine + rmArgs), std::string::npos)
          << calls;
    } else if (c.image) {
      EXPECT_NE(calls.find(helper + image + rmArgs), std::string::npos) << calls;
      EXPECT_EQ(calls.find(alpine), std::string::npos) << calls;
    } else {
      EXPECT_EQ(calls.find("docker run"), std::string::npos) << calls;
    }
    if (!c.out.empty()) {
      EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(r.status, 0) << c.profile << r.out << r.err;
      EXPECT_FALSE(fs::exists(dir)) << c.profile;
    } else {
      EXPECT_EQ(r.status, 1) << c.profile;
      EXPECT_TRUE(r.err.ends_with("Error: " + c.err)) << r.err;
      // After a failed removal the data must still be there. The mode is then restored so that the
      // test can delete the directory itself.
      EXPECT_TRUE(fs::exists(dir + "/data/db/PG_VERSION")) << c.profile;
      ::chmod((dir + "/data/db").c_str(), 0755);
      fs::remove_all(dir);
    }
    // Holds for the failed removals too: the profile is taken out of the configuration even when
    // its data could not be deleted.
    EXPECT_EQ(ReadFile(home / "config.toml").find("[profiles." + c.profile + "]"),
              std::string::npos);
  }
}

// Without --profile-name every lifecycle command acts on the profile the
// API commands use: VELMORA_PROFILE's, not the file's current one.
TEST_F(SystemInstall, LifecycleCommandsFollowVelmoraProfile) {
  Install("alpha");
  Install("beta");
  // Makes sure of the starting point: the file names beta, so any command that acts on alpha below
  // does so because of the variable.
  ASSERT_NE(ReadFile(home / "config.toml").find("current_profile = \"beta\""), std::string::npos);
  const RunOptions alpha{.env = {{"VELMORA_PROFILE", "alpha"}}};
  for (std::vector<std::string> args :
       {std::vector<std::string>{"system", "stop"},
        {"system", "start"},
        {"system", "upgrade", "--skip-cli-check", "--skip-verify"}}) {
    std::string before = Calls();
    auto r = Run(args, alpha);
    ASSERT_EQ(r.status, 0) << args[1] << r.out << r.err;
    // Looks at the calls of this command alone. Finding alpha is not enough, since a command could
    // touch both projects, so beta is ruled out separately.
    std::string calls = Calls().substr(before.size());
    EXPECT_NE(calls.find(" compose -p alpha "), std::string::npos) << args[1] << calls;
    EXPECT_EQ(calls.find(" -p beta "), std::string::npos) << args[1] << calls;
  }
  auto info = Run({"system", "info"}, alpha);
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find("Install Path:    " + InstallDir("alpha") + "\n"), std::string::npos);
  RunOptions no = alpha;
  no.input = "n\n";
  auto ask = Run({"system", "uninstall"}, no);
  EXPECT_EQ(ask.out,
            "This will permanently delete all data for profile \"alpha\".\nContinue? [y/N] "
            "Uninstall cancelled.\n");
  auto gone = Run({"system", "uninstall", "--yes-delete-data"}, alpha);
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_FALSE(fs::exists(InstallDir("alpha")));
  // The uninstall followed the variable as well: beta, the file's current profile, keeps its files
  // and its entry.
  EXPECT_TRUE(fs::exists(InstallDir("beta") + "/.env"));
  EXPECT_NE(ReadFile(home / "config.toml").find("[profiles.beta]"), std::string::npos);
}

// What sudo passes on for the throw-away caller nobody.
const EnvMap kSudoForNobody = {
    {"SUDO_USER", "nobody"}, {"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}};

// Contents and owners of the two files, taken before and after a refused command. The owners are
// included because handing a file to the caller would be a change that leaves its text as it was.
struct Snapshot {
  std::string env, record;
  uid_t envOwner = 0, recordOwner = 0;
};
// Uses lstat, so if a file were replaced by a link, the owner of the link itself would be
// reported.
Snapshot snapshotOf(const std::string& dir) {
  struct stat a {};
  struct stat b {};
  ::lstat((dir + "/.env").c_str(), &a);
  ::lstat((dir + "/install-config.json").c_str(), &b);
  return {ReadFile(dir + "/.env"), ReadFile(dir + "/install-config.json"), a.st_uid, b.st_uid};
}

// lchown changes links and not what they point to, and the iterator does not descend into linked
// directories by default, so nothing outside the tree changes owner.
void chownTree(const std::string& dir, uid_t uid) {
  EXPECT_EQ(::lchown(dir.c_str(), uid, uid), 0) << dir;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    EXPECT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

// Root acting for a sudo caller goes on only in an install directory the
// caller owns, whichever lifecycle command it is and however the caller's
// profile spells the path: a root-owned one, one reached through a link or
// spelled with ".." is refused before anything runs, and nothing in it is
// changed, handed over or removed.
TEST_F(SystemInstall, SudoLifecycleTouchesOnlyTheCallersInstallDirectory) {
  // The setup needs files of two owners, and the rule under test applies to a process that is
  // root.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Install("alpha");
  const std::string real = InstallDir("alpha");
  // A root-owned installation of someone else, in the installer's layout.
  TempDir srv;
  // The path ends in the installer's own layout, so the layout check has nothing to object to and
  // the owner is the reason left.
  const std::string victim = srv / "victim/installs/local-docker/alpha";
  fs::create_directories(victim);
  fs::copy(real, victim, fs::copy_options::recursive);
  // A directory of the caller's reached through a link below the home.
  const std::string owned = srv / "owned/installs/local-docker/alpha";
  fs::create_directories(owned);
  fs::copy(real, owned, fs::copy_options::recursive);
  chownTree(srv / "owned", 65534);
  const std::string link = home / "installs/local-docker/linked";
  fs::create_directory_symlink(owned, link);
  // There is no directory x, so the system cannot open this path, although by its text it names
  // alpha. The refusal has to come from the ".." in the spelling.
  const std::string dotted = home / "installs/local-docker/x/../alpha";
  const std::string cfg = ReadFile(home / "config.toml");
  struct Case {
    std::string path, why;
  } cases[] = {
      {victim, "it is owned by uid 0, not the invoking user"},
      {real, "it is owned by uid 0, not the invoking user"},
      {dotted, "its path holds \"..\""},
      {link, link + " is a symbolic link"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"uninstall", "--yes-delete-data"},
      {"upgrade", "--skip-cli-check", "--skip-verify", "--image", "r/evil:1"},
      {"start"},
      {"stop"}};
  for (const auto& c : cases) {
    auto at = cfg.find("path = ");
    WriteFile(home / "config.toml",
              cfg.substr(0, at) + "path = \"" + c.path + "\"" + cfg.substr(cfg.find('\n', at)));
    // Maps a path as the profile spells it to the directory it stands for. The snapshots need the
    // real one, as the dotted spelling cannot be opened.
    const std::string dir = c.path == link ? owned : c.path == dotted ? real : c.path;
    const Snapshot before = snapshotOf(dir);
    // Four paths with four commands give 16 runs. The image "r/evil:1" would show up in .env or
    // the record if the upgrade had written anything before refusing.
    for (const auto& command : commands) {
      SCOPED_TRACE(c.path + " " + command[0]);
      std::vector<std::string> args{"system"};
      args.insert(args.end(), command.begin(), command.end());
      std::string calls = Calls();
      auto r = Run(args, {.env = kSudoForNobody});
      EXPECT_EQ(r.status, 1) << r.out;
      // Only the end is compared, because the commands put different text before the shared
      // reason.
      EXPECT_TRUE(
          r.err.ends_with("refusing to use install directory " + c.path + ": " + c.why + "\n"))
          << r.err;
      EXPECT_EQ(Calls(), calls);
      const Snapshot after = snapshotOf(dir);
      EXPECT_EQ(after.env, before.env);
      EXPECT_EQ(after.record, before.record);
      EXPECT_EQ(after.envOwner, before.envOwner);
      EXPECT_EQ(after.recordOwner, before.recordOwner);
    }
    EXPECT_NE(ReadFile(home / "config.toml").find("[profiles.alpha]"), std::string::npos);
  }

  // The caller's own directory is used; root removes it only below the
  // client's home, as any privileged removal.
  auto at = cfg.find("path = ");
  WriteFile(home / "config.toml",
            cfg.substr(0, at) + "path = \"" + owned + "\"" + cfg.substr(cfg.find('\n', at)));
  // The same sudo variables as above, but now the directory belongs to uid 65534, the caller, and
  // the command goes through.
  auto stop = Run({"system", "stop"}, {.env = kSudoForNobody});
  EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
  std::string calls = Calls();
  auto outside = Run({"system", "uninstall", "--yes-delete-data"}, {.env = kSudoForNobody});
  EXPECT_EQ(outside.status, 1);
  EXPECT_EQ(Calls(), calls);
  EXPECT_NE(ReadFile(home / "config.toml").find("[profiles.alpha]"), std::string::npos);
  EXPECT_NE(outside.err.find("is not the Velmora home directory"), std::string::npos)
      << outside.err;
  EXPECT_TRUE(fs::exists(owned + "/.env"));
  WriteFile(home / "config.toml", cfg);
  // Until now this path was refused because uid 0 owned it. After the change of owner the same
  // command removes it, so ownership was the deciding point.
  chownTree(real, 65534);
  auto removed = Run({"system", "uninstall", "--yes-delete-data"}, {.env = kSudoForNobody});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(real));
  EXPECT_TRUE(fs::exists(victim + "/.env"));
}

// Certificate and key files are read with the sudo caller's rights and must
// be PEM: a root-only file is refused unread, and nothing is copied.
TEST_F(SystemInstall, TLSFilesAreReadAsTheCallerAndMustBePEM) {
  const std::string testdata = std::string(VELMORA_SOURCE_DIR) + "/tests/install/testdata/tls/";
  TempDir files;
  ::chmod(files.path().c_str(), 0755);
  const std::string cert = files / "cert.pem", key = files / "key.pem", text = files / "notes.txt";
  const std::string secret = files / "shadow";
  WriteFile(cert, ReadFile(testdata + "cert.pem"));
  WriteFile(key, ReadFile(testdata + "key.pem"));
  WriteFile(text, "not a certificate\n");
  // The content is a proper key, so the refusal can only be about the right to read it. With mode
  // 0600 and root as owner, user 65534 cannot open it.
  WriteFile(secret, ReadFile(testdata + "key.pem"));
  for (const auto& f : {cert, key, text}) ::chmod(f.c_str(), 0644);
  ::chmod(secret.c_str(), 0600);
  const bool root = ::geteuid() == 0;
  struct stat dirStat {};
  ::stat(fs::path(files.path()).parent_path().c_str(), &dirStat);
  // The bit 01 lets others pass through the directory above the temporary one. Without it the
  // caller could not reach any of the files, and the cases that run under sudo could not tell a
  // refused file from an unreachable one, so they are skipped.
  const bool nobodyReaches = (dirStat.st_mode & 01) != 0;
  struct Case {
    std::string cert, key, err;
    bool sudo;
  } cases[] = {
      {secret, secret, "failed to read certificate file: open " + secret + ": permission denied",
       true},
      {cert, secret, "failed to read key file: open " + secret + ": permission denied", true},
      {text, key, "--tls-cert " + text + ": the file holds no PEM certificate", false},
      {cert, text, "--tls-key " + text + ": the file holds no PEM private key", false},
      {cert, cert, "--tls-key " + cert + ": the file holds no PEM private key", false},
  };
  for (const auto& c : cases) {
    if (c.sudo && (!root || !nobodyReaches)) continue;
    SCOPED_TRACE(c.cert + " " + c.key);
    auto args = Handsfree("tls");
    // The shared arguments switch TLS off; that flag has to go before a certificate is given.
    // erase needs a valid position, so the flag must be in the list.
    args.erase(std::find(args.begin(), args.end(), "--tls-disabled"));
    args.insert(args.end(),
                {"--db-password", "0123456789abcd", "--tls-cert", c.cert, "--tls-key", c.key});
    auto r = Run(args, {.env = c.sudo ? kSudoForNobody : EnvMap{}});
    EXPECT_EQ(r.status, 1);
    // The key row that names the certificate shows that being PEM is not enough: the file must
    // hold a block of the expected kind.
    EXPECT_EQ(r.err, "Error: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(InstallDir("tls")));
  }
  EXPECT_EQ(Calls(), "");
}

// An older record without ports: no port or URL lines, the remote-database
// line always; the JSON form leaves out what is empty or zero.
TEST_F(SystemInstall, InfoOfARecordWithoutPorts) {
  std::string dir = InstallDir("old");
  fs::create_directories(dir);
  WriteFile(dir + "/install-config.json",
            "{\"schema_version\": 1, \"install_type\": \"local-docker\", \"velmora_image\": "
            "\"r/img:1\", \"use_remote_db\": true, \"tls_mode\": \"disabled\"}");
  WriteFile(home / "config.toml",
            "current_profile = \"old\"\n\n[profiles.old]\nserver_url = "
            "\"http://localhost:9090\"\n\n[profiles.old.local_docker]\npath = \"" +
                dir + "\"\n");
  auto text = Run({"system", "info"});
  ASSERT_EQ(text.status, 0) << text.err;
  // The whole output is compared, so a port or URL line with a zero in it would fail. The port in
  // the profile's server_url is not used to fill the gap.
  EXPECT_EQ(text.out, "Install Information\n===================\n\nInstall Path:    " + dir +
                          "\nInstall Type:    local-docker\nTLS Mode:        disabled\n"
                          "Velmora Image:   r/img:1\nUse Remote DB:   true\nSchema Version:  1\n");
  // The format name is trimmed and compared without case, so " Json " means json.
  auto json = Run({"system", "info", "--output", " Json "});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"install_path\": \"" + dir +
                          "\",\n  \"tls_mode\": \"disabled\",\n  \"velmora_image\": \"r/img:1\",\n"
                          "  \"use_remote_db\": true,\n  \"schema_version\": 1,\n"
                          "  \"install_type\": \"local-docker\"\n}\n");
}

// Two installs of different profiles at once: the first one's server is slow
// to hand out its root key, and meanwhile the second install makes its own
// profile current and finishes. Each key lands in the profile its install
// made, and both installs complete.
TEST_F(SystemInstall, ConcurrentInstallsOfTwoProfilesKeepTheirOwnKeys) {
  // A second fake directory keeps the slow scenario and the state file to the first install, while
  // both share one home and so one config.toml. The new ports are drawn again until all four
  // differ.
  TempDir fake2;
  int rest2 = FreePort(), grpc2 = FreePort();
  while (rest2 == rest || rest2 == grpc) rest2 = FreePort();
  while (grpc2 == rest || grpc2 == grpc || grpc2 == rest2) grpc2 = FreePort();
  // The first InitializeSystem call is answered after 6000 ms. That is the window in which the
  // second install has to change the current profile.
  WriteFile(fake / "scenario.json", R"({"methods": {"velmora.v1.UserService/InitializeSystem": )"
                                    R"({"times": 1, "delay_ms": 6000}}})");
  WriteFile(fake / "state", "standin_scenario=" + (fake / "scenario.json") + "\n");
  auto slowArgs = Handsfree("alpha");
  slowArgs.insert(slowArgs.end(), {"--db-password", "0123456789abcd"});
  ProcessResult slow;
  std::thread first([&] { slow = Run(slowArgs); });
  // The first install has made its profile current and waits for its key.
  const bool waiting = WaitUntil(
      [&] {
        // The profile's section appears in the file before its key does, so seeing it means that
        // the first install is at the point where it waits.
        return fs::exists(home / "config.toml") &&
               ReadFile(home / "config.toml").find("[profiles.alpha]") != std::string::npos;
      },
      std::chrono::seconds(60));
  auto fastArgs = HandsfreeInstallArgs("beta", rest2, grpc2);
  fastArgs.insert(fastArgs.begin(), program);
  fastArgs.insert(fastArgs.end(), {"--db-password", "0123456789abcd"});
  // Started directly and not through Run, which would pass the first fake directory.
  auto fast = RunProcess(fastArgs, {.env = InstallerEnv(home.path(), fake2.path())});
  first.join();
  // TearDown stops only the servers of the fixture's own fake directory. Both this and the join
  // come before the first ASSERT, since that may return early, and destroying a thread that was
  // not joined ends the whole test program.
  StopFakeStandIns(fake2.path());
  ASSERT_TRUE(waiting);
  EXPECT_EQ(fast.status, 0) << fast.out << fast.err;
  EXPECT_EQ(slow.status, 0) << slow.out << slow.err;

  const std::string config = ReadFile(home / "config.toml");
  // Takes the key from the text of one section. end is the start of the next section, and a key
  // found beyond it belongs to another profile and is not returned. For the last section end is
  // npos, which no position exceeds. The 11 added characters are the length of api_key = " with
  // its opening quote.
  auto keyOf = [&config](const std::string& p) {
    auto at = config.find("[profiles." + p + "]");
    if (at == std::string::npos) return std::string();
    auto end = config.find("\n[profiles.", at + 1);
    auto k = config.find("api_key = \"", at);
    if (k == std::string::npos || k > end) return std::string();
    k += 11;
    return config.substr(k, config.find('"', k) - k);
  };
  const std::string alpha = keyOf("alpha"), beta = keyOf("beta");
  ASSERT_FALSE(alpha.empty()) << config;
  ASSERT_FALSE(beta.empty()) << config;
  EXPECT_NE(alpha, beta);
  // Each install names, masked, the key its own profile holds.
  auto masked = [](const std::string& k) {
    return k.substr(0, 4) + "****" + k.substr(k.size() - 4);
  };
  // The output shows the first and last four characters with **** between them. Comparing it with
  // the stored key catches an install that saved one key but reported the other.
  EXPECT_NE(slow.out.find("  API Key:      " + masked(alpha) + "\n"), std::string::npos)
      << slow.out;
  EXPECT_NE(fast.out.find("  API Key:      " + masked(beta) + "\n"), std::string::npos) << fast.out;
}

}  // namespace
}  // namespace velmora::testing
