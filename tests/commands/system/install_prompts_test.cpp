/*
 * Runs the installer's questions against a scripted prompter and checks which are asked, which
 * answers are refused, what ends up in the options and what is printed. Each table case starts
 * from options and a set of given flags, feeds its answers through ScriptedPrompter, and compares
 * the recorded labels and refusals with the expected ones. The prompter applies the validators
 * passed to it, so the real checks decide which answers go through. A second test compares the
 * screen text in full and covers an interrupted question and the TLS part on its own.
 */
#include "commands/system/install_prompts.h"

#include <gtest/gtest.h>

#include <deque>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "install/settings.h"
#include "install/step.h"
#include "tui/prompt.h"

namespace velmora::commands {
namespace {

// Answers questions from a script: one entry per answer typed, the chosen
// position for a selection, "!" for an interrupted question. Answers a
// validator refuses are recorded with its message and the next one is tried.
class ScriptedPrompter : public tui::Prompter {
 public:
  explicit ScriptedPrompter(std::deque<std::string> script) : script_(std::move(script)) {}

  // The entry is the position itself, so it must be a number: std::stoi throws on an empty one.
  // The choices and the default position are ignored.
  Result<int> Select(const std::string& label, const std::vector<std::string>&, int) override {
    asked.push_back(label);
    VELMORA_TRY(Next());
    return std::stoi(last_);
  }
  Result<std::string> Input(const std::string& label, const std::string& def,
                            const tui::Validator& v) override {
    return Ask(label, def, v);
  }
  // A masked question has no default, so an empty entry reaches the validator as an empty answer.
  Result<std::string> Masked(const std::string& label, const tui::Validator& v) override {
    return Ask(label, "", v);
  }
  // The typed text is left to tui::ConfirmAnswer to interpret, so the scripts can try "", "n", "Y"
  // and "yes" against its rules.
  Result<bool> Confirm(const std::string& label, bool def) override {
    asked.push_back(label);
    VELMORA_TRY(Next());
    return tui::ConfirmAnswer(last_, def);
  }

  // A label is recorded once per question, however many answers are refused; refusals gets one
  // message for each refused answer.
  std::vector<std::string> asked;
  std::vector<std::string> refusals;

 private:
  // Takes the next entry into last_ for the caller to read. An empty script is a failure, so a
  // question the test did not expect ends the run with an error instead of waiting for input.
  Status Next() {
    if (script_.empty()) return Fail("script ran out");
    last_ = script_.front();
    script_.pop_front();
    if (last_ == "!") return Fail(tui::kPromptInterrupted);
    return Ok();
  }
  Result<std::string> Ask(const std::string& label, const std::string& def,
                          const tui::Validator& v) {
    asked.push_back(label);
    // Ends when the validator accepts an answer or when Next fails, so a script made up only of
    // refused answers still stops.
    while (true) {
      VELMORA_TRY(Next());
      // The default stands in only for an entirely empty entry and is validated like a typed
      // answer. Nothing is trimmed here, so any trimming seen in the results comes from the code
      // under test.
      std::string a = last_.empty() ? def : last_;
      std::string msg = v ? v(a) : "";
      if (msg.empty()) return a;
      refusals.push_back(msg);
    }
  }
  std::deque<std::string> script_;
  std::string last_;
};

constexpr const char* kMode = "Choose database mode";
constexpr const char* kPassword = "Database password";
constexpr const char* kURL = "Database URL (e.g., host:5432/velmora)";
constexpr const char* kUser = "Database username";
constexpr const char* kCustom =
    "Provide custom TLS certificates? (default: auto-generate self-signed)";
constexpr const char* kCert = "TLS certificate file path";
constexpr const char* kKey = "TLS private key file path";
// Exactly 14 characters, the shortest password the prompt accepts; the table also tries the first
// 13 of them and sees them refused.
const std::string kPw = "0123456789abcd";

struct Case {
  std::string name;
  // Kept apart from the option values because a flag given as false or empty differs from one not
  // given: "remote-db" with UseRemoteDB false skips the mode question.
  std::set<std::string> given;  // flags on the command line
  install::InstallOptions start;
  std::deque<std::string> script;
  std::vector<std::string> asked;
  std::vector<std::string> refusals;
  install::InstallOptions want;
};

// A flag's value is not always enough to skip its question: an empty password is still asked for,
// while "short" from the command line is kept although the prompt would refuse it. Fourteen spaces
// are long enough but count as missing, and an accepted password keeps its outer spaces, whereas
// the URL "  h:5432/db " is stored trimmed.
TEST(InstallPrompts, AsksOnlyWhatTheCommandLineLeftOpen) {
  using O = install::InstallOptions;
  std::vector<Case> cases = {
      {"defaults", {}, O{}, {"0", kPw, ""}, {kMode, kPassword, kCustom}, {}, O{.DBPassword = kPw}},
      {"remote chosen",
       {},
       O{},
       {"1", kPw, " ", "  h:5432/db ", "admin", "n"},
       {kMode, kPassword, kURL, kUser, kCustom},
       {"value is required"},
       O{.UseRemoteDB = true, .DBURL = "h:5432/db", .DBUser = "admin", .DBPassword = kPw}},
      {"--remote-db=false keeps local",
       {"remote-db"},
       O{},
       {kPw, "n"},
       {kPassword, kCustom},
       {},
       O{.DBPassword = kPw}},
      {"--remote-db --db-url: only the user",
       {"remote-db", "db-url", "db-password"},
       O{.UseRemoteDB = true, .DBURL = "h:1/db", .DBPassword = "short"},
       {"bob", "n"},
       {kUser, kCustom},
       {},
       O{.UseRemoteDB = true, .DBURL = "h:1/db", .DBUser = "bob", .DBPassword = "short"}},
      {"--db-password \"\" still asks",
       {"db-password", "tls-disabled"},
       O{.TLSDisabled = true},
       {"0", "0123456789abc", std::string(14, ' '), "  " + kPw + "  "},
       {kMode, kPassword},
       {"password must be at least 14 characters long", "password is required"},
       O{.DBPassword = "  " + kPw + "  ", .TLSDisabled = true}},
      {"answers the .env file cannot carry are asked again",
       {"tls-disabled"},
       O{.TLSDisabled = true},
       {"1", kPw + "\\", kPw + "\\'", "a\nb" + kPw, kPw, "h:1/db\\ ", "h:1/db", "bob\\", "bob"},
       {kMode, kPassword, kURL, kUser},
       {"password holds a backslash at its end, which the .env file cannot carry",
        "password holds a backslash before a single quote, which the .env file cannot carry",
        "password holds a line break, which the .env file cannot carry",
        "value holds a backslash at its end, which the .env file cannot carry",
        "value holds a backslash at its end, which the .env file cannot carry"},
       O{.UseRemoteDB = true,
         .DBURL = "h:1/db",
         .DBUser = "bob",
         .DBPassword = kPw,
         .TLSDisabled = true}},
      {"--tls-disabled=false asks the TLS question",
       {"tls-disabled", "remote-db", "db-password"},
       O{.DBPassword = kPw},
       {"yes"},
       {kCustom},
       {},
       O{.DBPassword = kPw}},
      {"only --tls-cert: Y replaces it",
       {"tls-cert", "remote-db", "db-password"},
       O{.DBPassword = kPw, .TLSCertFile = "old.pem"},
       {"Y", "new.pem", " key.pem "},
       {kCustom, kCert, kKey},
       {},
       O{.DBPassword = kPw, .TLSCertFile = "new.pem", .TLSKeyFile = "key.pem"}},
      {"only --tls-cert: no leaves it alone",
       {"tls-cert", "remote-db", "db-password"},
       O{.DBPassword = kPw, .TLSCertFile = "old.pem"},
       {"n"},
       {kCustom},
       {},
       O{.DBPassword = kPw, .TLSCertFile = "old.pem"}},
      {"both certificate flags: no TLS question",
       {"tls-cert", "tls-key", "remote-db", "db-password"},
       O{.DBPassword = kPw, .TLSCertFile = "c", .TLSKeyFile = "k"},
       {},
       {},
       {},
       O{.DBPassword = kPw, .TLSCertFile = "c", .TLSKeyFile = "k"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPrompter p(c.script);
    std::ostringstream out;
    install::InstallOptions o = c.start;
    // The set holds std::string and its default comparison cannot look up a string_view, hence the
    // conversion.
    auto given = [&c](std::string_view f) { return c.given.contains(std::string(f)); };
    auto st = promptForInstallOptions(out, p, given, o);
    ASSERT_TRUE(st) << st.error().message();
    // Compares the order as well as the labels, so asking the same questions in another sequence
    // fails.
    EXPECT_EQ(p.asked, c.asked);
    EXPECT_EQ(p.refusals, c.refusals);
    EXPECT_EQ(o.UseRemoteDB, c.want.UseRemoteDB);
    EXPECT_EQ(o.DBURL, c.want.DBURL);
    EXPECT_EQ(o.DBUser, c.want.DBUser);
    EXPECT_EQ(o.DBPassword, c.want.DBPassword);
    EXPECT_EQ(o.TLSDisabled, c.want.TLSDisabled);
    EXPECT_EQ(o.TLSCertFile, c.want.TLSCertFile);
    EXPECT_EQ(o.TLSKeyFile, c.want.TLSKeyFile);
    // Checks only the end of the output, because the sections before it vary with the questions
    // asked.
    EXPECT_TRUE(out.str().ends_with("\n✅ Configuration complete!\n\n")) << out.str();
  }
}

// The script picks the remote database, gives a password and interrupts at the URL. The user name
// and TLS questions must then not be asked, and the output must end at the remote database
// heading.
TEST(InstallPrompts, ScreenTextAndInterruption) {
  ScriptedPrompter p({"1", kPw, "!"});
  std::ostringstream out;
  install::InstallOptions o;
  auto st = promptForInstallOptions(
      out, p, [](std::string_view) { return false; }, o);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), tui::kPromptInterrupted);
  EXPECT_EQ(p.asked, (std::vector<std::string>{kMode, kPassword, kURL}));
  std::string rule;
  // Builds the line under the title from 34 copies of one box-drawing character.
  for (int i = 0; i < 34; ++i) rule += "\u2501";
  EXPECT_EQ(out.str(), "\n🚀 Welcome to Velmora Installation\n" + rule +
                           "\n\n📊 Database Configuration\n\n\n🔗 Remote Database "
                           "Configuration\n\n");

  ScriptedPrompter tls({"n"});
  std::ostringstream tlsOut;
  ASSERT_TRUE(promptForTLSConfiguration(
      tlsOut, tls, [](std::string_view) { return false; }, o));
  EXPECT_EQ(tlsOut.str(),
            "\n🔒 TLS Configuration\n\n"
            "ℹ\uFE0F  If you choose self-signed certificates, they will be generated for: "
            "localhost, 127.0.0.1, ::1\n"
            "If you do not want to use self-signed certificates: quit now, install and run\n"
            "mkcert (or a similar local CA tool), record the TLS cert/key file paths, and\n"
            "rerun this installer. For more details, see:\n" +
                std::string(install::kMkcertDocsURL) + "\n\n");
  // The tls prompter is used again below with its only answer already spent. Any question would
  // fail with "script ran out", so success shows that disabled TLS asks nothing.
  install::InstallOptions off{.TLSDisabled = true};
  std::ostringstream offOut;
  ASSERT_TRUE(promptForTLSConfiguration(
      offOut, tls, [](std::string_view f) { return f == "tls-disabled"; }, off));
  EXPECT_EQ(offOut.str(),
            "\n🔒 TLS Configuration\n\n⚠\uFE0F  TLS is disabled (connections will be "
            "unencrypted)\n");
}

}  // namespace
}  // namespace velmora::commands
