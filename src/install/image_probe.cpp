/*
 * Learns whether an image holds a file by creating a container that is never started and copying
 * the file out of it; the outcome of the copy is the answer. ImageHasFileWith does the work
 * through the runner it is given, and Docker::ImageHasFile passes one bound to its own command and
 * logger. Two guard objects, one for the container and one for the temporary directory, clean up
 * on whichever return follows them.
 */
#include "install/image_probe.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string_view>
#include <system_error>

#include "base/os_error.h"
#include "install/docker.h"
#include "install/step.h"

namespace velmora::install {

namespace {

std::string trimmed(std::string_view s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

// The last element of a slash-separated path: trailing slashes ignored, "/"
// for a path of slashes only, "." for an empty one.
std::string lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  // For "/etc/app/" the loop leaves "/etc/app", the last slash is at index 4 and the result is
  // "app".
  std::size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

Error withStderr(std::string context, const Error& cause, std::string_view stderrText) {
  return Error::WithCause(context + ": " + cause.message() + ": " + trimmed(stderrText), cause);
}

}  // namespace

Result<bool> ImageHasFileWith(const SplitOutputRunner& run, const std::string& image,
                              const std::string& filePath) {
  // Without --pull=never docker would fetch a missing image here; with it the create fails
  // instead.
  auto created = run({"create", "--pull=never", image});
  if (!created.status) {
    return Fail(withStderr(
        "cannot create a probe container from " + image + " (is the image present locally?)",
        created.status.error(), created.stderr_text));
  }
  std::istringstream fields(created.stdout_text);
  std::string id;
  // Keeps the last word printed, so "note abc123" gives abc123; blank output leaves id empty.
  for (std::string f; fields >> f;) id = f;
  if (id.empty()) return Failf("docker create for {} returned no container id", image);

  // Set up before the directory is made, so a failing mkdtemp still removes the container.
  struct RemoveContainer {
    const SplitOutputRunner& run;
    std::string id;
    ~RemoveContainer() { (void)run({"rm", "-f", id}); }
  } removeContainer{run, id};

  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "velmora-image-probe-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so tmpl names the real directory from here on.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Error("failed to create image probe directory: " + base::ErrnoText(errno)));
  }
  struct RemoveDir {
    std::string path;
    ~RemoveDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removeDir{tmpl};

  std::string element = lastElement(filePath);
  std::string dest = (element == "/" || element == ".") ? tmpl : tmpl + "/" + element;
  auto copied = run({"cp", id + ":" + filePath, dest});
  if (copied.status) return true;
  // Only this message counts as "absent"; any other copy failure stays an error, so a docker fault
  // is not taken for a missing file.
  if (copied.stderr_text.find("Could not find the file") != std::string::npos) return false;
  return Fail(withStderr("failed to probe " + image + " for " + filePath, copied.status.error(),
                         copied.stderr_text));
}

Result<bool> Docker::ImageHasFile(Logger* log, const std::string& image,
                                  const std::string& filePath) {
  return ImageHasFileWith(
      [this, log](const std::vector<std::string>& args) { return runSplitOutput(log, args); },
      image, filePath);
}

}  // namespace velmora::install
