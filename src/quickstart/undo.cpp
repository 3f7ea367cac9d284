// The undo: removes from the server what a run created, and nothing else, in
// reverse step order so that a space goes before the embedder it is bound to.
#include "quickstart/engine.h"

namespace velmora::quickstart {
namespace {

Status undo(Execution& x) {
  VELMORA_TRY(x.change([](Run& run) { run.Phase = kPhaseRollingBack; }));
  for (std::string_view kind : {kKindSpace, kKindReranker, kKindLLM, kKindEmbedder}) {
    VELMORA_TRY(x.remove(kind));
  }
  bool left = false;
  for (std::string_view kind : {kKindEmbedder, kKindLLM, kKindReranker, kKindSpace}) {
    const Step s = x.step(kind);
    if (!s.RequestedID.empty() && s.Status != kStatusRemoved &&
        (s.ResourceID.empty() || s.ResourceID == s.RequestedID)) {
      left = true;
    }
  }
  // Every removal saved before the final phase is set, and that phase too
  // before the undo returns.
  VELMORA_TRY(x.durable());
  VELMORA_TRY(
      x.change([&](Run& run) { run.Phase = left ? kPhaseRollbackIncomplete : kPhaseRolledBack; }));
  VELMORA_TRY(x.durable());
  if (left) return std::unexpected(Error::From(ErrIncomplete));
  return Ok();
}

}  // namespace

Status Engine::Undo(const net::Context& ctx, Run& run) const {
  auto started = startCall(*this, run, ctx);
  if (!started) return std::unexpected(started.error());
  Execution x(*this, run, "", started->first, started->second);
  x.saveBehind();
  return leaveCall(x, undo(x), kPhaseRollingBack, kPhaseRollbackIncomplete);
}

}  // namespace velmora::quickstart
