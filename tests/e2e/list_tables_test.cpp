// The list tables of the families against the stand-in: columns line up by
// display width whatever the names hold, and `--no-trunc` lifts the cut of
// the names.
#include <gtest/gtest.h>

#include "base/display_width.h"
#include "base/text.h"
#include "e2e/models_test_util.h"

namespace velmora::testing {
namespace {

constexpr const char* kEmbedderID = "3f6c1e52-8d4b-4b7e-9a21-5c0d8e7f6a13";

// Wide characters, emoji and a combining mark; each fits the 30-byte cut.
const std::vector<std::string> kNames = {"中文中文中文中文中文", "emoji🚀🚀name", "cafe\u0301 noir",
                                         "plain"};

class ListTables : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    run.server = server.url("http");
    WriteFile(files / "plugin.jar", "PK\x03\x04 jar bytes");
  }

  // One record named name in each family that lists in a table.
  void CreateAll(const std::string& name, int n) {
    const std::string num = std::to_string(n);
    const std::vector<std::vector<std::string>> creates = {
        {"embedder", "create", "--display-name", name, "--provider-type", "openai",
         "--endpoint-url", "https://api.example.test", "--model-identifier", "m",
         "--dimensionality", "8"},
        {"reranker", "create", "--display-name", name, "--provider-type", "cohere",
         "--endpoint-url", "https://api.example.test", "--model-identifier", "m"},
        {"llm", "create", "--display-name", name, "--provider-type", "openai", "--endpoint-url",
         "https://api.example.test/v1", "--model-identifier", "gpt-4o"},
        {"space", "create", "--name", name, "--embedder-id", kEmbedderID},
        {"extension", "create", "--display-name", name, "--file", files / "plugin.jar"},
        {"user", "create", "--id", "00000000-0000-4000-8000-00000000000" + num, "--email",
         "u" + num + "@x.test", "-n", name, "-f", "quiet"},
    };
    for (const auto& args : creates) {
      auto r = run.Run(args, "", {{"VELMORA_CRED_API_KEY", "k"}});
      ASSERT_EQ(r.status, 0) << ::testing::PrintToString(args) << "\n" << r.err;
    }
  }

  standin::StandIn server;
  ModelRun run;
  TempDir files;
};

// Cells before the text at byte offset at of line.
int CellsBefore(const std::string& line, size_t at) {
  return base::DisplayWidth(std::string_view(line).substr(0, at));
}

TEST_F(ListTables, ColumnsLineUpByDisplayWidth) {
  for (size_t i = 0; i < kNames.size(); ++i) CreateAll(kNames[i], static_cast<int>(i + 1));
  struct Table {
    std::vector<std::string> args;
    std::string nameHeader;  // the column of the names
    std::string nextHeader;  // the column after it
  };
  const Table tables[] = {
      {{"embedder", "list"}, "DISPLAY NAME", "PROVIDER"},
      {{"reranker", "list"}, "DISPLAY NAME", "PROVIDER"},
      {{"llm", "list"}, "NAME", "PROVIDER"},
      {{"space", "list"}, "NAME", "CREATED"},
      {{"extension", "list"}, "DISPLAY NAME", "STATUS"},
      {{"user", "list"}, "DISPLAY NAME", "STATE"},
  };
  for (const auto& t : tables) {
    const std::string where = base::Join(t.args, " ");
    auto r = run.Run(t.args);
    ASSERT_EQ(r.status, 0) << where << "\n" << r.err;
    const std::vector<std::string> lines = base::Split(r.out, "\n");
    ASSERT_FALSE(lines.empty());
    const std::string& header = lines[0];
    ASSERT_NE(header.find(t.nextHeader), std::string::npos) << where << "\n" << r.out;
    const int nameColumn = CellsBefore(header, header.find(t.nameHeader));
    const int nextColumn = CellsBefore(header, header.find(t.nextHeader));
    for (const auto& name : kNames) {
      const std::string* row = nullptr;
      for (const auto& l : lines) {
        if (&l != &header && l.find(name) != std::string::npos) row = &l;
      }
      ASSERT_NE(row, nullptr) << where << ": no row for " << name << "\n" << r.out;
      const size_t at = row->find(name);
      size_t next = at + name.size();
      while (next < row->size() && (*row)[next] == ' ') ++next;
      EXPECT_EQ(CellsBefore(*row, at), nameColumn) << where << "\n" << r.out;
      EXPECT_EQ(CellsBefore(*row, next), nextColumn) << where << ": " << name << "\n" << r.out;
    }
  }
}

// A name longer than the 30-byte cut: cut to 27 bytes and "..." unless
// `--no-trunc` is given, in the table and in the compact layout.
TEST_F(ListTables, NoTruncLiftsTheCutOfNames) {
  const std::string name = "a-display-name-longer-than-thirty";
  CreateAll(name, 1);
  const std::string cut = name.substr(0, 27) + "...";
  for (const char* family : {"embedder", "reranker", "llm", "space"}) {
    for (const char* format : {"table", "compact"}) {
      const std::string where = std::string(family) + " list --format " + format;
      // The compact LLM layout shows names whole either way.
      const bool cuts = where != "llm list --format compact";
      auto plain = run.Run({family, "list", "--format", format});
      ASSERT_EQ(plain.status, 0) << where << "\n" << plain.err;
      EXPECT_EQ(plain.out.find(cut) != std::string::npos, cuts) << where << "\n" << plain.out;
      auto whole = run.Run({family, "list", "--format", format, "--no-trunc"});
      ASSERT_EQ(whole.status, 0) << where << "\n" << whole.err;
      EXPECT_NE(whole.out.find(name), std::string::npos) << where << "\n" << whole.out;
      EXPECT_EQ(whole.out.find(cut), std::string::npos) << where << "\n" << whole.out;
    }
  }
}

}  // namespace
}  // namespace velmora::testing
