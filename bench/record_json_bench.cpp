// Rendering 10,000 Memory records as JSON: our direct rendering against the
// protobuf library's own JSON printer on the same records, in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>

#include "api/record_json.h"
#include "api/support/record_json_tree.h"
#include "velmora/v1/memory.pb.h"

namespace {

// Builds 10,000 records from a fixed seed, so each run renders the same values. The draws share
// one generator: adding, removing or reordering one changes the values that follow.
std::vector<velmora::v1::Memory> Records() {
  std::mt19937 rng(7);
  // Makes n raw bytes, keeping the low 8 bits of each draw; the results are binary and not
  // readable text.
  auto bytes = [&](size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
  };
  std::vector<velmora::v1::Memory> out(10000);
  for (auto& m : out) {
    m.set_memory_id(bytes(16));
    m.set_space_id(bytes(16));
    m.set_original_content_length(rng());
    m.set_original_content_sha256(bytes(32));
    m.set_content_type("text/markdown");
    auto& fields = *m.mutable_metadata()->mutable_fields();
    fields["filename"].set_string_value("notes/meeting-" + std::to_string(rng() % 1000) + ".md");
    fields["pages"].set_number_value(rng() % 40);
    m.mutable_chunking_config()->mutable_recursive()->set_chunk_size(512);
    m.mutable_chunking_config()->mutable_recursive()->set_chunk_overlap(64);
    // Gives 1 to 3, so the status is never 0.
    m.set_processing_status(static_cast<velmora::v1::ProcessingStatus>(1 + rng() % 3));
    m.set_page_image_count(static_cast<int32_t>(rng() % 10));
    m.mutable_created_at()->set_seconds(1700000000 + rng() % 1000000);
    m.mutable_updated_at()->set_seconds(1700000000 + rng() % 1000000);
    // Multiplying by 1,000,000 gives whole milliseconds, from 0 to 999,000,000 ns, which stays
    // below one second as a timestamp requires.
    m.mutable_updated_at()->set_nanos(static_cast<int32_t>(rng() % 1000) * 1000000);
    m.set_created_by_id(bytes(16));
    m.set_updated_by_id(bytes(16));
  }
  return out;
}

// The records are built on the first call and reused afterwards. The benchmarks call this before
// their timed loops, so building is not timed.
const std::vector<velmora::v1::Memory>& Shared() {
  static const auto records = Records();
  return records;
}

void BM_FormatProtoMessageAsJSON(benchmark::State& state) {
  const auto& records = Shared();
  for (auto _ : state) {
    size_t bytes = 0;
    // The sizes are summed and handed to DoNotOptimize so that the rendering has a result that is
    // used.
    for (const auto& m : records) bytes += velmora::api::formatProtoMessageAsJSON(m)->size();
    benchmark::DoNotOptimize(bytes);
  }
  // Counts records and not passes, so the reported rate is records per second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}

void BM_LibraryJsonPrinter(benchmark::State& state) {
  const auto& records = Shared();
  google::protobuf::util::JsonPrintOptions opts;
  // Keeps field names as the schema spells them instead of lowerCamelCase, and the next option
  // adds line breaks and indentation.
  opts.preserve_proto_field_names = true;
  opts.add_whitespace = true;
  for (auto _ : state) {
    size_t bytes = 0;
    for (const auto& m : records) {
      // A new string for each record, so its allocation is part of the measured cost.
      std::string out;
      (void)google::protobuf::util::MessageToJsonString(m, &out, opts);
      bytes += out.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}

// The long way round, for reference: library printer, tree rewrite, writer.
void BM_FormatViaTreeRewrite(benchmark::State& state) {
  const auto& records = Shared();
  for (auto _ : state) {
    size_t bytes = 0;
    // Goes through the same loop and records as the direct rendering, so the two times differ only
    // by the formatter called.
    for (const auto& m : records) bytes += velmora::api::formatProtoMessageAsJSONViaTree(m)->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(records.size()));
}

BENCHMARK(BM_FormatProtoMessageAsJSON)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryJsonPrinter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FormatViaTreeRewrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
