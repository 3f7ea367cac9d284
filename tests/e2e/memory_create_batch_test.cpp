// `velmora memory create-batch` against the stand-in: headless runs with
// piped output, and a few runs under tmux for the live screen.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"
#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

// A file that cannot be opened gives no lines, so the callers' size checks catch it. Line ends are
// dropped, and a last line without one looks the same as a complete line.
std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Each test gets a new fixture, and so its own home, input and work directories. Nothing listens
// until Start is called, which lets a test create files first, choose the server's behaviour or
// run without a server.
class CreateBatch : public ::testing::Test {
 protected:
  // ASSERT_TRUE needs a void function and returns only from this one: after a failed start the
  // test itself goes on, with run.server unchanged.
  void Start(standin::StandIn::Options opts = {}) {
    server = std::make_unique<standin::StandIn>(std::move(opts));
    ASSERT_TRUE(server->ok()) << server->error();
    run.server = server->url("http");
  }
  // Names count up from 100, so Files(5, "sub") makes sub/file100.txt to sub/file104.txt. The
  // content repeats the relative name, so files with the same base name in two directories still
  // differ.
  void Files(int n, const std::string& sub = "") {
    if (!sub.empty()) mkdir((files / sub).c_str(), 0755);
    for (int i = 0; i < n; ++i) {
      std::string name = (sub.empty() ? "" : sub + "/") + "file" + std::to_string(100 + i) + ".txt";
      WriteFile(files / name, "content of " + name);
    }
  }
  // The short poll interval of 100 ms keeps runs that follow the processing quick. The extra
  // options come last, after the space and the directory.
  ProcessResult Batch(std::vector<std::string> extra) {
    std::vector<std::string> args = {"memory", "create-batch", "--space-id",
                                     kSpace,   "--dir",        files.path()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run.Run(args, "", {{"VELMORA_BATCH_POLL_INTERVAL_MS", "100"}});
  }
  // The environment of Run, for commands started another way.
  std::map<std::string, std::optional<std::string>> Env() const {
    return {{"VELMORA_HOME_DIR", run.home.path()},
            {"VELMORA_SERVER_URL", run.server},
            {"VELMORA_API_KEY", "test-key"},
            {"VELMORA_PROFILE", std::nullopt},
            {"VELMORA_BATCH_POLL_INTERVAL_MS", "100"}};
  }
  // Each word is put in single quotes for the shell, so none may contain a single quote itself.
  // The result ends in a space, and callers append further options directly.
  std::string ShellCommand() const {
    std::string cmd;
    for (const auto& a :
         {BuiltProgram("velmora"), std::string("memory"), std::string("create-batch"),
          std::string("--space-id"), std::string(kSpace), std::string("--dir"), files.path()}) {
      cmd += "'" + a + "' ";
    }
    return cmd;
  }
  // A pointer, so that a test can do without a server or replace it halfway.
  std::unique_ptr<standin::StandIn> server;
  MemoryRun run;
  TempDir files;
  TempDir work;
};

TEST_F(CreateBatch, FlagErrorsComeBeforeAnyConnection) {
  run.server = "http://127.0.0.1:1";  // nothing listens there
  auto r =
      run.Run({"memory", "create-batch", "--space-id", kSpace, "--dir", "d", "--parallel", "0"});
  EXPECT_EQ(r.status, 1);
  // Comparing all of standard error also rules out a connection error next to the message.
  EXPECT_EQ(r.err, "Error: --parallel must be > 0\n");
  auto missing = run.Run({"memory", "create-batch", "--dir", "d"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error: required flag(s) \"space-id\" not set"), std::string::npos)
      << missing.err;
  auto bad = run.Run({"memory", "create-batch", "--space-id", "nope", "--dir", "d"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("Error: invalid space ID: ")) << bad.err;
  auto both = run.Run({"memory", "create-batch", "--space-id", kSpace, "--dir", "d",
                       "--extract-page-images", "--no-extract-page-images"});
  EXPECT_EQ(both.err,
            "Error: cannot use --extract-page-images and --no-extract-page-images together\n");
}

TEST_F(CreateBatch, UploadsFortyFiveFilesAndFollowsTheirProcessing) {
  Start();
  Files(40);
  Files(5, "sub");
  // The log lives in work, not in files, or it would be found and uploaded as one more input.
  const std::string log = work / "upload.log";
  // The line already there must survive: the log is appended to, not started afresh.
  WriteFile(log, "earlier line\n");
  auto r = Batch({"--log-file", log, "--parallel", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\nDiscovered 45 files\nUploaded 45/45 files\n"
                       "Page-image extraction: enabled\n"
                       "Server results: completed=45 failed=0\nElapsed: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\x1b["), std::string::npos);  // no frames, no colours when piped
  EXPECT_EQ(r.err, "");

  auto creates = CallsOf(*server, "BatchCreateMemory");
  // A request carries at most 20 files here, so 45 files make three: 20, 20 and 5.
  ASSERT_EQ(creates.size(), 3u);
  std::vector<size_t> sizes;
  std::set<std::string> names;
  for (const auto& c : creates) {
    sizes.push_back(c["request"]["requests"].size());
    for (const auto& req : c["request"]["requests"]) {
      names.insert(req["metadata"]["filename"].get<std::string>());
      EXPECT_EQ(req["content_type"], "text/plain");
    }
  }
  // With two uploads in parallel the requests may arrive in any order, so the sizes are sorted
  // before they are compared.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<size_t>{5, 20, 20}));
  // The names must include the subdirectory. With base names alone, sub/file100.txt to
  // sub/file104.txt would fall together with five others and the set would hold 40.
  EXPECT_EQ(names.size(), 45u);
  EXPECT_TRUE(names.count("sub/file104.txt"));
  // Followed: at least two polls (processing, then completed).
  EXPECT_GE(CallsOf(*server, "BatchGetMemory").size(), 2u);

  auto lines = ReadLines(log);
  // One earlier line plus one for each of the 45 files.
  ASSERT_EQ(lines.size(), 46u);
  EXPECT_EQ(lines[0], "earlier line");
  int ok = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].find("\tOK\t" + files.path() + "/") != std::string::npos) ++ok;
  }
  EXPECT_EQ(ok, 45);
  struct stat st;
  ASSERT_EQ(stat(log.c_str(), &st), 0);
}

TEST_F(CreateBatch, EmptyAndMissingDirectoriesStillSucceed) {
  Start();
  auto empty = Batch({});
  ASSERT_EQ(empty.status, 0) << empty.err;
  // With no files the total still reads 1, not 0, and the run counts as a success.
  EXPECT_NE(empty.out.find("\nDiscovered 0 files\nUploaded 0/1 files\n"), std::string::npos);
  EXPECT_NE(empty.out.find("Server results: completed=0 failed=0\n"), std::string::npos);

  // This calls Run directly because Batch already passes its own --dir. The missing directory is
  // listed as a scan failure but leaves the exit status at 0.
  auto r = run.Run({"memory", "create-batch", "--space-id", kSpace, "--dir", files / "missing"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Discovered 0 files (queued=0 scan-failures=1)\nUploaded 0/1 files\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Failure summary (grouped):\n  [scan error] 1 file(s) - lstat " +
                       files / "missing" + ": no such file or directory\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(CallsOf(*server, "BatchCreateMemory").empty());
}

TEST_F(CreateBatch, FailedUploadsFailTheRun) {
  Start({.scenario = R"({"methods": {"velmora.v1.MemoryService/BatchCreateMemory":
                          {"code": 13, "message": "boom"}}})"});
  Files(5);
  const std::string log = work / "fail.log";
  // All five files travel in one request, so its single error counts as five failures. The output
  // groups them under one message, while the log has a line for each file.
  auto r = Batch({"--log-file", log});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: 5 uploads failed\n");
  EXPECT_NE(r.out.find("  [upload] 5 file(s) - failed to create memories: boom\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Discovered"), std::string::npos);  // no summary on failure
  auto lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& l : lines) {
    EXPECT_NE(l.find("\tFAILED\t"), std::string::npos);
    EXPECT_TRUE(l.ends_with("\tfailed to create memories: boom"));
  }
}

TEST_F(CreateBatch, LogLinesKeepTheirFourFieldsWhateverTheFileIsCalled) {
  Start();
  // Written unescaped, this name would end its line early and add a second one that looks like a
  // genuine OK entry with four fields.
  const std::string forged = "nl\n2026-01-01T00:00:00Z\tOK\tforged.txt\t" + std::string(kSpace);
  // A name spelling an escape ("bs\x1bb" as six characters) and one holding
  // the control itself give two different lines.
  for (const std::string& name : {forged, std::string("tab\there"), std::string("esc\x1b[2Jx"),
                                  std::string("bs\\x1bb"), std::string("bs\x1b") + "b"}) {
    // The last name is joined from two strings because "\x1bb" in one literal would be read as a
    // single, longer hex escape.
    WriteFile(files / name, "x");
  }
  const std::string log = work / "names.log";
  auto r = Batch({"--log-file", log, "--no-follow"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = ReadLines(log);
  ASSERT_EQ(lines.size(), 5u);
  std::set<std::string> paths;
  for (const auto& l : lines) {
    // A raw tab in a name would add a field: "tab\there" would give five instead of four.
    auto fields = base::Split(l, "\t");
    ASSERT_EQ(fields.size(), 4u) << l;
    EXPECT_EQ(fields[1], "OK");
    EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
    paths.insert(fields[2]);
  }
  // A backslash in a name is doubled and a control character becomes an escape with one backslash.
  // That keeps the two "bs" names apart, and five different paths remain.
  EXPECT_EQ(paths, (std::set<std::string>{
                       files / "bs\\\\x1bb", files / "bs\\x1bb", files / "esc\\x1b[2Jx",
                       files / "nl\\n2026-01-01T00:00:00Z\\tOK\\tforged.txt\\t" + kSpace,
                       files / "tab\\there"}));

  // The log file's own error reads like every other system error.
  auto bad = Batch({"--log-file", work / "no/such/dir.log"});
  // A log that cannot be opened ends the run, unlike one that fails later while being written.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: unable to open log file " + work / "no/such/dir.log" + ": open " +
                         work / "no/such/dir.log" + ": no such file or directory\n");
}

// A log that cannot be written does not stop the upload, but the run says
// so: the first failure once on standard error, and a warning that ends the
// output; the exit status stays the upload's.
TEST_F(CreateBatch, AFullLogIsReportedOnceAndTheUploadGoesOn) {
  Start();
  // 25 files need two requests, 20 and 5, so the count below shows that uploads went on after the
  // first failed log write.
  Files(25);
  const std::string warning =
      "Warning: failed to write log file /dev/full: no space left on device\n";
  const std::string incomplete =
      "Warning: log file /dev/full is incomplete (25 lines not written)\n";
  // On Linux /dev/full opens normally, but every write to it fails for lack of space.
  auto r = Batch({"--log-file", "/dev/full", "--no-follow"});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  // Equality, not a search: 25 failed lines must give one warning, not 25.
  EXPECT_EQ(r.err, warning);
  EXPECT_NE(r.out.find("Uploaded 25/25 files\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(incomplete)) << r.out;
  EXPECT_EQ(CallsOf(*server, "BatchCreateMemory").size(), 2u);

  // A log that takes every line says nothing more (new contents: the server
  // refuses a memory it already has).
  for (int i = 0; i < 25; ++i) {
    WriteFile(files / ("file" + std::to_string(100 + i) + ".txt"), "second " + std::to_string(i));
  }
  const std::string log = work / "ok.log";
  auto fine = Batch({"--log-file", log, "--no-follow"});
  EXPECT_EQ(fine.status, 0) << fine.err;
  EXPECT_EQ(fine.err, "");
  EXPECT_EQ(fine.out.find("Warning"), std::string::npos) << fine.out;
  EXPECT_EQ(ReadLines(log).size(), 25u);
}

// A file system that takes part of a line and then nothing more (here the
// file size limit of the process, as a full disk would): the part is taken
// back, so the log ends at a line end and every line in it is whole.
TEST_F(CreateBatch, AFullLogFileEndsAtALineEnd) {
  Start();
  for (int i = 0; i < 25; ++i) {
    // Long names make long log lines, so the limit is reached well before all 25 are written.
    WriteFile(files / ("a-rather-long-file-name-for-the-log-" + std::to_string(100 + i) + ".txt"),
              "content " + std::to_string(i));
  }
  const std::string log = work / "upload.log";
  WriteFile(log, "earlier line\n");
  // 1 KiB: a few lines fit, then one is cut short.
  const std::string script =
      "trap '' XFSZ; ulimit -f 1; exec " + ShellCommand() + "--no-follow --log-file '" + log + "'";
  // The shell ignores XFSZ, and an ignored signal stays ignored across exec. Otherwise crossing
  // the size limit would kill the program; this way its write fails with an error it can report.
  auto r = RunProcess({"/bin/bash", "-c", script}, {.env = Env()});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "Warning: failed to write log file " + log + ": file too large\n");
  EXPECT_NE(r.out.find("Uploaded 25/25 files\n"), std::string::npos) << r.out;

  std::ifstream in(log, std::ios::binary);
  // The file is read whole because ReadLines would hide whether the last line is complete.
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  ASSERT_TRUE(text.ends_with('\n')) << base::Quote(text);
  // The final line end is cut off first, so that Split does not return an empty last element.
  auto lines = base::Split(text.substr(0, text.size() - 1), "\n");
  // The bounds prove that the limit struck midway: at least two new lines were written, but not
  // all 25.
  ASSERT_GT(lines.size(), 2u) << text;
  ASSERT_LT(lines.size(), 26u) << text;
  EXPECT_EQ(lines[0], "earlier line");
  for (size_t i = 1; i < lines.size(); ++i) {
    auto fields = base::Split(lines[i], "\t");
    ASSERT_EQ(fields.size(), 4u) << lines[i];
    EXPECT_EQ(fields[1], "OK") << lines[i];
    EXPECT_TRUE(fields[2].ends_with(".txt")) << lines[i];
  }
  // The lines missing are the ones the summary counts.
  EXPECT_TRUE(r.out.ends_with("Warning: log file " + log + " is incomplete (" +
                              std::to_string(26 - lines.size()) + " lines not written)\n"))
      << r.out;
}

TEST_F(CreateBatch, AFullLogKeepsTheStatusOfAFailedUpload) {
  Start({.scenario = R"({"methods": {"velmora.v1.MemoryService/BatchCreateMemory":
                          {"code": 13, "message": "boom"}}})"});
  Files(3);
  auto r = Batch({"--log-file", "/dev/full"});
  EXPECT_EQ(r.status, 1);
  // The log warning comes first and the upload error last; neither replaces the other.
  EXPECT_EQ(r.err,
            "Warning: failed to write log file /dev/full: no space left on device\n"
            "Error: 3 uploads failed\n");
  EXPECT_TRUE(r.out.ends_with("Warning: log file /dev/full is incomplete (3 lines not written)\n"))
      << r.out;
}

// In a small address space the upload workers cannot all start: the run
// ends with a message and status 1, not an abort.
TEST_F(CreateBatch, AWorkerThatCannotStartEndsTheRunWithAMessage) {
  Start();
  Files(200);
  for (bool dryRun : {true, false}) {
    SCOPED_TRACE(dryRun ? "dry run" : "upload");
    std::string script = "ulimit -s 8192; ulimit -v 120000; exec " + ShellCommand() +
                         "--parallel 16 --no-follow" + (dryRun ? " --dry-run" : "");
    auto env = Env();
    // This variable caps glibc's malloc arenas, which reserve address space for threads, and so
    // affects how soon the limit is reached.
    env["MALLOC_ARENA_MAX"] = std::nullopt;
    // Each thread's stack takes its size from the 8192 KiB stack limit, so 16 workers need 131072
    // KiB for stacks alone, more than the 120000 KiB allowed.
    auto r = RunProcess({"/bin/bash", "-c", script}, {.env = env});
    EXPECT_EQ(r.status, 1) << r.err;
    // Either a thread's stack or an ordinary allocation may be the first to fail, so both messages
    // are accepted.
    EXPECT_TRUE(r.err == "Error: failed to start worker: resource temporarily unavailable\n" ||
                r.err == "Error: out of memory\n")
        << r.err;
    EXPECT_EQ(r.out.find("Uploaded"), std::string::npos) << r.out;
  }
  // The same run fits in a few hundred megabytes.
  std::string script = "ulimit -s 8192; ulimit -v 500000; exec " + ShellCommand() +
                       "--parallel 16 --no-follow --dry-run";
  // With 500000 KiB the 16 stacks fit, which shows that the limit, not the command line, caused
  // the failures above.
  auto fits = RunProcess({"/bin/bash", "-c", script}, {.env = Env()});
  EXPECT_EQ(fits.status, 0) << fits.err;
}

TEST_F(CreateBatch, ServerSideOutcomesAreCountedAndNoFileIsLost) {
  // file101 fails in processing, file102 disappears, and drop=1 leaves the last result, that of
  // file103, out of the reply.
  Start({.extraArgs = {"--batch-processing", "fail=file101,lose=file102,drop=1"}});
  Files(4);
  auto r = Batch({});
  // The processing problems of file101 and file102 exist here too, but the error line names only
  // the failed upload.
  EXPECT_EQ(r.status, 1);
  // The reply leaves out the last file: an upload failure, never lost.
  EXPECT_EQ(r.err, "Error: 1 uploads failed\n");
  EXPECT_NE(r.out.find("  [upload] 1 file(s) - no result returned by server\n    - " +
                       files / "file103.txt"),
            std::string::npos)
      << r.out;

  // Without the dropped result: a processing failure and a lost memory.
  server.reset();
  // The old server is destroyed before this call because Start builds the new one before it
  // assigns it. The new one takes the same four files again.
  Start({.extraArgs = {"--batch-processing", "fail=file101,lose=file102"}});
  auto p = Batch({});
  EXPECT_EQ(p.status, 1);
  // Two files count: file101, which failed, and file102, which the server no longer knows.
  EXPECT_EQ(p.err, "Error: 2 memories failed during processing\n");
  EXPECT_NE(
      p.out.find("  [processing] 1 file(s) - memory not found\n    - " + files / "file102.txt"),
      std::string::npos)
      << p.out;

  // --no-follow ends when the uploads end, whatever the server does later.
  server.reset();
  // "file" matches all four names, so no memory finishes processing and a run that followed them
  // would keep waiting.
  Start({.extraArgs = {"--batch-processing", "stall=file"}});
  auto quick = Batch({"--no-follow"});
  ASSERT_EQ(quick.status, 0) << quick.err;
  EXPECT_NE(quick.out.find("Uploaded 4/4 files\n"), std::string::npos);
  EXPECT_EQ(quick.out.find("Server results"), std::string::npos);
  EXPECT_TRUE(CallsOf(*server, "BatchGetMemory").empty());
}

TEST_F(CreateBatch, DryRunSendsNothingButConnects) {
  Start();
  Files(3);
  // The files count as uploaded in the summary although no create request is sent.
  auto r = Batch({"--dry-run", "--no-extract-page-images"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Discovered 3 files\nUploaded 3/3 files\nPage-image extraction: disabled\n"
                       "Elapsed: "),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(CallsOf(*server, "BatchCreateMemory").empty());

  run.server = "http://127.0.0.1:1";
  auto down = Batch({"--dry-run"});
  EXPECT_EQ(down.status, 1);  // the connection is still made
}

TEST_F(CreateBatch, TerminateSignalCancelsAHeadlessRun) {
  // Stalled processing keeps the run waiting, so it is still alive when the signal comes.
  Start({.extraArgs = {"--batch-processing", "stall=file"}});
  Files(3);
  std::string cmd = ShellCommand();
  // The command runs in the background so that the script can signal it after 1.5 seconds; wait
  // then passes on its exit status. A program killed by TERM would give 143 (128 + 15), so a
  // status of 1 shows that it handled the signal and ended by itself.
  auto r = RunProcess(
      {"/bin/bash", "-c", cmd + " </dev/null & pid=$!; sleep 1.5; kill -TERM $pid; wait $pid"},
      {.env = Env()});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.err, "Error: operation cancelled by user\n");
  // A cancelled run prints no summary, not even a partial one.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace velmora::testing
