/*
 * Checks how a stream of memory retrieval events is rendered as running text, as a table or as
 * JSON. Small builders make one protobuf event each, and a Script plays them back through a
 * receive function while moving a fake clock, so printed durations are exact. Most tests run a
 * handler over a script and compare its return value and output, covering a normal end, a
 * cancellation and a failure; the last ones call the formatters directly. A Script is played once,
 * because its position is not reset, and it must outlive the receiver and options taken from it,
 * which point back to it.
 */
#include "commands/memory/retrieve_render.h"

#include <cmath>
#include <sstream>
#include <utility>

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace velmora::commands::memory {
namespace {

using Event = v1::RetrieveMemoryEvent;
using std::chrono::milliseconds;

// Sixteen equal bytes, the length of a binary UUID, so 0x11 prints as
// 11111111-1111-1111-1111-111111111111 and is easy to spot in the output.
std::string Id(unsigned char fill) { return std::string(16, static_cast<char>(fill)); }

Event Begin(const std::string& set, const std::string& stage, uint32_t expected = 0) {
  Event e;
  auto* b = e.mutable_result_set_boundary();
  b->set_result_set_id(set);
  b->set_kind(Event::ResultSetBoundary::BEGIN);
  b->set_stage_name(stage);
  b->set_expected_items(expected);
  return e;
}

// Carries only the set's ID, so a renderer has to remember the matching BEGIN to know how long the
// set took.
Event End(const std::string& set) {
  Event e;
  e.mutable_result_set_boundary()->set_result_set_id(set);
  e.mutable_result_set_boundary()->set_kind(Event::ResultSetBoundary::END);
  return e;
}

// Announces a memory by ID. It differs from MemoryItem below, which is a search result: the text
// format prints "loaded" for this one and "Found memory" for the other.
Event MemoryDefinition(const std::string& id) {
  Event e;
  e.mutable_memory_definition()->set_memory_id(id);
  return e;
}

// Each side can be missing on its own, which leaves its key out of the metadata and is not the
// same as page 0. The type is double so that a test can also pass a fraction such as 2.5.
struct Pages {
  std::optional<double> start, end;
};

Event Chunk(const std::string& set, int memoryIndex, double score, const std::string& text,
            const std::string& chunkID, Pages pages = {}) {
  Event e;
  auto* ref = e.mutable_retrieved_item()->mutable_chunk();
  ref->set_result_set_id(set);
  ref->set_memory_index(memoryIndex);
  ref->set_relevance_score(score);
  auto* chunk = ref->mutable_chunk();
  chunk->set_chunk_text(text);
  chunk->set_chunk_id(chunkID);
  // Asking for the mutable fields creates the metadata, so it is present but empty when no pages
  // are given.
  auto& fields = *chunk->mutable_metadata()->mutable_fields();
  if (pages.start) fields["source_page_start_index"].set_number_value(*pages.start);
  if (pages.end) fields["source_page_end_index"].set_number_value(*pages.end);
  return e;
}

Event Abstract(const std::string& text, double score) {
  Event e;
  e.mutable_abstract_reply()->set_text(text);
  e.mutable_abstract_reply()->set_relevance_score(score);
  return e;
}

// Takes a plain int and casts it, so a test can send a code that has no label, such as 42.
Event StatusEvent(int code, const std::string& message,
                  std::map<std::string, std::string> details = {}) {
  Event e;
  e.mutable_status()->set_code(static_cast<v1::VelmoraStatusCode>(code));
  e.mutable_status()->set_message(message);
  for (const auto& [k, v] : details) (*e.mutable_status()->mutable_details())[k] = v;
  return e;
}

Event MemoryItem(const std::string& id, const std::string& contentType) {
  Event e;
  auto* m = e.mutable_retrieved_item()->mutable_memory();
  m->set_memory_id(id);
  m->set_content_type(contentType);
  return e;
}

// A scripted stream on a fake clock: each step advances the clock, then
// yields its event; after the last step the stream ends, is cancelled or fails.
struct Script {
  // kEnd is the normal end, kCancel an error of the cancelled kind, and kFail an RPC error. The
  // handlers report success for the first two and an error for the third.
  enum class Ending { kEnd, kCancel, kFail };
  struct Step {
    milliseconds advance{0};
    Event event;
  };
  std::vector<Step> steps;
  Ending ending = Ending::kEnd;
  // Time that passes between the last event and the ending; it counts towards the total in the
  // summary line.
  milliseconds finalAdvance{0};
  // The starting point is arbitrary, since only differences between two readings are printed.
  std::chrono::steady_clock::time_point now{};
  // Index of the step to play next, which also tells a test how much of the stream was read.
  size_t next = 0;

  // Returns the script itself, so steps can be chained.
  Script& Add(Event e, milliseconds advance = milliseconds(0)) {
    steps.push_back({advance, std::move(e)});
    return *this;
  }

  // The returned function keeps a pointer to this script. Take it from the object that will stay
  // in place, not from one that is copied or moved afterwards.
  RetrieveReceiveFunc Receiver() {
    return [this]() -> Result<std::optional<Event>> {
      if (next < steps.size()) {
        // The clock moves before the event is handed over, so the renderer sees the event at its
        // new time.
        now += steps[next].advance;
        return std::optional<Event>(steps[next++].event);
      }
      // Runs on every call after the last step, so a reader that went on past the ending would
      // push the clock further.
      now += finalAdvance;
      switch (ending) {
        case Ending::kEnd:
          return std::optional<Event>();
        case Ending::kCancel:
          return std::unexpected(Error("context canceled", ErrorKind::kCanceled));
        case Ending::kFail:
          return std::unexpected(Error("unavailable: connection reset", ErrorKind::kRpc));
      }
      // None of the listed endings gets here; the line gives every path a return value.
      return std::optional<Event>();
    };
  }

  RetrieveRenderOptions Options(bool debug) {
    // Reads the clock afresh on each call, so the renderer follows the script as it advances.
    return {.debug = debug, .now = [this] { return now; }};
  }
};

// The events of one search, used by the stream and table goldens.
Script SearchScript() {
  // Set 0xaa has a BEGIN and an END, while set 0xbb has only an END, so its chunk has no known
  // stage and its end has no duration. The second chunk's ID is three bytes long, which is no
  // valid UUID.
  Script s;
  s.Add(Begin(Id(0xaa), "vector-search", 2))
      .Add(MemoryDefinition(Id(0x11)), milliseconds(10))
      .Add(Chunk(Id(0xaa), 0, 0.876, "The quick brown fox jumps over the lazy dog.", Id(0xcc),
                 {3, 5}))
      .Add(Chunk(Id(0xbb), 1, 0.5, "second", std::string("\x01\x02\x03", 3)))
      .Add(Abstract("word01 word02 word03 word04 word05 word06 word07 word08 word09 word10 word11 "
                    "word12 word13 word14 word15",
                    0.7))
      .Add(StatusEvent(2001, "partial results", {{"shard", "3"}, {"attempt", "2"}}))
      .Add(End(Id(0xaa)), milliseconds(1234))
      .Add(End(Id(0xbb)))
      .Add(MemoryItem(Id(0x22), "application/pdf"))
      .Add(Event());  // no payload: skipped
  // The END of the first set comes at 10 + 1234 = 1244 ms, printed as 1.244s, and these last 6 ms
  // bring the total to 1250 ms, printed as 1.25s.
  s.finalAdvance = milliseconds(6);
  return s;
}

TEST(RetrieveStreamFormat, GoldenWithDebug) {
  Script s = SearchScript();
  std::ostringstream out;
  ASSERT_TRUE(handleRetrieveStream(out, s.Receiver(), "stream", s.Options(true)));
  // Debug adds the RESULT SET lines and the set's suffix in the chunk footer. Scores are rounded
  // to two decimals, 0.876 to 0.88, and status details are sorted by key. Ten words of the
  // abstract take 10 * 6 + 9 = 69 columns; an eleventh would make 76, so it wraps.
  EXPECT_EQ(out.str(),
            "Searching memories...\n"
            "\n"
            "RESULT SET aaaaa... BEGIN [vector-search] (expecting 2 items)\n"
            "Memory 11111111-1111-1111-1111-111111111111 loaded\n"
            "┌─ [src: memory[0] | stage: vector-search | relevance: 0.88]\n"
            "│\n"
            "│  The quick brown fox jumps over the lazy dog.\n"
            "│\n"
            "└─ [Chunk ID: cccccccc-cccc-cccc-cccc-cccccccccccc | Result set: ...aaaaa | Page "
            "indexes: 3-5]\n"
            "\n"
            "┌─ [src: memory[1] | stage: unknown-stage | relevance: 0.50]\n"
            "│\n"
            "│  second\n"
            "│\n"
            "└─ [Chunk ID: <invalid-uuid:010203> | Result set: ...bbbbb]\n"
            "\n"
            "┌─ Abstract (relevance: 0.70)\n"
            "│\n"
            "│  word01 word02 word03 word04 word05 word06 word07 word08 word09 word10\n"
            "│  word11 word12 word13 word14 word15\n"
            "└─\n"
            "WARNING Vector Search Partial: partial results\n"
            "   attempt: 2\n"
            "   shard: 3\n"
            "RESULT SET aaaaa... END (took 1.244s)\n"
            "RESULT SET bbbbb... END\n"
            "Found memory: 22222222-2222-2222-2222-222222222222\n"
            "\n"
            "Search completed. Found 2 chunks and 1 abstracts in 1.25s.\n");
}

TEST(RetrieveStreamFormat, GoldenWithoutDebug) {
  Script s = SearchScript();
  std::ostringstream out;
  ASSERT_TRUE(handleStreamFormat(out, s.Receiver(), s.Options(false)));
  // The boundary lines are gone, yet the first chunk still names its stage: BEGIN events are
  // tracked even when they are not printed.
  EXPECT_EQ(out.str(),
            "Searching memories...\n"
            "\n"
            "Memory 11111111-1111-1111-1111-111111111111 loaded\n"
            "┌─ [src: memory[0] | stage: vector-search | relevance: 0.88]\n"
            "│\n"
            "│  The quick brown fox jumps over the lazy dog.\n"
            "│\n"
            "└─ [Chunk ID: cccccccc-cccc-cccc-cccc-cccccccccccc | Page indexes: 3-5]\n"
            "\n"
            "┌─ [src: memory[1] | stage: unknown-stage | relevance: 0.50]\n"
            "│\n"
            "│  second\n"
            "│\n"
            "└─ [Chunk ID: <invalid-uuid:010203>]\n"
            "\n"
            "┌─ Abstract (relevance: 0.70)\n"
            "│\n"
            "│  word01 word02 word03 word04 word05 word06 word07 word08 word09 word10\n"
            "│  word11 word12 word13 word14 word15\n"
            "└─\n"
            "WARNING Vector Search Partial: partial results\n"
            "   attempt: 2\n"
            "   shard: 3\n"
            "Found memory: 22222222-2222-2222-2222-222222222222\n"
            "\n"
            "Search completed. Found 2 chunks and 1 abstracts in 1.25s.\n");
}

TEST(RetrieveStreamFormat, EndsAndFailures) {
  {
    Script s;  // ends at once
    std::ostringstream out;
    ASSERT_TRUE(handleStreamFormat(out, s.Receiver(), s.Options(false)));
    // The heading ends with an empty line and the summary starts with its own, hence three line
    // breaks in a row. No time at all prints as "0s".
    EXPECT_EQ(out.str(),
              "Searching memories...\n\n\nSearch completed. Found 0 chunks and 0 abstracts in "
              "0s.\n");
  }
  {
    Script s;
    s.Add(Chunk(Id(1), 0, 1, "x", Id(2)));
    s.ending = Script::Ending::kCancel;
    s.finalAdvance = milliseconds(2000);
    std::ostringstream out;
    // Cancelling is an ordinary outcome: the handler succeeds and reports what it had found until
    // then. Whole seconds print without a fraction, so 2000 ms is "2s".
    ASSERT_TRUE(handleStreamFormat(out, s.Receiver(), s.Options(false)));
    EXPECT_TRUE(out.str().ends_with(
        "└─ [Chunk ID: 02020202-0202-0202-0202-020202020202]\n"
        "\nSearch cancelled after 2s. Found 1 chunks and 0 abstracts before cancellation.\n"))
        << out.str();
  }
  {
    Script s;
    s.Add(Abstract("partial", 0.1));
    s.ending = Script::Ending::kFail;
    std::ostringstream out;
    auto st = handleStreamFormat(out, s.Receiver(), s.Options(false));
    ASSERT_FALSE(st);
    // The message gains a prefix, but the error's kind is kept, so a caller can still tell an RPC
    // failure from others.
    EXPECT_EQ(st.error().message(), "stream error: unavailable: connection reset");
    EXPECT_EQ(st.error().kind(), ErrorKind::kRpc);
    // What arrived stays printed; no summary line follows.
    EXPECT_TRUE(out.str().ends_with("│  partial\n└─\n")) << out.str();
  }
}

TEST(RetrieveStreamFormat, Spacing) {
  // An abstract after a memory definition gets an empty line even before any chunk.
  Script s;
  s.Add(MemoryDefinition(Id(0x11))).Add(Abstract("a", 1));
  std::ostringstream out;
  ASSERT_TRUE(handleStreamFormat(out, s.Receiver(), s.Options(false)));
  // One line break ends the "loaded" line and the second makes the empty line.
  EXPECT_NE(out.str().find(" loaded\n\n┌─ Abstract (relevance: 1.00)\n"), std::string::npos)
      << out.str();

  // The first abstract of a search has none.
  Script t;
  t.Add(Abstract("a", 1));
  std::ostringstream out2;
  ASSERT_TRUE(handleStreamFormat(out2, t.Receiver(), t.Options(false)));
  // The single empty line here belongs to the heading; another one before the abstract would
  // double it.
  EXPECT_TRUE(out2.str().starts_with("Searching memories...\n\n┌─ Abstract")) << out2.str();
}

TEST(RetrieveStreamFormat, LongChunkTextIsShortenedBeforeWrapping) {
  // 250 bytes whose only blank is at offset 175.
  const std::string text = std::string(175, 'a') + " " + std::string(74, 'b');
  Script s;
  s.Add(Chunk(Id(1), 0, 1, text, Id(2)));
  std::ostringstream out;
  ASSERT_TRUE(handleStreamFormat(out, s.Receiver(), s.Options(false)));
  // The cut goes back to the blank, so 175 bytes are kept and 250 - 175 = 75 are reported, the
  // blank included. The 175 letters stay on one line because a word without blanks is not split.
  EXPECT_NE(out.str().find("│\n│  " + std::string(175, 'a') + "...\n│  [+75 chars]\n│\n└─"),
            std::string::npos)
      << out.str();
}

TEST(RetrieveStreamFormat, ChunkReferenceWithoutChunk) {
  Event e;
  // Setting just the score makes the reference present while the chunk inside it is not set. It is
  // still printed and counted, with an empty ID. Debug is on, but the footer names no result set
  // because that ID is empty too.
  e.mutable_retrieved_item()->mutable_chunk()->set_relevance_score(0.3);
  Script s;
  s.Add(e);
  std::ostringstream out;
  ASSERT_TRUE(handleStreamFormat(out, s.Receiver(), s.Options(true)));
  EXPECT_NE(out.str().find("└─ [Chunk ID: <invalid-uuid:>]\n"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("Found 1 chunks"), std::string::npos);
}

TEST(RetrieveStreamFormat, PerEventRenderer) {
  std::ostringstream out;
  // Drives the renderer one event at a time without a stream. The caller then has to call Start
  // itself, which prints the heading.
  StreamFormatRenderer r(out);
  r.Start();
  r.OnEvent(StatusEvent(42, "odd"));
  EXPECT_EQ(out.str(), "Searching memories...\n\nWARNING Status Code 42: odd\n");
  r.OnEvent(Chunk(Id(1), 3, 0.25, "t", Id(2)));
  // Only the chunk is counted; the status before it raises neither counter.
  EXPECT_EQ(r.chunkCount(), 1);
  EXPECT_EQ(r.abstractCount(), 0);
}

// Padding for the last column, which is filled up to 50 cells: "CONTENT" takes 7, so the heading
// needs 43 more.
std::string TableSpaces(size_t n) { return std::string(n, ' '); }

TEST(RetrieveTableFormat, Golden) {
  Script s;
  // The page values cover the cell's forms: equal ends collapse to one number, a fraction with no
  // end gives "--", and an end alone stands for itself. The boundaries and the memory definition
  // produce no rows.
  s.Add(Abstract("Foxes are quick.", 0.7))
      .Add(StatusEvent(0, "note", {{"k", "v"}}))
      .Add(Begin(Id(0xaa), "stage"))
      .Add(MemoryDefinition(Id(0x11)))
      .Add(Chunk(Id(0xaa), 0, 0.876, "line1\nline2", Id(0xcc), {3, 3}))
      .Add(Chunk(Id(0xaa), 0, 0.5, "naïve café", std::string("\x01\x02\x03", 3), {2.5, {}}))
      .Add(Chunk(Id(0xaa), 0, 1234567890.5, std::string(60, 'x'), Id(0xdd), {{}, 9}))
      .Add(MemoryItem(Id(0x22), "application/pdf"))
      .Add(End(Id(0xaa)));
  std::ostringstream out;
  ASSERT_TRUE(handleRetrieveStream(out, s.Receiver(), "table"));
  // The rule is 122 wide: columns of 8, 36, 12, 12 and 50 cells with 4 blanks between them. The 60
  // letters are cut to 47 plus three dots, again 50. "naïve café" is 12 bytes but 10 cells, so it
  // gets 40 blanks. The score 1234567890.50 takes 13 cells in a column of 12 and shifts the rest
  // of its row by one.
  const std::string want =
      "Abstract (0.70): Foxes are quick.\n"
      "Status - Unknown: note\n"
      "  k: v\n"
      "\n"
      "TYPE     ID                                   RELEVANCE    PAGE IDX     CONTENT" +
      TableSpaces(43) + "\n" + std::string(122, '-') + "\n" +
      // A line break in server text stays inside its cell.
      "Chunk    cccccccc-cccc-cccc-cccc-cccccccccccc 0.88         3            line1\\nline2" +
      TableSpaces(38) + "\n" +
      "Chunk    <invalid-uuid:010203>                0.50         --           naïve café" +
      TableSpaces(40) + "\n" +
      // Values wider than their column push the rest to the right.
      "Chunk    dddddddd-dddd-dddd-dddd-dddddddddddd 1234567890.50 9            " +
      std::string(47, 'x') + "...\n" +
      "Memory   22222222-2222-2222-2222-222222222222 N/A          --           application/pdf" +
      TableSpaces(35) + "\n";
  EXPECT_EQ(out.str(), want);
}

// Cells are cut by bytes at the last whole character and escaped after, so
// the output stays valid UTF-8; a cell the escapes widen is cut again to its
// column's 50 cells; the cell is padded by display width.
TEST(RetrieveTableFormat, CutsBeforeEscaping) {
  const std::string japanese = "日本語";  // 3 bytes a character
  Script s;
  // Content of more than 50 bytes is cut to 47 and three dots are added. The first text is 46 + 9
  // = 55 bytes, and the cut falls inside its first Japanese character, which is dropped whole.
  s.Add(Chunk(Id(1), 0, 0.5, std::string(46, 'x') + japanese, Id(2)))
      .Add(Chunk(Id(1), 0, 0.5, "\x1b[31m" + std::string(44, 'y') + japanese, Id(3)))
      .Add(Chunk(Id(1), 0, 0.5, japanese, Id(4)))
      .Add(MemoryItem(Id(5), std::string(45, 'c') + japanese));
  std::ostringstream out;
  ASSERT_TRUE(handleTableFormat(out, s.Receiver()));
  const std::string text = out.str();
  EXPECT_TRUE(base::ValidUTF8(text)) << text;
  // Of 47 bytes, the last would begin a character: the cut ends before it.
  EXPECT_NE(text.find(" " + std::string(46, 'x') + "... \n"), std::string::npos) << text;
  // The control counts one byte in the cut and is shown escaped after it;
  // the escape widens the cell, which is cut again to 50 cells.
  EXPECT_NE(text.find(" \\x1b[31m" + std::string(39, 'y') + "...\n"), std::string::npos) << text;
  // 3 wide characters are 6 cells of the 50.
  EXPECT_NE(text.find(" " + japanese + std::string(44, ' ') + "\n"), std::string::npos) << text;
  // The content type of a memory follows the same rule: two bytes of the first Japanese character
  // are dropped, which leaves 45 + 3 = 48 cells and two blanks.
  EXPECT_NE(text.find(" " + std::string(45, 'c') + "...  \n"), std::string::npos) << text;
}

// The stream format shortens the text before escaping it too.
TEST(RetrieveStreamFormat, CutsBeforeEscaping) {
  // 179 letters and ten characters of 3 bytes make 209 bytes, with no blank at which the cut could
  // end earlier.
  std::string text = std::string(179, 'a');
  for (int i = 0; i < 10; ++i) text += "語";
  Script s;
  s.Add(Chunk(Id(1), 0, 1, text, Id(2)));
  std::ostringstream out;
  ASSERT_TRUE(handleStreamFormat(out, s.Receiver(), s.Options(false)));
  EXPECT_TRUE(base::ValidUTF8(out.str())) << out.str();
  // The cut comes after byte 180, the first byte of a character. On its own that byte is not valid
  // text, so it is shown as \xe8 and the output stays valid UTF-8. The remainder is 209 - 180 =
  // 29, which shows that the count is in bytes.
  EXPECT_NE(out.str().find("\\xe8...\n│  [+29 chars]"), std::string::npos) << out.str();
}

TEST(RetrieveTableFormat, EndsAndFailures) {
  {
    Script s;
    s.Add(Begin(Id(1), "x")).Add(MemoryDefinition(Id(2)));
    std::ostringstream out;
    ASSERT_TRUE(handleTableFormat(out, s.Receiver()));
    // Boundaries and memory definitions are not results, so a stream made only of them counts as
    // empty and not even the table heading is printed.
    EXPECT_EQ(out.str(), "No results found.\n");
  }
  {
    Script s;
    s.Add(Abstract("early", 0.5)).Add(Chunk(Id(1), 0, 1, "x", Id(2)));
    s.ending = Script::Ending::kCancel;
    std::ostringstream out;
    ASSERT_TRUE(handleTableFormat(out, s.Receiver()));
    // Abstracts are printed as they arrive, while rows wait for the end of the stream. A cancelled
    // search therefore shows the abstract but loses the chunk already received.
    EXPECT_EQ(out.str(), "Abstract (0.50): early\nSearch cancelled by user\n");
  }
  {
    Script s;
    s.Add(Chunk(Id(1), 0, 1, "x", Id(2)));
    s.ending = Script::Ending::kFail;
    std::ostringstream out;
    auto st = handleTableFormat(out, s.Receiver());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "stream error: unavailable: connection reset");
    // The waiting row is dropped on failure too, and the caller gets only the error.
    EXPECT_EQ(out.str(), "");
  }
}

TEST(RetrieveJSONFormat, EmptyStream) {
  Script s;
  std::ostringstream out;
  ASSERT_TRUE(handleRetrieveStream(out, s.Receiver(), "json"));
  // The four keys are present even when nothing arrived, and a list that got no entries is null,
  // not [].
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"abstract\": null,\n"
            "  \"memories\": null,\n"
            "  \"retrieved\": null,\n"
            "  \"statuses\": null\n"
            "}\n");
}

TEST(RetrieveJSONFormat, Golden) {
  Script s;
  Event abstract1 = Abstract("a<b & c>", 0.25);
  // Byte fields are written as base64, so the bytes 01 02 become "AQI=".
  abstract1.mutable_abstract_reply()->set_result_set_id(std::string("\x01\x02", 2));
  // Empty text and a zero score are left out as well, so this abstract is written as {}. It still
  // takes its place in the list.
  Event abstract2 = Abstract("", 0);
  abstract2.mutable_abstract_reply()->set_result_set_id("");  // present, but empty bytes

  Event chunk = Chunk(Id(0xaa), 0, 0.876, "hi", Id(0xcc), {3, {}});
  {
    auto* c = chunk.mutable_retrieved_item()->mutable_chunk()->mutable_chunk();
    c->set_memory_id(Id(0x11));
    c->set_chunk_sequence_number(2);
    // Vector elements are written with the shortest digits that identify the float: 0.1f stays 0.1
    // and is not widened to the longer digits of a double. The next value covers the exponent
    // form, 1e-7.
    c->add_embedding_vector(0.1f);
    c->add_embedding_vector(1e-7f);
    c->add_embedding_vector(-2.5f);
    // Enum values are written as numbers, here 3, and not by name.
    c->set_vector_status(v1::COMPLETED);
    c->set_start_offset(0);  // present at zero: written
    auto& fields = *c->mutable_metadata()->mutable_fields();
    fields["tag"].set_string_value("x");
    auto* list = fields["list"].mutable_list_value();
    // A true and a null inside a list, because each nested value is wrapped in its own "Kind"
    // object.
    list->add_values()->set_bool_value(true);
    list->add_values()->set_null_value(google::protobuf::NULL_VALUE);
    fields["empty"].mutable_struct_value();
    // Only the seconds are set, so no nanoseconds appear in the output.
    c->mutable_created_at()->set_seconds(1714557600);
  }
  Event memory = MemoryItem(Id(0x22), "text/plain");
  {
    auto* m = memory.mutable_retrieved_item()->mutable_memory();
    m->set_original_content("");  // present, but empty bytes: left out
    // A length or reference that was set is written even at 0 or "", whereas the empty content
    // bytes above are not.
    m->set_original_content_length(0);
    m->set_original_content_ref("");
    auto* rec = m->mutable_chunking_config()->mutable_recursive();
    rec->set_chunk_size(512);
    // A backslash followed by the letter n, not a line break; the JSON escapes the backslash, so
    // it reads "\\n" there.
    rec->add_separators("\\n");
    rec->set_keep_strategy(v1::ChunkingConfig::KEEP_END);
    rec->set_length_measurement(v1::ChunkingConfig::CHARACTER_COUNT);
    m->set_processing_status(v1::COMPLETED);
  }
  Event nothingChosen;
  // The item is present but holds neither a chunk nor a memory, and it is written with "Result":
  // null instead of being skipped.
  nothingChosen.mutable_retrieved_item();

  // The boundary events leave no trace in the document. The memory definition goes under
  // "memories", while the memory found as a result goes under "retrieved" with the chunk, in order
  // of arrival.
  s.Add(Begin(Id(0xaa), "dropped"))
      .Add(abstract1)
      .Add(MemoryDefinition(Id(0x33)))
      .Add(chunk)
      .Add(memory)
      .Add(abstract2)
      .Add(nothingChosen)
      .Add(StatusEvent(2001, "partial", {{"z", "1"}, {"a", "<2>"}}))
      .Add(End(Id(0xaa)));
  std::ostringstream out;
  ASSERT_TRUE(handleJSONFormat(out, s.Receiver()));
  EXPECT_EQ(out.str(), R"({
  "abstract": [
    {
      "text": "a\u003cb \u0026 c\u003e",
      "relevance_score": 0.25,
      "result_set_id": "AQI="
    },
    {}
  ],
  "memories": [
    {
      "memory_id": "MzMzMzMzMzMzMzMzMzMzMw=="
    }
  ],
  "retrieved": [
    {
      "Result": {
        "Chunk": {
          "result_set_id": "qqqqqqqqqqqqqqqqqqqqqg==",
          "chunk": {
            "chunk_id": "zMzMzMzMzMzMzMzMzMzMzA==",
            "memory_id": "EREREREREREREREREREREQ==",
            "chunk_sequence_number": 2,
            "chunk_text": "hi",
            "embedding_vector": [
              0.1,
              1e-7,
              -2.5
            ],
            "vector_status": 3,
            "start_offset": 0,
            "metadata": {
              "fields": {
                "empty": {
                  "Kind": {
                    "StructValue": {}
                  }
                },
                "list": {
                  "Kind": {
                    "ListValue": {
                      "values": [
                        {
                          "Kind": {
                            "BoolValue": true
                          }
                        },
                        {
                          "Kind": {
                            "NullValue": 0
                          }
                        }
                      ]
                    }
                  }
                },
                "source_page_start_index": {
                  "Kind": {
                    "NumberValue": 3
                  }
                },
                "tag": {
                  "Kind": {
                    "StringValue": "x"
                  }
                }
              }
            },
            "created_at": {
              "seconds": 1714557600
            }
          },
          "relevance_score": 0.876
        }
      }
    },
    {
      "Result": {
        "Memory": {
          "memory_id": "IiIiIiIiIiIiIiIiIiIiIg==",
          "original_content_ref": "",
          "original_content_length": 0,
          "content_type": "text/plain",
          "chunking_config": {
            "Strategy": {
              "Recursive": {
                "chunk_size": 512,
                "separators": [
                  "\\n"
                ],
                "keep_strategy": 3,
                "length_measurement": 1
              }
            }
          },
          "processing_status": 3
        }
      }
    },
    {
      "Result": null
    }
  ],
  "statuses": [
    {
      "code": 2001,
      "message": "partial",
      "details": {
        "a": "\u003c2\u003e",
        "z": "1"
      }
    }
  ]
}
)");
}

TEST(RetrieveJSONFormat, EndsAndFailures) {
  {
    Script s;
    s.Add(Abstract("kept?", 0.5));
    s.ending = Script::Ending::kCancel;
    std::ostringstream out;
    ASSERT_TRUE(handleJSONFormat(out, s.Receiver()));
    // The document is written only after the stream has ended, so a cancelled search prints this
    // line and none of the abstract.
    EXPECT_EQ(out.str(), "Search cancelled by user\n");
  }
  {
    Script s;
    s.Add(Abstract("x", 0.5));
    s.ending = Script::Ending::kFail;
    std::ostringstream out;
    auto st = handleJSONFormat(out, s.Receiver());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "stream error: unavailable: connection reset");
    EXPECT_EQ(out.str(), "");
  }
  {
    // A score with no JSON form fails the whole document.
    Script s;
    s.Add(Abstract("x", std::nan("")));
    std::ostringstream out;
    auto st = handleJSONFormat(out, s.Receiver());
    ASSERT_FALSE(st);
    // The stream itself ended well, so the prefix names the formatting step and not the stream.
    EXPECT_EQ(st.error().message(), "error formatting JSON: json: unsupported value: NaN");
    EXPECT_EQ(out.str(), "");
  }
}

TEST(RetrieveFormats, UnknownFormatName) {
  // Names must match exactly: upper case, a leading blank and an empty name are all refused.
  for (const char* name : {"yaml", "JSON", " table", ""}) {
    Script s;
    std::ostringstream out;
    auto st = handleRetrieveStream(out, s.Receiver(), name);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), std::string("unsupported format: ") + name);
    EXPECT_EQ(s.next, 0u);  // the stream was not read
  }
}

TEST(RetrieveFormatters, Identifiers) {
  EXPECT_EQ(formatChunkUUID(Id(0xab)), "abababab-abab-abab-abab-abababababab");
  // An ID that is not 16 bytes long is shown in hex with two digits a byte, so 01 keeps its
  // leading zero.
  EXPECT_EQ(formatResultSetUUID(std::string("\x01\xab\xff", 3)), "<invalid-uuid:01abff>");
  EXPECT_EQ(formatChunkUUID(""), "<invalid-uuid:>");
  // One byte too many is as invalid as too few: 17 bytes give 34 digits, not a UUID cut to length.
  EXPECT_EQ(formatResultSetUUID(std::string(17, '\0')),
            "<invalid-uuid:0000000000000000000000000000000000>");
}

TEST(RetrieveFormatters, StatusCodeLabels) {
  // Zero has a label of its own. A number without a label, negative ones included, is shown as the
  // number itself.
  EXPECT_EQ(formatStatusCode(0), "Unknown");
  EXPECT_EQ(formatStatusCode(2001), "Vector Search Partial");
  EXPECT_EQ(formatStatusCode(7000), "LLM Capability Inferred");
  EXPECT_EQ(formatStatusCode(42), "Status Code 42");
  EXPECT_EQ(formatStatusCode(-1), "Status Code -1");
}

TEST(RetrieveFormatters, PageAttribution) {
  auto num = [](double v) {
    google::protobuf::Value x;
    x.set_number_value(v);
    return x;
  };
  auto str = [](const std::string& v) {
    google::protobuf::Value x;
    x.set_string_value(v);
    return x;
  };
  auto boolean = [](bool v) {
    google::protobuf::Value x;
    x.set_bool_value(v);
    return x;
  };
  struct Case {
    std::optional<google::protobuf::Value> start, end;
    // display is the text for the table's page cell and summary the one for the stream footer;
    // both come from the same pair of values.
    std::string display, summary;
  };
  // A page index counts only if it is a whole number from 0 to 2147483647; one more is refused, as
  // are fractions, negatives, NaN and infinity. A string "3" is not converted. Two different ends
  // are joined in the order given, so 5 and 3 stay "5-3".
  const Case cases[] = {
      {num(3), num(5), "3-5", "Page indexes: 3-5"},
      {num(3), num(3), "3", "Page index: 3"},
      {num(5), num(3), "5-3", "Page indexes: 5-3"},
      {num(4), {}, "4", "Page index: 4"},
      {{}, num(7), "7", "Page index: 7"},
      {num(0), num(2147483647), "0-2147483647", "Page indexes: 0-2147483647"},
      {num(2.5), {}, "", ""},
      {num(-1), {}, "", ""},
      {num(2147483648.0), {}, "", ""},
      {num(std::nan("")), {}, "", ""},
      {num(INFINITY), {}, "", ""},
      {str("3"), {}, "", ""},
      {boolean(true), {}, "", ""},
      // A bad start leaves the end to stand alone.
      {num(1.5), num(6), "6", "Page index: 6"},
      {{}, {}, "", ""},
  };
  for (const auto& c : cases) {
    v1::MemoryChunk chunk;
    auto& fields = *chunk.mutable_metadata()->mutable_fields();
    // An unrelated key, so that the metadata is never empty and the indexes have to be found by
    // name.
    fields["other"].set_number_value(1);
    if (c.start) fields["source_page_start_index"] = *c.start;
    if (c.end) fields["source_page_end_index"] = *c.end;
    SCOPED_TRACE(chunk.ShortDebugString());
    EXPECT_EQ(formatRetrieveChunkPageIndexDisplay(&chunk), c.display);
    EXPECT_EQ(formatRetrieveChunkPageSummary(&chunk), c.summary);
  }
  // A missing chunk is allowed and gives empty text; the two parsing functions below likewise
  // answer null with no value.
  EXPECT_EQ(formatRetrieveChunkPageIndexDisplay(nullptr), "");
  EXPECT_EQ(formatRetrieveChunkPageSummary(nullptr), "");
  const auto none = parseRetrieveChunkPageAttribution(nullptr);
  EXPECT_FALSE(none.start || none.end);
  EXPECT_EQ(parseRetrieveChunkMetadataIndex(nullptr), std::nullopt);
}

}  // namespace
}  // namespace velmora::commands::memory
