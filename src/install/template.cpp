/*
 * Renders in one forward pass: text up to the next "{{" is copied, the action up to "}}" is
 * carried out, and the scan resumes right behind it. A stack with one flag per open if decides
 * whether text and values reach the output. Fields are looked up even inside a dropped body, so a
 * wrong name there is still an error. The first error ends the pass and the partial output is
 * discarded.
 */
#include "install/template.h"

#include <vector>

#include <fmt/format.h>

#include "base/text.h"

namespace velmora::install {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

int lineOf(std::string_view tmpl, size_t pos) {
  int line = 1;
  for (size_t i = 0; i < pos && i < tmpl.size(); ++i) line += tmpl[i] == '\n';
  return line;
}

}  // namespace

Result<std::string> RenderTemplate(std::string_view name, std::string_view tmpl,
                                   const TemplateData& data) {
  std::string out;
  out.reserve(tmpl.size());
  // One entry per open if: whether its body is kept (all enclosing ones too).
  std::vector<bool> emitting;
  auto active = [&] { return emitting.empty() || emitting.back(); };
  auto fail = [&](size_t pos, std::string_view what) {
    return Failf("template: {}:{}: {}", name, lineOf(tmpl, pos), what);
  };
  size_t pos = 0;
  bool trimNext = false;
  while (pos <= tmpl.size()) {
    size_t open = tmpl.find("{{", pos);
    std::string_view text = tmpl.substr(pos, open == std::string_view::npos ? open : open - pos);
    if (trimNext) {
      while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
      trimNext = false;
    }
    if (open == std::string_view::npos) {
      if (active()) out += text;
      break;
    }
    size_t close = tmpl.find("}}", open + 2);
    if (close == std::string_view::npos) return fail(open, "unclosed action");
    std::string_view action = tmpl.substr(open + 2, close - open - 2);
    if (action.starts_with("- ") || action == "-") {
      action.remove_prefix(1);
      while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    }
    if (action.ends_with(" -")) {
      action.remove_suffix(1);
      trimNext = true;
    }
    // Written before the action touches the stack, so the text still belongs to the body it stands
    // in.
    if (active()) out += text;
    action = trim(action);
    auto field = [&](std::string_view ref) -> Result<const TemplateValue*> {
      ref = trim(ref);
      if (ref.size() < 2 || ref.front() != '.') {
        return fail(open, "unexpected " + base::Quote(ref) + " in action");
      }
      auto it = data.find(ref.substr(1));
      if (it == data.end()) {
        return fail(open, "no field " + base::Quote(ref.substr(1)));
      }
      return &it->second;
    };
    if (action == "end") {
      if (emitting.empty()) return fail(open, "unexpected {{end}}");
      emitting.pop_back();
    } else if (action.starts_with("if ")) {
      auto v = field(action.substr(3));
      if (!v) return std::unexpected(v.error());
      // ANDed with the enclosing state: a true if inside a false one pushes false, and its end
      // uncovers the outer false again. Reading back() alone is therefore enough in active().
      emitting.push_back(active() && (*v)->truth);
    } else {
      auto v = field(action);
      if (!v) return std::unexpected(v.error());
      if (active()) out += (*v)->text;
    }
    pos = close + 2;
  }
  if (!emitting.empty()) return fail(tmpl.size(), "unexpected EOF: unclosed {{if}}");
  return out;
}

}  // namespace velmora::install
