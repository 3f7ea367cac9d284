// The mount table of this process, for removals that cannot stay on one file
// system by themselves.
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "install/manager.h"

namespace velmora::install {

namespace {

// A mount point as the table writes it: blanks, tabs, line feeds and
// backslashes are octal escapes.
std::string unescapeMountField(const std::string& field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> mountPointsBelow(const std::string& dir, std::string_view mountinfo) {
  std::vector<std::string> below;
  std::istringstream in{std::string(mountinfo)};
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, point;
    if (!(fields >> id >> parent >> devno >> root >> point)) continue;
    point = unescapeMountField(point);
    if (point.size() > dir.size() + 1 && point.starts_with(dir) && point[dir.size()] == '/') {
      below.push_back(point);
    }
  }
  return below;
}

Result<std::vector<std::string>> mountPointsBelow(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  if (!in) return Fail("cannot read the mount table /proc/self/mountinfo");
  std::ostringstream ss;
  ss << in.rdbuf();
  return mountPointsBelow(dir, ss.str());
}

}  // namespace velmora::install
