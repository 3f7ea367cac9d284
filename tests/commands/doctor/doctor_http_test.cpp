// The doctor's concurrency limits, measured with a client that answers
// slowly and counts the requests in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "commands/doctor/doctor.h"
#include "net/context.h"

namespace velmora::commands::doctor {
namespace {

// Each call raises the in-flight count, stays in it for 40 ms, and then leaves it and notes its
// URL. The highest count seen is what the tests compare with the limits, and the number of URLs
// tells how many requests were sent.
class SlowClient : public doctorHTTPClient {
 public:
  Result<doctorHTTPResponse> Do(const net::Context&, std::string_view, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>&,
                                const std::string&, size_t, bool) override {
    int now = ++inflight_;
    int seen = high_.load();
    // When the exchange fails, it loads the current peak into seen, so the loop ends once another
    // thread has recorded an equal or higher number.
    while (now > seen && !high_.compare_exchange_weak(seen, now)) {
    }
    // The wait makes requests overlap; with instant answers the peak could stay below the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    --inflight_;
    std::lock_guard lock(mu_);
    urls_.push_back(url);
    return doctorHTTPResponse{404, "not found"};
  }
  int high() const { return high_.load(); }
  size_t count() {
    std::lock_guard lock(mu_);
    return urls_.size();
  }

 private:
  std::atomic<int> inflight_{0}, high_{0};
  std::mutex mu_;
  std::vector<std::string> urls_;
};

// A 404 to all 26 requests still gives a result, with an empty engine name.
TEST(DoctorConcurrency, FingerprintGateHoldsFourInFlight) {
  SlowClient client;
  auto u = parseDoctorURL("http://h:1/openai/v1/chat/completions");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(doctorProbeBases(*u), (std::vector<std::string>{"http://h:1/openai", "http://h:1"}));
  auto fp = doctorFingerprint(net::Context::Background(), client, shared::kKindLLM, *u, "",
                              std::chrono::seconds(2));
  EXPECT_EQ(client.count(), 26u);
  EXPECT_EQ(client.high(), 4);
  ASSERT_TRUE(fp.has_value());
  EXPECT_EQ(fp->Engine, "");
}

// Twenty candidates are more than six workers can take at once, so the peak shows the limit and
// not the amount of work. A 404 counts as reachable but not as confirmed.
TEST(DoctorConcurrency, ProbePoolHoldsSixWorkers) {
  SlowClient client;
  std::vector<doctorCandidate> list(20);
  std::vector<doctorCandidate*> ptrs;
  for (size_t i = 0; i < list.size(); ++i) {
    list[i].EndpointURL = "http://h:1/c" + std::to_string(i);
    ptrs.push_back(&list[i]);
  }
  ASSERT_TRUE(doctorProbeCandidatesWithCredentials(net::Context::Background(), shared::kKindLLM,
                                                   client, ptrs, {}, std::chrono::seconds(2)));
  EXPECT_EQ(client.high(), 6);
  for (const auto& c : list) {
    ASSERT_TRUE(c.Probe.has_value());
    EXPECT_TRUE(c.Probe->Reachable);
    EXPECT_FALSE(c.Probe->Confirmed);
    EXPECT_EQ(c.Probe->Details, "OpenAI-compatible: /v1/models not found");
  }
}

}  // namespace
}  // namespace velmora::commands::doctor
