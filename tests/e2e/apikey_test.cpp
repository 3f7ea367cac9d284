// `velmora apikey` against the stand-in.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/memory_test_util.h"
#include "standin/launch.h"
#include "support/run.h"

namespace velmora::testing {
namespace {

// The caller. A key created without --subject gets it as both subject and owner.
constexpr const char* kActor = "5a1d0000-0000-4000-8000-000000000001";
// An ID fixed in advance through --id, so that later commands can name the key without reading it
// from output.
constexpr const char* kKey = "2f1c7a9e-4b8d-4e6f-9a3c-5d7e8f901234";

// A new fixture object for each test means a server without keys, so IDs can be used again and
// page counts start from zero.
class ApiKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // If this fails, GoogleTest does not run the test body.
    ASSERT_TRUE(server.ok()) << server.error();
    run.server = server.url("http");
  }
  // The API key ID printed by a table-form create.
  static std::string CreatedKeyID(const std::string& out) {
    // The five blanks belong to create's layout. The get output pads this label with eight, so
    // there the 36 characters would start three too early.
    const std::string label = "API Key ID:     ";
    size_t at = out.find(label);
    // Gives an empty string when the label is absent, for instance after a failed create.
    return at == std::string::npos ? "" : out.substr(at + label.size(), 36);
  }
  standin::StandIn server;
  MemoryRun run;
};

// The last line of standard error.
std::string lastLine(const std::string& err) {
  std::string s = err;
  // Without this the text after the last newline would be empty.
  if (s.ends_with('\n')) s.pop_back();
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

// Runs a table of command lines that must be refused locally, then checks that the server was
// never called.
TEST_F(ApiKey, LocalChecksFailBeforeAnyCall) {
  const std::string space = kSpace;
  // Ceiling rules are numbered after splitting at commas, and the first bad one ends the check: in
  // "READ_SPACE:ANY,READ_SPACE:EXACT" the second is reported, and the later "nope:any" is not
  // mentioned. A colon at the end counts as a segment, even with nothing after it, so "INSTANCE:"
  // is refused.
  struct Case {
    // Where a row has two mistakes it fixes which is found first: create reports a bad label
    // before a bad ID, list a bad format before a bad subject, but delete a bad ID before a bad
    // format.
    std::vector<std::string> args;
    // The seconds in the --expires-at row come from the date: 0001-01-01 is -62135596800 in Unix
    // time, and 0000-06-01 is 214 days or 18489600 seconds earlier, which gives -62154086400.
    std::string err;
  } cases[] = {
      {{"create", "--ceiling", "READ_SPACE:ANY"}, "--ceiling requires --authority-mode scoped"},
      {{"create", "--authority-mode", "inherit-subject", "--ceiling", "READ_SPACE:ANY"},
       "--ceiling requires --authority-mode scoped"},
      {{"create", "--authority-mode", "scoped", "--ceiling", "READ_SPACE:ANY:SPACE"},
       "invalid --ceiling value 1: selector ANY rule must not include resource-kind or "
       "resource-UUID segments"},
      {{"create", "--authority-mode", "scoped"},
       "--authority-mode scoped requires at least one --ceiling rule"},
      {{"create", "--authority-mode", "API_KEY_AUTHORITY_MODE_SCOPED"},
       "invalid authority mode \"API_KEY_AUTHORITY_MODE_SCOPED\" (use inherit-subject or scoped)"},
      {{"create", "--authority-mode", "scoped", "--ceiling", "READ_SPACE:ANY,READ_SPACE:EXACT",
        "--ceiling", "nope:any"},
       "invalid --ceiling value 2: selector EXACT rule requires a resource-kind segment"},
      {{"create", "--authority-mode", "scoped", "--ceiling", "READ_SPACE:EXACT:INSTANCE:"},
       "invalid --ceiling value 1: INSTANCE target must not include a resource-UUID segment"},
      {{"create", "--authority-mode", "scoped", "--ceiling", "READ_MEMORY:DIRECT_MEMBERS_OF:SPACE"},
       "invalid --ceiling value 1: SPACE target requires a resource-UUID segment"},
      {{"create", "--authority-mode", "scoped", "--ceiling", "READ_SPACE:EXACT:SPACE: " + space},
       "invalid --ceiling value 1: invalid space resource ID: invalid UUID format: invalid UUID "
       "length: 37"},
      {{"create", "--authority-mode", "scoped", "--ceiling", "A:B:C:D:E"},
       "invalid --ceiling value 1: expected OPERATION:SELECTOR[:RESOURCE_KIND:RESOURCE_UUID]"},
      {{"create", "--label", "bad", "--id", "nope"},
       "invalid label format: bad (should be key=value)"},
      {{"create", "--id", "nope"},
       "invalid API key ID: invalid UUID format: invalid UUID length: 4"},
      {{"create", "--subject", "nope"},
       "invalid subject principal ID: invalid UUID format: invalid UUID length: 4"},
      {{"create", "--valid-from", "2024-01-01"},
       "invalid --valid-from timestamp: parsing time \"2024-01-01\" as "
       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"T\""},
      {{"create", "--expires-at", "0000-06-01T00:00:00Z"},
       "invalid --expires-at timestamp: timestamp (seconds:-62154086400) before 0001-01-01"},
      {{"create", "--format", "table", "--output", "json"},
       "--format and legacy --output cannot be used together"},
      {{"list", "--format", "yaml"}, "unsupported format 'yaml': expected table, json, simple"},
      {{"list", "--format", "json", "--output", "table"},
       "--format and legacy --output cannot be used together"},
      {{"list", "--subject", "bad", "--format", "yaml"},
       "unsupported format 'yaml': expected table, json, simple"},
      {{"list", "--owner", "bad"},
       "invalid owner principal ID: invalid UUID format: invalid UUID length: 3"},
      {{"list", "--view", "summary"},
       "invalid API-key view \"summary\" (expected one of: BASIC, FULL)"},
      {{"list", "--lifecycle", "soon"},
       "invalid API-key lifecycle \"soon\" (expected one of: EXPIRED, NOT_YET_VALID, REVOKED, "
       "USABLE)"},
      {{"update", kKey}, "specify --status, --label, or --label-strategy"},
      {{"update", kKey, "--status", " "}, "invalid status \" \" (use ACTIVE or INACTIVE)"},
      {{"update", kKey, "--status", "active-ish"},
       "invalid status \"active-ish\" (use ACTIVE or INACTIVE)"},
      {{"update", kKey, "--label-strategy", "merge"},
       "--label-strategy merge requires at least one --label"},
      {{"update", kKey, "--label-strategy", "sideways", "--label", "a=b"},
       "invalid label update strategy \"sideways\" (use replace or merge)"},
      {{"update", "nope", "--status", "ACTIVE"},
       "invalid API key ID: invalid UUID format: invalid UUID length: 4"},
      {{"delete", "nope", "--format", "yaml"},
       "invalid API key ID: invalid UUID format: invalid UUID length: 4"},
      {{"get", kKey, "extra"}, "accepts 1 arg(s), received 2"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"apikey"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run.Run(args);
    EXPECT_EQ(r.status, 1) << c.err;
    // Usage text is printed as well, so the message is looked for on the last line only.
    EXPECT_EQ(lastLine(r.err), "Error: " + c.err);
    EXPECT_TRUE(r.out.empty()) << r.out;
    // Usage comes with these errors.
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << c.err;
  }
  // Covers all rows together; a call made by one of them would be left in the records.
  EXPECT_TRUE(server.Records().empty());
}

// Follows the raw key through the formats: create shows it on standard output, the reminder to
// save it goes to standard error, and get and list must not show it again.
TEST_F(ApiKey, RawKeyIsPrintedOnceOnStandardOutput) {
  // Labels can come from repeated flags, from commas within one flag, or from both.
  auto r = run.Run({"apikey", "create", "--label", "env=dev", "--label", "b=2,a=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "IMPORTANT: Save the raw API key value. It will not be shown again.\n");
  EXPECT_TRUE(r.out.starts_with("API KEY CREATED SUCCESSFULLY\nAPI Key ID:     ")) << r.out;
  const std::string rawLabel = "\nRaw API Key:   ";
  size_t at = r.out.find(rawLabel);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Takes everything from the label to the end, less the final newline, so it relies on the raw
  // key being the last thing printed.
  const std::string raw =
      r.out.substr(at + rawLabel.size(), r.out.size() - at - rawLabel.size() - 1);
  EXPECT_TRUE(raw.starts_with("vx_")) << raw;
  // The first and the last occurrence are the same one, so the key appears once.
  EXPECT_EQ(r.out.find(raw), r.out.rfind(raw));
  EXPECT_NE(r.out.find(std::string("Subject:        ") + kActor + "\n"), std::string::npos);
  EXPECT_NE(r.out.find("Authority Mode: INHERIT_SUBJECT\n"), std::string::npos);
  EXPECT_NE(r.out.find("Ceiling Rules:  0\n"), std::string::npos);
  // Sorted by key, not in the order given, which was env, b, a.
  EXPECT_NE(r.out.find("Labels:\n  a: 1\n  b: 2\n  env: dev\n"), std::string::npos) << r.out;
  const std::string id = CreatedKeyID(r.out);

  // The request carried only the labels.
  auto calls = CallsOf(server, "CreateApiKey");
  // Has to come before the other creates in this test, which would raise the count.
  ASSERT_EQ(calls.size(), 1u);
  // The subject and authority mode printed above were not in the request, so they come from the
  // server's reply.
  EXPECT_EQ(calls[0]["request"].size(), 1u) << calls[0]["request"].dump();

  for (const auto& format : {"table", "json", "simple"}) {
    auto get = run.Run({"apikey", "get", id, "-f", format});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out.find(raw), std::string::npos) << get.out;
    auto list = run.Run({"apikey", "list", "--format", format});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out.find(raw), std::string::npos) << list.out;
    // Shows that the key's row was really listed; without it, the raw key could be absent just
    // because the list was empty.
    EXPECT_NE(list.out.find(id), std::string::npos) << list.out;
  }

  // The older --output flag still works by itself; only together with --format is it refused.
  auto simple = run.Run({"apikey", "create", "--output", "simple"});
  ASSERT_EQ(simple.status, 0) << simple.err;
  EXPECT_TRUE(simple.out.starts_with("API Key Created: ")) << simple.out;
  EXPECT_NE(simple.out.find("\nRaw API Key:     vx_"), std::string::npos) << simple.out;
  EXPECT_EQ(simple.err, "IMPORTANT: Save the raw API key value. It will not be shown again.\n");

  auto json = run.Run({"apikey", "create", "-f", "JSON"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Parsing needs standard output to hold the document and nothing else, which is why the reminder
  // must stay on standard error. The format name was given in capitals.
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_TRUE(doc["rawApiKey"].get<std::string>().starts_with("vx_"));
  EXPECT_TRUE(doc.contains("apiKeyMetadata"));
  EXPECT_EQ(json.err, "IMPORTANT: Save the raw API key value. It will not be shown again.\n");
}

// Creates a key with every kind of limit, then compares what get and the basic list view say about
// it.
TEST_F(ApiKey, ScopedKeysAndMetadataBlock) {
  const std::string space = kSpace;
  // Mixes the accepted spellings: two rules in one flag, lower-case names with hyphens, blanks
  // around a time, a fraction of a second and a zone offset.
  auto r = run.Run(
      {"apikey", "create", "--id", kKey, "--authority-mode", "Scoped", "--ceiling",
       "READ_SPACE:EXACT:SPACE:" + space + ",read-memory:direct-members-of:space:" + space,
       "--valid-from", " 2020-01-01T00:00:00.5Z ", "--expires-at", "2999-01-01T00:00:00+02:00"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto get = run.Run({"apikey", "get", kKey});
  ASSERT_EQ(get.status, 0) << get.err;
  const std::string want = std::string("API Key ID:        ") + kKey + "\n" +
                           "Subject:           " + kActor + "\n" + "Owner:             " + kActor +
                           "\n";
  EXPECT_TRUE(get.out.starts_with(want)) << get.out;
  // Times are shown in UTC and whole seconds: midnight at +02:00 on 2999-01-01 is 22:00 on the day
  // before, and the half second of the start time is dropped. Each line is looked for by itself,
  // so their order is not checked.
  for (const std::string line :
       {"Status:            ACTIVE\n", "Lifecycle:         USABLE\n", "Authority Mode:    SCOPED\n",
        "Ceiling Omitted:   false\n", "Ceiling Rules:     2\n",
        "Valid From:        2020-01-01T00:00:00Z\n", "Expires At:        2998-12-31T22:00:00Z\n",
        "Last Used At:      N/A\n", "Revoked At:        N/A\n", "Revoked By:        N/A\n"}) {
    EXPECT_NE(get.out.find(line), std::string::npos) << line << get.out;
  }
  // Rules keep the order in which they were given and get their upper-case names, so read-memory
  // is printed as READ_MEMORY.
  EXPECT_NE(get.out.find("  Ceiling Rule 1: READ_SPACE:EXACT:SPACE:" + space + "\n" +
                         "  Ceiling Rule 2: READ_MEMORY:DIRECT_MEMBERS_OF:SPACE:" + space + "\n" +
                         "Labels:            (none)\n"),
            std::string::npos)
      << get.out;

  auto again = run.Run({"apikey", "create", "--id", kKey});
  EXPECT_EQ(again.status, 1);
  // The whole of standard error: a refused create must not print the reminder to save a key.
  EXPECT_EQ(again.err, std::string("Error: an API key with ID \"") + kKey + "\" already exists\n");
  EXPECT_TRUE(again.out.empty());

  auto basic = run.Run({"apikey", "list", "--view", "basic", "-f", "simple"});
  ASSERT_EQ(basic.status, 0) << basic.err;
  // Stops at vx_, since the rest of the prefix comes from the key and is not known here.
  EXPECT_TRUE(
      basic.out.starts_with(std::string("API Keys: 1\n  ") + kKey + " (USABLE, SCOPED) - vx_"))
      << basic.out;
  // The key has two rules, but the basic view leaves them out and says so, instead of printing a
  // misleading 0.
  EXPECT_TRUE(basic.out.ends_with("; ceiling rules: OMITTED\n")) << basic.out;
}

// Changes one key step by step and then deletes it; each step builds on the labels and state left
// by the one before.
TEST_F(ApiKey, UpdateLabelsAndDelete) {
  auto r = run.Run({"apikey", "create", "--id", kKey, "-l", "a=1,b=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto merge = run.Run({"apikey", "update", kKey, "--label-strategy", "Merge", "-l", "b=3,c=4"});
  ASSERT_EQ(merge.status, 0) << merge.err;
  EXPECT_TRUE(merge.out.starts_with(std::string("API KEY UPDATED SUCCESSFULLY\nAPI Key ID:    ") +
                                    kKey + "\nKey Prefix:    vx_"))
      << merge.out;
  // Merging keeps a, overwrites b with 3 and adds c.
  EXPECT_TRUE(merge.out.ends_with("Labels:\n  a: 1\n  b: 3\n  c: 4\n")) << merge.out;

  auto replace = run.Run({"apikey", "update", kKey, "-l", "z=9", "-f", "simple"});
  ASSERT_EQ(replace.status, 0) << replace.err;
  EXPECT_EQ(replace.out, std::string("API Key Updated: ") + kKey + "\nStatus: ACTIVE\n");
  // Replacing with no label at all is allowed and clears them, while merge without a label is
  // refused locally.
  auto clear = run.Run({"apikey", "update", kKey, "--label-strategy", "replace", "--status",
                        "inactive", "-f", "simple"});
  ASSERT_EQ(clear.status, 0) << clear.err;
  EXPECT_EQ(clear.out, std::string("API Key Updated: ") + kKey + "\nStatus: INACTIVE\n");
  auto updates = CallsOf(server, "UpdateApiKey");
  // Guards the index below, where the third update is the one that clears.
  ASSERT_EQ(updates.size(), 3u);
  // The field has to be sent although it holds no labels; if it were absent, the request could not
  // be told from one that leaves labels alone.
  EXPECT_TRUE(updates[2]["request"].contains("replace_labels"));
  auto get = run.Run({"apikey", "get", kKey, "-f", "simple"});
  // USABLE although the status is now INACTIVE: lifecycle and status are separate. The 11
  // characters after " - " are copied from the output, so their length and place are checked but
  // not their value.
  EXPECT_EQ(get.out, std::string(kKey) + " (USABLE, INHERIT_SUBJECT) - " +
                         get.out.substr(get.out.find(" - ") + 3, 11) + "; ceiling rules: 0\n");
  EXPECT_NE(run.Run({"apikey", "get", kKey}).out.find("Labels:            (none)\n"),
            std::string::npos);

  // The ID of kKey in capitals. It reaches the same key, and the message repeats it as typed.
  const std::string upper = "2F1C7A9E-4B8D-4E6F-9A3C-5D7E8F901234";
  auto del = run.Run({"apikey", "delete", upper});
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.out, "API key " + upper + " deleted successfully\n");
  auto gone = run.Run({"apikey", "get", kKey});
  // Deleting revokes: the key can still be read, with no extra flag.
  EXPECT_NE(gone.out.find("Lifecycle:         REVOKED\n"), std::string::npos) << gone.out;
  auto twice = run.Run({"apikey", "delete", kKey});
  EXPECT_EQ(twice.status, 1);
  EXPECT_EQ(twice.err, "Error: failed to delete API key: API key is already revoked\n");
  // A well-formed UUID that belongs to no key, so the lookup gets past the local format check and
  // fails at the server.
  auto missing = run.Run({"apikey", "get", kSpace});
  EXPECT_EQ(missing.err,
            std::string("Error: failed to get API key: API key not found: ") + kSpace + "\n");
}

// Follows the list from page to page and checks that the suggested command repeats the filters,
// page size and format.
TEST_F(ApiKey, PagesRepeatTheFiltersInTheHint) {
  // With pages of two, the third key makes a second page.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(run.Run({"apikey", "create"}).status, 0);
  auto first = run.Run({"apikey", "list", "--subject", kActor, "--lifecycle", "usable",
                        "--max-results", "2", "--format", "simple"});
  ASSERT_EQ(first.status, 0) << first.err;
  // The token comes first, then the filters in quotes. In this format the hint is part of standard
  // output.
  const std::string hint = std::string(
                               "\nNext page token: akp.2\n"
                               "To fetch the next page, run:\n"
                               "  velmora apikey list --next-token \"akp.2\" --subject \"") +
                           kActor + "\" --lifecycle \"usable\" --max-results 2 --format simple\n";
  EXPECT_TRUE(first.out.starts_with("API Keys: 2\n")) << first.out;
  EXPECT_TRUE(first.out.ends_with(hint)) << first.out;
  // Runs the suggested command itself. The number in the heading counts the keys on the page, 2
  // and then 1, not all that match.
  auto second = run.Run({"apikey", "list", "--next-token", "akp.2", "--subject", kActor,
                         "--lifecycle", "usable", "--max-results", "2", "--format", "simple"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(second.out.starts_with("API Keys: 1\n")) << second.out;
  EXPECT_EQ(second.out.find("Next page"), std::string::npos);

  auto json = run.Run({"apikey", "list", "--max-results", "2", "-f", "json"});
  EXPECT_EQ(nlohmann::json::parse(json.out)["nextToken"], "akp.2");
  // JSON has the token as a field and must stay free of the hint.
  EXPECT_EQ(json.out.find("Next page"), std::string::npos);

  auto none = run.Run({"apikey", "list", "--lifecycle", "expired"});
  // Cuts off the header line, so only the rule of 192 dashes and the message for an empty result
  // are compared.
  EXPECT_EQ(none.out.substr(none.out.find('\n') + 1),
            std::string(192, '-') + "\nNo API keys found\n");
}

// The next-page command is meant to be pasted into a shell, and the token in it is chosen by the
// server. This test gives a real shell such a token and expects it back unchanged.
TEST_F(ApiKey, ShellActiveTokensArePastedSafely) {
  // Holds both forms of command substitution, both kinds of quote and a blank, each of which a
  // shell would treat specially if left bare.
  const std::string token = "t$(touch pwned)`id`'\"x";
  // A second server with a fixed reply: no keys, just the token, which is enough to bring out the
  // hint.
  standin::StandIn canned({.scenario = nlohmann::json{{"methods",
                                                       {{"velmora.v1.ApiKeyService/ListApiKeys",
                                                         {{"reply", {{"next_token", token}}}}}}}}
                                           .dump()});
  ASSERT_TRUE(canned.ok()) << canned.error();
  // A runner of its own, so the fixture's stays pointed at its own server.
  MemoryRun r2;
  r2.server = canned.url("http");
  // The subject filter is needed below: its flag marks where the quoted token ends.
  auto page = r2.Run({"apikey", "list", "--subject", kActor});
  ASSERT_EQ(page.status, 0) << page.err;
  const std::string head = "  velmora apikey list --next-token ";
  size_t at = page.out.find(head);
  ASSERT_NE(at, std::string::npos) << page.out;
  std::string quoted = page.out.substr(at + head.size());
  quoted = quoted.substr(0, quoted.find(" --subject"));
  // A shell reads the quoted value back as the token itself and runs nothing.
  TempDir cwd;
  // The text is joined on as it stands, quotes included, and printf %s adds no newline, so the
  // output can be compared exactly. The temporary directory is where touch would leave its file if
  // the substitution ran.
  auto sh = RunProcess({"/bin/sh", "-c", "printf %s " + quoted}, {.workdir = cwd.path()});
  EXPECT_EQ(sh.out, token);
  EXPECT_FALSE(PathExists(cwd / "pwned"));
}

}  // namespace
}  // namespace velmora::testing
