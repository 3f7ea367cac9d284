/*
 * Creates quick-start runs and converts them to and from the JSON kept in receipts. NewRun
 * combines a plan, a recipe and the space template into one step per kind; RunToJSON and its
 * helpers write the result in a fixed key order, and DecodeRunJSON reads it back through one
 * reader per type. The two directions must agree on key names: the readers refuse unknown keys, so
 * a key added only to the writer makes new receipts unreadable. Decoding checks syntax, types and
 * number ranges, while the receipt rules are left to validateRun.
 */
#include "quickstart/run.h"

#include <algorithm>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/nesting.h"
#include "base/text.h"
#include "base/uuid.h"
#include "quickstart/receipts.h"
#include "quickstart/recipes.h"

namespace velmora::quickstart {

using nlohmann::ordered_json;

// Both the key and its value must match; a resource that has the label with another value does not
// count as marked.
bool HasQuickStartLabel(const LabelMap& labels) {
  auto it = labels.find(std::string(kQuickStartLabel));
  return it != labels.end() && it->second == kQuickStartLabelValue;
}

bool ValidStatus(std::string_view status) {
  return std::find(Statuses.begin(), Statuses.end(), status) != Statuses.end();
}

// Returns the first step of that kind, or null. The pointer refers into Steps, so adding or
// removing steps can leave it dangling.
Step* Run::FindStep(std::string_view kind) {
  for (Step& s : Steps) {
    if (s.Kind == kind) return &s;
  }
  return nullptr;
}

const Step* Run::FindStep(std::string_view kind) const {
  for (const Step& s : Steps) {
    if (s.Kind == kind) return &s;
  }
  return nullptr;
}

// Keeps the message text, records the given error as the cause and attaches the code as a detail,
// which is where codeOf looks for it.
Error MakeAPIError(std::string_view code, Error err) {
  // Copied out first, because the next statement moves err away.
  std::string text = err.message();
  Error e = Error::WithCause(std::move(text), std::move(err));
  e.set_detail(std::make_shared<APIError>(std::string(code)));
  return e;
}

// An error that carries no APIError detail, for example a local failure, is reported as the
// unknown code.
std::string codeOf(const Error& err) {
  if (const APIError* a = err.As<APIError>()) return a->Code;
  return std::string(kCodeUnknown);
}

// ---- encoding ---------------------------------------------------------------------------

namespace {

// Empty text is left out of the JSON. Reading a missing key leaves the member at its default, so
// leaving it out loses nothing as long as that default is empty.
void putText(ordered_json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
// The same convention for numbers: a 0 is not written, so a reader of the file cannot tell 0 from
// "not given".
void putInt(ordered_json& o, const char* key, int64_t v) {
  if (v != 0) o[key] = v;
}

}  // namespace

// An ordered_json keeps the order of insertion, so the order of these statements is the order of
// keys in the receipt. Kind and name are written even when empty; the remaining members appear
// only when they hold something. Every key here needs its counterpart in readSpec.
ordered_json SpecToJSON(const Spec& s) {
  ordered_json o = ordered_json::object();
  o["kind"] = s.Kind;
  o["name"] = s.Name;
  putText(o, "provider", s.Provider);
  putText(o, "model", s.Model);
  putText(o, "endpoint", s.Endpoint);
  putText(o, "apiPath", s.APIPath);
  putInt(o, "dimensions", s.Dimensions);
  putText(o, "distribution", s.Distribution);
  putInt(o, "maxSequenceLength", s.MaxSequenceLength);
  putInt(o, "maxContextLength", s.MaxContextLength);
  if (!s.Modalities.empty()) o["modalities"] = s.Modalities;
  putText(o, "geminiBackend", s.GeminiBackend);
  putText(o, "geminiProject", s.GeminiProject);
  putText(o, "geminiLocation", s.GeminiLocation);
  putText(o, "dashscopeDialect", s.DashscopeDialect);
  putText(o, "embedderId", s.EmbedderID);
  putInt(o, "chunkSize", s.ChunkSize);
  putInt(o, "chunkOverlap", s.ChunkOverlap);
  if (!s.Labels.empty()) {
    ordered_json labels = ordered_json::object();
    for (const auto& [k, v] : s.Labels) labels[k] = v;  // std::map: sorted
    o["labels"] = std::move(labels);
  }
  putText(o, "description", s.Description);
  return o;
}

ordered_json PlanToJSON(const Plan& p) {
  ordered_json o = ordered_json::object();
  o["provider"] = p.Provider;
  o["spaceName"] = p.SpaceName;
  o["withSpace"] = p.WithSpace;
  return o;
}

ordered_json StepToJSON(const Step& s) {
  ordered_json o = ordered_json::object();
  o["kind"] = s.Kind;
  o["spec"] = SpecToJSON(s.Spec);
  o["status"] = s.Status;
  putText(o, "resourceId", s.ResourceID);
  putText(o, "requestedId", s.RequestedID);
  // The two flags are written even when false, unlike the optional texts around them.
  o["createdByRun"] = s.CreatedByRun;
  o["keyVerified"] = s.KeyVerified;
  putText(o, "reusedFrom", s.ReusedFrom);
  putInt(o, "latencyMs", s.LatencyMS);
  putText(o, "failureKind", s.FailureKind);
  putText(o, "error", s.Error);
  return o;
}

// Steps are written even as an empty array, while warnings disappear when there are none. Each
// step nests its full spec, so the receipt holds what was planned and not just its outcome.
ordered_json RunToJSON(const Run& r) {
  ordered_json o = ordered_json::object();
  o["version"] = r.Version;
  o["runId"] = r.ID;
  o["serverUrl"] = r.ServerURL;
  o["plan"] = PlanToJSON(r.Plan);
  o["startedAt"] = base::FormatRFC3339Nano(r.StartedAt);
  o["updatedAt"] = base::FormatRFC3339Nano(r.UpdatedAt);
  o["phase"] = r.Phase;
  ordered_json steps = ordered_json::array();
  for (const Step& s : r.Steps) steps.push_back(StepToJSON(s));
  o["steps"] = std::move(steps);
  if (!r.Warnings.empty()) o["warnings"] = r.Warnings;
  return o;
}

std::string EncodeRun(const Run& run) {
  std::string text = base::WriteJSON(RunToJSON(run), base::JSONStyle{2, true});
  // Removes at most one final line feed, so a caller that wants the text to end in one has to add
  // it.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// ---- strict decoding -----------------------------------------------------------------------

namespace {

using nlohmann::json;

// The end of the JSON value that starts at pos (after blanks), found by
// bracket matching outside strings; the value itself is checked by the
// parser.
size_t endOfFirstValue(std::string_view text) {
  // Returns an offset just past the value, or the text size when the value is unterminated or the
  // text is blank. For {"a":"}"} x it returns 9: the brace inside the string is not counted, and
  // the x is left for the trailing-data check.
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  if (i >= text.size()) return text.size();
  if (text[i] == '"') {
    for (++i; i < text.size(); ++i) {
      if (text[i] == '\\') {
        // Steps over the escaped character, so that a \" inside the string does not end it.
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return text.size();
  }
  if (text[i] != '{' && text[i] != '[') {
    // A number or bare word runs up to a blank, a quote or an opening bracket. Closing brackets
    // and commas do not stop it, so 12} goes to the parser in one piece instead of passing as 12
    // with something after it.
    while (i < text.size() && !blank(text[i]) && text[i] != '{' && text[i] != '[' &&
           text[i] != '"') {
      ++i;
    }
    return i;
  }
  // Depth goes up on an opening bracket and down on a closing one; {"a":[1]} counts 1, 2, 1, 0 and
  // stops at the last brace. Kinds of brackets are not compared here, which is left to the parser.
  int depth = 0;
  const size_t close = base::ScanJSONBrackets(text, i, [&depth](size_t, bool opens) {
    depth += opens ? 1 : -1;
    return !opens && depth == 0;
  });
  return close < text.size() ? close + 1 : text.size();
}

// The word for a JSON type in error messages; the default case covers signed, unsigned and
// floating-point numbers alike.
const char* typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// A string given for the plan's flag reads "cannot unmarshal string into field plan.withSpace of
// type bool".
Error typeError(const json& v, std::string_view field, std::string_view want) {
  return Error(
      fmt::format("cannot unmarshal {} into field {} of type {}", typeName(v), field, want));
}

// Calls fn(key, value) for each member of an object whose key names one of
// the defined keys (matched without regard to letter case), with the
// defined spelling; any other key fails.
template <typename Fn>
Status forMembers(const json& obj, std::string_view where,
                  std::initializer_list<std::string_view> keys, Fn&& fn) {
  // Members are visited in the sorted key order of the JSON object. If both "Kind" and "kind"
  // occur, each matches the same defined key and "kind", which sorts later, is applied last. The
  // first error from fn ends the walk, leaving earlier members already stored.
  if (!obj.is_object()) return Fail(typeError(obj, where, "object"));
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    std::string_view found;
    for (std::string_view k : keys) {
      if (base::EqualFold(k, it.key())) {
        found = k;
        break;
      }
    }
    // None of the key lists contains an empty key, so an empty match can only mean that nothing
    // matched.
    if (found.empty()) return Failf("unknown field {}", base::Quote(it.key()));
    VELMORA_TRY(fn(found, it.value()));
  }
  return Ok();
}

// A null counts as absent: the target keeps its earlier value and no error is raised. The other
// readers treat null in the same way.
Status readText(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(typeError(v, field, "string"));
  out = v.get<std::string>();
  return Ok();
}

Status readBool(const json& v, std::string_view field, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Fail(typeError(v, field, "bool"));
  out = v.get<bool>();
  return Ok();
}

// Accepts whole numbers that fit T. A JSON number written with a fraction or exponent, such as
// 1.0, is parsed as floating point and refused, even when its value is whole.
template <typename T>
Status readInt(const json& v, std::string_view field, T& out) {
  if (v.is_null()) return Ok();
  const char* want = sizeof(T) == 4 ? "int32" : "int64";
  // The library's integer test is also true for unsigned values, so those are excluded here and
  // get a comparison of their own. That avoids converting a value above the int64 range to a
  // signed one before it is checked.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    int64_t n = v.get<int64_t>();
    if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) {
      return Fail(typeError(v, field, want));
    }
    out = static_cast<T>(n);
    return Ok();
  }
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    // For an int32 field, 2147483647 passes and 2147483648 is refused rather than wrapping to a
    // negative number.
    if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Fail(typeError(v, field, want));
    }
    out = static_cast<T>(n);
    return Ok();
  }
  return Fail(typeError(v, field, want));
}

Status readTextList(const json& v, std::string_view field, std::vector<std::string>& out) {
  if (v.is_null()) return Ok();
  if (!v.is_array()) return Fail(typeError(v, field, "array"));
  // The list replaces what was there. A null element leaves s empty, so it is kept as an empty
  // text and the positions of the others do not shift.
  out.clear();
  for (const json& e : v) {
    std::string s;
    VELMORA_TRY(readText(e, field, s));
    out.push_back(std::move(s));
  }
  return Ok();
}

// Label keys are free text, so they are stored exactly as written, with letter case kept and none
// refused as unknown. A label whose value is null becomes an empty text.
Status readLabels(const json& v, LabelMap& out) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return Fail(typeError(v, "spec.labels", "map"));
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    VELMORA_TRY(readText(it.value(), "spec.labels", s));
    out[it.key()] = std::move(s);
  }
  return Ok();
}

// The text must parse as an RFC 3339 timestamp; a parse error is passed on as it is, without the
// field name.
Status readTime(const json& v, std::string_view field, base::Timestamp& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(typeError(v, field, "timestamp"));
  auto t = base::ParseRFC3339(v.get<std::string>());
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

// Matches each defined key to one member and its expected type. An absent key leaves its member
// alone, which is how values omitted by SpecToJSON come back as defaults.
Status readSpec(const json& v, Spec& s) {
  if (v.is_null()) return Ok();
  return forMembers(v, "spec",
                    {"kind",
                     "name",
                     "provider",
                     "model",
                     "endpoint",
                     "apiPath",
                     "dimensions",
                     "distribution",
                     "maxSequenceLength",
                     "maxContextLength",
                     "modalities",
                     "geminiBackend",
                     "geminiProject",
                     "geminiLocation",
                     "dashscopeDialect",
                     "embedderId",
                     "chunkSize",
                     "chunkOverlap",
                     "labels",
                     "description"},
                    [&](std::string_view k, const json& x) -> Status {
                      if (k == "kind") return readText(x, "spec.kind", s.Kind);
                      if (k == "name") return readText(x, "spec.name", s.Name);
                      if (k == "provider") return readText(x, "spec.provider", s.Provider);
                      if (k == "model") return readText(x, "spec.model", s.Model);
                      if (k == "endpoint") return readText(x, "spec.endpoint", s.Endpoint);
                      if (k == "apiPath") return readText(x, "spec.apiPath", s.APIPath);
                      if (k == "dimensions") return readInt(x, "spec.dimensions", s.Dimensions);
                      if (k == "distribution")
                        return readText(x, "spec.distribution", s.Distribution);
                      if (k == "maxSequenceLength") {
                        return readInt(x, "spec.maxSequenceLength", s.MaxSequenceLength);
                      }
                      if (k == "maxContextLength")
                        return readInt(x, "spec.maxContextLength", s.MaxContextLength);
                      if (k == "modalities")
                        return readTextList(x, "spec.modalities", s.Modalities);
                      if (k == "geminiBackend")
                        return readText(x, "spec.geminiBackend", s.GeminiBackend);
                      if (k == "geminiProject")
                        return readText(x, "spec.geminiProject", s.GeminiProject);
                      if (k == "geminiLocation")
                        return readText(x, "spec.geminiLocation", s.GeminiLocation);
                      if (k == "dashscopeDialect") {
                        return readText(x, "spec.dashscopeDialect", s.DashscopeDialect);
                      }
                      if (k == "embedderId") return readText(x, "spec.embedderId", s.EmbedderID);
                      if (k == "chunkSize") return readInt(x, "spec.chunkSize", s.ChunkSize);
                      if (k == "chunkOverlap")
                        return readInt(x, "spec.chunkOverlap", s.ChunkOverlap);
                      if (k == "labels") return readLabels(x, s.Labels);
                      // forMembers passes on only keys from the list above, so description is the
                      // one left here. A key added to the list without its own test would be read
                      // into Description.
                      return readText(x, "spec.description", s.Description);
                    });
}

// A null step is accepted and leaves s as it was; judging whether such a step makes sense is not
// done here.
Status readStep(const json& v, Step& s) {
  if (v.is_null()) return Ok();
  return forMembers(v, "steps",
                    {"kind", "spec", "status", "resourceId", "requestedId", "createdByRun",
                     "keyVerified", "reusedFrom", "latencyMs", "failureKind", "error"},
                    [&](std::string_view k, const json& x) -> Status {
                      if (k == "kind") return readText(x, "steps.kind", s.Kind);
                      if (k == "spec") return readSpec(x, s.Spec);
                      if (k == "status") return readText(x, "steps.status", s.Status);
                      if (k == "resourceId") return readText(x, "steps.resourceId", s.ResourceID);
                      if (k == "requestedId")
                        return readText(x, "steps.requestedId", s.RequestedID);
                      if (k == "createdByRun")
                        return readBool(x, "steps.createdByRun", s.CreatedByRun);
                      if (k == "keyVerified")
                        return readBool(x, "steps.keyVerified", s.KeyVerified);
                      if (k == "reusedFrom") return readText(x, "steps.reusedFrom", s.ReusedFrom);
                      if (k == "latencyMs") return readInt(x, "steps.latencyMs", s.LatencyMS);
                      if (k == "failureKind")
                        return readText(x, "steps.failureKind", s.FailureKind);
                      // The remaining key is error; as in readSpec, a new key needs its own test
                      // before this line.
                      return readText(x, "steps.error", s.Error);
                    });
}

Status readPlan(const json& v, Plan& p) {
  if (v.is_null()) return Ok();
  return forMembers(v, "plan", {"provider", "spaceName", "withSpace"},
                    [&](std::string_view k, const json& x) -> Status {
                      if (k == "provider") return readText(x, "plan.provider", p.Provider);
                      if (k == "spaceName") return readText(x, "plan.spaceName", p.SpaceName);
                      // The key left over is withSpace.
                      return readBool(x, "plan.withSpace", p.WithSpace);
                    });
}

Status readRun(const json& v, Run& r) {
  // Cleared first, so a document without a version ends up with 0 and not with a value the Run
  // held before.
  r.Version = 0;
  return forMembers(v, "run",
                    {"version", "runId", "serverUrl", "plan", "startedAt", "updatedAt", "phase",
                     "steps", "warnings"},
                    [&](std::string_view k, const json& x) -> Status {
                      if (k == "version") return readInt(x, "version", r.Version);
                      if (k == "runId") return readText(x, "runId", r.ID);
                      if (k == "serverUrl") return readText(x, "serverUrl", r.ServerURL);
                      if (k == "plan") return readPlan(x, r.Plan);
                      if (k == "startedAt") return readTime(x, "startedAt", r.StartedAt);
                      if (k == "updatedAt") return readTime(x, "updatedAt", r.UpdatedAt);
                      if (k == "phase") return readText(x, "phase", r.Phase);
                      if (k == "warnings") return readTextList(x, "warnings", r.Warnings);
                      // From here on the key is steps, the only one not tested above.
                      if (x.is_null()) return Ok();
                      if (!x.is_array()) return Fail(typeError(x, "steps", "array"));
                      r.Steps.clear();
                      for (const json& e : x) {
                        Step s;
                        // Each step is decoded into a fresh object, so nothing carries over from
                        // one to the next. The first bad step fails the whole run.
                        VELMORA_TRY(readStep(e, s));
                        r.Steps.push_back(std::move(s));
                      }
                      return Ok();
                    });
}

}  // namespace

// Splits off the first JSON value, parses and decodes it, and only then looks at what follows, so
// a fault inside the value is reported before trailing data. For {} {} the value ends at offset 2,
// decodes to an empty run, and the brace at offset 3 gives ErrTrailingData. Blanks after the value
// are accepted.
Result<Run> DecodeRunJSON(std::string_view text) {
  const size_t end = endOfFirstValue(text);
  std::string_view first = text.substr(0, end);
  if (base::TrimSpace(first).empty()) return Fail("unexpected end of JSON input");
  auto parsed = base::ParseJSON(first);
  if (!parsed) {
    // Syntax errors are cut down to their reason; other parser errors are returned unchanged, so
    // callers can still recognise them.
    if (!parsed.error().Is(base::ErrJSONSyntax)) return Fail(parsed.error());
    return Fail(std::string(base::JSONErrorReason(parsed.error().message())));
  }
  json doc = std::move(*parsed);
  Run run;
  // A null document leaves every field empty, which validation refuses.
  run.Version = 0;
  if (!doc.is_null()) VELMORA_TRY(readRun(doc, run));
  for (size_t i = end; i < text.size(); ++i) {
    char c = text[i];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return Fail(Error::From(ErrTrailingData));
    }
  }
  return run;
}

// ---- run creation ---------------------------------------------------------------------------

Result<std::string> NewResourceID() {
  // A failure to get random bytes is returned, so no run or resource proceeds with a made-up ID.
  auto bytes = base::NewRandomUUIDBytes();
  if (!bytes) return Fail(bytes.error());
  return base::uuidBytesToString(*bytes);
}

// Checks the server URL and the provider before asking for an ID, so bad input uses none up. The
// ID and the time come from sources, which lets a caller supply fixed ones. Nothing is saved or
// sent here; the result is only a plan in memory.
Result<Run> NewRun(std::string_view serverURL, const Plan& plan, const RunSources& sources) {
  auto url = CanonicalServerURL(serverURL);
  if (!url) return Fail(url.error());
  auto recipe = GetRecipe(plan.Provider);
  if (!recipe) return Fail(recipe.error());

  std::string spaceName(base::TrimSpace(plan.SpaceName));
  // A name of blanks alone counts as missing and gets the default; otherwise the trimmed name is
  // used in both the plan and the space spec.
  if (spaceName.empty()) spaceName = kDefaultSpaceName;

  auto id = sources.newID();
  if (!id) return WrapErr("allocate quick-start run ID", id.error());

  // Read once, so both timestamps and the day in the descriptions agree even when the clock passes
  // midnight during the call.
  const base::Timestamp now = sources.now();
  Run run;
  run.Version = receiptVersion;
  run.ID = *id;
  run.ServerURL = *url;
  // Stores the parsed provider, so a plan that said "openrouter" is recorded as OPEN_ROUTER.
  run.Plan = Plan{recipe->Provider, spaceName, plan.WithSpace};
  run.StartedAt = now;
  run.UpdatedAt = now;
  run.Phase = kPhasePlanned;

  // The day is taken in UTC, so it can differ from the user's local date. Month and day are padded
  // to two digits, with 5 written as 05.
  const base::CivilTime day = base::ToCivilUTC(now);
  const std::string description =
      fmt::format("Set up by Quick start on {:04d}-{:02d}-{:02d}", day.year, day.month, day.day);

  // Paired with Kinds by index, so both must list embedder, LLM, reranker and space in the same
  // order, and Kinds must not outgrow this array. For Gemini entries 1 and 2 are empty.
  std::array<std::optional<Spec>, 4> specs = {recipe->Embedder, recipe->LLM, recipe->Reranker,
                                              SpaceSpec(spaceName, "")};
  for (size_t i = 0; i < Kinds.size(); ++i) {
    Step step;
    step.Kind = Kinds[i];
    // A kind the provider does not offer still gets a step, with only the kind filled in its spec
    // and the status unavailable, so every run has one step for each entry of Kinds.
    step.Spec.Kind = Kinds[i];
    step.Status = kStatusUnavailable;
    if (specs[i]) {
      step.Spec = *specs[i];
      // Added next to the quick-start marker, so a resource can be traced to the run that planned
      // it.
      step.Spec.Labels[std::string(kRunLabel)] = run.ID;
      step.Spec.Description = description;
      step.Status = kStatusPlanned;
      // A space the user did not ask for keeps its complete spec and differs only in status.
      if (step.Kind == kKindSpace && !plan.WithSpace) step.Status = kStatusSkipped;
    }
    run.Steps.push_back(std::move(step));
  }
  return run;
}

}  // namespace velmora::quickstart
