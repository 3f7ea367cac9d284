#include "commands/system/install_prompts.h"

#include "install/input_checks.h"
#include "install/settings.h"
#include "install/step.h"
#include "tui/prompt.h"

namespace velmora::commands {

namespace {

constexpr std::string_view kBlank = " \t\r\n\v\f";

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(kBlank);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

// Set on the command line with a value that is not empty.
bool givenNonEmpty(const FlagGiven& given, std::string_view flag, const std::string& value) {
  return given(flag) && !value.empty();
}

// A required answer that goes into the .env file, trimmed.
Result<std::string> promptEnvValue(tui::Prompter& p, const std::string& label) {
  auto answer = p.Input(label, "", [](const std::string& a) -> std::string {
    std::string value = trim(a);
    if (value.empty()) return "value is required";
    if (std::string refusal = install::EnvFileRefusal(value); !refusal.empty()) {
      return "value " + refusal;
    }
    return "";
  });
  if (!answer) return answer;
  return trim(*answer);
}

}  // namespace

Result<bool> promptYesNo(tui::Prompter& p, const std::string& label, bool def) {
  return p.Confirm(label, def);
}

Result<std::string> promptString(tui::Prompter& p, const std::string& label, const std::string& def,
                                 bool required) {
  auto answer = p.Input(label, def, [required](const std::string& a) -> std::string {
    if (required && trim(a).empty()) return "value is required";
    return "";
  });
  if (!answer) return answer;
  return trim(*answer);
}

Result<std::string> promptPassword(tui::Prompter& p, const std::string& label) {
  return p.Masked(label, [](const std::string& a) -> std::string {
    if (trim(a).empty()) return "password is required";
    if (a.size() < 14) return "password must be at least 14 characters long";
    if (std::string refusal = install::EnvFileRefusal(a); !refusal.empty()) {
      return "password " + refusal;
    }
    return "";
  });
}

Result<bool> promptForDatabaseMode(std::ostream& out, tui::Prompter& p) {
  out << "📊 Database Configuration\n\n";
  out.flush();
  auto chosen = p.Select("Choose database mode",
                         {"Local PostgreSQL (recommended for development)",
                          "Remote PostgreSQL (connect to existing database)"},
                         0);
  if (!chosen) return std::unexpected(chosen.error());
  return *chosen == 1;
}

Status promptForRemoteDatabase(std::ostream& out, tui::Prompter& p, const FlagGiven& given,
                               install::InstallOptions& o) {
  out << "\n🔗 Remote Database Configuration\n\n";
  out.flush();
  if (!givenNonEmpty(given, "db-url", o.DBURL)) {
    auto url = promptEnvValue(p, "Database URL (e.g., host:5432/velmora)");
    if (!url) return std::unexpected(url.error());
    o.DBURL = *url;
  }
  if (!givenNonEmpty(given, "db-user", o.DBUser)) {
    auto user = promptEnvValue(p, "Database username");
    if (!user) return std::unexpected(user.error());
    o.DBUser = *user;
  }
  return Ok();
}

Status promptForTLSConfiguration(std::ostream& out, tui::Prompter& p, const FlagGiven& given,
                                 install::InstallOptions& o) {
  out << "\n🔒 TLS Configuration\n\n";
  if (given("tls-disabled") && o.TLSDisabled) {
    out << "⚠️  TLS is disabled (connections will be unencrypted)\n";
    out.flush();
    return Ok();
  }
  if (given("tls-cert") && given("tls-key")) {
    out.flush();
    return Ok();
  }
  out << "ℹ️  If you choose self-signed certificates, they will be generated for: localhost, "
         "127.0.0.1, ::1\n"
      << "If you do not want to use self-signed certificates: quit now, install and run\n"
      << "mkcert (or a similar local CA tool), record the TLS cert/key file paths, and\n"
      << "rerun this installer. For more details, see:\n"
      << install::kMkcertDocsURL << "\n\n";
  out.flush();
  auto custom = promptYesNo(
      p, "Provide custom TLS certificates? (default: auto-generate self-signed)", false);
  if (!custom) return std::unexpected(custom.error());
  if (!*custom) return Ok();
  auto cert = promptString(p, "TLS certificate file path", "", true);
  if (!cert) return std::unexpected(cert.error());
  o.TLSCertFile = *cert;
  auto key = promptString(p, "TLS private key file path", "", true);
  if (!key) return std::unexpected(key.error());
  o.TLSKeyFile = *key;
  return Ok();
}

Status promptForInstallOptions(std::ostream& out, tui::Prompter& p, const FlagGiven& given,
                               install::InstallOptions& o) {
  out << "\n🚀 Welcome to Velmora Installation\n";
  for (int i = 0; i < 34; ++i) out << "━";
  out << "\n\n";
  out.flush();
  if (!given("remote-db")) {
    auto remote = promptForDatabaseMode(out, p);
    if (!remote) return std::unexpected(remote.error());
    o.UseRemoteDB = *remote;
  }
  if (!givenNonEmpty(given, "db-password", o.DBPassword)) {
    auto pw = promptPassword(p, "Database password");
    if (!pw) return std::unexpected(pw.error());
    o.DBPassword = *pw;
  }
  if (o.UseRemoteDB) VELMORA_TRY(promptForRemoteDatabase(out, p, given, o));
  VELMORA_TRY(promptForTLSConfiguration(out, p, given, o));
  out << "\n✅ Configuration complete!\n\n";
  out.flush();
  return Ok();
}

}  // namespace velmora::commands
