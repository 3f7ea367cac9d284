// A loopback release service for the self-upgrade tests: GET
// /tag/<tag>/fetch answers the tag's version text, /tag/<tag>/<asset> the
// archive and /tag/<tag>/<asset>.build.slsa its bundle. Modes make the
// lookup or a download answer 404, never answer, or cut the body short.
#pragma once

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fakes/http_fixture.h"

namespace velmora::fakes {

class ReleaseService {
 public:
  enum class Mode { kNormal, kNotFound, kSilent, kTruncated };

  struct Release {
    std::string version;  // the text /fetch answers
    std::string archive;
    std::string bundle;
  };

  ReleaseService()
      : server_(HttpFixture::Handler([this](const HttpFixture::Request& r) { return Answer(r); })) {
  }

  // Holds a release under a tag; asset is the archive's file name.
  void Add(const std::string& tag, const std::string& asset, Release rel) {
    std::lock_guard lock(mu_);
    asset_ = asset;
    releases_[tag] = std::move(rel);
  }
  void SetFetchMode(Mode m) {
    std::lock_guard lock(mu_);
    fetch_mode_ = m;
  }
  void SetArchiveMode(Mode m) {
    std::lock_guard lock(mu_);
    archive_mode_ = m;
  }
  void SetBundleMode(Mode m) {
    std::lock_guard lock(mu_);
    bundle_mode_ = m;
  }

  std::string URL() const { return server_.URL(""); }
  std::vector<std::string> RequestLines() const { return server_.RequestLines(); }

 private:
  static std::string WithMode(Mode m, const std::string& body) {
    switch (m) {
      case Mode::kNotFound:
        return HttpFixture::Reply(404, "Not Found", "not found");
      case Mode::kSilent:
        return "";
      case Mode::kTruncated:
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size() + 1000) +
               "\r\nConnection: close\r\n\r\n" + body.substr(0, body.size() / 2);
      case Mode::kNormal:
        break;
    }
    return HttpFixture::Reply(200, "OK", body);
  }

  std::string Answer(const HttpFixture::Request& r) {
    std::lock_guard lock(mu_);
    const std::string prefix = "/tag/";
    if (!r.target.starts_with(prefix)) return HttpFixture::Reply(404, "Not Found", "");
    std::string rest = r.target.substr(prefix.size());
    size_t slash = rest.find('/');
    std::string tag = rest.substr(0, slash);
    std::string file = slash == std::string::npos ? "" : rest.substr(slash + 1);
    auto it = releases_.find(tag);
    if (file == "fetch") {
      if (fetch_mode_ != Mode::kNormal || it == releases_.end()) {
        return WithMode(it == releases_.end() ? Mode::kNotFound : fetch_mode_, "");
      }
      return HttpFixture::Reply(200, "OK", it->second.version + "\n");
    }
    if (it == releases_.end()) return HttpFixture::Reply(404, "Not Found", "");
    if (file == asset_) return WithMode(archive_mode_, it->second.archive);
    if (file == asset_ + ".build.slsa") return WithMode(bundle_mode_, it->second.bundle);
    return HttpFixture::Reply(404, "Not Found", "");
  }

  std::mutex mu_;
  std::map<std::string, Release> releases_;
  std::string asset_;
  Mode fetch_mode_ = Mode::kNormal;
  Mode archive_mode_ = Mode::kNormal;
  Mode bundle_mode_ = Mode::kNormal;
  HttpFixture server_;  // last: it stops before the state it reads goes
};

// Serves the files under a directory by path (a TUF repository).
inline HttpFixture::Handler StaticFiles(std::string dir) {
  return [dir = std::move(dir)](const HttpFixture::Request& r) {
    std::string path = r.target.substr(0, r.target.find('?'));
    if (path.find("..") != std::string::npos) return HttpFixture::Reply(403, "Forbidden", "");
    FILE* f = std::fopen((dir + path).c_str(), "rb");
    if (f == nullptr) return HttpFixture::Reply(404, "Not Found", "");
    std::string body;
    char buf[8192];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) body.append(buf, n);
    std::fclose(f);
    return HttpFixture::Reply(200, "OK", body);
  };
}

}  // namespace velmora::fakes
