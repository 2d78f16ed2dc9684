#pragma once
// The expression language of the analysis configuration (page-address lists and scraper
// expressions). A compact backtracking matcher of our own:
//
//   c        the character itself          .         any character
//   [a-z]    class, [^...] negated          ^  $      start / end of input, as the first /
//   ( )      grouping                                 last character of the expression
//   { }      grouping that captures (match groups numbered from 0 in order of opening)
//   a|b      alternation                    * + ?     repetition; followed by ? as few as possible
//   !x       x does not match here (takes no input; x is the following repeated item)
//   \0-\9    the text a match group captured \a \b \c \d \h \n \q \w \z  abbreviations
//   \x       any other character x literally
//
// Matching counts its steps against a budget; a hostile expression or input that would
// backtrack without end fails the match instead of hanging the page.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/WinTypes.h"

class CKeloRegExp {
 public:
  enum class Case { Sensitive, Insensitive };
  static constexpr uint64_t kDefaultStepBudget = 1'000'000;

  struct Group {
    int32_t start = -1;  // -1 when the group took no part in the match
    int32_t end = -1;
  };
  struct MatchResult {
    int32_t start = -1;
    int32_t end = -1;
    std::vector<Group> groups;
    bool budgetExceeded = false;
  };

  // S_OK, or E_INVALIDARG for an expression that does not compile (the object then matches
  // nothing).
  HRESULT Parse(std::u16string_view expression, Case mode = Case::Sensitive);
  bool IsCompiled() const { return compiled_; }
  int32_t GetGroupCount() const { return groupCount_; }

  // The leftmost match: S_OK; S_FALSE for none, also when the step budget ran out
  // (result->budgetExceeded tells). E_UNEXPECTED when nothing is compiled.
  HRESULT Match(std::u16string_view input, MatchResult* result) const;
  // Whether the expression matches anywhere in the input.
  bool Matches(std::u16string_view input) const;

  void SetStepBudgetForTesting(uint64_t budget) { budget_ = budget; }

  enum class Op : uint8_t {
    Char,
    Any,
    Class,
    Bol,
    Eol,
    Split,
    Jmp,
    Save,
    Mark,
    Progress,
    BackRef,
    Not,
    Match
  };
  struct Inst {
    Op op;
    int32_t x = 0;
    int32_t y = 0;
  };
  struct CharClass {
    bool negate = false;
    std::vector<std::pair<char16_t, char16_t>> ranges;
  };

 private:
  class Compiler;
  struct Run;

  std::vector<Inst> program_;
  std::vector<CharClass> classes_;
  int32_t groupCount_ = 0;
  int32_t markCount_ = 0;
  bool compiled_ = false;
  bool anchoredStart_ = false;
  bool foldCase_ = false;
  uint64_t budget_ = kDefaultStepBudget;
};
