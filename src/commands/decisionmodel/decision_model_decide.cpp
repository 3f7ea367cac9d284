// `decision-model decide`: one decision request from a JSON document.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api/decision_model_service.h"
#include "base/error.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "cli/command.h"
#include "cli/flags.h"
#include "commands/decisionmodel/decision_model.h"
#include "commands/decisionmodel/json_to_proto.h"
#include "state/user_file.h"

namespace velmora::commands::decisionmodel {
namespace {

using cli::Args;
using cli::Command;

// Nesting beyond this is refused before anything recurses over it.
constexpr int kMaxNesting = 512;

// A type of its own, unrelated to the JSON library's exceptions, so parseTree can catch it
// separately and report the nesting limit instead of a syntax error.
struct tooDeep {};

// "[json.exception.parse_error.101] parse error at line 1, column 1: ..." without
// the library's tag.
std::string parseReason(std::string what) {
  if (auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos) {
    what.erase(0, at + 2);
  }
  return what;
}

}  // namespace

namespace {

// Reads through to src, at most limit+1 bytes in all; then reports the end.
class cappedBuf : public std::streambuf {
 public:
  // Borrows src, which must outlive this buffer. Nothing is read until the first underflow.
  cappedBuf(std::streambuf* src, size_t limit) : src_(src), limit_(limit) {}
  // Reliable only after drain() or once the end has been reached; before that it covers just the
  // bytes pulled so far.
  bool over() const { return count_ > limit_; }
  // Reads what is left up to the cap, so that an oversized input is known as
  // such even when the parser stopped early.
  void drain() {
    // Each sbumpc uses up the current block and then calls underflow, which stops at limit+1
    // bytes. Even an endless standard input therefore ends this loop.
    while (sbumpc() != traits_type::eof()) {
    }
  }

 protected:
  // Refills the one block from src. With a limit of 10, an 11-byte input is read in full and
  // count_ becomes 11, so over() is true. A 10-byte input leaves count_ at 10; the next call asks
  // for one more byte, gets none and reports the end with over() false.
  int_type underflow() override {
    if (count_ > limit_) return traits_type::eof();
    // The check above guarantees count_ <= limit_, so the unsigned subtraction cannot wrap and at
    // least one byte is requested. The extra byte past the limit is what tells an input of exactly
    // the limit from a longer one.
    const size_t want = std::min(sizeof buf_, limit_ + 1 - count_);
    const std::streamsize n = src_->sgetn(buf_, static_cast<std::streamsize>(want));
    if (n <= 0) return traits_type::eof();
    count_ += static_cast<size_t>(n);
    setg(buf_, buf_, buf_ + n);
    // Goes through to_int_type so that a 0xFF byte is not mistaken for the end marker.
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  std::streambuf* src_;
  size_t limit_;
  // Bytes taken from src so far, at most limit_ + 1.
  size_t count_ = 0;
  char buf_[1 << 16];
};

// Turns text into a tree and both kinds of exception into a Result, so none of them leaves this
// function. The input is forwarded, which lets the library read a stream piece by piece.
template <typename Input>
Result<nlohmann::json> parseTree(Input&& input) {
  try {
    return nlohmann::json::parse(std::forward<Input>(input),
                                 [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                                   // The library passes the number of enclosing arrays and
                                   // objects, 0 for the outermost value. Throwing here stops the
                                   // parse at once, so the recursive conversion in jsonToProto
                                   // never sees such a tree. Returning true keeps the value.
                                   if (depth > kMaxNesting) throw tooDeep{};
                                   return true;
                                 });
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Wrap("invalid request JSON", Error(parseReason(e.what()))));
  } catch (const tooDeep&) {
    return Fail(Error::Wrap("invalid request JSON",
                            Error(fmt::format("nesting deeper than {} levels", kMaxNesting))));
  }
}

// Takes the tree by value because jsonToProto moves strings out of it while it fills the request.
// The tree is spent afterwards.
Result<v1::DecisionRequest> fromTree(nlohmann::json tree, const std::string& modelID) {
  if (!tree.is_object()) {
    return Fail(Error::Wrap("invalid request JSON", Error("the request must be a JSON object")));
  }
  // Both spellings are tested because jsonToProto accepts a field under its proto name and under
  // its JSON name. Without this check an ID in the document would be silently replaced by the one
  // from the command line.
  for (const char* name : {"decisionModelId", "decision_model_id"}) {
    if (tree.contains(name)) {
      return Failf("remove {} from the request JSON; pass the decision model UUID after 'decide'",
                   name);
    }
  }
  v1::DecisionRequest req;
  if (auto st = jsonToProto(tree, &req); !st) {
    return Fail(Error::Wrap("invalid request JSON", st.error()));
  }
  // Set after the conversion; modelID is the decoded form of the command-line UUID, not its text.
  req.set_decision_model_id(modelID);
  return req;
}

// The document parsed straight from in, never held as one text: the size
// check first, then the document's own checks.
Result<v1::DecisionRequest> decodeFromStream(std::streambuf* in, const std::string& modelID) {
  cappedBuf capped(in, kMaxDecisionRequestBytes);
  std::istream stream(&capped);
  auto tree = parseTree(stream);
  // Must come before over() is asked. A syntax error near the start stops the parser early, and
  // without the drain an oversized file would be reported as bad JSON.
  capped.drain();
  // Tested before the parse result: the cap cuts an oversized document short, so its parse error
  // would only describe the cut.
  if (capped.over()) return Fail("request JSON exceeds 64 MiB; reduce the input size");
  if (!tree) return std::unexpected(tree.error());
  return fromTree(std::move(*tree), modelID);
}

}  // namespace

// Checks the ID before touching any input, so a mistyped UUID fails without waiting on standard
// input or opening the file. A path of "-" means standard input; everything else is opened as a
// file.
Result<v1::DecisionRequest> readDecisionRequest(Command& cmd, const std::string& rawID,
                                                const std::string& path) {
  auto id = base::uuidStringToBytes(rawID);
  if (!id) return WrapErr("decision model ID must be a UUID", id.error());
  if (path == "-") return decodeFromStream(cmd.In().rdbuf(), *id);
  state::UserFileStream file(path);
  if (!file.is_open()) {
    return WrapErr("cannot open the request file", base::OsError("open", path, file.OpenError()));
  }
  // The file stays open for the whole call, since the decoder reads through its buffer; the result
  // holds no reference to it.
  return decodeFromStream(file.rdbuf(), *id);
}

std::unique_ptr<Command> newDecisionModelDecideCommand() {
  auto cmd = std::make_unique<Command>(Command::Spec{
      .use = "decide <decision-model-id>",
      .short_help = "Send questions to a decision model and print JSON answers",
      .long_help =
          "Send one decision request to a decision model. The request uses the model's saved\n"
          "credentials and settings.\n"
          "\n"
          "The request comes from a JSON file, or from standard input with --input -. It holds\n"
          "state, questions and optional attachments. Put the model's UUID after 'decide' and\n"
          "keep decisionModelId out of the JSON.\n"
          "\n"
          "State and contents: {\"text\":\"hello\"} is plain text; a jsonValue member holds a "
          "JSON\n"
          "value as text, so a large number keeps its precision.\n"
          "\n"
          "Question types: choice (select an option), score (rate against ordered levels), noul\n"
          "(estimate the probability of true) and box (locate an object in an image). Run\n"
          "'velmora decision-model get <decision-model-id>' to see which types the model\n"
          "supports. Drux requires instructions for every question.\n"
          "\n"
          "Media needs a kind (such as DECISION_MEDIA_KIND_IMAGE), a mimeType and base64 data.\n"
          "The complete input may be at most 64 MiB.\n"
          "\n"
          "Answers print as JSON. Confidence values mean different things at different\n"
          "providers. Each call may incur provider charges; the request is sent once and not\n"
          "retried.",
      .example = "  # Send a request file\n"
                 "  velmora decision-model decide 2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13 --input "
                 "request.json\n"
                 "\n"
                 "  # Pipe a one-question request\n"
                 "  echo '{\"state\":{\"text\":\"hello\"},\"questions\":{\"friendly\":{"
                 "\"instructions\":{\"text\":\"Is the greeting friendly?\"},\"noul\":{"
                 "\"trueCriterion\":{\"text\":\"friendly\"},\"falseCriterion\":{\"text\":"
                 "\"unfriendly\"}}}}}' | \\\n"
                 "    velmora decision-model decide 2c7e9f41-5b3d-4a8e-9c16-0f4d2b6a8e13 --input -",
      .args = cli::ExactArgs(1),
      .calls = {.services = {"DecisionModelService"}, .from_json = true},
  });
  struct options {
    std::string input;
    std::chrono::nanoseconds timeout = std::chrono::seconds(60);
  };
  // The flags write into these options and run reads them after this function has returned, so
  // they are held by the command rather than being locals.
  auto& o = cmd->Keep<options>();
  cmd->Flags().StringVar(&o.input, "input", "", "", "JSON request file, or - for stdin");
  cmd->Flags().DurationVar(&o.timeout, "timeout", "", std::chrono::seconds(60),
                           "Maximum time to wait for a response (0 disables the CLI timeout; "
                           "server limits still apply)");
  cmd->MustMarkFlagRequired("input");
  cmd->MutableSpec().run = [&o](Command& c, const Args& a) -> Status {
    // Only negative values are refused. Zero goes on to invokeDecisionModel unchanged and stands
    // for no CLI timeout, as the flag's help says.
    if (o.timeout.count() < 0) {
      return Fail("--timeout must be zero or a positive duration, such as 30s");
    }
    auto req = readDecisionRequest(c, a[0], o.input);
    if (!req) return std::unexpected(req.error());
    // The lambda names the one service call to make; the timeout, the action name and the raw ID
    // text travel beside it. The request is already complete at this point, so every local input
    // error has been returned before the call.
    auto reply = invokeDecisionModel<v1::DecisionResponse, v1::DecisionRequest>(
        c, o.timeout, "decide", a[0], *req,
        [](api::DecisionModelServiceClient& s, const net::Context& ctx,
           const v1::DecisionRequest& r) { return s.Decide(ctx, r); });
    if (!reply) return std::unexpected(reply.error());
    // The first dereference opens the Result, the second reaches the response it holds.
    return writeDecisionModelJSON(c, **reply);
  };
  return cmd;
}

}  // namespace velmora::commands::decisionmodel
