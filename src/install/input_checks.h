// Values a user hands the installer, checked where they are read (a flag,
// the environment, standard input, a prompt), so that a value no step could
// use is refused before the lifecycle lock is taken and the first step runs,
// never half-way through an installation.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::install {

// Why value cannot go into an installation's .env file, as the end of a
// sentence ("holds a backslash at its end, which the .env file cannot
// carry"), or "" when it can. It never quotes the value: it may be a secret.
std::string EnvFileRefusal(std::string_view value);

// A value bound for the .env file. `source` names where it came from, flag
// first ("--db-password", "--db-password (from standard input)").
Status CheckEnvFileValue(std::string_view source, std::string_view value);

// An image reference given by `flag`: white space and control characters are
// refused (a line break would reach the container tool and forge a line of
// the .env file and of the log), then whatever the .env file cannot carry.
Status CheckImageReference(std::string_view flag, std::string_view image);

// The content of a TLS certificate (flag "--tls-cert") or private key
// ("--tls-key") file, read with the rights of the person the program acts for
// ("failed to read certificate file: ..." when it cannot be) and refused
// unless it parses as a PEM certificate or PEM private key.
Result<std::string> ReadTLSCertificateFile(const std::string& path);
Result<std::string> ReadTLSKeyFile(const std::string& path);

}  // namespace velmora::install
