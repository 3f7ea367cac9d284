// One step of a pass: settle what an earlier pass left behind, adopt a found
// resource that can serve, or create one under an ID saved beforehand; then
// test it through the server.
#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "net/context.h"
#include "quickstart/engine.h"
#include "quickstart/receipts.h"
#include "quickstart/run.h"

namespace velmora::quickstart {
namespace {

constexpr const char* kNotPermitted =
    "Your Velmora credentials do not permit creating this resource";
constexpr const char* kNoID = "Could not allocate a resource ID";
constexpr const char* kOtherID =
    "Velmora returned a different resource ID; inspect the server before retrying";
constexpr const char* kInvalidID = "Velmora returned an invalid resource identifier";
constexpr const char* kReconcileFailed = "Could not reconcile the earlier create: ";
constexpr const char* kNotOurs =
    "The recorded UUID does not identify a resource created by this run";
constexpr const char* kChanged =
    "The resource configuration changed after this run; inspect it before retrying";
constexpr const char* kDifferentKey =
    "This run's resource holds a different key; start a new quick start to use another key";
constexpr const char* kKeyRejected = "The provider rejected the API key. Check the key and retry. ";

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

bool listsEmbedder(const Resource& r, const std::string& embedderID) {
  return std::find(r.EmbedderIDs.begin(), r.EmbedderIDs.end(), embedderID) != r.EmbedderIDs.end();
}

struct Reusable {
  Resource resource;
  bool verified = false;
};

}  // namespace

bool Matches(const Spec& candidate, const Spec& wanted) {
  if (candidate.Kind != wanted.Kind || candidate.Provider != wanted.Provider) return false;
  if (candidate.Model != wanted.Model) return false;
  if (trimSlashes(candidate.Endpoint) != trimSlashes(wanted.Endpoint)) return false;
  if (trimSlashes(candidate.APIPath) != trimSlashes(wanted.APIPath)) return false;
  if (wanted.Kind == kKindEmbedder && (candidate.Dimensions != wanted.Dimensions ||
                                       candidate.Distribution != wanted.Distribution)) {
    return false;
  }
  if (!wanted.GeminiBackend.empty() && (candidate.GeminiBackend != wanted.GeminiBackend ||
                                        candidate.GeminiProject != wanted.GeminiProject ||
                                        candidate.GeminiLocation != wanted.GeminiLocation)) {
    return false;
  }
  if (!wanted.DashscopeDialect.empty() && candidate.DashscopeDialect != wanted.DashscopeDialect) {
    return false;
  }
  return true;
}

bool sameSpaceName(std::string_view actual, std::string_view requested) {
  if (actual == requested) return true;
  if (actual.size() < requested.size() + 2 || !actual.starts_with(requested) ||
      actual[requested.size()] != '-') {
    return false;
  }
  std::string_view rest = actual.substr(requested.size() + 1);
  return std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string uniqueName(std::string_view base, const std::vector<Resource>& resources) {
  std::set<std::string> taken;
  for (const Resource& r : resources) taken.insert(base::ToLower(r.Name));
  std::string name(base);
  for (int n = 1; taken.count(base::ToLower(name)) != 0; ++n) {
    name = fmt::format("{}-{}", base, n);
  }
  return name;
}

Result<bool> Execution::reconcile(std::string_view kind) {
  const Step s = step(kind);
  if (s.RequestedID.empty()) return false;
  auto found = client().Get(ctx_, std::string(kind), s.RequestedID);
  if (!found) {
    if (codeOf(found.error()) == kCodeNotFound) {
      VELMORA_TRY(patch(kind, [](Step& st) {
        st.ResourceID.clear();
        st.CreatedByRun = false;
      }));
      return false;
    }
    VELMORA_TRY(fail(kind, kStatusUnknown, kFailureUnknown,
                     std::string(kReconcileFailed) + found.error().message()));
    return true;
  }
  if (found->ID != s.RequestedID || !OwnedByRun(*found, run_.ID)) {
    VELMORA_TRY(fail(kind, kStatusFailed, kFailureResourceChanged, kNotOurs));
    return true;
  }
  if (!Matches(*found, s.Spec) ||
      (kind == kKindSpace && !listsEmbedder(*found, s.Spec.EmbedderID))) {
    VELMORA_TRY(fail(kind, kStatusFailed, kFailureResourceChanged, kChanged));
    return true;
  }
  bool keyMatches = true;
  if (kind != kKindSpace) {
    auto stored = client().ReadKey(ctx_, std::string(kind), found->ID);
    keyMatches = false;
    if (stored && stored->has_value()) {
      if (**stored != key_) {
        VELMORA_TRY(fail(kind, kStatusFailed, kFailureDifferentKey, kDifferentKey));
        return true;
      }
      keyMatches = true;
    }
  }
  auto adopted = adopt(kind, *found, true);
  if (!adopted) return std::unexpected(adopted.error());
  if (*adopted) VELMORA_TRY(verify(kind, true, keyMatches));
  return true;
}

Result<bool> Execution::adopt(std::string_view kind, const Resource& resource, bool owned) {
  if (!validID(resource.ID)) {
    VELMORA_TRY(fail(kind, kStatusUnknown, kFailureUnknown, kInvalidID));
    return false;
  }
  const std::string from(owned                                 ? kReusedRun
                         : HasQuickStartLabel(resource.Labels) ? kReusedQuickStart
                                                               : kReusedExisting);
  VELMORA_TRY(patch(kind, [&](Step& st) {
    st.ResourceID = resource.ID;
    st.Spec.Name = resource.Name;
    st.CreatedByRun = owned;
    st.KeyVerified = false;
    st.Status = kStatusTesting;
    st.FailureKind.clear();
    st.Error.clear();
    st.ReusedFrom = from;
  }));
  return true;
}

Status Execution::verify(std::string_view kind, bool reused, bool keyMatches) {
  const std::string done(reused ? kStatusReused : kStatusSucceeded);
  if (kind == kKindSpace) return patch(kind, [&](Step& st) { st.Status = done; });
  const Step s = step(kind);
  auto probe = client().Ping(ctx_, std::string(kind), s.ResourceID);
  if (!probe) {
    const std::string code = codeOf(probe.error());
    const bool denied = code == kCodePermissionDenied || code == kCodeUnauthenticated;
    return fail(kind, kStatusFailed, denied ? kFailurePingDenied : kFailureUnreachable,
                probe.error().message());
  }
  std::string failure = probe->Status;
  if (failure.empty() || failure == "pending") failure = kFailureUnreachable;
  std::string message = redact(probe->Message, key_);
  if (failure == kFailureAuthError) {
    message = std::string(base::TrimSpace(kKeyRejected + message));
  }
  return patch(kind, [&](Step& st) {
    st.LatencyMS = probe->LatencyMS;
    if (probe->Status == "ok") {
      st.Status = done;
      st.KeyVerified = keyMatches;
      return;
    }
    st.Status = kStatusFailed;
    st.FailureKind = failure;
    st.Error = redact(message, key_);
    st.KeyVerified = false;
  });
}

Status Execution::provision(std::string_view kind, bool permitted) {
  Step s = step(kind);
  if (s.Status == kStatusUnavailable || s.Status == kStatusSkipped) return Ok();
  auto interrupted = [&] {
    auto err = ctx_.Err();
    return fail(kind, kStatusBlocked, kFailureInterrupted,
                err ? std::string(net::ErrCanceled.text) : err.error().message());
  };
  if (ctx_.Done()) return interrupted();
  if (!permitted) return fail(kind, kStatusFailed, kFailurePermissionDenied, kNotPermitted);

  auto handled = reconcile(kind);
  if (!handled) return std::unexpected(handled.error());
  if (*handled) return Ok();
  s = step(kind);

  std::vector<Resource> listed;
  if (auto all = client().List(ctx_, std::string(kind)); all) {
    listed = std::move(*all);
  } else {
    VELMORA_TRY(
        warning(fmt::format("Could not list {}s for reuse: {}", kind, all.error().message())));
  }

  std::vector<Resource> adoptable;
  if (s.RequestedID.empty()) {
    if (kind == kKindSpace) {
      std::string spaceName;
      {
        std::lock_guard lock(mu_);
        spaceName = run_.Plan.SpaceName;
      }
      for (const Resource& r : listed) {
        if (HasQuickStartLabel(r.Labels) && sameSpaceName(r.Name, spaceName) &&
            listsEmbedder(r, s.Spec.EmbedderID)) {
          auto adopted = adopt(kind, r, false);
          if (!adopted) return std::unexpected(adopted.error());
          if (*adopted) return verify(kind, true, true);
          return Ok();
        }
      }
    } else {
      // Candidates: labelled matches first, then unlabelled ones, in list order.
      std::vector<const Resource*> candidates;
      for (bool labelled : {true, false}) {
        for (const Resource& r : listed) {
          if (HasQuickStartLabel(r.Labels) == labelled && Matches(r, s.Spec))
            candidates.push_back(&r);
        }
      }
      std::optional<Reusable> choice;
      for (const Resource* c : candidates) {
        auto stored = client().ReadKey(ctx_, std::string(kind), c->ID);
        if (!stored || !stored->has_value()) {
          adoptable.push_back(*c);
          if (!choice && HasQuickStartLabel(c->Labels)) choice = Reusable{*c, false};
        } else if (**stored == key_) {
          choice = Reusable{*c, true};
          adoptable.clear();
          break;
        }
      }
      if (choice) {
        auto adopted = adopt(kind, choice->resource, false);
        if (!adopted) return std::unexpected(adopted.error());
        if (*adopted) return verify(kind, true, choice->verified);
        return Ok();
      }
    }
  }

  if (ctx_.Done()) return interrupted();
  std::string requested = s.RequestedID;
  if (requested.empty()) {
    auto id = NewResourceID();
    if (!id) return fail(kind, kStatusFailed, kFailureCreateFailed, kNoID);
    requested = *id;
  }
  Spec spec = s.Spec;
  spec.Name = uniqueName(spec.Name, listed);
  VELMORA_TRY(patch(kind, [&](Step& st) {
    st.RequestedID = requested;
    st.Spec = spec;
    st.Status = kStatusCreating;
  }));
  // The create leaves only once the receipt names its ID.
  VELMORA_TRY(durable());

  auto created = client().Create(ctx_, spec, requested, key_);
  if (created) {
    if (created->ID != requested) return fail(kind, kStatusUnknown, kFailureUnknown, kOtherID);
    VELMORA_TRY(patch(kind, [&](Step& st) {
      st.ResourceID = created->ID;
      st.CreatedByRun = true;
      st.KeyVerified = false;
      st.Status = kStatusTesting;
      st.ReusedFrom.clear();
      st.FailureKind.clear();
      st.Error.clear();
      if (!created->Name.empty()) st.Spec.Name = created->Name;
    }));
    return verify(kind, false, true);
  }
  const std::string code = codeOf(created.error());
  if (code == kCodeConflict) {
    auto again = reconcile(kind);
    if (!again) return std::unexpected(again.error());
    if (*again) return Ok();
    if (kind != kKindSpace && adoptable.size() == 1) {
      VELMORA_TRY(patch(kind, [](Step& st) { st.RequestedID.clear(); }));
      auto adopted = adopt(kind, adoptable.front(), false);
      if (!adopted) return std::unexpected(adopted.error());
      if (*adopted) return verify(kind, true, false);
      return Ok();
    }
  }
  return fail(kind, code == kCodeUnknown ? kStatusUnknown : kStatusFailed, std::string(code),
              created.error().message());
}

}  // namespace velmora::quickstart
