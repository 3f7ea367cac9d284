/*
 * Asks the release service which version a tag holds and reports whether it is newer than the
 * running build. checkUpgrade parses the build's stamp first, so a bad stamp fails before any
 * request goes out; lookup then makes one time-limited request, and its body is parsed as the
 * latest version. The outcome also carries the address and the host's file names, which the
 * installing code later joins into the download address. A local archive gets its outcome without
 * a request. handleNetworkError stands apart: it only rewrites an error into text for the user.
 */
#include "upgrade/release.h"

#include <fmt/format.h>

#include "base/interrupt.h"
#include "base/text.h"
#include "host/http_client.h"
#include "upgrade/settings.h"

namespace velmora::upgrade {

namespace {

// Escapes a path segment: anything outside the unreserved set is
// percent-encoded, so a tag can never leave its place in the address.
std::string escapeSegment(std::string_view s) {
  std::string out;
  // Read as unsigned, so that a byte above 0x7F formats as two hex digits and not as a negative
  // number: "a/b" becomes "a%2Fb".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '+') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // The loop lets dots through, so a tag that is only "." or ".." is encoded here; a longer one
  // such as "v1..2" keeps its dots.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

// On return from lookup either err is set or ok is true with rel filled. The address and the two
// names are set before the first step that can fail.
struct LookupReply {
  std::string rel;
  bool ok = false;
  std::optional<Error> err;
  std::string baseURL;
  std::string assetName;
  std::string executableName;
};

LookupReply lookup(const std::string& serviceURL, const std::string& tag,
                   std::chrono::milliseconds limit, const net::Context& ctx,
                   const base::EnvLookup& env) {
  LookupReply reply;
  reply.baseURL = serviceURL + "/tag/" + escapeSegment(tag);
  reply.assetName = HostAssetName();
  reply.executableName = HostExecutableName();
  std::string url = reply.baseURL + "/fetch";
  // Checked before the request is built, so a refused address never causes a connection.
  if (Status st = CheckServiceAddress(url); !st) {
    reply.err = Error::Wrap(fmt::format("failed to fetch version from {}", url), st.error());
    return reply;
  }
  host::HttpRequest req;
  req.url = url;
  req.timeout = limit;
  req.use_proxy = true;
  req.env = env;
  req.max_body_bytes = 1 << 20;
  req.ctx = ctx;
  auto resp = host::PerformHttpRequest(req);
  // Cancellation and timeout are told apart before the general failure below, which would
  // otherwise wrap them as a plain fetch error.
  if (!resp && resp.error().Is(host::kHttpCanceled)) {
    reply.err = Error(base::kInterruptedText, ErrorKind::kCanceled);
    return reply;
  }
  if (!resp && resp.error().Is(host::kHttpTimeout)) {
    // The cast drops fractions: a limit of 10000 ms reads "10 seconds", 1500 ms reads "1 seconds".
    reply.err = Error(fmt::format("network timeout after {} seconds",
                                  std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    return reply;
  }
  if (!resp) {
    reply.err = Error::Wrap(fmt::format("failed to fetch version from {}", url), resp.error());
    return reply;
  }
  // An HTTP error status still arrives as a reply, so it is judged here; the body of an error page
  // never reaches rel.
  if (resp->status == 404) {
    reply.err = Error(fmt::format("version tag '{}' not found", tag));
  } else if (resp->status != 200) {
    reply.err = Error(fmt::format("unexpected status code {} from {}", resp->status, url));
  } else {
    reply.ok = true;
    reply.rel = std::string(base::TrimSpace(resp->body));
  }
  return reply;
}

}  // namespace

// Settled when the program is built, not by asking the machine it runs on.
std::string HostPlatform() {
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
#if defined(_WIN32)
  const char* os = "windows";
#elif defined(__APPLE__)
  const char* os = "darwin";
#else
  const char* os = "linux";
#endif
  return fmt::format("{}-{}", os, arch);
}

std::string HostExecutableName() {
#if defined(_WIN32)
  return "velmora-" + HostPlatform() + ".exe";
#else
  return "velmora-" + HostPlatform();
#endif
}

std::string HostAssetName() {
#if defined(_WIN32)
  return HostExecutableName() + ".zip";
#else
  return HostExecutableName() + ".tar.gz";
#endif
}

Result<Version> parseCurrentVersion(std::string_view gitVersion) {
  std::string stamp = gitVersion.empty() ? "dev" : std::string(gitVersion);
  if (stamp == "dev") return ParseVersion("0.0.0-dev");
  if (stamp.starts_with("dev-")) return ParseVersion("0.0.0-" + stamp);
  std::string_view s = stamp;
  if (s.starts_with('v')) s.remove_prefix(1);
  return ParseVersion(s);
}

UpgradeOutcome buildLocalTarballOutcome(const std::string& tarball, const std::string& bundle) {
  UpgradeOutcome out;
  out.UpdateAvailable = true;
  std::string_view name = tarball;
  // "/tmp/a.tar.gz" gives "a.tar.gz"; a path without a slash is kept whole. The extraction later
  // tells the archive's kind from this name.
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  out.AssetName = std::string(name);
  out.ExecutableName = HostExecutableName();
  out.LocalSource = tarball;
  out.LocalBundle = bundle;
  return out;
}

Result<UpgradeOutcome> checkUpgrade(const std::string& tag, const ReleaseCheckOptions& opts) {
  auto current = parseCurrentVersion(opts.git_version);
  if (!current) return WrapErr("failed to parse current version", current.error());

  // The transfer itself keeps the deadline (connection, name lookup and body
  // alike), so no request is left running behind the program when it ends.
  LookupReply reply = lookup(opts.release_service_url, tag, opts.limit, opts.ctx, opts.lookup_env);
  if (reply.err) return std::unexpected(*reply.err);

  auto latest = ParseReleaseVersion(reply.rel);
  if (!latest) return WrapErr("failed to parse latest version", latest.error());

  UpgradeOutcome out;
  // Strictly newer: an equal or older release is a successful check with no update, not an error.
  out.UpdateAvailable = *latest > *current;
  out.Current = *current;
  out.Latest = *latest;
  out.Tag = tag;
  out.BaseURL = reply.baseURL;
  out.AssetName = reply.assetName;
  out.ExecutableName = reply.executableName;
  return out;
}

Error handleNetworkError(const Error& err, std::string_view releaseServiceURL) {
  std::string download =
      fmt::format("\n  Download the latest binary manually:\n    {}/tag/latest", releaseServiceURL);
  // The name lookup failure can sit below the wrapping that lookup adds, so the whole chain of
  // causes is searched, outermost first.
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* r = e->As<host::HttpNameNotResolved>(); r != nullptr) {
      return Error(fmt::format("✗ DNS resolution failed for {}{}", r->host, download));
    }
  }
  return Error(
      fmt::format("✗ Network error while checking for updates: {}{}", err.message(), download));
}

}  // namespace velmora::upgrade
