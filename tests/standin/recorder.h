// The record file of the stand-in: one JSON line per call, written as soon as
// the client has sent all its messages:
//   {"method": "/prefix/velmora.v1.SystemService/GetServerInfo",
//    "procedure": "/velmora.v1.SystemService/GetServerInfo",
//    "metadata": {"x-api-key": ["k"], ...},
//    "request": {...}, "request_hex": "0a03...",
//    "requests": [{"json": {...}, "hex": "..."}, ...]}
// "request" and "request_hex" describe the first message (null and "" when
// there was none); JSON uses proto field names. "deadline_ms" is the time the
// client left for the call, absent when it set no deadline.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace velmora::standin {

class Recorder {
 public:
  Recorder() = default;
  ~Recorder();
  // Opens path for appending; an empty path records nothing.
  bool Open(const std::string& path);
  void Write(const nlohmann::json& entry);
  bool Enabled() const { return file_ != nullptr; }

 private:
  std::mutex mu_;
  FILE* file_ = nullptr;
};

std::string HexOf(const std::string& bytes);

}  // namespace velmora::standin
