// The stand-in's memories: records, their content bytes, the chunks the
// stand-in cut them into and their processing history, kept in memory and
// safe to use from every handler thread at once.
//
// The stand-in "processes" a memory as soon as it is stored: the record comes
// back COMPLETED with a one-job, one-attempt processing history, and the
// content (when it is valid UTF-8 text) is cut into chunks of the requested
// size (512 bytes by default, or the whole content for "none").
//
// One MemoryStore serves every MemoryService handler; main.cpp owns it and
// hands it to each Register function that needs it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/support/status.h>

#include "velmora/v1/memory.pb.h"

namespace velmora::standin {

// One stored memory. `record` never carries original_content (the bytes are
// in `content`), but always carries original_content_length/_sha256 and the
// processing history; handlers strip what the request did not ask for.
struct StoredMemory {
  velmora::v1::Memory record;
  std::shared_ptr<const std::string> content;  // never null
  std::vector<velmora::v1::MemoryChunk> chunks;
};

class MemoryStore {
 public:
  // Stores a memory from a create request: the client's memory_id when set
  // (ALREADY_EXISTS when taken, INVALID_ARGUMENT when not 16 bytes), else a
  // new one; INVALID_ARGUMENT for a space_id that is not 16 bytes. On OK,
  // *out (when given) is the stored record with its processing history.
  // `initial`, when given, may change the new record before it is stored (a
  // batch upload starts its memories as PENDING, say).
  grpc::Status Create(const velmora::v1::CreateMemoryRequest& req, velmora::v1::Memory* out,
                      const std::function<void(velmora::v1::Memory&)>& initial = {});

  // Changes the stored record in place; false when there is none.
  bool Update(const std::string& memoryId, const std::function<void(velmora::v1::Memory&)>& change);

  // Stores a memory with the given content directly (the stand-in's own
  // synthesised memories); replaces one with the same ID.
  void Put(StoredMemory m);

  // A copy of the memory (content shared, not copied), or nullopt.
  std::optional<StoredMemory> Get(const std::string& memoryId) const;

  // Copies of the memories for which keep is true (all when keep is empty),
  // in creation order. spaceId "" means every space.
  std::vector<StoredMemory> List(const std::string& spaceId,
                                 const std::function<bool(const StoredMemory&)>& keep = {}) const;

  // Removes one memory; false when there was none.
  bool Delete(const std::string& memoryId);

  // Removes the memories of spaceId for which match is true; returns how many.
  uint32_t DeleteMatching(const std::string& spaceId,
                          const std::function<bool(const StoredMemory&)>& match);

 private:
  static std::string DuplicateKey(const velmora::v1::Memory& r);
  void Forget(const StoredMemory& m);  // drops m from duplicates_ (mu_ held)

  mutable std::mutex mu_;
  std::map<std::string, int> duplicates_;  // DuplicateKey -> memories with it
  std::vector<std::string> order_;         // memory IDs in creation order
  std::map<std::string, StoredMemory> memories_;
};

// Helpers the memory handlers share.

// SHA-256 of data (32 raw bytes).
std::string Sha256Of(const std::string& data);

// The chunks the stand-in cuts content into for a memory (see above).
std::vector<velmora::v1::MemoryChunk> CutIntoChunks(const std::string& memoryId,
                                                    const std::string& content,
                                                    const velmora::v1::Memory& record);

// The metadata filter expression the stand-in understands, for delete and
// list: "key = value" (or "key == value", value optionally quoted) compared
// with the string form of the metadata value; "" matches everything, any
// other form matches nothing.
bool MatchesMetadataFilter(const velmora::v1::Memory& record, const std::string& filter);

}  // namespace velmora::standin
