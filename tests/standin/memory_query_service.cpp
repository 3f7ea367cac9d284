// velmora.v1.MemoryService, the reading side: ListMemories pages through the
// stored memories of a space, and RetrieveMemory answers a search with a plain
// text match of the query's words against the stored chunks (no embeddings).
//
// A retrieval stream is one result set: a BEGIN boundary (stage "text-match"),
// one memory definition per memory that has matching chunks (in the order of
// their best chunk), the matching chunks best first (at most requested_size),
// and the END boundary. Boundaries, abstracts, statuses, empty results and
// streams that stall come from scenario files.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "standin/memory_store.h"
#include "standin/server.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/common.pb.h"

namespace velmora::standin {
namespace {

// Answers the list and search calls from a MemoryStore that the handlers hold by reference, so it
// must outlive the registry's use of them. Each registered lambda checks that a request arrived
// and hands it to listMemories or retrieveMemory. Both fetch a space's records through a filtering
// predicate, then order and cut them in local vectors. LoadSeedMemories fills the same kind of
// store from a JSON file and cuts the content into the chunks that the search reads.
constexpr const char* kService = "MemoryService";

// The result set of every stand-in retrieval.
const std::string& resultSetID() {
  static const std::string id(16, '\x5e');
  return id;
}

grpc::Status invalid(const std::string& msg) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, msg);
}

std::string statusName(v1::ProcessingStatus s) { return v1::ProcessingStatus_Name(s); }

// Filters first, then sorts, then cuts out one page, so tokens and limits count only the records
// that passed the filters.
Reply listMemories(MemoryStore& store, const v1::ListMemoriesRequest& req) {
  if (req.space_id().size() != 16) return Answer(invalid("space_id must be 16 bytes"));
  auto all = store.List(req.space_id(), [&](const StoredMemory& m) {
    if (req.has_status_filter() && m.record.processing_status() != req.status_filter()) {
      return false;
    }
    return !req.has_filter() || MatchesMetadataFilter(m.record, req.filter());
  });
  if (req.has_sort_by()) {
    const std::string by = req.sort_by();
    const bool desc = req.has_sort_order() && req.sort_order() == v1::DESCENDING;
    auto less = [&](const StoredMemory& a, const StoredMemory& b) {
      if (by == "created_at") {
        const auto &x = a.record.created_at(), &y = b.record.created_at();
        return x.seconds() != y.seconds() ? x.seconds() < y.seconds() : x.nanos() < y.nanos();
      }
      if (by == "content_type") return a.record.content_type() < b.record.content_type();
      if (by == "processing_status") {
        // Statuses are ordered by the spelling of their names, not by their enum numbers.
        return statusName(a.record.processing_status()) < statusName(b.record.processing_status());
      }
      // An unknown sort key makes all records equal, and the stable sort then leaves them in the
      // order the store gave.
      return false;
    };
    std::stable_sort(all.begin(), all.end(), [&](const StoredMemory& a, const StoredMemory& b) {
      // Descending order swaps the arguments instead of negating the result, which keeps a valid
      // strict ordering and leaves equal records in store order.
      return desc ? less(b, a) : less(a, b);
    });
  }
  // The token is just a decimal offset into the filtered and sorted list, and nothing is
  // remembered between calls. A client must therefore repeat the same filters and sort order for
  // each page.
  size_t offset = 0;
  if (req.has_next_token()) {
    try {
      offset = std::stoul(req.next_token());
    } catch (...) {
      return Answer(invalid("invalid next_token"));
    }
  }
  // A missing, zero or negative max_results means no limit.
  size_t limit = req.has_max_results() && req.max_results() > 0
                     ? static_cast<size_t>(req.max_results())
                     : all.size();
  v1::ListMemoriesResponse resp;
  for (size_t i = offset; i < all.size() && i < offset + limit; ++i) {
    v1::Memory* m = resp.add_memories();
    *m = all[i].record;
    // Listed records go out without their content, and with their processing history only if the
    // request asks for it.
    m->clear_original_content();
    if (!(req.has_include_processing_history() && req.include_processing_history())) {
      m->clear_processing_history();
    }
  }
  // With five records and max_results 2, the pages start at 0, 2 and 4 and carry the tokens "2",
  // "4" and none, since 4 + 2 is not below 5.
  if (offset + limit < all.size()) resp.set_next_token(std::to_string(offset + limit));
  return Answer(std::make_unique<v1::ListMemoriesResponse>(std::move(resp)));
}

// The lower-cased words of the query, each at least two bytes long.
std::vector<std::string> queryWords(const std::string& query) {
  std::vector<std::string> out;
  for (auto& w : base::Fields(base::ToLower(query))) {
    if (w.size() >= 2) out.push_back(std::move(w));
  }
  return out;
}

// Scores each chunk by the share of query words it contains, keeps the best ones, and then writes
// the events in the order a reader needs: the boundary, the definitions, the items that point at
// them, and the closing boundary.
Reply retrieveMemory(MemoryStore& store, const v1::RetrieveMemoryRequest& req) {
  if (base::TrimSpace(req.message()).empty()) return Answer(invalid("message is required"));
  if (req.space_ids().empty()) return Answer(invalid("at least one space is required"));
  const auto words = queryWords(req.message());

  struct Hit {
    double score;
    const StoredMemory* memory;
    const v1::MemoryChunk* chunk;
  };
  // Holds the listed copies for the whole call. Hits point into this vector, so it must be filled
  // completely before the first hit is taken, as growth would move its elements.
  std::vector<StoredMemory> memories;
  for (const auto& key : req.space_ids()) {
    if (key.space_id().size() != 16) return Answer(invalid("space_id must be 16 bytes"));
    for (auto& m : store.List(key.space_id(), [&](const StoredMemory& s) {
           return MatchesMetadataFilter(s.record, key.filter());
         })) {
      memories.push_back(std::move(m));
    }
  }
  std::vector<Hit> hits;
  for (const auto& m : memories) {
    for (const auto& c : m.chunks) {
      std::string text = base::ToLower(c.chunk_text());
      int found = 0;
      // This is a substring test, so "fox" also matches "foxes". A chunk with two of three query
      // words scores 2/3, and a word repeated in the query counts each time.
      for (const auto& w : words) found += text.find(w) != std::string::npos ? 1 : 0;
      // Also protects the division below: if the query has no word of two bytes or more, found
      // stays 0 and no chunk gets that far.
      if (found == 0) continue;
      hits.push_back({static_cast<double>(found) / static_cast<double>(words.size()), &m, &c});
    }
  }
  // Stability keeps chunks with equal scores in the order of the requested spaces and their stored
  // memories.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return a.score > b.score; });
  int want = req.requested_size() > 0 ? req.requested_size() : 10;
  if (hits.size() > static_cast<size_t>(want)) hits.resize(static_cast<size_t>(want));

  Reply reply;
  // Appends an event and returns a reference to it. The message is on the heap, so the reference
  // stays valid when later events make the vector grow.
  auto event = [&]() -> v1::RetrieveMemoryEvent& {
    reply.messages.push_back(std::make_unique<v1::RetrieveMemoryEvent>());
    return static_cast<v1::RetrieveMemoryEvent&>(*reply.messages.back());
  };
  auto& begin = *event().mutable_result_set_boundary();
  begin.set_result_set_id(resultSetID());
  begin.set_kind(v1::RetrieveMemoryEvent::ResultSetBoundary::BEGIN);
  begin.set_stage_name("text-match");
  // Counts the chunks left after the cut to the requested size; memory definitions are not
  // included.
  begin.set_expected_items(static_cast<uint32_t>(hits.size()));

  // IDs in the order their definitions are sent; a position in this list is the memory_index that
  // items use.
  std::vector<std::string> defined;
  for (const auto& h : hits) {
    const std::string& id = h.memory->record.memory_id();
    if (std::find(defined.begin(), defined.end(), id) != defined.end()) continue;
    defined.push_back(id);
    v1::Memory* m = event().mutable_memory_definition();
    *m = h.memory->record;
    m->clear_processing_history();
    if (req.has_fetch_memory_content() && req.fetch_memory_content()) {
      // The content comes from the shared string kept beside the record, not from the record
      // itself.
      m->set_original_content(*h.memory->content);
    }
  }
  for (const auto& h : hits) {
    auto* ref = event().mutable_retrieved_item()->mutable_chunk();
    ref->set_result_set_id(resultSetID());
    *ref->mutable_chunk() = *h.chunk;
    // Every hit's ID was added in the loop above, so the search always finds it. Hits from
    // memories A, B, A give two definitions and the indexes 0, 1, 0.
    auto at = std::find(defined.begin(), defined.end(), h.memory->record.memory_id());
    ref->set_memory_index(static_cast<int32_t>(at - defined.begin()));
    ref->set_relevance_score(h.score);
  }
  auto& end = *event().mutable_result_set_boundary();
  end.set_result_set_id(resultSetID());
  end.set_kind(v1::RetrieveMemoryEvent::ResultSetBoundary::END);
  return reply;
}

}  // namespace

void RegisterMemoryQueryService(Registry& registry, MemoryStore& store) {
  registry.Add(Procedure(kService, "ListMemories"), [&store](const Call&, const Requests& reqs) {
    if (reqs.empty()) return Answer(invalid("no request"));
    // The cast is unchecked and relies on the registry delivering this procedure's own request
    // type.
    return listMemories(store, static_cast<const v1::ListMemoriesRequest&>(*reqs[0]));
  });
  registry.Add(Procedure(kService, "RetrieveMemory"), [&store](const Call&, const Requests& reqs) {
    if (reqs.empty()) return Answer(invalid("no request"));
    return retrieveMemory(store, static_cast<const v1::RetrieveMemoryRequest&>(*reqs[0]));
  });
}

// Entries are stored one at a time, so those before a failing entry remain in the store when this
// returns false.
bool LoadSeedMemories(MemoryStore& store, const std::string& path, std::string* why) {
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  // Malformed JSON does not throw here; it yields a discarded value, which the array check below
  // rejects too.
  auto all = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!all.is_array()) {
    *why = path + ": expected a JSON array";
    return false;
  }
  for (const auto& entry : all) {
    StoredMemory m;
    auto st = google::protobuf::util::JsonStringToMessage(
        entry.value("memory", nlohmann::json::object()).dump(), &m.record);
    if (!st.ok()) {
      *why = path + ": " + st.ToString();
      return false;
    }
    m.content = std::make_shared<const std::string>(entry.value("content", std::string()));
    // Chunks are cut after the record is parsed, because they need its memory ID, and before the
    // move below empties m.
    m.chunks = CutIntoChunks(m.record.memory_id(), *m.content, m.record);
    store.Put(std::move(m));
  }
  return true;
}

}  // namespace velmora::standin
