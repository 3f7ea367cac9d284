// `velmora user`, `user enrollment` and `user enroll` against the stand-in.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

constexpr const char* kUser = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";

// Drops one trailing newline, then cuts after the last one left: "a\nb\n" gives "b". With no
// newline left, `rfind` gives npos, and npos + 1 wraps to 0, so the whole string comes back.
std::string lastLine(std::string s) {
  if (s.ends_with('\n')) s.pop_back();
  return s.substr(s.rfind('\n') + 1);
}

class User : public ::testing::Test {
 protected:
  void Start(const std::string& scenario = "") {
    server = std::make_unique<standin::StandIn>(standin::StandInOptions{.scenario = scenario});
    ASSERT_TRUE(server->ok()) << server->error();
    run.server = server->url("http");
  }
  // A user and an open enrollment for it; returns the credential.
  std::string Enrollment() {
    // Checked with EXPECT rather than ASSERT, because a fatal gtest assertion needs a function
    // returning void.
    auto u = run.Run({"user", "create", "--id", kUser, "--email", "pat@x.test", "-f", "quiet"});
    EXPECT_EQ(u.status, 0) << u.err;
    auto e = run.Run({"user", "enrollment", "create", kUser, "-q"});
    EXPECT_EQ(e.status, 0) << e.err;
    // Cuts the newline that ends the `-q` output. For empty output `size() - 1` wraps to the
    // largest value and `substr` still returns an empty string.
    return e.out.substr(0, e.out.size() - 1);
  }
  // `user enroll` without any API key configured.
  ProcessResult Enroll(const std::string& token, std::vector<std::string> extra = {}) {
    // The extra arguments go after the subcommand; the credential travels only in the environment.
    // Adding `--token` here would make two credential sources, which the command refuses.
    std::vector<std::string> args = {"user", "enroll"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run.Run(args, "",
                   {{"VELMORA_API_KEY", std::nullopt}, {"VELMORA_ENROLLMENT_TOKEN", token}});
  }
  std::string RecoveryDir() const { return run.home.path() + "/enrollment-recovery"; }
  std::unique_ptr<standin::StandIn> server;
  MemoryRun run;
};

TEST_F(User, LocalChecksFailBeforeAnyCall) {
  Start();
  // Arguments after `user`, with the expected message less its "Error: " prefix. Where two things
  // are wrong, the case fixes which is reported: for "bad" and "worse" the length is 3, so the
  // first ID is checked first.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"get", kUser, "--email", "a@b.test"},
       "specify only one of user ID, --email, or --username"},
      {{"get", "--email", "a@b.test", "--username", "pat"},
       "specify only one of user ID, --email, or --username"},
      {{"get", "--email", "  "}, "email selector must not be blank"},
      {{"get", "nope"}, "invalid user ID: invalid UUID format: invalid UUID length: 4"},
      {{"create"}, "required flag(s) \"email\" not set"},
      {{"update", kUser, "--label-strategy", "merge"},
       "merge label strategy requires at least one --label"},
      {{"update", kUser, "--label-strategy", "sideways"},
       "label strategy must be 'replace' or 'merge'"},
      {{"list", "-q", "--format", "table"}, "--quiet cannot be combined with --format table"},
      {{"enrollment", "get", "bad", "worse"},
       "invalid user ID: invalid UUID format: invalid UUID length: 3"},
      {{"enrollment", "create", kUser, "-q", "--format", "json"},
       "--quiet cannot be combined with --format json"},
      {{"enroll", "--token", ""}, "--token requires a non-empty value"},
      {{"enroll", "--token", "a", "--token-prompt"},
       "provide only one enrollment credential source: --token, --token-file, --token-prompt, or "
       "VELMORA_ENROLLMENT_TOKEN"},
      {{"enroll", "--token-prompt"}, "--token-prompt requires an interactive terminal (TTY)"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"user"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run.Run(args, "piped");
    EXPECT_EQ(r.status, 1) << c.err;
    // Only the last line is compared, so text printed before the error does not matter, while
    // standard output has to stay empty.
    EXPECT_EQ(lastLine(r.err), "Error: " + c.err);
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  // Outside the table because it needs an environment variable. The message then gains a note,
  // since a variable left set is easier to overlook than a flag.
  auto both =
      run.Run({"user", "enroll", "--token", "vxe_a"}, "", {{"VELMORA_ENROLLMENT_TOKEN", "vxe_b"}});
  EXPECT_EQ(lastLine(both.err),
            "Error: provide only one enrollment credential source: --token, --token-file, "
            "--token-prompt, or VELMORA_ENROLLMENT_TOKEN (note: VELMORA_ENROLLMENT_TOKEN is "
            "currently set)");
  // Checked once at the end, this covers the table and the run above: none of them reached the
  // server.
  EXPECT_TRUE(server->Records().empty());
}

TEST_F(User, UsersAndTheirSelectors) {
  Start();
  auto c = run.Run({"user", "create", "--id", kUser, "--email", "pat@x.test", "--username", "pat",
                    "-n", "Pat", "-l", "team=search", "-f", "compact"});
  ASSERT_EQ(c.status, 0) << c.err;
  // Compact output is one tab-separated line: ID, email, username, status.
  EXPECT_EQ(c.out, std::string(kUser) + "\tpat@x.test\tpat\tACTIVE\n");
  // The three selectors must all find the same user. The first element spells out its type because
  // the loop cannot deduce one from bare braces.
  for (const std::vector<std::string>& sel :
       {std::vector<std::string>{kUser}, {"--email", "pat@x.test"}, {"--username", "pat"}}) {
    std::vector<std::string> args = {"user", "get", "-f", "quiet"};
    args.insert(args.end(), sel.begin(), sel.end());
    auto g = run.Run(args);
    EXPECT_EQ(g.out, std::string(kUser) + "\n") << g.err;
  }
  auto list = run.Run({"user", "list"});
  EXPECT_TRUE(list.out.starts_with("USER ID                              EMAIL")) << list.out;
  EXPECT_NE(list.out.find("pat@x.test"), std::string::npos);
  auto upd = run.Run({"user", "update", kUser, "--username", "", "-f", "compact"});
  // The cleared username leaves two tabs in a row, so the status stays in the fourth column.
  EXPECT_EQ(upd.out, std::string(kUser) + "\tpat@x.test\t\tACTIVE\n") << upd.err;
  // An upper-case ID finds the user stored under the lower-case one, and the message repeats the
  // ID as it was typed.
  auto del = run.Run({"user", "delete", base::ToUpper(kUser)});
  EXPECT_EQ(del.out, "Deleted user " + base::ToUpper(kUser) + "\n") << del.err;
}

TEST_F(User, EnrollmentCredentialIsShownOnce) {
  Start();
  auto u = run.Run({"user", "create", "--id", kUser, "--email", "pat@x.test"});
  ASSERT_EQ(u.status, 0) << u.err;
  auto e = run.Run({"user", "enrollment", "create", kUser, "-q"});
  ASSERT_EQ(e.status, 0) << e.err;
  EXPECT_TRUE(e.out.starts_with("vxe_")) << e.out;
  // Exactly one line on standard output means a script can capture the credential as it is; the
  // reminder goes to standard error.
  EXPECT_EQ(std::count(e.out.begin(), e.out.end(), '\n'), 1);
  EXPECT_EQ(e.err, "IMPORTANT: Save the enrollment credential. It will not be shown again.\n");
  // While the first enrollment is open, a second is refused unless `--rotate-existing` is given.
  auto again = run.Run({"user", "enrollment", "create", kUser});
  EXPECT_EQ(again.status, 1);
  auto rotate = run.Run({"user", "enrollment", "create", kUser, "--rotate-existing"});
  ASSERT_EQ(rotate.status, 0) << rotate.err;
  EXPECT_NE(rotate.out.find("\nEnrollment Token: vxe_"), std::string::npos) << rotate.out;
  EXPECT_NE(rotate.out.find("Status:             PENDING\n"), std::string::npos) << rotate.out;
  auto list = run.Run({"user", "enrollment", "list", kUser, "-f", "compact"});
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << list.out;
  // 18 is the length of "Enrollment Token: ". The cut runs to the end of the output and the next
  // line drops only the newline, so this relies on the token being the table's last line.
  const std::string rotated = rotate.out.substr(rotate.out.find("Enrollment Token: ") + 18);
  EXPECT_EQ(list.out.find(rotated.substr(0, rotated.size() - 1)), std::string::npos);
  // `kSpace` passes the ID format check but names no user, hence "user not found" and not "invalid
  // user ID".
  auto missing = run.Run({"user", "enrollment", "create", kSpace});
  EXPECT_EQ(missing.err, std::string("Error: user not found: ") + kSpace + "\n");
}

// The normal course: the key shown to the user must be the one sent to the server, and nothing may
// stay on disk afterwards.
TEST_F(User, EnrollSendsNoKeyAndRemovesItsRecoveryFile) {
  Start();
  const std::string token = Enrollment();
  auto r = Enroll(token);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Enrollment Completed: true\nAPI Key ID:          ")) << r.out;
  const std::string rawLabel = "Raw API Key:         ";
  const size_t at = r.out.find(rawLabel);
  ASSERT_NE(at, std::string::npos);
  // Takes 29 characters after the label. The comparison with the request's `raw_api_key` below
  // confirms that length, as a longer or shorter key would not match.
  const std::string raw = r.out.substr(at + rawLabel.size(), 29);
  EXPECT_TRUE(raw.starts_with("vx_")) << raw;
  EXPECT_EQ(r.err, "IMPORTANT: Save the raw API key. It will not be shown by the server again.\n");
  auto calls = CallsOf(*server, "CompleteUserEnrollment");
  ASSERT_EQ(calls.size(), 1u);
  // The enrollment credential alone authorizes this call, so no API key header may go along.
  EXPECT_FALSE(calls[0]["metadata"].contains("x-api-key"));
  EXPECT_TRUE(calls[0]["request"].contains("api_key_id"));
  EXPECT_EQ(calls[0]["request"]["raw_api_key"], raw);
  EXPECT_TRUE(FilesWithPrefix(RecoveryDir(), "").size() <= 2);  // "." and ".." only
  for (const auto& n : FilesWithPrefix(RecoveryDir(), "")) EXPECT_TRUE(n == "." || n == "..") << n;

  // The credential is spent: a fresh key is refused.
  auto reuse = Enroll(token, {"-q"});
  // With the recovery file gone there is no earlier key to resend, unlike in the lost-reply test,
  // where the second run succeeds.
  EXPECT_EQ(reuse.status, 1);
  EXPECT_NE(reuse.err.find("enrollment was already completed; retry the same command"),
            std::string::npos)
      << reuse.err;
}

TEST_F(User, LostReplyIsRecoveredBySendingTheSameKey) {
  // Code 14 is gRPC UNAVAILABLE. With `after_handler` the server does its work first and then
  // reports failure, so the enrollment is complete although the client sees an error. `times`
  // limits this to the first call.
  Start(R"({"methods": {"velmora.v1.UserService/CompleteUserEnrollment":
            [{"times": 1, "code": 14, "message": "connection reset", "after_handler": true}]}})");
  const std::string token = Enrollment();
  auto first = Enroll(token, {"-f", "compact"});
  ASSERT_EQ(first.status, 1);
  std::vector<std::string> files;
  // The listing includes "." and "..", which are left out so that only the recovery file counts.
  for (const auto& n : FilesWithPrefix(RecoveryDir(), "")) {
    if (n != "." && n != "..") files.push_back(n);
  }
  // Fatal, because `files[0]` is read next.
  ASSERT_EQ(files.size(), 1u);
  const std::string path = RecoveryDir() + "/" + files[0];
  EXPECT_EQ(first.err,
            "Error: failed to complete user enrollment: service unavailable: connection "
            "reset; retry the same command\u2014the exact API-key tuple is retained in " +
                path + "\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits. The file holds a raw API key, so only its owner may read
  // it, and the directory is closed to others as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(RecoveryDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string saved = ReadFile(path);
  EXPECT_EQ(saved.find("\n"), std::string::npos);
  EXPECT_TRUE(saved.starts_with("{\"apiKeyId\":\"")) << saved;

  auto second = Enroll(token, {"-f", "compact"});
  ASSERT_EQ(second.status, 0) << second.err;
  // The last compact column is the exact-retry flag: the server recognized the key it had already
  // accepted.
  EXPECT_TRUE(second.out.ends_with("\ttrue\n")) << second.out;
  auto calls = CallsOf(*server, "CompleteUserEnrollment");
  ASSERT_EQ(calls.size(), 2u);
  // Equal requests show that the key was read back from the file, not generated again; a new one
  // would have been refused.
  EXPECT_EQ(calls[0]["request"], calls[1]["request"]);
  EXPECT_FALSE(PathExists(path));
}

// Both runs must settle on one key before either sends it. With two different keys the later
// completion would be refused.
TEST_F(User, TwoEnrollmentsAtOnceShareOneKey) {
  // Slow completions, so that both runs are in flight together.
  Start(R"({"methods": {"velmora.v1.UserService/CompleteUserEnrollment": [{"delay_ms": 700}]}})");
  const std::string token = Enrollment();
  // Each thread writes its own result, and both are read only after the joins.
  ProcessResult a, b;
  std::thread ta([&] { a = Enroll(token, {"-f", "compact"}); });
  std::thread tb([&] { b = Enroll(token, {"-f", "compact"}); });
  ta.join();
  tb.join();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  auto calls = CallsOf(*server, "CompleteUserEnrollment");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["request"], calls[1]["request"]);
  // One run committed, the other was answered as its exact retry.
  EXPECT_NE(a.out.ends_with("\ttrue\n"), b.out.ends_with("\ttrue\n")) << a.out << b.out;
  // Two successful runs, yet the server holds a single key for the user.
  auto keys = run.Run({"apikey", "list", "--subject", kUser, "-f", "simple"});
  EXPECT_TRUE(keys.out.starts_with("API Keys: 1\n")) << keys.out << keys.err;
}

// If the recovery state cannot be trusted, the command must stop before it sends a key.
TEST_F(User, DamagedRecoveryFileStopsTheCommand) {
  Start();
  const std::string token = Enrollment();
  // Make the state directory and put a directory where the file belongs.
  auto fail = Enroll(token, {"--server", "http://127.0.0.1:1"});
  (void)fail;
  std::vector<std::string> files;
  for (const auto& n : FilesWithPrefix(RecoveryDir(), "")) {
    if (n != "." && n != "..") files.push_back(n);
  }
  // The run against a port where nothing listens fails and leaves its file. That gives the path
  // the next run with the same token will look for.
  ASSERT_EQ(files.size(), 1u);
  const std::string path = RecoveryDir() + "/" + files[0];
  // The file has to go first, since `mkdir` fails on a name that exists.
  ASSERT_EQ(unlink(path.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  auto r = Enroll(token);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(lastLine(r.err), "Error: enrollment recovery state " + path +
                                 " must be a regular owner-only file (mode 0600)");
  EXPECT_TRUE(CallsOf(*server, "CompleteUserEnrollment").empty());
}

// Output that cannot be written fails the run and keeps the recovery file, so
// the same command can be run again.
TEST_F(User, EnrollOutputFailuresKeepTheRecoveryFile) {
  // The lost first reply leaves a completed enrollment on the server and a recovery file on disk,
  // from which every later run starts.
  Start(R"({"methods": {"velmora.v1.UserService/CompleteUserEnrollment":
            [{"times": 1, "code": 14, "message": "reset", "after_handler": true}]}})");
  const std::string token = Enrollment();
  // `RunToFile` is called directly rather than through `Enroll`, so it needs the same environment.
  const std::map<std::string, std::optional<std::string>> env = {
      {"VELMORA_API_KEY", std::nullopt}, {"VELMORA_ENROLLMENT_TOKEN", token}};
  // The first completion is lost, so later runs are answered as exact retries.
  ASSERT_EQ(Enroll(token).status, 1);
  std::vector<std::string> files;
  for (const auto& n : FilesWithPrefix(RecoveryDir(), "")) {
    if (n != "." && n != "..") files.push_back(n);
  }
  ASSERT_EQ(files.size(), 1u);
  const std::string path = RecoveryDir() + "/" + files[0];
  // Ends every error below, whichever line of output failed.
  const std::string retained =
      "; retry the same command\u2014the exact API-key tuple is retained in " + path + "\n";

  struct Case {
    std::string format;
    std::string err;
  } cases[] = {
      {"table", "failed to write enrollment completion response: no space left on device"},
      {"json", "failed to write enrollment completion JSON: no space left on device"},
      {"quiet", "failed to write initial API key: no space left on device"},
      {"compact", "failed to write compact enrollment completion: no space left on device"},
  };
  // The cases build on each other: each failure has to keep the file, or the next run would make a
  // new key and be refused.
  for (const auto& c : cases) {
    // Every write to /dev/full fails with "no space left on device", so no size limit is needed.
    auto r = run.RunToFile({"user", "enroll", "-f", c.format}, "/dev/full", std::nullopt, env);
    EXPECT_EQ(r.status, 1) << c.format;
    // The whole of standard error is compared, so the reminder to save the key must not appear
    // when the key was not delivered.
    EXPECT_EQ(r.err, "Error: " + c.err + retained) << c.format;
    EXPECT_TRUE(PathExists(path)) << c.format;
  }

  // The table's first four lines fit, the retry line does not.
  TempDir out;
  // Line lengths with their newlines, 170 bytes in all. The 51 is the raw key line: a label of 21,
  // a key of 29 and the newline.
  const size_t fits = 28 + 58 + 33 + 51;
  auto cut = run.RunToFile({"user", "enroll"}, out / "stdout", fits, env);
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.err,
            "Error: failed to write enrollment retry classification: file too large" + retained);
  EXPECT_TRUE(PathExists(path));

  auto done = Enroll(token);
  ASSERT_EQ(done.status, 0) << done.err;
  // The cut file must equal the first 170 bytes of the full output. That also shows the repeated
  // run printed the same key.
  EXPECT_EQ(done.out.substr(0, fits), ReadFile(out / "stdout"));
  EXPECT_EQ(done.out.substr(fits), "Exact Retry:          true\n");
  // The file is removed only now that all of the output has been written.
  EXPECT_FALSE(PathExists(path));
}

// Failures while the recovery file is made leave no file behind.
TEST_F(User, RecoveryFileThatCannotBeMade) {
  Start();
  const std::string token = Enrollment();
  const std::map<std::string, std::optional<std::string>> env = {
      {"VELMORA_API_KEY", std::nullopt}, {"VELMORA_ENROLLMENT_TOKEN", token}};
  TempDir out;
  // The limit of 10 bytes holds for the recovery file too. That file is written before any output,
  // so it is the one that fails.
  auto small = run.RunToFile({"user", "enroll"}, out / "stdout", 10, env);
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(lastLine(small.err),
            "Error: failed to write temporary enrollment recovery state: file too large");
  for (const auto& n : FilesWithPrefix(RecoveryDir(), "")) EXPECT_TRUE(n == "." || n == "..") << n;

  // `rmdir` works only on an empty directory. A plain file then takes its name, so the directory
  // cannot be created again.
  ASSERT_EQ(rmdir(RecoveryDir().c_str()), 0);
  WriteFile(RecoveryDir(), "not a directory");
  auto blocked = Enroll(token);
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(lastLine(blocked.err), "Error: failed to create enrollment recovery directory: " +
                                       RecoveryDir() + ": not a directory");
  // The key is saved before it is sent, so a failed save means no call at all.
  EXPECT_TRUE(CallsOf(*server, "CompleteUserEnrollment").empty());
}

}  // namespace
}  // namespace velmora::testing

namespace velmora::testing {
namespace {

TEST_F(User, OnboardReportsEachStep) {
  Start();
  auto r = run.Run({"user", "onboard", "--email", "p@x.test", "-n", "Pat"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each text stops at the opening parenthesis, because what follows it differs from run to run.
  for (const char* line :
       {"\u2713 create user: SUCCEEDED (", "\u2713 assign USER role: SUCCEEDED (",
        "\u2713 create enrollment: SUCCEEDED ("}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
  }
  EXPECT_TRUE(
      r.err.ends_with("IMPORTANT: Save the enrollment credential. It will not be shown again.\n"));
  EXPECT_EQ(r.err.find("vxe_"), std::string::npos);  // never in the step report
  EXPECT_TRUE(r.out.starts_with("User ID:             ")) << r.out;
  EXPECT_NE(r.out.find("\nRole Assignment ID:  "), std::string::npos);
  EXPECT_NE(r.out.find("\nEnrollment Token:    vxe_"), std::string::npos);
  auto role = CallsOf(*server, "AssignRole");
  ASSERT_EQ(role.size(), 1u);
  EXPECT_EQ(role[0]["request"]["role"], "BUILT_IN_ROLE_USER");
  EXPECT_TRUE(role[0]["request"]["assigned_resource"].contains("instance"));

  auto skipped = run.Run({"user", "onboard", "--email", "q@x.test", "--skip-role",
                          "--skip-enrollment", "-f", "compact"});
  ASSERT_EQ(skipped.status, 0) << skipped.err;
  // 36 characters of UUID, a tab and a newline make 38; the token column is empty.
  EXPECT_EQ(skipped.out.size(), 38u) << skipped.out;  // UUID, tab, nothing
  EXPECT_EQ(skipped.err.find("IMPORTANT"), std::string::npos);
}

// Each line of the onboarding result that cannot be written is named.
TEST_F(User, OnboardWriteFailuresNameTheLine) {
  Start();
  // A full run first, to learn at which byte each line starts. The offsets hold for later runs
  // only while the values printed before them keep their length.
  auto whole = run.Run({"user", "onboard", "--email", "w@x.test"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const size_t role = whole.out.find("Role Assignment ID:");
  const size_t enrollment = whole.out.find("Enrollment ID:");
  ASSERT_NE(enrollment, std::string::npos) << whole.out;
  struct Case {
    std::string format;
    // Bytes standard output may take. A limit equal to a line's offset lets everything before it
    // through and fails on that line.
    size_t limit;
    std::string err;
  } cases[] = {
      {"table", 0, "failed to write human onboarding result"},
      {"table", role, "failed to write human onboarding role"},
      {"table", enrollment, "failed to write human enrollment result"},
      {"quiet", 0, "failed to write quiet human onboarding result"},
      {"compact", 0, "failed to write compact human onboarding result"},
      {"json", 0, "failed to write human onboarding JSON"},
  };
  int n = 0;
  for (const auto& c : cases) {
    TempDir out;
    const std::string email = "w" + std::to_string(++n) + "@x.test";
    auto r = run.RunToFile({"user", "onboard", "--email", email, "-f", c.format}, out / "stdout",
                           c.limit);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(lastLine(r.err), "Error: " + c.err + ": file too large") << c.err;
    // Exactly the permitted bytes arrived, so the lines before the named one were written in full.
    EXPECT_EQ(ReadFile(out / "stdout").size(), c.limit) << c.err;
  }
}

TEST_F(User, OnboardStopsWhereTheServerRefuses) {
  // Code 6 is gRPC ALREADY_EXISTS, which the command words as "role assignment already exists" in
  // its last line.
  Start(R"({"methods": {"velmora.v1.AccessPolicyService/AssignRole":
            [{"code": 6, "message": ""}]}})");
  auto r = run.Run({"user", "onboard", "--email", "p@x.test", "--id", kUser, "-f", "json"});
  EXPECT_EQ(r.status, 1);
  // Standard output is complete JSON even though the run failed, so a script can see how far it
  // got.
  auto doc = nlohmann::json::parse(r.out);
  std::vector<std::string> states;
  for (const auto& s : doc["steps"]) states.push_back(s["status"]);
  // In order: create user, assign role, create enrollment. Nothing is attempted after the failed
  // step.
  EXPECT_EQ(states, (std::vector<std::string>{"SUCCEEDED", "FAILED", "NOT_RUN"}));
  // The key is present even for a step that was not run, so every step has the same shape.
  EXPECT_TRUE(doc["steps"][2].contains("resourceId"));
  EXPECT_TRUE(doc.contains("user"));
  EXPECT_FALSE(doc.contains("enrollmentToken"));
  // The created user is not rolled back, so the message gives its ID for whoever resumes.
  EXPECT_NE(r.err.find(std::string("Completed steps are durable. Inspect user ") + kUser +
                       " before resuming.\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(lastLine(r.err).starts_with(
      "Error: failed to onboard human: assign USER role: role assignment already exists"))
      << r.err;
}

}  // namespace
}  // namespace velmora::testing
