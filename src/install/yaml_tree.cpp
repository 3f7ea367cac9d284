/*
 * Turns libyaml's event stream into trees, one document for each call of Next. A stack of open
 * collections tells where a new node belongs, and a table of anchors resolves aliases to nodes
 * already read. Nodes point to one another by raw pointer, so a tree must not be used after its
 * Document is gone. FullDecode and MappingEntry work on a finished tree, in which a mapping's
 * children alternate between key and value.
 */
#include "install/yaml_tree.h"

#include <yaml.h>

#include <fmt/format.h>

#include <map>
#include <optional>
#include <unordered_set>
#include <utility>

namespace velmora::install::yaml {

namespace {

constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";

// Shortens the standard prefix, so "tag:yaml.org,2002:int" becomes "!!int". A local tag such as
// "!custom" stays as it is, and a null tag gives an empty string.
std::string shortTag(const yaml_char_t* tag) {
  std::string t = tag ? reinterpret_cast<const char*>(tag) : "";
  if (t.starts_with(kStandardPrefix)) return "!!" + t.substr(kStandardPrefix.size());
  return t;
}

std::string str(const yaml_char_t* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

bool allOf(std::string_view s, std::string_view set) {
  // Empty input fails, which is why a bare "0x" or "-" is no integer.
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// The prefixes are tested before the sign is removed, so "0x1F" and "-12" are integers but "-0x1F"
// is not.
bool isInt(std::string_view s) {
  if (s.starts_with("0x")) return allOf(s.substr(2), "0123456789abcdefABCDEF");
  if (s.starts_with("0o")) return allOf(s.substr(2), "01234567");
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return allOf(s, "0123456789");
}

// Needs a dot or an exponent: "1e3", ".5" and "1." are floats, "12" and "." are not. For "1.5e-3"
// the mantissa is "1.5" and the exponent "-3", whose sign is removed before its digits are
// checked.
bool isFloat(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t e = s.find_first_of("eE");
  std::string_view mant = s.substr(0, e);
  if (e != std::string_view::npos) {
    std::string_view exp = s.substr(e + 1);
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
    if (!allOf(exp, "0123456789")) return false;
  }
  std::size_t dot = mant.find('.');
  if (dot == std::string_view::npos)
    return e != std::string_view::npos && allOf(mant, "0123456789");
  std::string_view whole = mant.substr(0, dot), frac = mant.substr(dot + 1);
  if (whole.empty() && frac.empty()) return false;
  return (whole.empty() || allOf(whole, "0123456789")) &&
         (frac.empty() || allOf(frac, "0123456789"));
}

}  // namespace

// Meant for plain, untagged scalars; Next gives quoted ones "!!str" without asking here. Just the
// listed spellings count, so "yes" and "tRue" are strings.
std::string ResolvePlainTag(std::string_view t) {
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") return "!!null";
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    return "!!bool";
  }
  if (t == "<<") return "!!merge";
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return "!!float";
  if (isInt(t)) return "!!int";
  if (isFloat(t)) return "!!float";
  return "!!str";
}

struct Decoder::Impl {
  yaml_parser_t parser;
  bool done = false;
  std::optional<Error> failed;

  Error parseError() {
    std::string problem = parser.problem ? parser.problem : "unknown parse error";
    std::string ctx = parser.context ? std::string(parser.context) + " " : "";
    // libyaml counts lines from 0, people from 1.
    return Error(fmt::format("yaml: line {}: {}{}", parser.problem_mark.line + 1, ctx, problem));
  }
};

Decoder::Decoder(std::string_view content) : impl_(std::make_unique<Impl>()) {
  yaml_parser_initialize(&impl_->parser);
  // The parser keeps a pointer to the bytes and does not copy them, so content must outlive the
  // Decoder.
  yaml_parser_set_input_string(
      &impl_->parser, reinterpret_cast<const unsigned char*>(content.data()), content.size());
}

Decoder::~Decoder() { yaml_parser_delete(&impl_->parser); }

// Returns the next document, or a null pointer once the stream has ended, also on later calls. An
// error is stored and returned again each time, because the parser cannot go on after it.
Result<std::unique_ptr<Document>> Decoder::Next() {
  Impl& d = *impl_;
  if (d.failed) return std::unexpected(*d.failed);
  if (d.done) return std::unique_ptr<Document>();
  auto fail = [&](Error e) -> Result<std::unique_ptr<Document>> {
    d.failed = e;
    return std::unexpected(std::move(e));
  };

  auto doc = std::make_unique<Document>();
  std::vector<Node*> open;  // the document node, then open collections
  // Local to one call, so an alias cannot reach an anchor of an earlier document.
  std::map<std::string, const Node*> anchors;
  for (;;) {
    yaml_event_t ev;
    if (!yaml_parser_parse(&d.parser, &ev)) return fail(d.parseError());
    // Frees the event on each way out of the loop body, returns included. Strings the tree keeps
    // must therefore be copied from the event.
    struct Release {
      yaml_event_t* e;
      ~Release() { yaml_event_delete(e); }
    } release{&ev};
    int line = static_cast<int>(ev.start_mark.line) + 1;

    auto attach = [&](Node& n, const yaml_char_t* anchor) -> std::optional<Error> {
      n.line = line;
      n.anchor = str(anchor);
      // A repeated anchor name replaces the earlier node for later aliases. A collection is
      // entered before its children are read, so in "&a [*a]" the alias points to its own
      // sequence. Code that follows targets must expect such a cycle.
      if (!n.anchor.empty()) anchors[n.anchor] = &n;
      if (open.empty()) return Error(fmt::format("yaml: line {}: node outside a document", line));
      open.back()->children.push_back(&n);
      return std::nullopt;
    };

    switch (ev.type) {
      case YAML_STREAM_START_EVENT:
      case YAML_NO_EVENT:
        break;
      case YAML_STREAM_END_EVENT:
        d.done = true;
        return std::unique_ptr<Document>();
      case YAML_DOCUMENT_START_EVENT: {
        Node& n = doc->add();
        n.kind = Kind::Document;
        n.line = line;
        open.push_back(&n);
        break;
      }
      case YAML_DOCUMENT_END_EVENT:
        return doc;
      case YAML_ALIAS_EVENT: {
        Node& n = doc->add();
        n.kind = Kind::Alias;
        n.text = str(ev.data.alias.anchor);
        auto it = anchors.find(n.text);
        if (it == anchors.end()) {
          return fail(
              Error(fmt::format("yaml: line {}: unknown anchor '{}' referenced", line, n.text)));
        }
        n.target = it->second;
        if (auto e = attach(n, nullptr)) return fail(*e);
        break;
      }
      case YAML_SCALAR_EVENT: {
        Node& n = doc->add();
        n.kind = Kind::Scalar;
        const auto& s = ev.data.scalar;
        // Copies by length, since a double-quoted scalar may hold a zero byte.
        n.text.assign(reinterpret_cast<const char*>(s.value), s.length);
        std::string tag = shortTag(s.tag);
        // A real tag wins over the style. The bare "!" turns off the guessing: "! 12" is a string,
        // as is a quoted "12", while a plain 12 becomes "!!int".
        if (!tag.empty() && tag != "!") {
          n.tag = tag;
          n.plainBlock = false;
        } else if (tag.empty() && s.style == YAML_PLAIN_SCALAR_STYLE) {
          n.tag = ResolvePlainTag(n.text);
        } else {
          n.tag = "!!str";
        }
        if (auto e = attach(n, s.anchor)) return fail(*e);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
        // The stack also holds the document node, so exactly kMaxDepth nested collections are
        // allowed. The limit also bounds the recursion in FullDecode.
        if (static_cast<int>(open.size()) > kMaxDepth) {
          return fail(
              Error(fmt::format("yaml: line {}: nesting deeper than {} levels", line, kMaxDepth)));
        }
        Node& n = doc->add();
        n.kind = seq ? Kind::Sequence : Kind::Mapping;
        std::string tag = shortTag(seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag);
        bool flow = seq ? ev.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE
                        : ev.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        bool tagged = !tag.empty() && tag != "!";
        n.tag = tagged ? tag : (seq ? "!!seq" : "!!map");
        n.plainBlock = !flow && !tagged;
        if (auto e =
                attach(n, seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor)) {
          return fail(*e);
        }
        open.push_back(&n);
        break;
      }
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        // Keeps the document node at the bottom of the stack.
        if (open.size() > 1) open.pop_back();
        break;
    }
  }
}

namespace {

// What a scalar key decodes to, for comparing keys.
std::string keyIdentity(const Node& k) {
  if (k.kind != Kind::Scalar) return {};
  // Different spellings of null or of one boolean are the same key, such as "~" and "null" or
  // "true" and "True". Other keys compare by tag and text: 1 and "1" differ, and so do 1 and 0x1.
  if (k.tag == "!!null") return "!!null";
  if (k.tag == "!!bool") {
    char c = k.text.empty() ? 'f' : k.text[0];
    return (c == 't' || c == 'T') ? "!!bool true" : "!!bool false";
  }
  return k.tag + " " + k.text;
}

}  // namespace

// Walks the tree and fails at the first duplicate scalar key of a mapping. Merge keys may repeat,
// and keys that are collections or aliases are not compared. An alias has no children, so its
// target is checked where it is defined and a cycle cannot trap the walk.
Status FullDecode(const Node& node) {
  if (node.kind == Kind::Mapping) {
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
      const Node& k = *node.children[i];
      if (k.kind == Kind::Scalar && k.tag != "!!merge" && !seen.insert(keyIdentity(k)).second) {
        return Fail(
            fmt::format("yaml: line {}: mapping key \"{}\" already defined", k.line, k.text));
      }
    }
  }
  for (const Node* c : node.children) VELMORA_TRY(FullDecode(*c));
  return Ok();
}

// Gives the first scalar key with this text, whatever its tag. A null node, another kind of node
// or a missing key gives an empty Entry, and aliases are not followed.
Entry MappingEntry(const Node* node, std::string_view key) {
  if (node == nullptr || node->kind != Kind::Mapping) return {};
  for (std::size_t i = 0; i + 1 < node->children.size(); i += 2) {
    const Node* k = node->children[i];
    if (k->kind == Kind::Scalar && k->text == key) return {k, node->children[i + 1]};
  }
  return {};
}

}  // namespace velmora::install::yaml
