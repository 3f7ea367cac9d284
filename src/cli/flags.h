// Flags of the command framework: typed values bound to variables, with a
// "given on the command line" mark, bool flags that accept --flag=false, list
// flags split like comma-separated values, and help rendering.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::cli {

// A flag's value. Set parses one occurrence; list values append after the
// first occurrence replaced the default.
class Value {
 public:
  virtual ~Value() = default;
  virtual Status Set(std::string_view text) = 0;
  virtual std::string String() const = 0;  // current value as help shows it
  virtual std::string Type() const = 0;    // "string", "bool", "int", ...
  virtual bool IsBool() const { return false; }
  // True for the value's zero value, whose default is not shown in help.
  virtual bool IsZero() const = 0;
};

// Completion of a flag's value, offered by `__complete` to the bash, zsh and
// fish scripts. A family registers one on a flag whose values come from a
// fixed vocabulary (or any list it can compute without the server):
//
//   cmd->Flags().Lookup("hnsw-iterative-scan")->complete =
//       cli::CompleteValues({"off", "relaxed-order", "strict-order"});
//
// or with Command::RegisterFlagCompletion(name, fn). The function gets the
// word typed so far and returns the values that match it (CompleteValues:
// those starting with it); they are offered as returned.
// With noFileNames set the shell offers nothing else (no file names), even
// when no candidate matches.
struct FlagCompletion {
  std::vector<std::string> values;
  bool noFileNames = true;
};
using FlagCompletionFunc = std::function<FlagCompletion(std::string_view toComplete)>;

// A completion function offering those of these values that start with the
// typed word, and no file names.
FlagCompletionFunc CompleteValues(std::vector<std::string> values);

struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  std::string usage;
  std::string defValue;  // the value's text before parsing
  // When set, the default help shows, computed as help is printed: for a
  // default that depends on the host, which the handler fills in itself when
  // the flag is not given. Building the tree then reads nothing.
  std::function<std::string()> helpDefault;
  std::unique_ptr<Value> value;
  bool changed = false;  // given on the command line
  bool hidden = false;
  std::string deprecated;  // non-empty: hidden, and using it prints a notice
  bool required = false;
  FlagCompletionFunc complete;  // unset: the shell completes file names
};

// Go-style duration text ("1h30m", "500ms", "2s").
Result<std::chrono::nanoseconds> ParseGoDuration(std::string_view text);

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  Flag& Add(std::string name, std::string shorthand, std::string usage,
            std::unique_ptr<Value> value);

  Flag& BoolVar(bool* p, std::string name, std::string shorthand, bool def, std::string usage);
  Flag& StringVar(std::string* p, std::string name, std::string shorthand, std::string def,
                  std::string usage);
  Flag& IntVar(int* p, std::string name, std::string shorthand, int def, std::string usage);
  Flag& Int32Var(int32_t* p, std::string name, std::string shorthand, int32_t def,
                 std::string usage);
  Flag& Int64Var(int64_t* p, std::string name, std::string shorthand, int64_t def,
                 std::string usage);
  Flag& Uint32Var(uint32_t* p, std::string name, std::string shorthand, uint32_t def,
                  std::string usage);
  Flag& Float64Var(double* p, std::string name, std::string shorthand, double def,
                   std::string usage);
  Flag& Float32Var(float* p, std::string name, std::string shorthand, float def, std::string usage);
  Flag& DurationVar(std::chrono::nanoseconds* p, std::string name, std::string shorthand,
                    std::chrono::nanoseconds def, std::string usage);
  // Each occurrence is split like a comma-separated-values line and appended.
  Flag& StringSliceVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);
  // Each occurrence is one element, taken as it stands.
  Flag& StringArrayVar(std::vector<std::string>* p, std::string name, std::string shorthand,
                       std::vector<std::string> def, std::string usage);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(std::string_view letter);
  bool Changed(std::string_view name) const;

  // Flags in name order.
  std::vector<Flag*> Sorted() const;
  bool Empty() const { return flags_.empty(); }

 private:
  std::vector<std::unique_ptr<Flag>> flags_;
};

// One flag line's left and right parts, as help renders them.
std::pair<std::string, std::string> FlagUsageParts(const Flag& f);
// The aligned help block of the visible flags among `flags`, in their order.
std::string RenderFlagUsages(const std::vector<Flag*>& flags);

}  // namespace velmora::cli
