// velmora.v1.MemoryService: create, read, stream and delete memories over the
// MemoryStore. ListMemories and RetrieveMemory are registered elsewhere over
// the same store.
//
// The content stream sends the record, then the content in frames of
// kFrameSize bytes. A content fault (standin --memory-fault) spoils every
// download on purpose so that clients can be tested against a faulty server:
//   corrupt     one byte of the last frame is changed (the digest no longer matches)
//   short       the last byte is never sent
//   extra       one more frame follows the complete content
//   gap         the second frame's offset skips a byte
//   oversize    one frame of kFrameSize + 1 bytes
//   empty-frame an empty frame before the content
//   bad-digest  GetMemory reports a 31-byte digest
//
// Memories stored by BatchCreateMemory are processed over a few polls:
// PENDING when created, PROCESSING on their first BatchGetMemory, and
// COMPLETED from the poll that reaches the count. standin --batch-processing
// takes comma-separated settings that change this:
//   polls=N      the poll that finishes a memory (default 2)
//   fail=TEXT    memories whose "filename" contains TEXT end FAILED
//   stall=TEXT   memories whose "filename" contains TEXT stay PROCESSING
//   lose=TEXT    BatchGetMemory answers NOT_FOUND for those memories
//   drop=N       the BatchCreateMemory reply leaves out its last N results
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>
#include <grpcpp/support/status.h>

#include "base/text.h"
#include "base/uuid.h"
#include "standin/memory_store.h"
#include "standin/server.h"
#include "standin/services.h"
#include "standin/store.h"
#include "velmora/v1/memory.pb.h"

namespace velmora::standin {
namespace {

constexpr size_t kFrameSize = 1048576;
constexpr const char* kService = "MemoryService";

grpc::Status NotFound() { return grpc::Status(grpc::StatusCode::NOT_FOUND, "memory not found"); }
grpc::Status BadArg(const std::string& why) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, why);
}

// The record as a read presents it.
v1::Memory Present(const StoredMemory& m, bool content, bool history) {
  v1::Memory r = m.record;
  if (content) r.set_original_content(*m.content);
  if (!history) r.clear_processing_history();
  return r;
}

bool MatchesStatus(const StoredMemory& m, bool has, v1::ProcessingStatus status) {
  return !has || m.record.processing_status() == status;
}

std::unique_ptr<v1::GetMemoryContentResponse> Frame(const std::string& data, size_t from,
                                                    size_t len, int64_t offset) {
  auto f = std::make_unique<v1::GetMemoryContentResponse>();
  f->set_content(data.substr(from, len));
  f->set_offset(offset);
  return f;
}

// The whole content as one slice that keeps it alive, for frames to refer to.
grpc::Slice SliceOf(std::shared_ptr<const std::string> content) {
  auto* keep = new std::shared_ptr<const std::string>(std::move(content));
  return grpc::Slice(
      const_cast<char*>((*keep)->data()), (*keep)->size(),
      [](void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, keep);
}

void PutVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// The content frame of whole[from, from + len) in the bytes Frame's message
// serialises to: the content field, then the offset field unless it is zero
// (the offset is where the frame starts). Only the few bytes around the
// content are written; the content itself stays where it is.
grpc::ByteBuffer FrameWire(const grpc::Slice& whole, size_t from, size_t len) {
  constexpr uint32_t kContentTag = (20 << 3) | 2;  // field 20, length-delimited
  constexpr uint32_t kOffsetTag = (30 << 3) | 0;   // field 30, varint
  std::string head, tail;
  PutVarint(head, kContentTag);
  PutVarint(head, len);
  if (from != 0) {
    PutVarint(tail, kOffsetTag);
    PutVarint(tail, from);
  }
  grpc::Slice parts[3] = {grpc::Slice(head), whole.sub(from, from + len), grpc::Slice(tail)};
  return grpc::ByteBuffer(parts, tail.empty() ? 2 : 3);
}

Reply StreamContent(const MemoryStore& store, const MemoryServiceOptions& opts,
                    const v1::GetMemoryContentRequest& req) {
  auto m = store.Get(req.memory_id());
  if (!m) return Answer(NotFound());
  const std::string& data = *m->content;
  if (req.has_expected_sha256() && req.expected_sha256() != m->record.original_content_sha256()) {
    return Answer(grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                               "expected_sha256 does not match the stored content"));
  }
  Reply reply;
  auto meta = std::make_unique<v1::GetMemoryContentResponse>();
  *meta->mutable_metadata() = Present(*m, false, false);
  reply.messages.push_back(std::move(meta));
  if (req.metadata_only()) return reply;

  const std::string& fault = opts.contentFault;
  if (fault.empty()) {
    // Frames are cut as the stream drains, so a large memory is never copied
    // into one reply, and each refers to the stored bytes instead of holding
    // a copy of its own.
    if (data.empty()) return reply;
    reply.more = [whole = SliceOf(m->content),
                  pos = size_t{0}]() mutable -> std::optional<grpc::ByteBuffer> {
      if (pos >= whole.size()) return std::nullopt;
      size_t len = std::min(kFrameSize, whole.size() - pos);
      auto f = FrameWire(whole, pos, len);
      pos += len;
      return f;
    };
    return reply;
  }
  if (fault == "empty-frame") reply.messages.push_back(Frame(data, 0, 0, 0));
  size_t end = data.size();
  if (fault == "short" && end > 0) --end;
  size_t pos = 0;
  int64_t skew = 0;
  if (fault == "gap" && end > 1) {
    // One byte, then frames that claim to start one byte further on.
    reply.messages.push_back(Frame(data, 0, 1, 0));
    pos = 1;
    skew = 1;
  }
  size_t frame = fault == "oversize" ? kFrameSize + 1 : kFrameSize;
  while (pos < end) {
    size_t len = std::min(frame, end - pos);
    auto f = Frame(data, pos, len, static_cast<int64_t>(pos) + skew);
    if (fault == "corrupt" && pos + len == end) {
      std::string* c = f->mutable_content();
      (*c)[c->size() - 1] = static_cast<char>((*c)[c->size() - 1] ^ 0x01);
    }
    reply.messages.push_back(std::move(f));
    pos += len;
    frame = kFrameSize;
  }
  if (fault == "extra") reply.messages.push_back(Frame("x", 0, 1, static_cast<int64_t>(end)));
  return reply;
}

// Content of a synthesised memory: a fixed pseudo-random byte sequence.
std::shared_ptr<const std::string> SynthesiseContent(uint64_t size) {
  auto s = std::make_shared<std::string>(size, '\0');
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (uint64_t i = 0; i < size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s->data() + i, &x, std::min<uint64_t>(8, size - i));
  }
  return s;
}

struct BatchProcessing {
  int polls = 2;
  std::string fail, stall, lose;
  int drop = 0;
};

bool ParseBatchProcessing(const std::string& spec, BatchProcessing* out, std::string* why) {
  BatchProcessing bp;
  for (const auto& item : base::Split(spec, ",")) {
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string key = item.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
    try {
      if (key == "polls") {
        bp.polls = std::stoi(value);
      } else if (key == "drop") {
        bp.drop = std::stoi(value);
      } else if (key == "fail") {
        bp.fail = value;
      } else if (key == "stall") {
        bp.stall = value;
      } else if (key == "lose") {
        bp.lose = value;
      } else {
        *why = "unknown --batch-processing setting " + key;
        return false;
      }
    } catch (...) {
      *why = "--batch-processing " + key + " takes a number";
      return false;
    }
  }
  if (out != nullptr) *out = bp;
  return true;
}

// Memories of batch uploads and how often they were polled.
class BatchTracker {
 public:
  explicit BatchTracker(BatchProcessing bp) : bp_(std::move(bp)) {}

  void Track(const v1::Memory& m) {
    std::lock_guard lock(mu_);
    polls_[m.memory_id()] = {0, FileName(m)};
  }

  // Advances a polled memory; false when the poll must answer NOT_FOUND.
  bool Poll(MemoryStore& store, const std::string& id) {
    std::unique_lock lock(mu_);
    auto it = polls_.find(id);
    if (it == polls_.end()) return true;
    const std::string name = it->second.name;
    if (Has(name, bp_.lose)) return false;
    int n = ++it->second.polls;
    lock.unlock();
    v1::ProcessingStatus next = v1::PROCESSING;
    if (!Has(name, bp_.stall) && n >= bp_.polls)
      next = Has(name, bp_.fail) ? v1::FAILED : v1::COMPLETED;
    store.Update(id, [next](v1::Memory& r) {
      r.set_processing_status(next);
      StampNow(&r, "updated_at");
    });
    return true;
  }

  int drop() const { return bp_.drop; }

 private:
  static std::string FileName(const v1::Memory& m) {
    auto it = m.metadata().fields().find("filename");
    return it == m.metadata().fields().end() ? "" : it->second.string_value();
  }
  static bool Has(const std::string& name, const std::string& part) {
    return !part.empty() && name.find(part) != std::string::npos;
  }
  struct entry {
    int polls = 0;
    std::string name;
  };
  BatchProcessing bp_;
  std::mutex mu_;
  std::map<std::string, entry> polls_;
};

}  // namespace

bool ValidBatchProcessing(const std::string& spec, std::string* why) {
  return ParseBatchProcessing(spec, nullptr, why);
}

bool AddSyntheticMemory(MemoryStore& store, const std::string& spec) {
  // "UUID:BYTES"
  size_t colon = spec.rfind(':');
  if (colon == std::string::npos) return false;
  auto id = base::uuidStringToBytes(spec.substr(0, colon));
  if (!id) return false;
  uint64_t size = 0;
  try {
    size = std::stoull(spec.substr(colon + 1));
  } catch (...) {
    return false;
  }
  StoredMemory m;
  m.content = SynthesiseContent(size);
  v1::Memory& r = m.record;
  r.set_memory_id(*id);
  r.set_space_id(std::string(16, '\x11'));
  r.set_content_type("application/octet-stream");
  (*r.mutable_metadata()->mutable_fields())["filename"].set_string_value("synthetic.bin");
  StampNow(&r, "created_at");
  *r.mutable_updated_at() = r.created_at();
  r.set_created_by_id(Actor());
  r.set_updated_by_id(Actor());
  r.set_original_content_length(static_cast<int64_t>(size));
  r.set_original_content_sha256(Sha256Of(*m.content));
  r.set_processing_status(v1::COMPLETED);
  store.Put(std::move(m));
  return true;
}

void RegisterMemoryService(Registry& registry, MemoryStore& store,
                           const MemoryServiceOptions& opts) {
  MemoryStore* s = &store;
  BatchProcessing bp;
  std::string why;
  (void)ParseBatchProcessing(opts.batchProcessing, &bp, &why);
  auto batches = std::make_shared<BatchTracker>(bp);

  AddUnary<v1::CreateMemoryRequest>(registry, kService, "CreateMemory",
                                    [s](const auto&, const auto& req) {
                                      v1::Memory out;
                                      grpc::Status st = s->Create(req, &out);
                                      if (!st.ok()) return Answer(st);
                                      return Answer(Own(std::move(out)));
                                    });

  AddUnary<v1::GetMemoryRequest>(
      registry, kService, "GetMemory", [s, opts](const auto&, const auto& req) {
        auto m = s->Get(req.memory_id());
        if (!m) return Answer(NotFound());
        v1::Memory r = Present(*m, req.include_content(), req.include_processing_history());
        if (opts.contentFault == "bad-digest") {
          r.set_original_content_sha256(r.original_content_sha256().substr(0, 31));
        }
        return Answer(Own(std::move(r)));
      });

  registry.Add(Procedure(kService, "GetMemoryContent"), [s, opts](const Call&,
                                                                  const Requests& reqs) {
    const auto* req =
        reqs.empty() ? nullptr : dynamic_cast<const v1::GetMemoryContentRequest*>(reqs[0].get());
    if (req == nullptr) return Answer(BadArg("no request"));
    return StreamContent(*s, opts, *req);
  });

  AddUnary<v1::DeleteMemoryRequest>(registry, kService, "DeleteMemory",
                                    [s](const auto&, const auto& req) {
                                      if (!s->Delete(req.memory_id())) return Answer(NotFound());
                                      return Answer(Own(google::protobuf::Empty()));
                                    });

  AddUnary<v1::BatchCreateMemoryRequest>(
      registry, kService, "BatchCreateMemory", [s, batches](const auto&, const auto& req) {
        v1::BatchCreateMemoryResponse resp;
        for (const auto& item : req.requests()) {
          v1::MemoryOrStatus* res = resp.add_results();
          v1::Memory out;
          grpc::Status st = s->Create(item, &out, [](v1::Memory& r) {
            r.set_processing_status(v1::PENDING);
            r.clear_processing_history();
          });
          if (st.ok()) {
            batches->Track(out);
            *res->mutable_memory() = std::move(out);
          } else {
            res->mutable_status()->set_code(st.error_code());
            res->mutable_status()->set_message(st.error_message());
          }
        }
        for (int i = 0; i < batches->drop() && resp.results_size() > 0; ++i) {
          resp.mutable_results()->RemoveLast();
        }
        return Answer(Own(std::move(resp)));
      });

  AddUnary<v1::BatchGetMemoryRequest>(
      registry, kService, "BatchGetMemory", [s, batches](const auto&, const auto& req) {
        v1::BatchGetMemoryResponse resp;
        for (const auto& id : req.memory_ids()) {
          v1::MemoryOrStatus* res = resp.add_results();
          bool found = batches->Poll(*s, id);
          auto m = found ? s->Get(id) : std::nullopt;
          if (m) {
            *res->mutable_memory() =
                Present(*m, req.include_content(), req.include_processing_history());
          } else {
            res->mutable_status()->set_code(grpc::StatusCode::NOT_FOUND);
            res->mutable_status()->set_message("memory not found");
          }
        }
        return Answer(Own(std::move(resp)));
      });

  AddUnary<v1::BatchDeleteMemoryRequest>(
      registry, kService, "BatchDeleteMemory", [s](const auto&, const auto& req) {
        v1::BatchDeleteMemoryResponse resp;
        uint32_t total = 0;
        for (int i = 0; i < req.requests_size(); ++i) {
          const v1::DeleteMemorySelector& sel = req.requests(i);
          v1::DeleteResult* res = resp.add_results();
          res->set_request_index(static_cast<uint32_t>(i));
          auto fail = [res](int code, const std::string& why) {
            res->mutable_error()->set_code(code);
            res->mutable_error()->set_message(why);
          };
          if (sel.has_filter_selector()) {
            const auto& f = sel.filter_selector();
            if (f.space_id().size() != 16) {
              fail(grpc::StatusCode::INVALID_ARGUMENT, "space_id must be 16 bytes");
              continue;
            }
            if (!f.has_status_filter() && !f.has_filter()) {
              fail(grpc::StatusCode::INVALID_ARGUMENT, "a filter selector needs a filter");
              continue;
            }
            uint32_t n = s->DeleteMatching(f.space_id(), [&f](const StoredMemory& m) {
              return MatchesStatus(m, f.has_status_filter(), f.status_filter()) &&
                     (!f.has_filter() || MatchesMetadataFilter(m.record, f.filter()));
            });
            res->set_deleted_count(n);
            total += n;
          } else if (sel.has_memory_id()) {
            if (sel.memory_id().size() != 16) {
              fail(grpc::StatusCode::INVALID_ARGUMENT, "memory_id must be 16 bytes");
              continue;
            }
            // A memory that is not there is simply not deleted.
            uint32_t n = s->Delete(sel.memory_id()) ? 1 : 0;
            res->set_deleted_count(n);
            total += n;
          } else {
            fail(grpc::StatusCode::INVALID_ARGUMENT, "empty selector");
          }
        }
        resp.set_total_deleted(total);
        return Answer(Own(std::move(resp)));
      });
}

}  // namespace velmora::standin
