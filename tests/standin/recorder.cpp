/*
 * Appends JSON entries to a file, one per line, under a lock so that lines from concurrent calls
 * do not mix; without an open file Write does nothing.
 */
#include "standin/recorder.h"

namespace velmora::standin {

Recorder::~Recorder() {
  if (file_ != nullptr) fclose(file_);
}

bool Recorder::Open(const std::string& path) {
  if (path.empty()) return true;
  file_ = fopen(path.c_str(), "a");
  return file_ != nullptr;
}

void Recorder::Write(const nlohmann::json& entry) {
  std::lock_guard lock(mu_);
  if (file_ == nullptr) return;
  // Metadata may hold bytes that are not UTF-8; replace keeps dump from throwing on them.
  std::string line = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  fwrite(line.data(), 1, line.size(), file_);
  fflush(file_);
}

std::string HexOf(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace velmora::standin
