// Provenance verification of the real fixture bundles, and SHA-256 of a
// 50 MiB archive, against `openssl dgst -sha256` of the same files in the
// same run (each iteration of a *Program benchmark spawns and waits).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "provenance/bundle.h"
#include "provenance/trusted_root.h"
#include "provenance/verify.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that children
// inherit the environment.
extern char** environ;

namespace {

using namespace velmora::provenance;

std::string Fixture(const std::string& rel) {
  return std::string(VELMORA_SOURCE_DIR) + "/tests/fixtures/provenance/" + rel;
}
std::string Bin(const std::string& name) { return std::string(VELMORA_TEST_BIN_DIR) + "/" + name; }

// Returns the whole file, or an empty string when it cannot be opened. A read that fails or ends
// early gives the bytes obtained so far, because the buffer is cut to that count at the end.
std::string Read(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  off_t size = lseek(fd, 0, SEEK_END);
  lseek(fd, 0, SEEK_SET);
  // lseek returns -1 for something that cannot seek, which is treated here as size 0.
  out.resize(static_cast<size_t>(size > 0 ? size : 0));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  out.resize(got);
  return out;
}

// Set in main before the benchmarks run, since their bodies read it.
std::string g_big;  // path of the 50 MiB archive

// Times one spawn and wait per iteration. The argument pointers refer to the strings in argv, so
// argv must stay unchanged until the last spawn.
void SpawnAndWait(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child opens /dev/null as its stdout and stderr, so its output does not mix with the
  // benchmark report.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal or exiting with nonzero status ends the benchmark as an error, so
    // that a failed check is not reported as a timing.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("program failed");
      break;
    }
  }
  posix_spawn_file_actions_destroy(&fa);
}

// The pattern is anchored at both ends and leaves only the tag open. The raw string keeps its
// backslashes for the regex.
const IdentityPolicy kDelegator{
    .san_regex =
        R"(^https://github\.com/slsa-framework/slsa-github-generator/\.github/workflows/delegator_generic_slsa3\.yml@refs/tags/.*$)",
    .issuer = "https://token.actions.githubusercontent.com",
    .workflow_repository = "slsa-framework/example-package",
    .workflow_name = ".github/workflows/verifier-e2e.all.workflow_dispatch.main.all.slsa3.yml",
};
const IdentityPolicy kRulesLint{
    .san_regex =
        R"(^https://github\.com/bazel-contrib/\.github/\.github/workflows/release_ruleset\.yaml@refs/tags/.*$)",
    .issuer = "https://token.actions.githubusercontent.com",
    .workflow_repository = "aspect-build/rules_lint",
    .workflow_name = "Release",
};

// Parse the root and the bundle, hash the archive, verify: what one attempt does.
void VerifyOnce(benchmark::State& state, const std::string& archive, const std::string& bundle,
                const IdentityPolicy& policy) {
  // The files are read once, before the timed loop, so disk reads are not part of the result.
  std::string a = Read(Fixture(archive)), b = Read(Fixture(bundle)),
              r = Read(Fixture("real/trusted_root.json"));
  for (auto _ : state) {
    auto root = ParseTrustedRoot(r);
    auto parsed = ParseBundle(b);
    if (!root || !parsed) {
      state.SkipWithError("parse failed");
      break;
    }
    // The input holds pointers to the parsed bundle and root, so both must outlive the
    // VerifyBundle call. The digest is computed here, inside the loop, and is therefore timed.
    VerifyInput in{.artifact_sha256 = ArtifactDigest(a),
                   .bundle = &*parsed,
                   .root = &*root,
                   .identity = policy};
    auto v = VerifyBundle(in, VerifierMode::kOnline);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
}

void BM_VerifyDelegatorBundle(benchmark::State& s) {
  VerifyOnce(s, "real/delegator-v2.1.0-binary-linux-amd64-push-v14.2",
             "real/delegator-v2.1.0-binary-linux-amd64-push-v14.2.build.slsa", kDelegator);
}
void BM_VerifyRulesLintBundle(benchmark::State& s) {
  VerifyOnce(s, "real/rules_lint-v1.3.1.tar.gz", "real/rules_lint-v1.3.1.tar.gz.intoto.jsonl",
             kRulesLint);
}
// The whole check program (start, read, both parses, verification, builder ID).
void BM_CheckProgramRulesLint(benchmark::State& s) {
  // Takes its policy from kRulesLint, as the in-process benchmark does, so both check the same
  // identity on the same files.
  SpawnAndWait(
      s,
      {Bin("velmora-provenance-check"), "--trusted-root", Fixture("real/trusted_root.json"),
       "--identity-regex", kRulesLint.san_regex, "--issuer", kRulesLint.issuer, "--repository",
       kRulesLint.workflow_repository, "--workflow", kRulesLint.workflow_name, "--builder-prefix",
       "https://github.com/bazel-contrib/.github/.github/workflows/release_ruleset.yaml@refs/tags/",
       Fixture("real/rules_lint-v1.3.1.tar.gz"),
       Fixture("real/rules_lint-v1.3.1.tar.gz.intoto.jsonl")});
}
void BM_OpensslDgstRulesLint(benchmark::State& s) {
  // posix_spawn does not search PATH, so the program needs its full path.
  SpawnAndWait(s,
               {"/usr/bin/openssl", "dgst", "-sha256", Fixture("real/rules_lint-v1.3.1.tar.gz")});
}

// 50 MiB: read into a buffer and hashed in-process, against openssl, which
// reads and hashes the file in small blocks. The buffer is reused: a fresh
// 50 MiB allocation costs its page faults, several times the hashing here.
void BM_ReadAndSha256Archive50MiB(benchmark::State& s) {
  // This first read only sizes the buffer; each iteration then overwrites it in place.
  std::string data = Read(g_big);
  for (auto _ : s) {
    int fd = open(g_big.c_str(), O_RDONLY | O_CLOEXEC);
    size_t got = 0;
    // read may return fewer bytes than asked for, so it is repeated until the buffer is full or
    // the file ends.
    while (got < data.size()) {
      ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
    // Hashes only the bytes read in this iteration, so leftovers of an earlier one cannot enter
    // the digest.
    benchmark::DoNotOptimize(ArtifactDigest(std::string_view(data).substr(0, got)));
  }
  // 50 << 20 is 52,428,800 bytes. The count is widened to 64 bits before the product, which passes
  // the 32-bit range after 41 iterations.
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * (50 << 20));
}
void BM_Sha256InMemory50MiB(benchmark::State& s) {
  std::string data = Read(g_big);
  for (auto _ : s) benchmark::DoNotOptimize(ArtifactDigest(data));
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * (50 << 20));
}
void BM_OpensslDgst50MiB(benchmark::State& s) {
  SpawnAndWait(s, {"/usr/bin/openssl", "dgst", "-sha256", g_big});
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * (50 << 20));
}

BENCHMARK(BM_VerifyDelegatorBundle)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyRulesLintBundle)->Unit(benchmark::kMillisecond);
// The child's work is not in this process's CPU time, so iteration counts and rates are based on
// wall time.
BENCHMARK(BM_CheckProgramRulesLint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgstRulesLint)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndSha256Archive50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sha256InMemory50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpensslDgst50MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/velmora-provenance-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_big = std::string(tmpl) + "/archive.tar.gz";
  {
    // The fixed seed gives the same archive bytes on every run.
    std::mt19937_64 rng(22);
    std::string data(50 << 20, '\0');
    // Fills eight bytes per draw. The size is a multiple of 8, so 6,553,600 draws leave no tail
    // unfilled.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(data.data() + i, &v, 8);
    }
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a benchmark reads it.
    std::ofstream(g_big, std::ios::binary) << data;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // rmdir removes only an empty directory, so the archive has to go first.
  std::remove(g_big.c_str());
  rmdir(tmpl);
  return 0;
}
