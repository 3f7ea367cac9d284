// `velmora doctor llm|embedder|reranker <raw-url>`: the whole run, from the
// pasted URL to the report.
#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/interrupt.h"
#include "base/text.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/doctor/doctor.h"
#include "commands/doctor/doctor_url.h"
#include "commands/families.h"
#include "commands/shared/credential_flags.h"
#include "commands/shared/provider_vocab.h"
#include "env/env.h"
#include "net/context.h"

namespace velmora::commands::doctor {

namespace {

using cli::Command;

// Printed whenever the parsed URL had a query, in verbose mode or not. The text does not repeat
// the query itself.
constexpr const char* doctorDiscardedQueryWarning =
    "endpoint query parameters were discarded because they may contain credentials; the "
    "original URL may remain in shell history. Use --cred-api-key-prompt and rotate any exposed "
    "key";

// One instance serves all three subcommands: the root command owns it, the flags write into it,
// and each run callback reads it by reference.
struct doctorOptions {
  doctorSettings s;
  shared::CredentialFlagSet creds;
  shared::geminiEndpointFlagValues gemini;  // on `doctor embedder` only
};

// Changing any one of these counts as supplying credentials, which doctorResolveProbeCredentials
// then accepts for DashScope and Gemini alone.
const char* const kCredFlags[] = {"cred-api-key", "cred-api-key-file", "cred-api-key-prompt",
                                  "cred-gcp",     "cred-gcp-scope",    "cred-gcp-quota"};

// Checks flag combinations before calling creds.Build, so a contradictory command line is rejected
// without resolving a secret. No credentials is a normal outcome and gives an empty value;
// credentials that cannot be used for the provider are an error.
Result<doctorProbeCredentials> doctorResolveProbeCredentials(Command& cmd, const doctorOptions& o,
                                                             const std::string& rawHint) {
  const std::string hint = base::ToUpper(base::TrimSpace(rawHint));
  const doctorSettings& s = o.s;
  bool given = false;
  for (const char* f : kCredFlags) given = given || cmd.Changed(f);
  // A non-blank API key in the environment counts as given for Gemini only. For other providers
  // the variable is not looked at here, so having it set does not trigger the
  // unsupported-credential error below.
  if (hint == "GEMINI" &&
      !base::TrimSpace(env::Of(cmd).lookupEnv(shared::kCredAPIKeyEnv)).empty()) {
    given = true;
  }
  if (s.activeDialectProbe) {
    if (s.noProbe) return Fail("--probe-dialect cannot be combined with --no-probe");
    if (s.maxProbe <= 0) return Fail("--probe-dialect requires --max-probe greater than zero");
    if (hint != "DASHSCOPE")
      return Fail("--probe-dialect is supported only for DashScope endpoints");
    if (base::TrimSpace(s.model).empty()) return Fail("--probe-dialect requires --model");
  }
  if (!given) {
    if (s.activeDialectProbe) return Fail("--probe-dialect requires API key credentials");
    return doctorProbeCredentials{};
  }
  if (hint != "DASHSCOPE" && hint != "GEMINI") {
    return Fail("credential flags are supported only for authenticated DashScope or Gemini probes");
  }
  if (hint == "GEMINI") {
    if (s.noProbe) return Fail("gemini credential probing cannot be combined with --no-probe");
    if (s.maxProbe <= 0) {
      return Fail("gemini credential probing requires --max-probe greater than zero");
    }
  }
  auto auth = o.creds.Build(cmd);
  if (!auth) return std::unexpected(auth.error());
  // Build has two ways to come back without credentials: an error, handled above, and a successful
  // but empty result, handled here. Both must be ruled out before the double dereference.
  if (!*auth) return Fail("credential flags did not resolve to usable credentials");
  const v1::EndpointAuthentication& a = **auth;
  // A secret made of whitespace is treated as absent and ends at the final error. The returned key
  // is a trimmed copy, so it does not depend on the lifetime of auth.
  if (a.has_api_key() && a.api_key().has_inline_secret() &&
      !base::TrimSpace(a.api_key().inline_secret()).empty()) {
    return doctorProbeCredentials{.apiKey =
                                      std::string(base::TrimSpace(a.api_key().inline_secret()))};
  }
  if (a.has_gcp_adc()) {
    if (hint == "DASHSCOPE") return Fail("--probe-dialect requires API key credentials");
    return doctorProbeCredentials{.gcpADC = true};
  }
  return Fail("credential flags did not resolve to a supported probe credential");
}

// Outcomes are tested in order of precedence: transport error, confirmed, model or access problem,
// then merely reachable. The first that applies decides the line, so a result with Err set is
// shown as FAIL whatever its other fields say.
void printProbe(std::ostream& out, const doctorCandidate& c, const doctorSettings& s,
                const std::string& hint) {
  // No result means probing was switched off, or this candidate was not reached, for example
  // because it lay beyond the --max-probe limit. Verbose output tells these apart; normal output
  // stays silent.
  if (!c.Probe) {
    if (s.verbose) {
      out << "  probe:        " << (s.noProbe || s.maxProbe <= 0 ? "<skipped>" : "<not attempted>")
          << "\n";
    }
    return;
  }
  const doctorProbeResult& p = *c.Probe;
  const std::string d = doctorFormatDuration(p.Duration);
  // A status code of 0 stands for no HTTP status and is left out of the line.
  auto statusPart = [&] { return p.StatusCode != 0 ? fmt::format(", HTTP {}", p.StatusCode) : ""; };
  auto detailLines = [&] {
    if (!p.Details.empty()) out << "  probe_detail: " << base::EscapeControls(p.Details) << "\n";
    out << "  probed_url:   " << base::EscapeControls(p.TargetURL) << "\n";
  };
  if (p.Err) {
    out << fmt::format("  probe:        FAIL ({}): {}\n", d,
                       base::EscapeControls(p.Err->message()));
    return;
  }
  if (p.Confirmed) {
    out << fmt::format("  probe:        {} ({}{}", hint == "DASHSCOPE" ? "VERIFIED" : "CONFIRMED",
                       d, statusPart());
    // A 401 or 403 can still be a confirmed endpoint, so the short output adds why the request was
    // refused. Verbose output leaves this to the detail lines.
    if (!s.verbose && (p.StatusCode == 401 || p.StatusCode == 403)) out << ", auth required";
    out << ")\n";
    if (s.verbose) detailLines();
    return;
  }
  if (p.ModelUnavailable || p.AccessDenied) {
    out << fmt::format("  probe:        {} ({}{})\n",
                       p.AccessDenied ? "ACCESS DENIED" : "MODEL UNAVAILABLE", d, statusPart());
    detailLines();
    return;
  }
  // An answer that confirms nothing is hidden in normal output, except for DashScope and Gemini,
  // where the uncertain result is reported along with its details.
  if (s.verbose || hint == "DASHSCOPE" || hint == "GEMINI") {
    out << fmt::format("  probe:        {} ({}{}) (not confirmed)\n",
                       hint == "DASHSCOPE" ? "INCONCLUSIVE" : "REACHABLE", d, statusPart());
    detailLines();
  }
}

// Runs in stages: parse, settle the provider, resolve credentials, fingerprint, generate and trim
// candidates, probe, rank, print. Output starts after the last stage that can fail, so an error or
// interrupt leaves no partial report.
Status runDoctor(Command& cmd, doctorKind kind, const doctorOptions& o, const std::string& raw) {
  const doctorSettings& s = o.s;
  std::string_view text = base::TrimSpace(raw);
  // Quotes are peeled off each end independently and need not match, so nested or one-sided
  // quoting from a paste is accepted. Input consisting only of quotes becomes empty and is
  // rejected below.
  while (!text.empty() && (text.front() == '"' || text.front() == '\'' || text.front() == '`')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == '"' || text.back() == '\'' || text.back() == '`')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return Fail("raw url is required");
  auto parsed = doctorParseRawURL(text);
  if (!parsed) return std::unexpected(parsed.error());
  const doctorURL& u = parsed->url;

  providerHint ph;
  const bool overridden = !s.provider.empty();
  // An explicit --provider skips inference entirely, so no inference notes exist in that case.
  if (overridden) {
    ph.hint = base::ToUpper(base::TrimSpace(s.provider));
  } else {
    ph = doctorInferProviderHint(kind, u);
  }
  std::string hint = ph.hint;
  // Kept apart from the general notes because these are also printed as warnings if the provider
  // is still unknown at the end.
  const std::vector<std::string> providerNotes = ph.notes;

  std::optional<doctorGeminiSelection> gemini;
  // Resolved before the credentials, since the check that follows them needs the chosen backend.
  // For any other provider or kind, a Gemini endpoint flag is an error and is not silently
  // ignored.
  if (hint == "GEMINI" && kind == shared::kKindEmbedder) {
    auto sel = resolveGeminiSelection(cmd, o.gemini, u);
    if (!sel) return std::unexpected(sel.error());
    gemini = *sel;
  } else if (o.gemini.anyChanged(cmd)) {
    return Fail("gemini endpoint flags require an embedder endpoint with provider GEMINI");
  }
  auto creds = doctorResolveProbeCredentials(cmd, o, hint);
  if (!creds) return std::unexpected(creds.error());
  // Backend 2 is the one the report prints as google-cloud. It works with ADC, so an API key could
  // not test it.
  if (gemini && gemini->Backend == 2 && !creds->apiKey.empty()) {
    return Fail(
        "gemini Google Cloud uses server-side ADC; API key credentials can probe only the "
        "Developer API backend");
  }

  std::chrono::nanoseconds limit = s.timeout;
  // Dialect probes get 30 seconds in place of the 2-second default, but a --timeout set by the
  // user is respected.
  if (s.activeDialectProbe && !cmd.Changed("timeout")) limit = std::chrono::seconds(30);
  // A registered seam replaces the way the HTTP client is built; without one, the real client is
  // made with access to the environment lookup.
  const auto* seam = env::Of(cmd).Seam<doctorHTTPClientSeam>();
  auto client = seam ? seam->make(limit, s.insecure)
                     : doctorBuildHTTPClientWithTimeout(limit, s.insecure, env::Of(cmd).lookupEnv);
  const net::Context ctx = env::Of(cmd).ctx;
  const std::string model(base::TrimSpace(s.model));
  // A signal ends the probes at once; nothing is printed of a half-run.
  auto interrupted = [&ctx]() -> Status {
    if (ctx.Done()) return Fail(Error(base::kInterruptedText, ErrorKind::kCanceled));
    return Ok();
  };

  std::optional<doctorFingerprintResult> fp;
  if (!s.noProbe && hint != "DASHSCOPE" && hint != "GEMINI") {
    auto got = doctorFingerprint(ctx, *client, kind, u, model, s.timeout);
    // Checked before the error in got, so that an interrupted fingerprint is reported as a
    // cancellation and not as a network failure. The same order is used after the candidate
    // probes.
    VELMORA_TRY(interrupted());
    if (!got) return std::unexpected(got.error());
    fp = std::move(*got);
    // The fingerprint may fill in a missing provider but does not replace one that was given or
    // inferred. Candidates are generated after this, so they benefit from the new hint.
    if (hint.empty()) {
      auto [upgraded, note] = doctorUpgradeProviderHint(kind, *fp);
      hint = upgraded;
      if (note) fp->Notes.push_back(*note);
    }
  }
  std::vector<std::string> notes = parsed->notes;
  notes.insert(notes.end(), providerNotes.begin(), providerNotes.end());
  if (fp) notes.insert(notes.end(), fp->Notes.begin(), fp->Notes.end());
  if (s.verbose) notes.push_back("tip: use --cred-api-key '-' to read from stdin");

  auto list = doctorGenerateCandidatesForModelAndGemini(kind, hint, u, model, gemini);
  // Duplicates and hidden entries are removed before probing, so they do not use up the
  // --max-probe allowance.
  list = doctorDedupCandidates(std::move(list));
  list = doctorFilterCandidatesForDisplay(kind, hint, std::move(list), s.verbose);
  // With credentials in hand, Gemini candidates that need the other kind are dropped: ADC keeps
  // those marked adc, a key keeps those marked api-key. Candidates without Gemini data pass
  // through.
  if (!creds->apiKey.empty() || creds->gcpADC) {
    std::vector<doctorCandidate> kept;
    for (auto& c : list) {
      if (!c.Gemini || (creds->gcpADC && c.Gemini->Auth == "adc") ||
          (!creds->apiKey.empty() && c.Gemini->Auth == "api-key")) {
        kept.push_back(std::move(c));
      }
    }
    list = std::move(kept);
  }
  if (list.empty()) {
    // Uses the display form of the URL, as the report header does, instead of echoing the raw
    // argument.
    return Failf("no candidates generated from {}", base::Quote(doctorURLForDisplay(&u)));
  }

  std::optional<std::string> diagnosis;
  const bool dashscope = hint == "DASHSCOPE";
  // DashScope is contacted only when --probe-dialect asks for it; other providers are probed by
  // default.
  if (!s.noProbe && s.maxProbe > 0 && (!dashscope || s.activeDialectProbe)) {
    // The allowance is shared. With --max-probe 16 and 3 candidates, n is 3 and the remaining 13
    // are passed to the DashScope probe for its regional fallbacks.
    const size_t n = std::min<size_t>(static_cast<size_t>(std::max(s.maxProbe, 0)), list.size());
    if (dashscope) {
      auto outcome = doctorProbeDashScope(ctx, kind, *client, u, list, n, s.maxProbe - int(n),
                                          model, creds->apiKey, limit, s.timeout);
      diagnosis = outcome.diagnosis;
      // An alternate found by the probe becomes the sole suggestion in normal output, while
      // verbose output lists it with the originals.
      if (outcome.alternate) {
        if (s.verbose) {
          list.push_back(std::move(*outcome.alternate));
        } else {
          list = {std::move(*outcome.alternate)};
        }
      }
    } else {
      // These point into list, so list must not grow or be reassigned until the probes have
      // finished; a reallocation would leave them dangling.
      std::vector<doctorCandidate*> probed;
      for (size_t i = 0; i < n; ++i) probed.push_back(&list[i]);
      Status probedAll =
          doctorProbeCandidatesWithCredentials(ctx, kind, *client, probed, *creds, s.timeout);
      VELMORA_TRY(interrupted());
      VELMORA_TRY(probedAll);
    }
  }
  // Also covers the DashScope branch, which returns an outcome and has no interrupt check of its
  // own. This is the last exit before printing.
  VELMORA_TRY(interrupted());
  doctorRankCandidates(list);

  std::ostream& out = cmd.Out();
  out << fmt::format("Doctor kind={} raw={}\n", kind, base::Quote(doctorURLForDisplay(&u)));
  if (overridden) {
    out << fmt::format("Provider: {} (override)\n", hint);
  } else if (!hint.empty()) {
    out << fmt::format("Provider: {} (inferred)\n", hint);
  } else {
    out << "Provider: <unknown>; rerun with --provider TYPE before using a create suggestion\n";
  }
  if (!u.rawQuery.empty()) out << "Warning: " << doctorDiscardedQueryWarning << "\n";
  if (hint.empty()) {
    for (const auto& n : providerNotes) out << "Warning: " << n << "\n";
  }
  if (creds->gcpADC && hint == "GEMINI") {
    out << "Warning: local Doctor cannot verify the Velmora server's ambient ADC; create the "
           "embedder, then use velmora ping to test server-side credentials\n";
  }
  if (fp && !fp->Engine.empty()) out << "Fingerprint: " << fp->Engine << "\n";
  if (diagnosis) out << "Diagnosis: " << *diagnosis << "\n";
  if (s.verbose && !notes.empty()) {
    out << "Notes:\n";
    for (const auto& n : notes) out << "  - " << base::EscapeControls(n) << "\n";
  }
  out << "\n";

  size_t shown = list.size();
  // Zero or a negative --max prints everything. With the default of 2 and five candidates, the
  // first two after ranking are shown.
  if (s.maxOutput > 0 && static_cast<size_t>(s.maxOutput) < list.size()) shown = s.maxOutput;
  for (size_t i = 0; i < shown; ++i) {
    const doctorCandidate& c = list[i];
    out << fmt::format("[{}]\n", i + 1);
    out << "  endpoint_url: " << c.EndpointURL << "\n";
    if (!c.APIPath.empty()) {
      // Spells out which path the server would fill in, so that an omitted api_path is not
      // mistaken for a missing one.
      out << "  api_path:     " << c.APIPath << "\n";
    } else if (auto def = doctorDefaultAPIPath(kind, hint)) {
      out << "  api_path:     <omit> (defaults to " << *def << ")\n";
    } else {
      out << "  api_path:     <omit>\n";
    }
    printProbe(out, c, s, hint);
    if (c.DashScopeAPIDialect) {
      out << "  dashscope_api_dialect: " << shared::dashScopeDialectName(*c.DashScopeAPIDialect);
      if (!c.DialectConfidence.empty()) out << " (" << c.DialectConfidence << ")";
      out << "\n";
    }
    if (c.Gemini) {
      const bool cloud = c.Gemini->Backend == 2;
      out << "  gemini_api_backend: " << (cloud ? "google-cloud" : "developer") << "\n";
      if (!c.Gemini->ProjectID.empty())
        out << "  gemini_project_id:  " << c.Gemini->ProjectID << "\n";
      if (!c.Gemini->Location.empty())
        out << "  gemini_location:    " << c.Gemini->Location << "\n";
      out << "  credential_kind:    " << c.Gemini->Auth << "\n";
      if (!cloud && c.Gemini->Auth == "adc") {
        out << "  credential_note:    Developer ADC needs an effective quota project; ambient ADC "
               "may provide it, or set --cred-gcp-quota explicitly\n";
      }
    }
    if (s.verbose && !c.Notes.empty()) {
      out << "  notes:\n";
      for (const auto& n : c.Notes) out << "    - " << n << "\n";
    }
    auto lines = doctorSuggestedCreateCommandLines(kind, hint, c, model);
    // The heading is printed only if there is a command to put under it.
    if (!lines.empty()) {
      out << "  create_cmd:\n";
      for (const auto& l : lines) out << "    " << l << "\n";
    }
    out << "\n";
  }
  return {};
}

// The callback holds a reference to o, so o has to outlive the command; NewDoctorCommand ensures
// this by storing it in the root. ExactArgs(1) is what makes args[0] valid.
CommandPtr newKindCommand(doctorKind kind, const char* use, const char* shortHelp,
                          doctorOptions& o) {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = use,
      .short_help = shortHelp,
      .args = cli::ExactArgs(1),
      .calls = {.waits = true},
  });
  cmd->MutableSpec().run = [kind, &o](Command& c, const cli::Args& args) {
    c.SilenceUsage();
    return runDoctor(c, kind, o, args[0]);
  };
  return cmd;
}

}  // namespace
}  // namespace velmora::commands::doctor

namespace velmora::commands {

// Builds the root with its shared flags, then one subcommand per kind. The subcommands differ in
// kind and help text, and the embedder also has the Gemini flags.
CommandPtr NewDoctorCommand() {
  using namespace doctor;
  auto root = std::make_unique<cli::Command>(cli::Command::Spec{
      .use = "doctor",
      .short_help = commands::kDoctorShortHelp,
      .long_help =
          "Suggest {endpoint_url, api_path} pairs by trying pragmatic heuristics against a raw "
          "provider URL.\n\n"
          "This command is intentionally CLI-only and may include semantic \"best guess\" "
          "suggestions (e.g.\n"
          "splitting /embeddings out of the URL) that do NOT belong in server-side "
          "persistence/inference code.",
  });
  // Must come before the flag registrations, which store pointers to its fields. Keeping it in the
  // root ties its lifetime to the command tree.
  auto& o = root->Keep<doctorOptions>();
  auto& f = root->PersistentFlags();
  f.StringVar(&o.s.provider, "provider", "", "",
              "Optional provider override (rare). If omitted, doctor infers provider from "
              "hostname/path when possible (e.g. api.voyageai.com -> VOYAGE)");
  f.StringVar(&o.s.model, "model", "", "",
              "Optional model identifier. If provided, doctor attempts best-effort checks (e.g. "
              "/v1/models, /api/tags, /info) to see whether the model appears to exist on the "
              "target.");
  f.DurationVar(&o.s.timeout, "timeout", "", std::chrono::seconds(2),
                "Per-candidate probe timeout");
  f.BoolVar(&o.s.insecure, "insecure", "", false,
            "Skip TLS certificate verification (for dev/self-signed endpoints)");
  f.BoolVar(&o.s.noProbe, "no-probe", "", false,
            "Do not attempt network probes; print suggestions only");
  f.BoolVar(&o.s.verbose, "verbose", "", false, "Print verbose notes and probe details");
  f.IntVar(&o.s.maxOutput, "max", "", 2, "Max suggestions to print");
  f.IntVar(&o.s.maxProbe, "max-probe", "", 16,
           "Max candidate and regional fallback probes (0 means probe none)");
  f.BoolVar(&o.s.activeDialectProbe, "probe-dialect", "", false,
            "Actively verify DashScope dialects and, after HTTP 401, official regional hosts "
            "(may incur provider usage)");
  o.creds.AddPersistentFlags(*root);
  root->AddCommand(
      newKindCommand(shared::kKindLLM, "llm <raw-url>", "Doctor LLM endpoint_url/api_path", o));
  auto embedder = newKindCommand(shared::kKindEmbedder, "embedder <raw-url>",
                                 "Doctor embedder endpoint_url/api_path", o);
  // Added while embedder still owns the command; the next statement moves it into the root and
  // leaves this pointer null.
  o.gemini.addFlags(*embedder, shared::GeminiFlagUse::kDoctor);
  root->AddCommand(std::move(embedder));
  root->AddCommand(newKindCommand(shared::kKindReranker, "reranker <raw-url>",
                                  "Doctor reranker endpoint_url/api_path", o));
  return root;
}

}  // namespace velmora::commands
