// Printing durations for people.
#pragma once

#include <chrono>
#include <string>

namespace velmora::base {

// The standard duration text: "0s", "250ms", "1.5s", "2m3.5s", "1h0m0s",
// "1µs", "-3s". Units ns, µs and ms are used only below one second.
std::string FormatDurationPlain(std::chrono::nanoseconds d);

// The short form of rate-limit notices: "0s" for 0 or less; below a second as
// FormatDurationPlain; below a minute rounded to a tenth of a second ("2.5s");
// from a minute on rounded to whole seconds ("1m30s", "2m", "1h", "1h1m0s").
std::string formatDuration(std::chrono::nanoseconds d);

}  // namespace velmora::base
