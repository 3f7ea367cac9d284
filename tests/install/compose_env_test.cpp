/*
 * Checks the text that an install writes to disk: the small template language, the compose files,
 * and the .env file with the database and TLS settings. Pure functions are compared with golden
 * files or searched for exact fragments, while the two step classes run against a temporary
 * directory so that file modes, copied certificates and log output can be inspected too. Steps log
 * through a CheckmarkLogger into a CapturedSink, which a test reads once Run has returned.
 * Passwords are read back with Docker Compose's quoting rules, so a test judges the value that
 * arrives and not its spelling in the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "host/executor.h"
#include "install/compose_templates.h"
#include "install/docker.h"
#include "install/install_test_util.h"
#include "install/settings.h"
#include "install/steps.h"
#include "install/template.h"

namespace velmora::install {
namespace {

using testutil::CapturedSink;
namespace fs = std::filesystem;

std::string testdata(const std::string& name) {
  return velmora::testing::ReadFile(std::string(VELMORA_SOURCE_DIR) + "/tests/install/testdata/" +
                                    name);
}

TEST(TemplateRenderer, ActionsAndTrimming) {
  TemplateData d{{"A", TemplateValue::Text("x")},
                 {"On", TemplateValue::Bool(true)},
                 {"Off", TemplateValue::Bool(false)},
                 {"N", TemplateValue::Int(42)}};
  // A dash inside the braces eats the whitespace on its side, line breaks included. In the second
  // case "{{- if .On }}" removes the newline after p, the newline before yes stays, and "{{- end
  // }}" removes the one after yes, which leaves "p\nyes\nq". With .Off the body goes as well, so
  // just the newline before q survives.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a{{ .A }}b", "axb"},
      {"p\n{{- if .On }}\nyes\n{{- end }}\nq", "p\nyes\nq"},
      {"p\n{{- if .Off }}\nyes\n{{- end }}\nq", "p\nq"},
      {"{{ if .On }}{{ if .Off }}no{{ end }}in{{ end }}", "in"},
      {"{{ .N -}}   \n z", "42z"},
  };
  for (const auto& c : cases) {
    auto r = RenderTemplate("t", c.in, d);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string in, err;
  } bad[] = {
      {"{{ .Missing }}", "template: t:1: no field \"Missing\""},
      {"a\n{{ if .On }}", "template: t:2: unexpected EOF: unclosed {{if}}"},
      {"{{ end }}", "template: t:1: unexpected {{end}}"},
      {"{{ .A ", "template: t:1: unclosed action"},
      {"{{ A }}", "template: t:1: unexpected \"A\" in action"},
  };
  for (const auto& b : bad) {
    auto r = RenderTemplate("t", b.in, d);
    ASSERT_FALSE(r) << b.in;
    EXPECT_EQ(r.error().message(), b.err);
  }
}

// The rendered main compose file of every TLS mode, byte for byte.
TEST(ComposeFiles, GoldenPerTLSMode) {
  struct Case {
    TLSMODE mode;
    std::string golden;
  } cases[] = {{TLSMODE::PLAIN_TEXT, "compose-plain.yml"},
               {TLSMODE::SELF_SIGNED, "compose-self-signed.yml"},
               {TLSMODE::CUSTOM, "compose-custom.yml"}};
  for (const auto& c : cases) {
    ComposeTemplateData d{
        .MountTLSCerts = c.mode == TLSMODE::CUSTOM,
        .TLSDisabled = c.mode == TLSMODE::PLAIN_TEXT,
        .HostCertPath = "/home/u/.velmora/installs/local-docker/alpha/certs/cert.pem",
        .HostKeyPath = "/home/u/.velmora/installs/local-docker/alpha/certs/key.pem",
        .ProfileName = "alpha",
        .RESTPort = 8081,
        .GRPCPort = 9090};
    // Just the custom mode mounts host files, so the other two render without paths.
    if (c.mode != TLSMODE::CUSTOM) d.HostCertPath = d.HostKeyPath = "";
    auto r = RenderComposeFile(d);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, testdata(c.golden)) << c.golden;
  }
}

TEST(ComposeFiles, TemplateShape) {
  std::string t(dockerComposeTemplate);
  // The server's environment block holds 57 entries at six spaces.
  size_t env = t.find("    environment:\n      DB_URL:");
  size_t end = t.find("    restart:", env);
  int entries = 0;
  // The slice starts at the environment header, whose four spaces keep it out of the count. A line
  // counts when exactly six spaces precede something other than '#', which skips comments and
  // deeper continuation lines. The reconciler tests expect the same 57, so a new setting changes
  // both.
  for (const auto& l : testutil::Lines(t.substr(env, end - env))) {
    if (l.starts_with("      ") && !l.starts_with("       ") && l[6] != '#') ++entries;
  }
  EXPECT_EQ(entries, 57);
  EXPECT_NE(t.find(std::string("${VELMORA_IMAGE:-") + kDefaultVelmoraImage + "}"),
            std::string::npos);
  // The step writes the local database template unchanged, so a final newline added here would
  // also appear in the installed file.
  EXPECT_FALSE(dockerComposeLocalDBTemplate.ends_with('\n'));
  EXPECT_FALSE(dockerComposeMacOSARM64Template.ends_with('\n'));
}

// install() only builds the path; a test has to create the directory before it runs a step there.
struct StepDir {
  velmora::testing::TempDir dir;
  std::string install() const { return dir.path() + "/installs/local-docker/alpha"; }
};

TEST(ComposeFiles, StepWritesFilesWithModesAndCustomCerts) {
  StepDir d;
  fs::create_directories(d.install());
  // Copied only as PEM of their kind.
  const std::string tls = std::string(VELMORA_SOURCE_DIR) + "/tests/install/testdata/tls/";
  const std::string key = velmora::testing::ReadFile(tls + "key.pem");
  velmora::testing::WriteFile(d.dir / "my.crt", velmora::testing::ReadFile(tls + "cert.pem"));
  velmora::testing::WriteFile(d.dir / "my.key", key);
  CapturedSink c;
  CheckmarkLogger log(false, false, c.sink());
  // The macOS file is expected below because the platform is darwin-arm64. Both certificate paths
  // lie outside the install directory, which makes the copy into certs observable.
  step_GetComposeFiles step(d.install(), "darwin-arm64", TLSMODE::CUSTOM, d.dir / "my.crt",
                            d.dir / "my.key", "alpha", NewIntCell(8080), NewIntCell(9090),
                            host::NewExecutor(true, base::ProcessEnv, net::Context()));
  ASSERT_TRUE(step.Run(log)) << c.err.str();
  auto mode = [](const std::string& p) {
    // Zeroed so that a failed stat yields mode 0, which matches none of the expected modes.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(d.install() + "/docker-compose.yml"), 0644u);
  EXPECT_EQ(mode(d.install() + "/docker-compose.local-db.yml"), 0644u);
  EXPECT_EQ(mode(d.install() + "/docker-compose.macos-arm64.yml"), 0644u);
  EXPECT_EQ(mode(d.install() + "/certs"), 0750u);
  EXPECT_EQ(mode(d.install() + "/certs/key.pem"), 0640u);
  EXPECT_EQ(velmora::testing::ReadFile(d.install() + "/certs/key.pem"), key);
  std::string compose = velmora::testing::ReadFile(d.install() + "/docker-compose.yml");
  // The compose file must name the copy under certs and not the path the user passed in, or moving
  // the original would break the install.
  EXPECT_NE(compose.find("    file: " + d.install() + "/certs/cert.pem\n"), std::string::npos);
  EXPECT_EQ(velmora::testing::ReadFile(d.install() + "/docker-compose.local-db.yml"),
            std::string(dockerComposeLocalDBTemplate));
}

// The certificate argument is the temporary directory itself. The key is not PEM either, yet the
// expected message concerns the certificate, which fixes the order of the checks.
TEST(ComposeFiles, CertificateThatIsADirectory) {
  StepDir d;
  fs::create_directories(d.install());
  velmora::testing::WriteFile(d.dir / "my.key", "KEY");
  CapturedSink c;
  CheckmarkLogger log(false, false, c.sink());
  step_GetComposeFiles step(d.install(), "linux-amd64", TLSMODE::CUSTOM, d.dir.path(),
                            d.dir / "my.key", "alpha", NewIntCell(8080), NewIntCell(9090), nullptr);
  auto st = step.Run(log);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "certificate file validation failed: path is a directory, not a file");
  // Validation has to stop the step before the compose file is written, so a failed run leaves no
  // half-configured install.
  EXPECT_FALSE(fs::exists(d.install() + "/docker-compose.yml"));
}

// Reads one value of an environment file as Docker Compose does: unquoted
// values lose trailing blanks and a " #" comment; single-quoted ones are
// literal except that a backslash escapes a quote.
std::string composeValue(const std::string& content, const std::string& key) {
  for (const auto& l : testutil::Lines(content)) {
    // The equals sign is part of the prefix, so DB_PASSWORD cannot match a longer name that merely
    // begins with it. The first matching line wins.
    if (!l.starts_with(key + "=")) continue;
    std::string v = l.substr(key.size() + 1);
    if (v.starts_with("'")) {
      std::string out;
      for (size_t i = 1; i < v.size(); ++i) {
        // A backslash before any other character is kept as it stands, so back\slash comes back
        // with its backslash.
        if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\'') {
          out += '\'';
          ++i;
        } else if (v[i] == '\'') {
          return out;
        } else {
          out += v[i];
        }
      }
      // For the text 'ends\' the backslash pairs with the last quote, the loop finds no closing
      // one, and this marker makes the comparison fail.
      return "<unterminated>";
    }
    // The comment is cut before the blanks are trimmed: "x  # c" first becomes "x " and then "x".
    // In the other order the blank ahead of the comment would remain.
    if (auto hash = v.find(" #"); hash != std::string::npos) v = v.substr(0, hash);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    // Compose would expand a dollar sign in an unquoted value, so the marker exposes a password
    // that was written without quotes.
    if (v.find('$') != std::string::npos) return "<interpolated>";
    return v;
  }
  return "<missing>";
}

TEST(EnvFile, LocalDatabaseGolden) {
  CreateEnvFileOptions o{.VelmoraDir = "/srv/alpha",
                         .DBPassword = "0123456789abcd",
                         .VelmoraImage = kDefaultVelmoraImage,
                         .TLSSelfSignedHostnames = "localhost,127.0.0.1,::1"};
  auto s = BuildEnvFile(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, testdata("env-local-self-signed"));
}

TEST(EnvFile, RemoteDatabaseAndTLSChoices) {
  // Certificate files and self-signed hostnames are set along with TLSDisabled, so the golden file
  // shows which choice wins.
  CreateEnvFileOptions o{.VelmoraDir = "/srv/alpha",
                         .UseRemoteDB = true,
                         .DBURL = "db.example.com:5432/velmora",
                         .DBUser = "velmora",
                         .DBPassword = "0123456789abcd",
                         .VelmoraImage = "r/img:1",
                         .PgvectorImage = "mirror/pgvector:pg17",
                         .TLSDisabled = true,
                         .TLSCertFile = "/c",
                         .TLSKeyFile = "/k",
                         .TLSSelfSignedHostnames = "localhost"};
  auto s = BuildEnvFile(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, testdata("env-remote-disabled"));
  o.TLSDisabled = false;
  // With TLS back on, the certificate files take precedence over the self-signed hostnames. The
  // values become fixed secret paths inside the container, since /c and /k name files on the host.
  s = BuildEnvFile(o);
  EXPECT_NE(s->find("VELMORA_TLS_CERT_FILE=/run/secrets/velmora_tls_cert\n"
                    "VELMORA_TLS_KEY_FILE=/run/secrets/velmora_tls_key\n"),
            std::string::npos);
  EXPECT_EQ(s->find("SELF_SIGNED"), std::string::npos);
}

TEST(EnvFile, PasswordsReachComposeUnchanged) {
  // Each value breaks a naive writer in its own way: " spaced " would lose its last blank without
  // quotes, and $HOME would be expanded. The password is stored under two keys, and both have to
  // survive.
  for (std::string pw : {"pa$$word #1 with 'quotes' and \"more\"", "$HOME", "#lead", " spaced ",
                         "back\\slash", "plain-password-14"}) {
    CreateEnvFileOptions o{.VelmoraDir = "/srv", .DBPassword = pw, .VelmoraImage = "i"};
    auto s = BuildEnvFile(o);
    ASSERT_TRUE(s) << pw;
    EXPECT_EQ(composeValue(*s, "POSTGRES_PASSWORD"), pw);
    EXPECT_EQ(composeValue(*s, "DB_PASSWORD"), pw);
  }
  // BuildEnvFile refuses these instead of writing them altered. A line break would split the entry
  // in two, and a final backslash would escape the closing quote.
  for (std::string pw : {"line\nbreak", "ends\\", "a\\'b"}) {
    CreateEnvFileOptions o{.VelmoraDir = "/srv", .DBPassword = pw, .VelmoraImage = "i"};
    auto s = BuildEnvFile(o);
    ASSERT_FALSE(s) << pw;
    // The error names the key to fix but must not repeat the password, because messages end up on
    // screens and in logs.
    EXPECT_NE(s.error().message().find("POSTGRES_PASSWORD"), std::string::npos);
    EXPECT_EQ(s.error().message().find(pw), std::string::npos);
  }
}

TEST(EnvFile, StepWritesPrivateFile) {
  velmora::testing::TempDir d;
  CapturedSink c;
  CheckmarkLogger log(false, false, c.sink());
  step_CreateEnvFile step(
      {.VelmoraDir = d.path(), .DBPassword = "secret-secret-1", .VelmoraImage = "i"}, nullptr);
  ASSERT_TRUE(step.Run(log));
  struct stat st {};
  ::stat((d / ".env").c_str(), &st);
  // The file holds the database password in plain text, so group and others get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c.out.str().find("secret-secret-1"), std::string::npos);
  EXPECT_NE(c.out.str().find("[SUCCESS] Environment configuration file created at " + d / ".env"),
            std::string::npos);
}

}  // namespace
}  // namespace velmora::install
