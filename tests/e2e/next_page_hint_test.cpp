// The next-page hint of every list family, against a stand-in that answers
// with a canned next token: a plain token keeps the form the command prints
// it in, a hostile one is written so that the terminal shows it inert and a
// pasted hint passes it whole and runs nothing.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

// Runs the list command of each family and checks the line that tells the user how to fetch the
// next page. The families table holds the command, the canned reply and the expected wording.
// listWithToken serves that reply with a chosen token and runs the command, and lineWith picks the
// hint out of the captured output. The tests vary the token or the output format, and one of them
// executes the printed hint in bash to see what the shell makes of it.
constexpr const char* kUser = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
constexpr const char* kSubject = "5a1d0000-0000-4000-8000-000000000001";

// One row of the table. Rows are filled by position, so a new field belongs at the end or every
// row has to be adjusted.
struct Family {
  std::string name;
  std::string method;      // the list RPC
  std::string tokenField;  // the reply's next-token field
  nlohmann::json reply;    // the rest of the canned reply
  // The command for the first page, without a token. Its filters must come back in the hint, or
  // the next page would belong to a different list.
  std::vector<std::string> args;
  bool onErr;          // the hint goes to standard error
  std::string prefix;  // the hint line up to the token
  // Compared character for character, so it also fixes the order of the flags.
  std::string plain;   // the whole hint line for the token n1
  // Named separately because decision-model uses --page-token where the other families use
  // --next-token.
  std::string tokenFlag;
};

std::vector<Family> families() {
  // Joining text with + needs a std::string on one side, which two plain character pointers do not
  // offer.
  const std::string space = kSpace, user = kUser, subject = kSubject;
  // The families quote a plain token differently: n1 in double quotes, in single quotes or bare.
  // The access-policy prefix stops at the opening quote of the resource id, so there the token
  // comes later in the line than the prefix ends.
  return {
      {"memory",
       "MemoryService/ListMemories",
       "next_token",
       {{"memories", {nlohmann::json::object()}}},
       {"memory", "list", "--space-id", space, "--max-results", "5"},
       false,
       "  velmora memory list --space-id " + space + " --next-token ",
       "  velmora memory list --space-id " + space + " --next-token \"n1\" --max-results 5",
       "--next-token"},
      {"space",
       "SpaceService/ListSpaces",
       "next_token",
       nlohmann::json::object(),
       {"space", "list", "--label", "a=1"},
       false,
       "  velmora space list --next-token ",
       "  velmora space list --next-token \"n1\" --label a=1",
       "--next-token"},
      {"decision-model",
       "DecisionModelService/ListDecisionModels",
       "next_page_token",
       nlohmann::json::object(),
       {"decision-model", "list", "--label", "a=1"},
       false,
       "  velmora decision-model list --page-token ",
       "  velmora decision-model list --page-token 'n1' --label 'a=1' --format table",
       "--page-token"},
      {"extension",
       "ExtensionService/ListExtensions",
       "next_token",
       nlohmann::json::object(),
       {"extension", "list"},
       true,
       "Next page available. Use: velmora extension list --next-token ",
       "Next page available. Use: velmora extension list --next-token n1",
       "--next-token"},
      {"retrieve-log-policy",
       "AdminService/ListRetrieveMemoryLogPolicies",
       "next_token",
       nlohmann::json::object(),
       {"system", "retrieve-log-policy", "list"},
       false,
       "Next page available. Use: velmora system retrieve-log-policy list --next-token ",
       "Next page available. Use: velmora system retrieve-log-policy list --next-token n1",
       "--next-token"},
      {"user",
       "UserService/ListUsers",
       "next_token",
       nlohmann::json::object(),
       {"user", "list", "--label", "a=1"},
       false,
       "  velmora user list --next-token ",
       "  velmora user list --next-token \"n1\" --label \"a=1\"",
       "--next-token"},
      {"user-enrollment",
       "UserService/ListUserEnrollments",
       "next_token",
       nlohmann::json::object(),
       {"user", "enrollment", "list", user},
       false,
       "  velmora user enrollment list " + user + " --next-token ",
       "  velmora user enrollment list " + user + " --next-token \"n1\"",
       "--next-token"},
      {"service-identity",
       "ServiceIdentityService/ListServiceIdentities",
       "next_token",
       nlohmann::json::object(),
       {"service-identity", "list", "--label", "a=1"},
       false,
       "  velmora service-identity list --next-token ",
       "  velmora service-identity list --next-token \"n1\" --label \"a=1\"",
       "--next-token"},
      {"apikey",
       "ApiKeyService/ListApiKeys",
       "next_token",
       nlohmann::json::object(),
       {"apikey", "list", "--subject", subject},
       false,
       "  velmora apikey list --next-token ",
       "  velmora apikey list --next-token \"n1\" --subject \"" + subject + "\"",
       "--next-token"},
      {"access-policy",
       "AccessPolicyService/ListAuthorizationGrants",
       "next_token",
       nlohmann::json::object(),
       {"access-policy", "grant", "list", "--resource-kind", "space", "--resource-id", space},
       false,
       "  velmora access-policy grant list --resource-kind \"space\" --resource-id \"",
       "  velmora access-policy grant list --resource-kind \"space\" --resource-id \"" + space +
           "\" --next-token \"n1\"",
       "--next-token"},
  };
}

// The output line that begins with prefix (empty when there is none).
std::string lineWith(const std::string& text, const std::string& prefix) {
  // Searching for the newline together with the prefix matches only at the start of a line. The
  // very first line of the text is therefore not found.
  size_t at = text.find("\n" + prefix);
  if (at == std::string::npos) return "";
  ++at;
  // In "a\n  velmora x\n" the newline is at 1, so at becomes 2, the next newline is at 13 and 11
  // characters are returned. Without a closing newline the count is huge and substr stops at the
  // end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

ProcessResult listWithToken(const Family& f, const std::string& token) {
  // A copy, so the token does not end up in the caller's row.
  nlohmann::json reply = f.reply;
  reply[f.tokenField] = token;
  standin::StandIn server(
      {.scenario =
           nlohmann::json{{"methods", {{"velmora.v1." + f.method, {{"reply", reply}}}}}}.dump()});
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(server.ok()) << server.error();
  MemoryRun run;
  run.server = server.url("http");
  return run.Run(f.args);
}

TEST(NextPageHint, PlainTokenKeepsEachFamilysForm) {
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    auto r = listWithToken(f, "n1");
    ASSERT_EQ(r.status, 0) << r.err;
    // Cutting the prefix at its first flag leaves just the command words, such as "  velmora
    // memory list". A hint with wrong flags is then still found, and the failure shows the actual
    // line instead of an empty one.
    EXPECT_EQ(lineWith(f.onErr ? r.err : r.out, f.prefix.substr(0, f.prefix.find(" --"))), f.plain)
        << r.out << r.err;
  }
}

TEST(NextPageHint, HostileTokenIsInertOnScreenAndWholeWhenPasted) {
  // Both command substitutions would run unquoted or inside double quotes, and ${IFS} supplies a
  // space without containing one. The two quote characters would close simple quoting, the escape
  // sequences set the window title and clear the screen, and the line break starts a false error
  // line.
  const std::string token =
      "x$(touch${IFS}PWNED)y`touch PWNED2`'\"\x1b]0;title\x07\x1b[2J\r\nError: forged";
  // The form bash reads as $'...': the single quote is written \' and control characters become
  // escapes. Octal escapes take at most three digits, so the character after \033 or \007 cannot
  // be drawn into them.
  const std::string written =
      "$'x$(touch${IFS}PWNED)y`touch PWNED2`\\'\"\\033]0;title\\007\\033[2J\\r\\nError: forged'";
  for (const Family& f : families()) {
    SCOPED_TRACE(f.name);
    auto r = listWithToken(f, token);
    ASSERT_EQ(r.status, 0) << r.err;
    // Both streams are checked, because a raw control character does harm wherever it is printed.
    const std::string all = r.out + r.err;
    EXPECT_EQ(all.find_first_of("\x1b\r\x07"), std::string::npos) << all;
    EXPECT_EQ(all.find("\nError: forged"), std::string::npos) << all;
    const std::string line = lineWith(f.onErr ? r.err : r.out, f.prefix);
    ASSERT_FALSE(line.empty()) << all;
    EXPECT_NE(line.find(" " + f.tokenFlag + " " + written), std::string::npos) << line;

    // Pasted into bash, with velmora standing for a program that prints its
    // arguments, the token arrives as one argument and nothing runs.
    TempDir cwd;
    // Drops the indentation or the "Next page available. Use: " in front, leaving what a user
    // would copy.
    const std::string command = line.substr(line.find("velmora "));
    // A NUL ends each printed argument. No argument can contain one, so the line break inside the
    // token does not split it.
    auto sh = RunProcess({"/bin/bash", "-c", "velmora() { printf '%s\\0' \"$@\"; }\n" + command},
                         {.workdir = cwd.path()});
    ASSERT_EQ(sh.status, 0) << sh.err;
    std::vector<std::string> argv;
    // For "list\0--next-token\0" the NULs are at 4 and 17, which gives "list" and then, from 5,
    // "--next-token". Every argument ends in a NUL, so nothing remains after the last one.
    for (size_t from = 0, nul; (nul = sh.out.find('\0', from)) != std::string::npos;
         from = nul + 1) {
      argv.push_back(sh.out.substr(from, nul - from));
    }
    auto flag = std::find(argv.begin(), argv.end(), f.tokenFlag);
    ASSERT_NE(flag, argv.end()) << command;
    // Makes sure an argument follows the flag before flag[1] reads it.
    ASSERT_NE(flag + 1, argv.end());
    EXPECT_EQ(flag[1], token);
    EXPECT_FALSE(PathExists(cwd / "PWNED"));
    EXPECT_FALSE(PathExists(cwd / "PWNED2"));
  }
}

// The lines that show a token outside a command escape its controls.
TEST(NextPageHint, TokenLinesEscapeControls) {
  const std::string token = "t\x1b]0;x\x07\r\nError: forged";
  for (const Family& f : families()) {
    // The "Next page token:" line is checked for these three families only.
    if (f.name != "memory" && f.name != "space" && f.name != "apikey") continue;
    SCOPED_TRACE(f.name);
    auto r = listWithToken(f, token);
    ASSERT_EQ(r.status, 0) << r.err;
    // Here the token is shown and not meant for a shell, so the escapes differ from the hint's:
    // \x1b and \a instead of octal. The newlines at both ends pin the whole line.
    EXPECT_NE(r.out.find("\nNext page token: t\\x1b]0;x\\a\\r\\nError: forged\n"),
              std::string::npos)
        << r.out;
  }
}

// Which stream carries the hint in each output format: formats read whole
// by programs carry none, line formats send it to standard error in the
// lifecycle families, and the older families keep it on standard output.
TEST(NextPageHint, EachFormatPutsTheHintOnItsStream) {
  enum Where { kNone, kOut, kErr };
  const struct {
    std::string family;
    std::vector<std::string> extra;
    Where where;
  } cases[] = {
      {"user", {"--format", "json"}, kNone},
      {"user", {"--format", "compact"}, kErr},
      {"user", {"-q"}, kErr},
      {"user-enrollment", {"--format", "json"}, kNone},
      {"user-enrollment", {"--format", "quiet"}, kErr},
      {"service-identity", {"--format", "compact"}, kErr},
      {"access-policy", {"--format", "json"}, kNone},
      {"access-policy", {"--format", "compact"}, kErr},
      {"decision-model", {"--format", "json"}, kNone},
      {"decision-model", {"--format", "compact"}, kErr},
      {"apikey", {"--format", "json"}, kNone},
      {"apikey", {"--format", "simple"}, kOut},
      {"space", {"--format", "json"}, kOut},
      {"space", {"-q"}, kOut},
      {"retrieve-log-policy", {"--output", "compact"}, kNone},
      {"retrieve-log-policy", {"--output", "json"}, kNone},
  };
  const auto all = families();
  for (const auto& c : cases) {
    const auto f =
        std::find_if(all.begin(), all.end(), [&](const Family& x) { return x.name == c.family; });
    ASSERT_NE(f, all.end()) << c.family;
    Family run = *f;
    // The format flags go after the family's own arguments, on a copy, so cases that share a
    // family do not affect each other.
    run.args.insert(run.args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(c.family + " " + c.extra.front());
    auto r = listWithToken(run, "n1");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string head = f->prefix.substr(0, f->prefix.find(" --"));
    // Both streams are checked in each case, so a hint on the wrong stream fails just like a
    // missing one. For kNone both lookups must come back empty.
    EXPECT_EQ(lineWith(r.out, head).empty(), c.where != kOut) << r.out;
    EXPECT_EQ(lineWith(r.err, head).empty(), c.where != kErr) << r.err;
  }
}

}  // namespace
}  // namespace velmora::testing
