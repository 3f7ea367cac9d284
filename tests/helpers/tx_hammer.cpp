// Drives the locked-file layer from a separate process, for the tests of its
// cross-process guarantees.
//
//   tx_hammer append <file> <n> <tag>      n updates, each appending "<tag> <i>\n"
//   tx_hammer profiles <n> <tag>           n profiles "<tag>-<i>" created through the store
//                                          (home from VELMORA_HOME_DIR)
//   tx_hammer hold <file> <marker> <content> [step]
//                                          one update writing <content> that stops for a
//                                          minute inside the mutate step, or inside the
//                                          atomic write at <step>, after creating <marker>
//   tx_hammer churn <file> <rounds> <size> rounds of whole-file rewrites of <size> bytes
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/environ.h"
#include "base/error.h"
#include "state/files.h"
#include "state/profile.h"

namespace state = velmora::state;

namespace {

int fail(const velmora::Error& e) {
  std::fprintf(stderr, "tx_hammer: %s\n", e.message().c_str());
  return 1;
}

void stopHere(const std::string& marker) {
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// A file of one version: "v<i> <size>\n" then <size> copies of one letter.
std::string churnContent(int round, int size) {
  return "v" + std::to_string(round) + " " + std::to_string(size) + "\n" +
         std::string(static_cast<size_t>(size), static_cast<char>('a' + round % 26));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tx_hammer append|profiles|hold|churn ...\n");
    return 2;
  }
  const std::string mode = argv[1];
  const auto timeout = std::chrono::seconds(30);

  if (mode == "append" && argc == 5) {
    auto tx = state::NewTxFile(argv[2], 0600, timeout);
    const int n = std::atoi(argv[3]);
    const std::string tag = argv[4];
    for (int i = 0; i < n; ++i) {
      auto st = tx.Update([&](const state::FileContent& old) -> velmora::Result<std::string> {
        return old.value_or("") + tag + " " + std::to_string(i) + "\n";
      });
      if (!st) return fail(st.error());
    }
    return 0;
  }

  if (mode == "profiles" && argc == 4) {
    auto cfg = state::GetConfig({.lookupEnv = velmora::base::ProcessEnv});
    if (!cfg) return fail(cfg.error());
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      state::Profile p;
      p.Name = std::string(argv[3]) + "-" + std::to_string(i);
      p.ServerURL = "localhost:" + std::to_string(1000 + i);
      p.APIKey = "key-" + p.Name;
      auto st = state::CreateProfileAndSetCurrent(**cfg, p);
      if (!st) return fail(st.error());
    }
    return 0;
  }

  if (mode == "hold" && (argc == 5 || argc == 6)) {
    const std::string marker = argv[3];
    const std::string content = argv[4];
    const std::string step = argc == 6 ? argv[5] : "";
    state::AtomicWriteOptions write;
    if (!step.empty()) {
      write.failPoint = [&](std::string_view at) -> velmora::Status {
        if (at == step) stopHere(marker);
        return {};
      };
    }
    auto tx = state::NewTxFile(argv[2], 0600, timeout, std::move(write));
    auto st = tx.Update([&](const state::FileContent&) -> velmora::Result<std::string> {
      if (step.empty()) stopHere(marker);
      return content;
    });
    if (!st) return fail(st.error());
    return 0;
  }

  if (mode == "churn" && argc == 5) {
    auto tx = state::NewTxFile(argv[2], 0600, timeout);
    const int rounds = std::atoi(argv[3]);
    const int size = std::atoi(argv[4]);
    for (int i = 1; i <= rounds; ++i) {
      auto st = tx.Update([&](const state::FileContent&) -> velmora::Result<std::string> {
        return churnContent(i, size);
      });
      if (!st) return fail(st.error());
    }
    return 0;
  }

  std::fprintf(stderr, "tx_hammer: bad arguments\n");
  return 2;
}
