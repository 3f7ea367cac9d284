// A server text that quotes a secret the command sent (a provider key, an
// enrollment token, the API key) shows "[REDACTED]" in its place, before it is
// escaped, stored or printed: the secrets here hold a control character and a
// quote, which the escaping would otherwise change past recognition.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "e2e/models_test_util.h"
#include "standin/launch.h"
#include "support/run.h"
#include "velmora/v1/decision_model.pb.h"
#include "velmora/v1/embedder.pb.h"
#include "velmora/v1/llm.pb.h"
#include "velmora/v1/reranker.pb.h"
#include "velmora/v1/space.pb.h"
#include "velmora/v1/user.pb.h"

namespace velmora::testing {
namespace {

constexpr const char* kID = "6a7b8c9d-0e1f-4a2b-8c3d-4e5f6a7b8c9d";
// The hex escape ends at the t of "tail" because t is no hex digit. A tail that began with a to f
// or a digit would be drawn into the escape and change the byte.
const std::string kProviderKey = "sk-SECRET'1\"23\x01tail";

// No trace of the key in the text: neither as sent nor in an escaped form.
void expectNoSecret(const std::string& text, const std::string& where) {
  for (const char* part : {"SECRET", "x01tail", "u0001tail"}) {
    EXPECT_EQ(text.find(part), std::string::npos) << where << "\n" << text;
  }
}

// The method is given as "Service/Method" and gets the package prefix here, so
// "LLMService/CreateLLM" becomes "velmora.v1.LLMService/CreateLLM". Code 3 is gRPC's
// INVALID_ARGUMENT. Building the scenario as JSON lets the message hold quotes and control bytes,
// which dump() escapes.
standin::StandIn failing(const std::string& method, const std::string& message) {
  return standin::StandIn(
      {.scenario = nlohmann::json{{"methods",
                                   {{"velmora.v1." + method, {{"code", 3}, {"message", message}}}}}}
                       .dump()});
}

// Covers create and update for the four kinds of model that take a provider key. The argument
// lists leave out the key option, which the loop adds in the same way to each.
TEST(SecretRedaction, ProviderKeyQuotedByTheServer) {
  const std::string id = kID;
  struct Case {
    std::string method;
    std::vector<std::string> args;
  } cases[] = {
      {"EmbedderService/CreateEmbedder",
       {"embedder", "create", "--display-name", "e", "--provider-type", "openai", "--endpoint-url",
        "https://api.example.test", "--model-identifier", "m", "--dimensionality", "8"}},
      {"EmbedderService/UpdateEmbedder", {"embedder", "update", id}},
      {"LLMService/CreateLLM",
       {"llm", "create", "--display-name", "l", "--provider-type", "openai", "--endpoint-url",
        "https://api.example.test/v1", "--model-identifier", "gpt-4o"}},
      {"LLMService/UpdateLLM", {"llm", "update", id}},
      {"RerankerService/CreateReranker",
       {"reranker", "create", "--display-name", "r", "--provider-type", "cohere", "--endpoint-url",
        "https://api.example.test", "--model-identifier", "m"}},
      {"RerankerService/UpdateReranker", {"reranker", "update", id}},
      {"DecisionModelService/CreateDecisionModel",
       {"decision-model", "create", "--display-name", "d", "--provider", "seno", "--endpoint-url",
        "http://127.0.0.1:8700", "--model", "m", "--configuration", "{}"}},
      {"DecisionModelService/UpdateDecisionModel", {"decision-model", "update", id}},
  };
  // Taken by non-const reference because the loop appends to the case's own arguments.
  for (auto& c : cases) {
    const std::string where = ::testing::PrintToString(c.args);
    // The message holds a placeholder, not the key itself. The text expected below can only appear
    // if {api_key} was first replaced by the key and the key then redacted.
    auto server = failing(c.method, "bad key {api_key} (was {api_key})");
    ASSERT_TRUE(server.ok()) << server.error();
    ModelRun run;
    run.server = server.url("http");
    // The dash makes the command take the key from standard input, where the next line supplies it
    // with a closing newline.
    c.args.insert(c.args.end(), {"--cred-api-key", "-"});
    auto r = run.Run(c.args, kProviderKey + "\n");
    EXPECT_EQ(r.status, 1) << where << "\n" << r.err;
    // The key is quoted twice in one message, so replacing just the first occurrence would fail
    // here.
    EXPECT_NE(r.err.find("bad key [REDACTED] (was [REDACTED])"), std::string::npos) << where << "\n"
                                                                                    << r.err;
    expectNoSecret(r.out + r.err, where);
  }
}

// The secret as a server that echoes its input would quote it: raw, in a
// JSON string and in %q form.
std::string echoOf(const std::string& secret) {
  const std::string json = nlohmann::json(secret).dump();
  return "raw " + secret + " json " + json.substr(1, json.size() - 2) + " q " +
         base::Quote(secret) + " end";
}

// Every string field of msg and of the messages below it (the first member
// of a oneof, map keys and values, one element of a list) set to text, every
// bytes field to a well-formed identifier.
void fillStrings(google::protobuf::Message& msg, const std::string& text,
                 std::set<std::string> path = {}) {
  using FD = google::protobuf::FieldDescriptor;
  const auto* d = msg.GetDescriptor();
  // The path holds the message types between the root and this message. A type met again below
  // itself is left empty, which ends the recursion for self-referring messages. Because the set is
  // passed by value, two sibling fields of the same type are both filled. Types under "google."
  // are left empty too, since several of them have a JSON form of their own that arbitrary text
  // would not fit.
  if (d->full_name().starts_with("google.") || !path.insert(d->full_name()).second) return;
  const auto* r = msg.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* f = d->field(i);
    // Setting a second member of a oneof would clear the first. Numbers, booleans and enums are
    // not set by this function, so a oneof that starts with one of them gets its first string,
    // bytes or message member instead.
    if (f->containing_oneof() != nullptr && r->HasOneof(msg, f->containing_oneof())) continue;
    // Must come before the message check, because a map field is also a repeated message field to
    // reflection. Keys and values that are not strings keep their defaults.
    if (f->is_map()) {
      auto* entry = r->AddMessage(&msg, f);
      const FD* key = f->message_type()->map_key();
      const FD* value = f->message_type()->map_value();
      if (key->type() == FD::TYPE_STRING) entry->GetReflection()->SetString(entry, key, text);
      if (value->type() == FD::TYPE_STRING) entry->GetReflection()->SetString(entry, value, text);
      continue;
    }
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      // The submessage is created before the recursive call, so a message that the call declines
      // to fill is still present in the reply, only empty.
      auto* sub = f->is_repeated() ? r->AddMessage(&msg, f) : r->MutableMessage(&msg, f);
      fillStrings(*sub, text, path);
      continue;
    }
    if (f->cpp_type() != FD::CPPTYPE_STRING) continue;
    // The C++ type is the same for string and bytes fields, so the declared type decides. Sixteen
    // bytes is the length of a binary UUID; the echoed text would have the wrong length for one.
    const std::string v = f->type() == FD::TYPE_STRING ? text : std::string(16, '\x11');
    if (f->is_repeated()) {
      r->AddString(&msg, f, v);
    } else {
      r->SetString(&msg, f, v);
    }
  }
}

// Builds a reply of the given type with the echo in its string fields and returns it as JSON for a
// scenario. The adjust function runs after the filling, so it can take back what fillStrings set.
// EXPECT is used because ASSERT needs a function that returns void.
template <class Reply>
nlohmann::json echoingReply(const std::string& secret, void (*adjust)(Reply&) = nullptr) {
  Reply reply;
  fillStrings(reply, echoOf(secret));
  if (adjust != nullptr) adjust(reply);
  std::string json;
  EXPECT_TRUE(google::protobuf::util::MessageToJsonString(reply, &json).ok());
  return nlohmann::json::parse(json);
}

void noServerRawKey(v1::CompleteUserEnrollmentResponse& r) {
  // fillStrings has put the echoed token into this field; clearing it leaves a reply that carries
  // no API key of its own.
  r.clear_raw_api_key();
  r.set_already_completed(false);
}

// A successful reply that echoes the secret the command sent, in every string
// field and in every spelling, shows it nowhere, whatever the output form.
TEST(SecretRedaction, EchoedInEveryFieldOfASuccessfulReply) {
  const std::string id = kID;
  const std::string token = "vxe_SECRET'tok\x01tail";
  // A header value holds no control character.
  const std::string apiKey = "vk_SECRET'key-tail";
  struct Case {
    std::string method;
    nlohmann::json reply;
    std::vector<std::string> args;
    // The default is one empty list, meaning one run without extra arguments. A list with no
    // entries at all would run nothing and then fail the check on shown.
    std::vector<std::vector<std::string>> forms = {{}};  // extra arguments, one run each
    std::string input = kProviderKey + "\n";
    std::map<std::string, std::optional<std::string>> env = {};
  } cases[] = {
      {"EmbedderService/CreateEmbedder",
       echoingReply<v1::Embedder>(kProviderKey),
       {"embedder", "create", "--display-name", "e", "--provider-type", "openai", "--endpoint-url",
        "https://api.example.test", "--model-identifier", "m", "--dimensionality", "8",
        "--cred-api-key", "-"}},
      {"EmbedderService/UpdateEmbedder",
       echoingReply<v1::Embedder>(kProviderKey),
       {"embedder", "update", id, "--cred-api-key", "-"}},
      {"LLMService/CreateLLM",
       echoingReply<v1::CreateLLMResponse>(kProviderKey),
       {"llm", "create", "--display-name", "l", "--provider-type", "openai", "--endpoint-url",
        "https://api.example.test/v1", "--model-identifier", "gpt-4o", "--cred-api-key", "-"}},
      {"LLMService/UpdateLLM",
       echoingReply<v1::LLM>(kProviderKey),
       {"llm", "update", id, "--cred-api-key", "-"}},
      {"RerankerService/CreateReranker",
       echoingReply<v1::Reranker>(kProviderKey),
       {"reranker", "create", "--display-name", "r", "--provider-type", "cohere", "--endpoint-url",
        "https://api.example.test", "--model-identifier", "m", "--cred-api-key", "-"}},
      {"RerankerService/UpdateReranker",
       echoingReply<v1::Reranker>(kProviderKey),
       {"reranker", "update", id, "--cred-api-key", "-"}},
      {"DecisionModelService/CreateDecisionModel",
       echoingReply<v1::DecisionModel>(kProviderKey),
       {"decision-model", "create", "--display-name", "d", "--provider", "seno", "--endpoint-url",
        "http://127.0.0.1:8700", "--model", "m", "--configuration", "{}", "--cred-api-key", "-"}},
      {"DecisionModelService/UpdateDecisionModel",
       echoingReply<v1::DecisionModel>(kProviderKey),
       {"decision-model", "update", id, "--cred-api-key", "-"}},
      {"UserService/CompleteUserEnrollment",
       echoingReply<v1::CompleteUserEnrollmentResponse>(token, noServerRawKey),
       {"user", "enroll", "--token", "-"},
       {{"--format", "table"}, {"--format", "json"}, {"--format", "compact"}},
       token + "\n",
       {{"VELMORA_API_KEY", std::nullopt}}},
      {"SpaceService/ListSpaces",
       echoingReply<v1::ListSpacesResponse>(apiKey),
       {"space", "list"},
       {{}, {"--format", "json"}},
       "",
       {{"VELMORA_API_KEY", apiKey}}},
  };
  for (auto& c : cases) {
    auto server = standin::StandIn(
        {.scenario = nlohmann::json{{"methods", {{"velmora.v1." + c.method, {{"reply", c.reply}}}}}}
                         .dump()});
    ASSERT_TRUE(server.ok()) << server.error();
    bool shown = false;  // some form prints an echoed field
    // The forms share one server. For the spaces case this runs "space list" and then "space list
    // --format json".
    for (const auto& form : c.forms) {
      std::vector<std::string> args = c.args;
      args.insert(args.end(), form.begin(), form.end());
      const std::string where = ::testing::PrintToString(args);
      ModelRun run;
      run.server = server.url("http");
      auto r = run.Run(args, c.input, c.env);
      EXPECT_EQ(r.status, 0) << where << "\n" << r.out << r.err;
      // A form may print none of the echoed fields, and expectNoSecret would then pass without
      // proving anything. It is enough that one form of the case shows the marker on standard
      // output.
      shown = shown || r.out.find("[REDACTED]") != std::string::npos;
      expectNoSecret(r.out + r.err, where);
    }
    EXPECT_TRUE(shown) << c.method;
  }
}

// A get that asks for the stored credentials shows them as stored, even when
// the key matches the API key the call sent; its other fields stay redacted.
TEST(SecretRedaction, IncludeCredentialsShowsTheStoredKey) {
  const std::string apiKey = "vk_SECRET'key-tail";
  v1::Embedder stored;
  // The same value goes into the name and the credential, so only the field it stands in can
  // explain why one is hidden and the other shown.
  stored.set_display_name("named " + apiKey);
  stored.mutable_credentials()->mutable_api_key()->set_inline_secret(apiKey);
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(stored, &json).ok());
  auto server =
      standin::StandIn({.scenario = nlohmann::json{{"methods",
                                                    {{"velmora.v1.EmbedderService/GetEmbedder",
                                                      {{"reply", nlohmann::json::parse(json)}}}}}}
                                        .dump()});
  ASSERT_TRUE(server.ok()) << server.error();
  ModelRun run;
  run.server = server.url("http");
  auto r =
      run.Run({"embedder", "get", kID, "--include-credentials"}, "", {{"VELMORA_API_KEY", apiKey}});
  ASSERT_EQ(r.status, 0) << r.err;
  // This test does not call expectNoSecret, since the key is meant to appear once in the output.
  EXPECT_NE(r.out.find("\"inlineSecret\": \"vk_SECRET'key-tail\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"displayName\": \"named [REDACTED]\""), std::string::npos) << r.out;
}

// Here the secret is written into the error message directly instead of through a placeholder. The
// first block sends it as an enrollment token on standard input with no API key in the
// environment, the second as the API key of an ordinary call.
TEST(SecretRedaction, EnrollmentTokenAndAPIKeyQuotedByTheServer) {
  const std::string token = "vxe_SECRET'tok\x01tail";
  {
    auto server = failing("UserService/CompleteUserEnrollment", "unknown token " + token);
    ASSERT_TRUE(server.ok()) << server.error();
    ModelRun run;
    run.server = server.url("http");
    auto r = run.Run({"user", "enroll", "--token", "-"}, token + "\n",
                     {{"VELMORA_API_KEY", std::nullopt}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("unknown token [REDACTED]"), std::string::npos) << r.err;
    expectNoSecret(r.out + r.err, "user enroll");
  }
  {
    // A header value holds no control character.
    const std::string apiKey = "vk_SECRET'key-tail";
    auto server = failing("SpaceService/ListSpaces", "no such key: " + apiKey);
    ASSERT_TRUE(server.ok()) << server.error();
    ModelRun run;
    run.server = server.url("http");
    auto r = run.Run({"space", "list"}, "", {{"VELMORA_API_KEY", apiKey}});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("no such key: [REDACTED]"), std::string::npos) << r.err;
    expectNoSecret(r.out + r.err, "space list");
  }
}

TEST(SecretRedaction, QuickstartKeyWithAControlCharacter) {
  const std::string key = "sk-or-v1-SECRET'ctl\x01tail";
  // The seed gives a principal the root role, and only CreateLLM is scripted to fail. The
  // placeholder in its message stands for the provider key, which differs from the API key sent to
  // the server.
  standin::StandIn server({.scenario = R"({"seed": {"role_assignments": [{
      "role_assignment_id": "0b5c1d6e-0000-4000-8000-000000000001",
      "principal_id": "Wh0AAAAAQACAAAAAAAAAAQ==", "role": "BUILT_IN_ROLE_ROOT",
      "assigned_resource": {"instance": {}}}]},
      "methods": {"velmora.v1.LLMService/CreateLLM":
                  {"code": 3, "message": "bad credentials {api_key}"}}})"});
  ASSERT_TRUE(server.ok()) << server.error();
  TempDir home;
  // Started directly instead of through ModelRun so that the test knows the home directory and can
  // read the receipt there after the command has ended.
  auto r = RunProcess({BuiltProgram("velmora"), "--server", server.url("http"), "system",
                       "quickstart", "--provider", "open-router", "--yes", "--output", "json"},
                      {.env = {{"VELMORA_HOME_DIR", home.path()},
                               {"VELMORA_API_KEY", "server-key"},
                               {"VELMORA_CRED_API_KEY", key},
                               {"VELMORA_PROFILE", std::nullopt},
                               {"NO_COLOR", "1"}}});
  EXPECT_EQ(r.status, 1) << r.err;
  // With JSON output the server's message is looked for on standard output, not on standard error.
  EXPECT_NE(r.out.find("bad credentials [REDACTED]"), std::string::npos) << r.out;
  expectNoSecret(r.out + r.err, "quickstart");
  int receipts = 0;
  for (auto& e : std::filesystem::directory_iterator(home / "quickstart")) {
    if (e.path().extension() != ".json") continue;
    ++receipts;
    const std::string receipt = ReadFile(e.path());
    EXPECT_NE(receipt.find("[REDACTED]"), std::string::npos) << receipt;
    expectNoSecret(receipt, "receipt");
  }
  // Also guards the loop above, whose checks would pass unseen if no receipt had been written.
  EXPECT_EQ(receipts, 1);
}

}  // namespace
}  // namespace velmora::testing
