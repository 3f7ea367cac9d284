// The questions `system install` asks without --handsfree: database mode,
// database password, the remote database's address and user, and the TLS
// choice; only what the command line did not already settle.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::tui {
class Prompter;
}  // namespace velmora::tui

namespace velmora::install {
struct InstallOptions;
}  // namespace velmora::install

namespace velmora::commands {

// Whether the user set a flag on the command line (whatever its value).
using FlagGiven = std::function<bool(std::string_view name)>;

// The whole dialogue; the first unanswered question ends it with its error.
Status promptForInstallOptions(std::ostream& out, tui::Prompter& p, const FlagGiven& given,
                               install::InstallOptions& o);
// True when the remote database was chosen.
Result<bool> promptForDatabaseMode(std::ostream& out, tui::Prompter& p);
Status promptForRemoteDatabase(std::ostream& out, tui::Prompter& p, const FlagGiven& given,
                               install::InstallOptions& o);
Status promptForTLSConfiguration(std::ostream& out, tui::Prompter& p, const FlagGiven& given,
                                 install::InstallOptions& o);

Result<bool> promptYesNo(tui::Prompter& p, const std::string& label, bool def);
// The answer without surrounding white space; a required one may not be empty.
Result<std::string> promptString(tui::Prompter& p, const std::string& label, const std::string& def,
                                 bool required);
// The answer exactly as typed: not blank, at least 14 bytes.
Result<std::string> promptPassword(tui::Prompter& p, const std::string& label);

}  // namespace velmora::commands
