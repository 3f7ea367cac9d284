/*
 * Keeps memories in process behind one mutex, as a lookup by id, a list of ids in insertion order,
 * and a count for each duplicate key. Create builds a complete record, with digest, chunks and
 * finished history, before taking the lock, then checks for clashes and inserts in one locked
 * step. Every id in the order list must also be in the lookup, and each stored record must be
 * counted once under its key, so insertions and removals change all three together. Reads hand out
 * copies of the records.
 */
#include "standin/memory_store.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <utility>

#include <google/protobuf/struct.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/json_util.h>

#include "base/text.h"
#include "standin/store.h"
#include "velmora/v1/background_job.pb.h"

namespace velmora::standin {
namespace {

// Atomic because Create builds histories before it takes the store's lock, so several calls may
// draw ids at once.
std::atomic<int64_t> nextJobID{1000};
std::atomic<int64_t> nextAttemptID{5000};

// StampNow fills a named field of a message, so a throwaway memory is stamped and its time read
// back.
google::protobuf::Timestamp NowStamp() {
  v1::Memory tmp;
  StampNow(&tmp, "created_at");
  return tmp.created_at();
}

// A one-job, one-attempt history of processing that has already finished.
v1::ProcessingHistory FinishedHistory(int64_t chunkCount) {
  v1::ProcessingHistory h;
  auto now = NowStamp();
  auto* job = h.mutable_latest_job();
  job->set_job_id(nextJobID++);
  job->set_job_type("memory_processing");
  job->set_status(v1::BACKGROUND_JOB_SUCCEEDED);
  job->set_attempts(1);
  job->set_max_attempts(3);
  *job->mutable_run_at() = now;
  *job->mutable_updated_at() = now;
  auto* attempt = h.add_attempts();
  attempt->set_attempt_id(nextAttemptID++);
  attempt->set_job_id(job->job_id());
  *attempt->mutable_started_at() = now;
  *attempt->mutable_finished_at() = now;
  attempt->set_ok(true);
  attempt->set_worker_id("standin-worker");
  attempt->set_status_message("processed");
  attempt->set_progress_current(chunkCount);
  attempt->set_progress_total(chunkCount);
  return h;
}

std::string MetadataKey(const v1::Memory& m) {
  std::string json;
  google::protobuf::util::JsonPrintOptions opts;
  (void)google::protobuf::util::MessageToJsonString(m.metadata(), &json, opts);
  return json;
}

}  // namespace

// Returns the raw 32 digest bytes, not hex. Empty data has a digest too.
std::string Sha256Of(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Offsets are in bytes and the end is exclusive: 1200 ASCII bytes at the default size give 0-512,
// 512-1024 and 1024-1200. Content that is empty or not valid UTF-8 yields no chunks.
std::vector<v1::MemoryChunk> CutIntoChunks(const std::string& memoryId, const std::string& content,
                                           const v1::Memory& record) {
  std::vector<v1::MemoryChunk> chunks;
  if (content.empty() || !base::ValidUTF8(content)) return chunks;
  size_t size = 512;
  if (record.has_chunking_config()) {
    const auto& cfg = record.chunking_config();
    if (cfg.has_none()) size = content.size();
    // A size of zero must not get through, here or below: end would equal start and the loop would
    // never finish.
    if (cfg.has_recursive() && cfg.recursive().chunk_size() > 0)
      size = cfg.recursive().chunk_size();
    if (cfg.has_sentence() && cfg.sentence().max_chunk_size() > 0) {
      size = cfg.sentence().max_chunk_size();
    }
  }
  size_t start = 0;
  int32_t seq = 0;
  while (start < content.size()) {
    // The end may move past the requested size. If a three-byte character starts at byte 511, end
    // goes from 512 to 514 and the next chunk starts there.
    size_t end = std::min(content.size(), start + size);
    // Never split a UTF-8 sequence.
    while (end < content.size() && (static_cast<unsigned char>(content[end]) & 0xC0) == 0x80) ++end;
    v1::MemoryChunk c;
    c.set_chunk_id(NewID());
    c.set_memory_id(memoryId);
    c.set_chunk_sequence_number(seq++);
    c.set_chunk_text(content.substr(start, end - start));
    c.set_vector_status(v1::COMPLETED);
    c.set_start_offset(static_cast<int32_t>(start));
    c.set_end_offset(static_cast<int32_t>(end));
    *c.mutable_created_at() = record.created_at();
    *c.mutable_updated_at() = record.created_at();
    c.set_created_by_id(Actor());
    c.set_updated_by_id(Actor());
    chunks.push_back(std::move(c));
    start = end;
  }
  return chunks;
}

// Compares one metadata field with a literal, as text: both key=value and key == "value" work. A
// blank filter matches every record, while one without an equals sign matches none.
bool MatchesMetadataFilter(const v1::Memory& record, const std::string& filter) {
  std::string_view f = base::TrimSpace(filter);
  if (f.empty()) return true;
  // Splitting at the first equals sign lets the value contain more of them.
  size_t eq = f.find('=');
  if (eq == std::string_view::npos) return false;
  std::string key(base::TrimSpace(f.substr(0, eq)));
  std::string_view rest = f.substr(eq + 1);
  if (rest.starts_with('=')) rest.remove_prefix(1);
  std::string value(base::TrimSpace(rest));
  // The length check keeps a lone quote character from counting as both ends of a pair.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  const auto& fields = record.metadata().fields();
  auto it = fields.find(key);
  if (it == fields.end()) return false;
  const auto& v = it->second;
  switch (v.kind_case()) {
    case google::protobuf::Value::kStringValue:
      return v.string_value() == value;
    case google::protobuf::Value::kNumberValue:
      // The filter has to spell the number the way FormatFloat prints it.
      return base::FormatFloat(v.number_value()) == value;
    case google::protobuf::Value::kBoolValue:
      return (v.bool_value() ? "true" : "false") == value;
    case google::protobuf::Value::kNullValue:
      return value == "null";
    default:
      return false;
  }
}

grpc::Status MemoryStore::Create(const v1::CreateMemoryRequest& req, v1::Memory* out,
                                 const std::function<void(v1::Memory&)>& initial) {
  if (req.space_id().size() != 16) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "space_id must be 16 bytes");
  }
  if (req.has_memory_id() && req.memory_id().size() != 16) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "memory_id must be 16 bytes");
  }
  StoredMemory m;
  v1::Memory& r = m.record;
  r.set_memory_id(req.has_memory_id() ? req.memory_id() : NewID());
  r.set_space_id(req.space_id());
  if (req.has_original_content_ref()) r.set_original_content_ref(req.original_content_ref());
  r.set_content_type(req.content_type());
  if (req.has_metadata()) *r.mutable_metadata() = req.metadata();
  if (req.has_chunking_config()) *r.mutable_chunking_config() = req.chunking_config();
  StampNow(&r, "created_at");
  *r.mutable_updated_at() = r.created_at();
  r.set_created_by_id(Actor());
  r.set_updated_by_id(Actor());
  // A memory given only by reference gets no length or digest. With neither content nor reference,
  // it is recorded as zero bytes long with the digest of empty data.
  if (!req.original_content().empty() || !req.has_original_content_ref()) {
    r.set_original_content_length(static_cast<int64_t>(req.original_content().size()));
    r.set_original_content_sha256(Sha256Of(req.original_content()));
  }
  r.set_processing_status(v1::COMPLETED);
  const bool pageImages = req.extract_page_images() && req.content_type() == "application/pdf";
  r.set_page_image_status(pageImages ? v1::COMPLETED : v1::PROCESSING_STATUS_UNSPECIFIED);
  m.content = std::make_shared<const std::string>(req.original_content());
  // Chunking reads the id, chunking config and creation time from the record, so those must be set
  // by now; the history below needs the chunk count.
  m.chunks = CutIntoChunks(r.memory_id(), *m.content, r);
  *r.mutable_processing_history() = FinishedHistory(static_cast<int64_t>(m.chunks.size()));

  // Runs before the key is computed and the record becomes visible, so no reader sees the state
  // before the adjustment. BatchCreateMemory uses this to start memories as PENDING.
  if (initial) initial(r);
  const std::string key = DuplicateKey(r);
  // Both checks and the insertion share one lock, so two equal requests cannot both pass.
  std::lock_guard lock(mu_);
  if (memories_.count(r.memory_id()) != 0) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "memory already exists");
  }
  if (duplicates_.count(key) != 0) {
    return grpc::Status(grpc::StatusCode::ALREADY_EXISTS,
                        "a memory with the same content and metadata already exists");
  }
  // r refers into m, so it must be copied out before m is moved into the map.
  if (out != nullptr) *out = r;
  order_.push_back(r.memory_id());
  ++duplicates_[key];
  memories_.emplace(r.memory_id(), std::move(m));
  return grpc::Status::OK;
}

std::string MemoryStore::DuplicateKey(const v1::Memory& r) {
  // Space, content digest and metadata: equal keys mean the same memory.
  return r.space_id() + r.original_content_sha256() + MetadataKey(r);
}

// The caller holds mu_ and calls this while the record is still intact. Keys are counted because
// Put accepts duplicates: after two Puts with one key, deleting one leaves a count of 1 and Create
// still refuses that key.
void MemoryStore::Forget(const StoredMemory& m) {
  auto it = duplicates_.find(DuplicateKey(m.record));
  if (it != duplicates_.end() && --it->second <= 0) duplicates_.erase(it);
}

// The change runs under the lock and should not call back into the store. It must leave the space,
// digest and metadata alone, since the duplicate count is not moved to a new key here.
bool MemoryStore::Update(const std::string& memoryId,
                         const std::function<void(v1::Memory&)>& change) {
  std::lock_guard lock(mu_);
  auto it = memories_.find(memoryId);
  if (it == memories_.end()) return false;
  change(it->second.record);
  return true;
}

// Inserts or replaces without the checks Create makes. A replaced memory keeps its place in the
// order, and its old key is released first.
void MemoryStore::Put(StoredMemory m) {
  if (!m.content) m.content = std::make_shared<const std::string>();
  std::lock_guard lock(mu_);
  const std::string id = m.record.memory_id();
  if (auto it = memories_.find(id); it == memories_.end()) {
    order_.push_back(id);
  } else {
    Forget(it->second);
  }
  // The key has to be taken before the move below empties m.
  ++duplicates_[DuplicateKey(m.record)];
  memories_[id] = std::move(m);
}

// The copy shares the content bytes, so a caller can go on streaming them after the memory is
// deleted.
std::optional<StoredMemory> MemoryStore::Get(const std::string& memoryId) const {
  std::lock_guard lock(mu_);
  auto it = memories_.find(memoryId);
  if (it == memories_.end()) return std::nullopt;
  return it->second;
}

// An empty spaceId selects all spaces, and a null keep accepts every memory.
std::vector<StoredMemory> MemoryStore::List(
    const std::string& spaceId, const std::function<bool(const StoredMemory&)>& keep) const {
  std::lock_guard lock(mu_);
  std::vector<StoredMemory> out;
  for (const auto& id : order_) {
    const StoredMemory& m = memories_.at(id);
    if (!spaceId.empty() && m.record.space_id() != spaceId) continue;
    if (keep && !keep(m)) continue;
    out.push_back(m);
  }
  return out;
}

bool MemoryStore::Delete(const std::string& memoryId) {
  std::lock_guard lock(mu_);
  auto it = memories_.find(memoryId);
  if (it == memories_.end()) return false;
  // Must come before the erase, which destroys the record the key is computed from.
  Forget(it->second);
  memories_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), memoryId), order_.end());
  return true;
}

// Without a match function the whole space is deleted. Survivors are gathered into a new order
// list, so the list being walked is not altered midway.
uint32_t MemoryStore::DeleteMatching(const std::string& spaceId,
                                     const std::function<bool(const StoredMemory&)>& match) {
  std::lock_guard lock(mu_);
  uint32_t n = 0;
  std::vector<std::string> kept;
  for (const auto& id : order_) {
    auto it = memories_.find(id);
    if (it->second.record.space_id() == spaceId && (!match || match(it->second))) {
      Forget(it->second);
      memories_.erase(it);
      ++n;
    } else {
      kept.push_back(id);
    }
  }
  order_ = std::move(kept);
  return n;
}

}  // namespace velmora::standin
