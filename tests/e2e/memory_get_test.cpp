// `velmora memory get`: verified downloads from the stand-in.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "e2e/memory_test_util.h"
#include "e2e/support/spawned.h"
#include "standin/launch.h"
#include "support/run.h"

extern char** environ;

namespace velmora::testing {
namespace {

// Synthesised by the stand-in: 2.5 MiB, so three frames.
constexpr const char* kBig = "7d3f1a2b-4c5d-4e6f-8a9b-0c1d2e3f4a5b";
// 2.5 times 1048576 bytes: two full frames of 1 MiB and a last one of 524288 bytes. Tests below
// rely on this split, so a new size means checking their limits and counts as well.
constexpr size_t kBigSize = 2621440;

// Hashes in one call and writes two hex digits per byte, 64 in all for SHA-256. Comparing digests
// keeps a failed check from printing megabytes of content.
std::string Sha256Hex(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Options for a server that already holds the large memory. The extra arguments are appended after
// it, which is how tests add a fault to the stream.
standin::StandInOptions WithBig(std::vector<std::string> extra = {}) {
  standin::StandInOptions o;
  o.extraArgs = {"--synth-memory", std::string(kBig) + ":" + std::to_string(kBigSize)};
  o.extraArgs.insert(o.extraArgs.end(), extra.begin(), extra.end());
  return o;
}

// Gives the permission bits only, without the file type. The struct starts zeroed, so a path that
// does not exist yields 0, which matches none of the modes expected here.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(MemoryGet, DownloadsToStandardOutputAndToAFile) {
  standin::StandIn server(WithBig());
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  TempDir out;

  // Without an output option the content goes to standard output byte for byte, with nothing
  // added, so its size must be exactly that of the memory.
  auto r = run.Run({"memory", "get", kBig});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), kBigSize);
  // Kept as the reference for the file download further down: both ways must deliver the same
  // bytes.
  const std::string digest = Sha256Hex(r.out);

  auto gets = CallsOf(server, "GetMemory");
  ASSERT_EQ(gets.size(), 1u);
  // The metadata call must ask for neither the content nor the history, since the content comes
  // over the stream and history was not requested.
  EXPECT_EQ(gets[0]["request"]["include_content"], false);
  EXPECT_EQ(gets[0]["request"]["include_processing_history"], false);
  auto streams = CallsOf(server, "GetMemoryContent");
  ASSERT_EQ(streams.size(), 1u);
  // The client sends along the digest it learned from the metadata, so the stream is tied to the
  // content that was described. No length is set in the request.
  EXPECT_TRUE(streams[0]["request"].contains("expected_sha256"));
  EXPECT_FALSE(streams[0]["request"].contains("length"));
  // Both calls carry the key, once.
  EXPECT_EQ(gets[0]["metadata"]["x-api-key"], nlohmann::json::array({"test-key"}));
  EXPECT_EQ(streams[0]["metadata"]["x-api-key"], nlohmann::json::array({"test-key"}));

  // An existing file of mode 0755 is replaced and keeps its mode.
  const std::string dest = out / "content.bin";
  WriteFile(dest, "old");
  // The mode is set by chmod because a mode given at creation would be cut by the umask. 0755 also
  // differs from the 0600 of a new file, so a mode that was not carried over would show.
  chmod(dest.c_str(), 0755);
  auto f = run.Run({"memory", "get", kBig, "-o", dest});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err, "Memory content written to " + dest + "\n");
  EXPECT_EQ(Sha256Hex(ReadFile(dest)), digest);
  EXPECT_EQ(ModeOf(dest), 0755u);
  EXPECT_TRUE(FilesWithPrefix(out.path(), ".velmora-download-").empty());

  // A new file is private to the owner.
  auto fresh = run.Run({"memory", "get", kBig, "--output", out / "new.bin"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(ModeOf(out / "new.bin"), 0600u);
}

TEST(MemoryGet, HeadersHistoryAndMetadataDump) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  TempDir dir;
  // The text is 13 bytes long, which is the Content-Length expected below.
  WriteFile(dir / "doc.txt", "hello, memory");
  auto c = run.Run({"memory", "create", "--space-id", kSpace, "--file", dir / "doc.txt",
                    "--metadata", "z=last"});
  ASSERT_EQ(c.status, 0) << c.err;
  const std::string id = CreatedID(c.out);

  auto inc = run.Run({"memory", "get", id, "-i"});
  ASSERT_EQ(inc.status, 0) << inc.err;
  // The creation time differs from run to run, so the header is compared in two parts, one before
  // it and one after it.
  EXPECT_TRUE(inc.out.starts_with("Content-Type: text/plain\nContent-Length: 13\nMemory-ID: " + id +
                                  "\nSpace-ID: " + kSpace + "\nCreated-At: "))
      << inc.out;
  // Only z was given as metadata; the filename entry comes from creating the memory with --file.
  EXPECT_NE(inc.out.find("\nProcessing-Status: COMPLETED\nPage-Image-Status: UNSPECIFIED\n"
                         "Page-Image-Count: 0\nfilename: doc.txt\nz: last\n\nhello, memory"),
            std::string::npos)
      << inc.out;
  // An empty line parts the headers from the content, and no newline is added after the content.
  EXPECT_TRUE(inc.out.ends_with("\n\nhello, memory"));
  EXPECT_EQ(inc.out.find("Processing-History:"), std::string::npos);

  // History on standard output: the block and an empty line before the content.
  auto hist = run.Run({"memory", "get", id, "--include-history"});
  ASSERT_EQ(hist.status, 0) << hist.err;
  // Job IDs and times vary, so only the start of the block and the content at the end are fixed.
  EXPECT_TRUE(hist.out.starts_with("Processing-History:\n  Latest-Job: id=")) << hist.out;
  EXPECT_TRUE(hist.out.ends_with("\n\nhello, memory")) << hist.out;

  // History with a file: the note, then the block, both on standard error.
  auto histFile = run.Run({"memory", "get", id, "--include-history", "-o", dir / "o.txt",
                           "--dump-metadata", dir / "meta.txt"});
  ASSERT_EQ(histFile.status, 0) << histFile.err;
  EXPECT_EQ(histFile.out, "");
  EXPECT_TRUE(histFile.err.starts_with("Memory content written to " + dir / "o.txt" +
                                       "\nProcessing-History:\n"))
      << histFile.err;
  EXPECT_EQ(ReadFile(dir / "o.txt"), "hello, memory");
  const std::string meta = ReadFile(dir / "meta.txt");
  EXPECT_TRUE(meta.starts_with("Content-Type: text/plain\n")) << meta;
  EXPECT_NE(meta.find("z: last\nProcessing-History:\n"), std::string::npos) << meta;
  // The metadata dump is created with ordinary permissions, unlike a newly downloaded content
  // file, which gets 0600.
  EXPECT_EQ(ModeOf(dir / "meta.txt"), 0644u);
  // The last GetMemory call belongs to the run just above, the one that asked for history.
  EXPECT_EQ(CallsOf(server, "GetMemory").back()["request"]["include_processing_history"], true);
}

TEST(MemoryGet, FileNameFromMetadata) {
  standin::StandIn server(WithBig());
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  TempDir work;
  // Three memories for three sources of a name: one with path separators, one with no name at all,
  // and one whose name is a directory entry.
  auto slash = run.Run({"memory", "create", "--space-id", kSpace, "--content", "with slash",
                        "--metadata", "filename=../up/name.txt"});
  auto plain = run.Run({"memory", "create", "--space-id", kSpace, "--content", "no name"});
  auto dots = run.Run(
      {"memory", "create", "--space-id", kSpace, "--content", "dots", "--metadata", "filename=.."});
  ASSERT_EQ(slash.status + plain.status + dots.status, 0);

  // The last argument is the working directory. With -O the file lands there, so each run is
  // pointed at the temporary directory.
  ASSERT_EQ(run.Run({"memory", "get", CreatedID(slash.out), "-O"}, "", {}, work.path()).status, 0);
  // Separators are replaced, and a leading dot never makes a hidden file.
  EXPECT_EQ(ReadFile(work / "_._up_name.txt"), "with slash");
  EXPECT_FALSE(PathExists(work / ".._up_name.txt"));
  const std::string plainID = CreatedID(plain.out);
  // -O wins over --output.
  auto r = run.Run({"memory", "get", plainID, "-O", "-o", "ignored"}, "", {}, work.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Memory content written to " + plainID + "\n");
  EXPECT_EQ(ReadFile(work / plainID), "no name");
  EXPECT_FALSE(PathExists(work / "ignored"));
  // ".." is not a usable name: the memory's ID stands in.
  const std::string dotsID = CreatedID(dots.out);
  ASSERT_EQ(run.Run({"memory", "get", dotsID, "-O"}, "", {}, work.path()).status, 0);
  EXPECT_EQ(ReadFile(work / dotsID), "dots");
  ASSERT_EQ(run.Run({"memory", "get", kBig, "-O"}, "", {}, work.path()).status, 0);
  EXPECT_EQ(ReadFile(work / "synthetic.bin").size(), kBigSize);
}

// A metadata name holding a C1 control or a bidirectional format character
// is not used: the memory's ID stands in, and the line names it.
TEST(MemoryGet, FileNameWithControlsOrBidiFallsBackToTheID) {
  standin::StandIn server;
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  // Two of the names hold C1 controls (U+009B, U+0085) and three hold direction characters
  // (U+202E, U+200F, U+2069). Printed as it stands, the second could read as bidiexe.txt although
  // the name really ends in .exe.
  for (const std::string name :
       {"c1\u009bz.txt", "bidi\u202etxt.exe", "rlm\u200fx.txt", "iso\u2069x.txt", "nel\u0085x"}) {
    auto made = run.Run({"memory", "create", "--space-id", kSpace, "--content", "body",
                         "--metadata", "filename=" + name});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string id = CreatedID(made.out);
    TempDir work;
    auto r = run.Run({"memory", "get", id, "-O"}, "", {}, work.path());
    ASSERT_EQ(r.status, 0) << base::Quote(name) << r.err;
    EXPECT_EQ(r.err, "Memory content written to " + id + "\n") << base::Quote(name);
    EXPECT_EQ(ReadFile(work / id), "body");
    // ".", ".." and the one file.
    EXPECT_EQ(FilesWithPrefix(work.path(), "").size(), 3u) << base::Quote(name);
  }
}

// Each fault of the stand-in's content stream fails the download; the old
// file stays byte for byte and no temporary file is left behind.
TEST(MemoryGet, FaultyDownloadsLeaveTheDestinationAlone) {
  struct Case {
    std::string fault;
    std::string err;
  };
  // The faults come to light at different points. A bad frame is refused by its offset or size, a
  // short stream is known only when it ends one byte early (2621439 of 2621440), and a wrong
  // digest only after the last byte. A missing digest stops the download before it starts, so that
  // message lacks the prefix about writing to a file.
  const std::vector<Case> cases = {
      {"corrupt",
       "Error: error writing content to file: download SHA-256 does not match memory "
       "content\n"},
      {"short", "Error: error writing content to file: incomplete memory download: received " +
                    std::to_string(kBigSize - 1) + " of " + std::to_string(kBigSize) + " bytes\n"},
      {"extra", "Error: error writing content to file: download exceeded its promised length\n"},
      {"gap", "Error: error writing content to file: invalid memory content frame at offset 1\n"},
      {"oversize",
       "Error: error writing content to file: invalid memory content frame at offset 0\n"},
      {"empty-frame",
       "Error: error writing content to file: invalid memory content frame at offset 0\n"},
      {"bad-digest",
       "Error: memory is missing its content digest; upgrade the server before downloading\n"},
  };
  for (const auto& c : cases) {
    // The fault is fixed when the server is launched, so each case needs a server of its own.
    standin::StandIn server(WithBig({"--memory-fault", c.fault}));
    ASSERT_TRUE(server.ok()) << server.error();
    MemoryRun run{.server = server.url("http")};
    TempDir dir;
    const std::string dest = dir / "keep.bin";
    WriteFile(dest, "previous content\n");
    auto r = run.Run({"memory", "get", kBig, "-o", dest});
    EXPECT_EQ(r.status, 1) << c.fault;
    EXPECT_EQ(r.err, c.err) << c.fault;
    EXPECT_EQ(ReadFile(dest), "previous content\n") << c.fault;
    EXPECT_TRUE(FilesWithPrefix(dir.path(), ".velmora-download-").empty()) << c.fault;
    // The digest is judged from the GetMemory reply, so the content must never be asked for.
    if (c.fault == "bad-digest") {
      EXPECT_TRUE(CallsOf(server, "GetMemoryContent").empty());
    }
  }
}

TEST(MemoryGet, CorruptDownloadToStandardOutputHoldsBackTheLastFrame) {
  standin::StandIn server(WithBig({"--memory-fault", "corrupt"}));
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  auto r = run.Run({"memory", "get", kBig});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: download SHA-256 does not match memory content\n");
  // Bytes sent to standard output cannot be taken back, so the last frame is held until the digest
  // has been checked. Here 2097152 bytes get out and the final 524288 do not, which leaves the
  // reader with visibly incomplete content.
  EXPECT_EQ(r.out.size(), 2u * 1048576u);  // the two full frames, not the last one
}

TEST(MemoryGet, ServerWithoutTheContentStream) {
  standin::StandInOptions o = WithBig();
  // Only the content method is scripted, so GetMemory still describes the large memory. Code 12 is
  // gRPC's UNIMPLEMENTED, the answer of a server that does not know the method.
  o.scenario = R"({"methods": {"velmora.v1.MemoryService/GetMemoryContent": {"code": 12,
                   "message": "not here"}}})";
  standin::StandIn old(o);
  ASSERT_TRUE(old.ok()) << old.error();
  MemoryRun run{.server = old.url("http")};
  auto r = run.Run({"memory", "get", kBig});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with(
      "Error: server does not support streaming memory downloads; upgrade the server: "))
      << r.err;
  // The advice to upgrade must not hide the server's own message, which follows it.
  EXPECT_NE(r.err.find("not here"), std::string::npos) << r.err;
}

TEST(MemoryGet, ReferenceOnlyAndEmptyMemories) {
  const std::string id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
  // base64 of the 16 ID bytes
  const std::string idB64 = "Dx4tPEtaSXiGlaSzwtHg+Q==";
  standin::StandIn server({.scenario = R"({"methods": {"velmora.v1.MemoryService/GetMemory": [
      {"times": 2, "reply": {"memory_id": ")" +
                                       idB64 + R"(",
       "original_content_ref": "s3://bucket/doc.pdf", "content_type": "application/pdf"}}]}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  auto r = run.Run({"memory", "get", id});
  ASSERT_EQ(r.status, 0) << r.err;
  // A memory that holds only a reference prints the reference itself as its content, with no
  // newline after it.
  EXPECT_EQ(r.out, "s3://bucket/doc.pdf");
  auto inc = run.Run({"memory", "get", id, "-i"});
  ASSERT_EQ(inc.status, 0) << inc.err;
  // The length is that of the reference, 19 characters, and not of the document it points to.
  EXPECT_TRUE(inc.out.starts_with(
      "Content-Type: application/pdf\nContent-Length: 19\nMemory-ID: " + id + "\n"))
      << inc.out;
  EXPECT_NE(inc.out.find("Original-Content-Ref: s3://bucket/doc.pdf\n\ns3://bucket/doc.pdf"),
            std::string::npos);
  // There is nothing to stream for a reference, so neither run may call the content method.
  EXPECT_TRUE(CallsOf(server, "GetMemoryContent").empty());

  TempDir dir;
  WriteFile(dir / "empty.txt", "");
  auto c = run.Run({"memory", "create", "--space-id", kSpace, "--file", dir / "empty.txt"});
  ASSERT_EQ(c.status, 0) << c.err;
  // A memory made from an empty file is reported as an error; the program does not succeed with
  // empty output.
  auto e = run.Run({"memory", "get", CreatedID(c.out)});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "Error: memory has no content\n");

  // A reply for another memory is refused.
  standin::StandIn other({.scenario = R"({"methods": {"velmora.v1.MemoryService/GetMemory":
      {"reply": {"memory_id": ")" + idB64 +
                                      R"(", "original_content_ref": "x"}}}})"});
  ASSERT_TRUE(other.ok());
  MemoryRun otherRun{.server = other.url("http")};
  // The run asks for the large memory's ID, but the scripted reply carries a different one, so the
  // client must not print the reference it came with.
  auto mismatch = otherRun.Run({"memory", "get", kBig});
  EXPECT_EQ(mismatch.err, "Error: invalid memory download metadata\n");
}

TEST(MemoryGet, DirectoryDestinationIsRefused) {
  standin::StandIn server(WithBig());
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  TempDir dir;
  // The destination exists but is a directory. It must be refused and not taken as a place to put
  // the file in.
  mkdir((dir / "sub").c_str(), 0755);
  auto r = run.Run({"memory", "get", kBig, "-o", dir / "sub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: error writing content to file: output destination must be a regular file\n");
  EXPECT_TRUE(FilesWithPrefix(dir.path(), ".velmora-download-").empty());
}

TEST(MemoryGet, ArgumentErrorsComeBeforeAnyConnection) {
  // An address that cannot be reached, so these errors have to come from the arguments alone.
  MemoryRun run{.server = "http://127.0.0.1:1"};
  auto bad = run.Run({"memory", "get", "not-a-uuid"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("Usage:"), std::string::npos);
  EXPECT_TRUE(bad.err.ends_with("\n")) << bad.err;
  EXPECT_NE(bad.err.find("Error: invalid memory ID: invalid UUID format: "), std::string::npos)
      << bad.err;
  auto both = run.Run({"memory", "get", kBig, "--include-history", "--no-history"});
  EXPECT_NE(both.err.find("Usage:"), std::string::npos);
  // The usage text comes first and the error last, where a user sees it without scrolling.
  EXPECT_TRUE(both.err.ends_with("Error: cannot use --include-history and --no-history together\n"))
      << both.err;
  auto none = run.Run({"memory", "get"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("accepts 1 arg(s), received 0"), std::string::npos) << none.err;
}

// SIGTERM in the middle of a download: the old file stays, the temporary
// file goes.
TEST(MemoryGet, TerminatedDownloadRemovesItsTemporaryFile) {
  standin::StandInOptions o = WithBig();
  // The metadata and one frame, then the stream waits until the client gives up.
  o.scenario = R"({"methods": {"velmora.v1.MemoryService/GetMemoryContent":
                   {"pause_after": 2}}})";
  standin::StandIn server(o);
  ASSERT_TRUE(server.ok()) << server.error();
  // The child gets an empty home directory of its own, so settings kept on the machine running the
  // tests play no part.
  TempDir home, dir;
  const std::string dest = dir / "keep.bin";
  WriteFile(dest, "old bytes");

  std::vector<std::string> args = {BuiltProgram("velmora"), "memory", "get", kBig, "-o", dest};
  std::vector<std::string> envs = {"VELMORA_HOME_DIR=" + home.path(),
                                   "VELMORA_SERVER_URL=" + server.url("http"), "VELMORA_API_KEY=k"};
  // The rest of the environment is passed on, but inherited VELMORA_ variables are left out so
  // that they cannot compete with the three set above.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string v = *e;
    if (!v.starts_with("VELMORA_")) envs.push_back(v);
  }
  // posix_spawn takes arrays of pointers that end in a null pointer. The pointers refer to the
  // strings in args and envs, so neither vector may change from here until the spawn.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string errPath = dir / "stderr";
  // Standard error goes to a file in the same directory as the download. That is why its path is
  // handed to the check below: otherwise this open file could be taken for the temporary one.
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  // posix_spawn returns an error number and does not search PATH, so the first argument must be
  // the full path of the program.
  ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);

  // The temporary file may have no name: the download is under way once the
  // process holds a file in the directory.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!HasFileOpenBelow(pid, dir.path(), errPath) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(HasFileOpenBelow(pid, dir.path(), errPath));
  // Leaves time for the first frame to arrive after the file was opened, so that the signal hits a
  // download that is waiting for more.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  kill(pid, SIGTERM);
  // An exit status of 1 means the program caught the signal and ended by itself. Death by the
  // signal's default action would leave no chance to print the error or remove a named temporary
  // file.
  EXPECT_EQ(ReapChild(pid, "velmora memory get"), 1);
  EXPECT_TRUE(ReadFile(errPath).starts_with("Error: error writing content to file: "))
      << ReadFile(errPath);
  EXPECT_EQ(ReadFile(dest), "old bytes");
  EXPECT_TRUE(FilesWithPrefix(dir.path(), ".velmora-download-").empty());
}

// A write that fails while frames are still arriving ends the download with
// the failed write named, whichever output it was; a file's temporary file
// goes and the destination stays as it was.
TEST(MemoryGet, AWriteThatFailsMidStreamIsNamed) {
  standin::StandIn server(WithBig());
  ASSERT_TRUE(server.ok()) << server.error();
  MemoryRun run{.server = server.url("http")};
  TempDir dir;
  const std::string dest = dir / "keep.bin";
  // 1572864 bytes: the first frame ends at 1048576 and fits, the second would end at 2097152 and
  // does not. The write therefore fails while the third frame is still to come.
  constexpr size_t kLimit = 1536 << 10;  // within the second frame
  // The temporary file can be one without a name or an ordinary named one, and cleaning up differs
  // between them. The variable set below forces the named kind, so both are covered.
  for (bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
    WriteFile(dest, "old bytes");
    std::map<std::string, std::optional<std::string>> env;
    if (named) env["VELMORA_TEST_NO_TMPFILE"] = "1";
    // The limit caps the size of files the program writes. Standard output goes to /dev/null
    // because only the destination file matters here.
    auto r = run.RunToFile({"memory", "get", kBig, "-o", dest}, "/dev/null", kLimit, env);
    EXPECT_EQ(r.status, 1);
    // The message names the temporary file and not the destination. Its name varies, so only the
    // directory is compared.
    EXPECT_TRUE(
        r.err.starts_with("Error: error writing content to file: write " + dir.path() + "/"))
        << r.err;
    EXPECT_TRUE(r.err.ends_with(": file too large\n")) << r.err;
    EXPECT_EQ(ReadFile(dest), "old bytes");
    EXPECT_TRUE(FilesWithPrefix(dir.path(), ".velmora-download-").empty());
  }
  // Here the limited file is standard output itself. What was written before the failure stays,
  // exactly up to the limit, since there is no temporary file to discard.
  EXPECT_EQ(run.RunToFile({"memory", "get", kBig}, dir / "out.bin", kLimit).err,
            "Error: write error: file too large\n");
  EXPECT_EQ(ReadFile(dir / "out.bin").size(), kLimit);
  // Writes to /dev/full fail with a lack of space, which tests a second cause of failure without
  // filling a disk.
  auto full = run.RunToFile({"memory", "get", kBig}, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "Error: write error: no space left on device\n");
}

// The largest count of a write that a thread of pid waits in on its standard
// output (or a duplicate of it), 0 when none does.
size_t BlockedWriteToStandardOutput(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  // If the process is already gone its task directory cannot be opened, and 0 lets the caller go
  // on polling.
  if (d == nullptr) return 0;
  size_t largest = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // For a thread blocked in a system call, Linux shows the call's number and then its arguments
    // in hexadecimal, which for write are the descriptor, the buffer and the count. A thread that
    // is running shows a word instead, so reading the number fails and the thread is skipped.
    std::ifstream in(tasks + "/" + e->d_name + "/syscall");
    long nr = -1;
    std::string fd, buf, count;
    if (!(in >> nr >> fd >> buf >> count) || nr != SYS_write) continue;
    // The program may write through a duplicate of its standard output under another number, so
    // the open file is compared and not the descriptor.
    if (!SameOpenFile(pid, std::strtol(fd.c_str(), nullptr, 16), 1)) continue;
    largest = std::max<size_t>(largest, std::strtoull(count.c_str(), nullptr, 16));
  }
  ::closedir(d);
  return largest;
}

// Into a pipe the content goes out a frame per write, not a page per write
// (whose reader has to wake for each page), and a write blocked on a reader
// that stopped reading still ends at once on the first signal, whichever of
// the process's threads takes it.
TEST(MemoryGet, APipeTakesWholeFramesAndTheSignalBreaksOffABlockedOne) {
  standin::StandIn server(WithBig());
  ASSERT_TRUE(server.ok()) << server.error();
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir home, dir;
    int out[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting the pipe's own descriptors; it gets the write
    // end only as its standard output.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    Spawned cmd({BuiltProgram("velmora"), "memory", "get", kBig},
                {.env = {{"VELMORA_HOME_DIR", home.path()},
                         {"VELMORA_SERVER_URL", server.url("http")},
                         {"VELMORA_API_KEY", "k"},
                         {"VELMORA_PROFILE", std::nullopt}},
                 .out = out[1],
                 .err = err});
    ::close(out[1]);
    ::close(err);
    ASSERT_TRUE(cmd.Started());
    // Nothing reads the pipe: the first frame's write waits with most of it.
    ASSERT_TRUE(WaitFor([&] {
      // A default Linux pipe holds 64 KiB, so a 1 MiB write with no reader blocks, and its count
      // shows that the whole frame was passed at once. Writes of one page would show 4096 and
      // never satisfy this. The second condition ends the wait early if the program has exited.
      return BlockedWriteToStandardOutput(cmd.Pid()) >= 1048576 || cmd.Poll() >= 0;
    })) << sig;
    // A negative result means the program is still running. If it ended by itself there is no
    // blocked write to interrupt, and its error text is shown.
    ASSERT_LT(cmd.Poll(), 0) << sig << ": " << ReadFile(dir / "err");
    cmd.Signal(sig);
    const auto start = std::chrono::steady_clock::now();
    // The read end must stay open until this returns. Closing it sooner would end the blocked
    // write with a broken pipe, and the test would no longer show that the signal did it.
    const int status = cmd.Wait(std::chrono::milliseconds(3000));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000)) << sig;
    ::close(out[0]);
    EXPECT_EQ(status, 1) << sig;
    EXPECT_EQ(ReadFile(dir / "err"), "Error: write error: interrupted\n") << sig;
  }
}
}  // namespace
}  // namespace velmora::testing
