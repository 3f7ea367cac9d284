// A small text-template renderer for the installer's embedded files. It knows
// three actions: {{ .Field }} prints a value, {{ if .Field }} ... {{ end }}
// keeps its body when the field is true. A "-" right inside "{{" removes all
// white space (line ends included) directly before the action; one right
// inside "}}" removes all white space directly after it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace velmora::install {

struct TemplateValue {
  std::string text;    // what {{ .Field }} prints
  bool truth = false;  // what {{ if .Field }} tests

  static TemplateValue Text(std::string s) {
    bool t = !s.empty();
    return {std::move(s), t};
  }
  static TemplateValue Bool(bool b) { return {b ? "true" : "false", b}; }
  static TemplateValue Int(long long n) { return {std::to_string(n), n != 0}; }
};

using TemplateData = std::map<std::string, TemplateValue, std::less<>>;

// Renders the template; errors name the template and the line: a malformed or
// unknown action, a field the data lacks, an unclosed if or a stray end.
Result<std::string> RenderTemplate(std::string_view name, std::string_view tmpl,
                                   const TemplateData& data);

}  // namespace velmora::install
