// velmora.v1.PingService: probes that always succeed at once. Ping answers a
// configuration with one result per probe and a summary; PingOnce with one
// result.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "standin/server.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/ping.pb.h"

namespace velmora::standin {
namespace {

// A config with count 0 gets this many probes.
constexpr uint32_t kDefaultCount = 3;
// Larger counts are cut to this, so one config message adds at most 100 results and a summary to
// the reply.
constexpr uint32_t kMaxCount = 100;
// Each probe reports this same round trip, so the minimum, average, percentiles and maximum in the
// summary all equal it.
constexpr double kRttMs = 1.0;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A template because PingConfig and PingOnceRequest are separate message types that share these
// target fields.
template <typename Probe>
v1::EndpointInfo endpointOf(const Probe& p) {
  v1::EndpointInfo e;
  e.set_target_type(p.target_type_hint());
  e.set_target_id(p.target_id());
  e.set_resolved_endpoint("http://127.0.0.1/standin");
  e.set_provider("standin");
  e.set_model_identifier("standin-model");
  return e;
}

// Builds the result of probe number seq from the request alone: no connection is made, so the
// outcome is success whatever the target.
template <typename Probe>
v1::PingResult probe(const Probe& p, uint32_t seq) {
  v1::PingResult r;
  *r.mutable_endpoint() = endpointOf(p);
  r.set_seq(seq);
  // A payload in the request wins over payload_size_bytes: 5 payload bytes beside a size of 64
  // report 5 sent and received.
  uint32_t size =
      p.has_payload() ? static_cast<uint32_t>(p.payload().size()) : p.payload_size_bytes();
  r.set_bytes_sent(size);
  r.set_bytes_received(size);
  r.set_ok(true);
  r.set_http_status(200);
  r.set_rtt_ms(kRttMs);
  // The clock is read once, so the received and send times are equal.
  int64_t at = nowNanos();
  r.mutable_timing()->set_server_received_time_unix_nanos(at);
  r.mutable_timing()->set_server_send_time_unix_nanos(at);
  return r;
}

}  // namespace

void RegisterPingService(Registry& registry, const ServiceOptions&) {
  registry.Add(Procedure("PingService", "Ping"), [](const Call&, const Requests& reqs) {
    Reply reply;
    // Each config message in the stream gets its own results and summary, in the order received.
    for (const auto& m : reqs) {
      const auto* msg = dynamic_cast<const v1::PingClientMessage*>(m.get());
      if (msg == nullptr) continue;
      if (msg->has_config()) {
        const v1::PingConfig& cfg = msg->config();
        // Count 0 gives 3 probes, 7 gives 7 and 250 gives 100; the summary reports this adjusted
        // n.
        uint32_t n = cfg.count() == 0 ? kDefaultCount : std::min(cfg.count(), kMaxCount);
        for (uint32_t i = 1; i <= n; ++i) {
          auto out = std::make_unique<v1::PingServerMessage>();
          *out->mutable_result() = probe(cfg, i);
          reply.messages.push_back(std::move(out));
        }
        auto out = std::make_unique<v1::PingServerMessage>();
        v1::PingSummary* s = out->mutable_summary();
        *s->mutable_endpoint() = endpointOf(cfg);
        s->set_requests(n);
        s->set_responses(n);
        s->set_ok(n);
        s->set_rtt_min_ms(kRttMs);
        s->set_rtt_avg_ms(kRttMs);
        s->set_rtt_p50_ms(kRttMs);
        s->set_rtt_p90_ms(kRttMs);
        s->set_rtt_p99_ms(kRttMs);
        s->set_rtt_max_ms(kRttMs);
        (*s->mutable_applied_limits())["count"] = std::to_string(n);
        reply.messages.push_back(std::move(out));
      } else {
        // A message without a config gets a notice, since no running probe is left to control.
        auto out = std::make_unique<v1::PingServerMessage>();
        out->mutable_notice()->set_code("CONTROL_IGNORED");
        out->mutable_notice()->set_message("the stand-in runs every probe at once");
        reply.messages.push_back(std::move(out));
      }
    }
    return reply;
  });
  AddUnary<v1::PingOnceRequest>(registry, "PingService", "PingOnce",
                                [](const auto&, const auto& req) {
                                  return Answer(std::make_unique<v1::PingResult>(probe(req, 1)));
                                });
}

}  // namespace velmora::standin
