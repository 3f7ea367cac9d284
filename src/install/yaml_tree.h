// A YAML node tree read from libyaml's parser events, kept close to what was
// written: node kinds, whether a collection was written in block form without
// a tag, resolved tags, scalar texts, anchors and aliases, and the line each
// node starts on. Used to judge whether a Compose file may be edited safely;
// nothing is ever emitted from it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::install::yaml {

enum class Kind { Document, Mapping, Sequence, Scalar, Alias };

struct Node {
  Kind kind = Kind::Scalar;
  // Neither a flow collection ([...] or {...}) nor explicitly tagged.
  bool plainBlock = true;
  // "!!str", "!!int", "!!null", "!!bool", "!!float", "!!merge", "!!map",
  // "!!seq", or an explicit tag as written ("!!" for the standard prefix).
  std::string tag;
  std::string text;                   // a scalar's value; an alias's anchor name
  std::string anchor;                 // the anchor the node defines, if any
  std::vector<const Node*> children;  // a mapping's alternate key and value
  int line = 0;                       // one-based
  const Node* target = nullptr;       // what an alias refers to
};

// One decoded document; the tree's nodes live as long as it does.
class Document {
 public:
  // The document node; its children are the document's roots.
  const Node& document() const { return nodes_.front(); }
  Node& add() { return nodes_.emplace_back(); }

 private:
  std::deque<Node> nodes_;
};

// Collections nested deeper than this are refused as a decode error.
inline constexpr int kMaxDepth = 512;

// Decodes a content document by document. The content must outlive it.
class Decoder {
 public:
  explicit Decoder(std::string_view content);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The next document, nullptr at the end of the input, or the parse error.
  Result<std::unique_ptr<Document>> Next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The generic decode of a tree: fails on a mapping that defines a key twice.
// Aliases are not followed (their targets are decoded where they stand).
Status FullDecode(const Node& node);

// The key and value of the first entry of a mapping whose key text is key;
// nullptr for both when there is none or node is not a mapping.
struct Entry {
  const Node* key = nullptr;
  const Node* value = nullptr;
};
Entry MappingEntry(const Node* node, std::string_view key);

// The tag a plain scalar resolves to.
std::string ResolvePlainTag(std::string_view text);

}  // namespace velmora::install::yaml
