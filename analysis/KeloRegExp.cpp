/*
 * Compiles a pattern text into a list of instructions and matches it by backtracking over a UTF-16
 * input. Parse resets the owner's program, class list and register counts, then a
 * recursive-descent Compiler builds code through Alternation, Sequence, Repeated and Atom; Atom
 * and Class append character classes and capture groups to the owner as it goes. Match then runs
 * the program from each start position in turn on one Run, whose explicit stack holds both untried
 * alternatives and register values to restore. The Run's step count is shared by all start
 * positions and nested look-aheads, so one budget bounds a whole Match call.
 */
#include "analysis/KeloRegExp.h"

#include <new>

#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

using Inst = CKeloRegExp::Inst;
using Op = CKeloRegExp::Op;
using Code = std::vector<Inst>;

// Deeper nesting or a longer program than this is not an expression anyone writes; refusing
// it keeps the compiler's recursion and the matcher's memory bounded.
constexpr int kMaxDepth = 100;
constexpr size_t kMaxProgram = 65536;

// Only ASCII letters and the Latin-1 capitals 0xC0 to 0xDE shift by 32, skipping 0xD7, which is
// not a letter; Upper mirrors it. Every other character is returned unchanged, so case folding
// reaches no further than these ranges.
char16_t Lower(char16_t c) {
  if ((c >= u'A' && c <= u'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) return static_cast<char16_t>(c + 32);
  return c;
}

char16_t Upper(char16_t c) {
  if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
  return c;
}

// A backslash followed by one of these letters is replaced by the expression text, compiled by a
// nested Compiler without anchors. For example, \d becomes the class [0-9]. An empty answer means
// the escape is a literal character.
std::u16string_view Abbreviation(char16_t c) {
  switch (c) {
    case u'a':
      return u"[a-zA-Z0-9]";
    case u'b':
      return u"[ \t]";
    case u'c':
      return u"[a-zA-Z]";
    case u'd':
      return u"[0-9]";
    case u'h':
      return u"[0-9a-fA-F]";
    case u'n':
      return u"\r?\n|\r";
    case u'q':
      return u"(\"[^\"]*\")|('[^']*')";
    case u'w':
      return u"[a-zA-Z]+";
    case u'z':
      return u"[0-9]+";
    default:
      return {};
  }
}

// Thrown from anywhere in compilation; Parse turns it into E_INVALIDARG.
struct Failure {};

}  // namespace

class CKeloRegExp::Compiler {
 public:
  Compiler(CKeloRegExp* owner, std::u16string_view text, bool anchors)
      : owner_(owner), text_(text), anchors_(anchors) {}

  Code Compile(int depth) {
    Code code = Alternation(depth);
    // Sequence stops at ')' and '}', so an unconsumed rest means a closer without its opener.
    if (pos_ < text_.size()) throw Failure{};  // a stray ')' or '}'
    return code;
  }

  // Digits of \0 to \9, checked by Parse only once every group is counted.
  std::vector<int32_t> backRefs;

 private:
  bool AtEnd() const { return pos_ >= text_.size(); }
  char16_t Peek() const { return text_[pos_]; }

  static void Append(Code* code, const Code& more) {
    if (code->size() + more.size() > kMaxProgram) throw Failure{};
    code->insert(code->end(), more.begin(), more.end());
  }

  // Offsets in Split and Jmp are relative to their own instruction. For "a|b", the code is [Split
  // 1,3; a; Jmp 2; b]: the Split tries index 1 first and index 3 on backtracking, and the Jmp
  // lands at 4, the end.
  Code Alternation(int depth) {
    if (depth > kMaxDepth) throw Failure{};
    std::vector<Code> branches;
    branches.push_back(Sequence(depth));
    while (!AtEnd() && Peek() == u'|') {
      ++pos_;
      branches.push_back(Sequence(depth));
    }
    // Folded from the right: each branch but the last tries itself, then the rest.
    Code code = std::move(branches.back());
    // Counts from the second-to-last branch down to 0; a single branch gets no Split.
    for (size_t i = branches.size() - 1; i-- > 0;) {
      const Code& left = branches[i];
      Code joined;
      joined.push_back({Op::Split, 1, static_cast<int32_t>(left.size()) + 2});
      Append(&joined, left);
      joined.push_back({Op::Jmp, static_cast<int32_t>(code.size()) + 1, 0});
      Append(&joined, code);
      code = std::move(joined);
    }
    return code;
  }

  // May return empty code, so "a|" and "()" accept the empty string.
  Code Sequence(int depth) {
    Code code;
    while (!AtEnd() && Peek() != u'|' && Peek() != u')' && Peek() != u'}') Append(&code, Repeated(depth));
    return code;
  }

  Code Repeated(int depth) {
    if (depth > kMaxDepth) throw Failure{};
    // '!' is a negative look-ahead of the following item. Not skips the inner code and its own
    // Match, which ends the nested run, and consumes no input.
    if (Peek() == u'!') {
      ++pos_;
      if (AtEnd() || Peek() == u'|' || Peek() == u')' || Peek() == u'}') throw Failure{};
      Code inner = Repeated(depth + 1);
      Code code;
      code.push_back({Op::Not, static_cast<int32_t>(inner.size()) + 2, 0});
      Append(&code, inner);
      code.push_back({Op::Match, 0, 0});
      return code;
    }
    Code body = Atom(depth);
    if (AtEnd()) return body;
    const char16_t q = Peek();
    if (q != u'*' && q != u'+' && q != u'?') return body;
    ++pos_;
    bool lazy = false;
    if (!AtEnd() && Peek() == u'?') {
      lazy = true;
      ++pos_;
    }
    // A stacked quantifier such as "a**" is rejected; only one '?' may follow as the lazy mark.
    if (!AtEnd() && (Peek() == u'*' || Peek() == u'+' || Peek() == u'?')) throw Failure{};
    const int32_t b = static_cast<int32_t>(body.size());
    Code code;
    if (q == u'?') {
      // Split's first offset is the preferred path: greedy tries the body first, lazy skips it
      // first.
      code.push_back(lazy ? Inst{Op::Split, b + 1, 1} : Inst{Op::Split, 1, b + 1});
      Append(&code, body);
      return code;
    }
    // A pass through the body that takes no input leaves the loop, so "(a*)*" ends.
    const int32_t mark = owner_->markCount_++;
    // Layout for body size b: Split at 0 exits to b+4; the Progress at b+2 jumps 2 to that exit
    // when the mark still equals sp, and otherwise reaches the Jmp back to 0. With b=1, the Jmp at
    // index 4 goes by -4 to 0.
    if (q == u'*') {
      code.push_back(lazy ? Inst{Op::Split, b + 4, 1} : Inst{Op::Split, 1, b + 4});
      code.push_back({Op::Mark, mark, 0});
      Append(&code, body);
      code.push_back({Op::Progress, mark, 2});
      code.push_back({Op::Jmp, -(b + 3), 0});
      return code;
    }
    // For '+', the body runs once before the Split at b+2, which loops back by -(b+2) to the Mark
    // at 0 or goes on to b+3.
    code.push_back({Op::Mark, mark, 0});
    Append(&code, body);
    code.push_back({Op::Progress, mark, 2});
    code.push_back(lazy ? Inst{Op::Split, 1, -(b + 2)} : Inst{Op::Split, -(b + 2), 1});
    return code;
  }

  Code Group(int depth, char16_t close) {
    Code inner = Alternation(depth + 1);
    if (AtEnd() || Peek() != close) throw Failure{};
    ++pos_;
    return inner;
  }

  Code Atom(int depth) {
    const size_t at = pos_;
    const char16_t c = text_[pos_++];
    Code code;
    switch (c) {
      case u'.':
        code.push_back({Op::Any, 0, 0});
        return code;
      case u'[':
        code.push_back({Op::Class, Class(), 0});
        return code;
      case u'(':
        return Group(depth, u')');
      // Groups are numbered by the order of their '{' in the text, outer before inner. Registers
      // 2g and 2g+1 hold the start and end; '(' captures nothing.
      case u'{': {
        const int32_t group = owner_->groupCount_++;
        code.push_back({Op::Save, 2 * group, 0});
        Append(&code, Group(depth, u'}'));
        code.push_back({Op::Save, 2 * group + 1, 0});
        return code;
      }
      case u'\\': {
        if (AtEnd()) throw Failure{};
        const char16_t e = text_[pos_++];
        if (e >= u'0' && e <= u'9') {
          backRefs.push_back(e - u'0');
          code.push_back({Op::BackRef, e - u'0', 0});
          return code;
        }
        const std::u16string_view expansion = Abbreviation(e);
        if (!expansion.empty()) {
          Compiler nested(owner_, expansion, false);
          // The nested compiler shares the owner, so its classes join the same list.
          return nested.Compile(depth + 1);
        }
        code.push_back({Op::Char, e, 0});
        return code;
      }
      case u'^':
        // '^' anchors only as the first character of the top-level text, and '$' only as its last.
        // Anywhere else, or inside an abbreviation, they are literals.
        code.push_back(anchors_ && at == 0 ? Inst{Op::Bol, 0, 0} : Inst{Op::Char, c, 0});
        return code;
      case u'$':
        code.push_back(anchors_ && at + 1 == text_.size() ? Inst{Op::Eol, 0, 0} : Inst{Op::Char, c, 0});
        return code;
      case u'*':
      case u'+':
      case u'?':
        throw Failure{};  // nothing to repeat
      default:
        code.push_back({Op::Char, c, 0});
        return code;
    }
  }

  // Returns the index of the new class in the owner's list. A ']' directly after '[' or '[^' is a
  // member, and a '-' before ']' is literal, so "[a-]" holds 'a' and '-'.
  int32_t Class() {
    CharClass set;
    if (!AtEnd() && Peek() == u'^') {
      set.negate = true;
      ++pos_;
    }
    bool first = true;
    while (true) {
      if (AtEnd()) throw Failure{};
      char16_t lo = text_[pos_++];
      if (lo == u']' && !first) break;
      first = false;
      if (lo == u'\\') {
        if (AtEnd()) throw Failure{};
        lo = text_[pos_++];
      }
      char16_t hi = lo;
      if (pos_ + 1 < text_.size() && Peek() == u'-' && text_[pos_ + 1] != u']') {
        ++pos_;
        hi = text_[pos_++];
        if (hi == u'\\') {
          if (AtEnd()) throw Failure{};
          hi = text_[pos_++];
        }
        // A reversed range such as "z-a" fails compilation.
        if (hi < lo) throw Failure{};
      }
      set.ranges.emplace_back(lo, hi);
    }
    owner_->classes_.push_back(std::move(set));
    return static_cast<int32_t>(owner_->classes_.size()) - 1;
  }

  CKeloRegExp* owner_;
  std::u16string_view text_;
  bool anchors_;
  size_t pos_ = 0;
};

HRESULT CKeloRegExp::Parse(std::u16string_view expression, Case mode) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  program_.clear();
  classes_.clear();
  groupCount_ = 0;
  markCount_ = 0;
  compiled_ = false;
  foldCase_ = mode == Case::Insensitive;
  try {
    Compiler compiler(this, expression, true);
    Code code = compiler.Compile(0);
    // A reference may precede its group in the text, but not exceed the number of groups; \1 needs
    // at least two '{'.
    for (int32_t group : compiler.backRefs) {
      if (group >= groupCount_) throw Failure{};
    }
    code.push_back({Op::Match, 0, 0});
    program_ = std::move(code);
  } catch (const Failure&) {
    program_.clear();
    classes_.clear();
    return hr = E_INVALIDARG;
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    program_.clear();
    classes_.clear();
    return hr = E_OUTOFMEMORY;
  }
  // Only a leading Bol lets Match stop after start 0; "^a|b" begins with a Split and is not
  // treated as anchored.
  anchoredStart_ = !program_.empty() && program_[0].op == Op::Bol;
  compiled_ = true;
  return hr;
}

struct CKeloRegExp::Run {
  const CKeloRegExp& re;
  std::u16string_view input;
  uint64_t steps = 0;
  bool exceeded = false;

  // With reg at -1 the frame is an untried alternative; otherwise it restores a register.
  // Backtracking pops restores until it reaches an alternative, so captures from an abandoned path
  // are undone.
  struct Frame {
    int32_t pc;
    int32_t sp;
    int32_t reg;  // >= 0: a register to restore to old
    int32_t old;
  };

  bool Equal(char16_t a, char16_t b) const { return a == b || (re.foldCase_ && (Lower(a) == Lower(b))); }

  bool InClass(const CharClass& set, char16_t c) const {
    auto in = [&](char16_t x) {
      for (const auto& [lo, hi] : set.ranges) {
        if (x >= lo && x <= hi) return true;
      }
      return false;
    };
    bool found = in(c);
    // Negation is applied after folding: with folding, "[^a]" rejects 'A'.
    if (!found && re.foldCase_) found = in(Lower(c)) || in(Upper(c));
    return found != set.negate;
  }

  // Runs the program from pc at input position sp; true with *endSp at a Match.
  bool Execute(int32_t pc, int32_t sp, std::vector<int32_t>& regs, int32_t* endSp) {
    const int32_t n = static_cast<int32_t>(input.size());
    // Mark registers follow the two registers of each group.
    const int32_t markBase = 2 * re.groupCount_;
    std::vector<Frame> stack;
    while (true) {
      if (++steps > re.budget_) {
        exceeded = true;
        return false;
      }
      const Inst& in = re.program_[pc];
      bool ok = true;
      switch (in.op) {
        case Op::Char:
          ok = sp < n && Equal(input[sp], static_cast<char16_t>(in.x));
          if (ok) ++sp, ++pc;
          break;
        case Op::Any:
          ok = sp < n;
          if (ok) ++sp, ++pc;
          break;
        case Op::Class:
          ok = sp < n && InClass(re.classes_[in.x], input[sp]);
          if (ok) ++sp, ++pc;
          break;
        case Op::Bol:
          ok = sp == 0;
          // pc moves on even on failure; the backtracking below replaces it.
          ++pc;
          break;
        case Op::Eol:
          ok = sp == n;
          ++pc;
          break;
        case Op::Split:
          stack.push_back({pc + in.y, sp, -1, 0});
          pc += in.x;
          break;
        case Op::Jmp:
          pc += in.x;
          break;
        case Op::Save:
        case Op::Mark: {
          const int32_t reg = in.op == Op::Save ? in.x : markBase + in.x;
          stack.push_back({0, 0, reg, regs[reg]});
          regs[reg] = sp;
          ++pc;
          break;
        }
        case Op::Progress:
          // A loop body that consumed nothing leaves the loop by in.y instead of repeating
          // forever.
          pc += regs[markBase + in.x] == sp ? in.y : 1;
          break;
        case Op::BackRef: {
          const int32_t s = regs[2 * in.x];
          const int32_t e = regs[2 * in.x + 1];
          // An unset group (-1) fails, as does one too long for the remaining input.
          ok = s >= 0 && e >= s && e - s <= n - sp;
          for (int32_t i = 0; ok && i < e - s; ++i) ok = Equal(input[s + i], input[sp + i]);
          if (ok) sp += e - s, ++pc;
          break;
        }
        case Op::Not: {
          // The look-ahead runs on a copy of the registers with its own stack, so its captures and
          // alternatives are discarded.
          std::vector<int32_t> scratch = regs;
          int32_t ignored = 0;
          const bool inner = Execute(pc + 1, sp, scratch, &ignored);
          if (exceeded) return false;
          ok = !inner;
          pc += in.x;
          break;
        }
        case Op::Match:
          *endSp = sp;
          return true;
      }
      if (ok) continue;
      while (true) {
        if (stack.empty()) return false;
        const Frame f = stack.back();
        stack.pop_back();
        if (f.reg >= 0) {
          regs[f.reg] = f.old;
          continue;
        }
        pc = f.pc;
        sp = f.sp;
        break;
      }
    }
  }
};

HRESULT CKeloRegExp::Match(std::u16string_view input, MatchResult* result) const {
  if (!result) return E_POINTER;
  *result = MatchResult();
  if (!compiled_) return E_UNEXPECTED;
  // Keeps every position, including n and n+1, inside int32_t.
  if (input.size() > static_cast<size_t>(INT32_MAX - 1)) return E_INVALIDARG;
  Run run{*this, input};
  const int32_t n = static_cast<int32_t>(input.size());
  std::vector<int32_t> regs(2 * groupCount_ + markCount_, -1);
  // Start n is tried too, so an empty-matching pattern matches at the end of the input. Groups
  // that took no part report -1 for both ends.
  for (int32_t start = 0; start <= n; ++start) {
    std::fill(regs.begin(), regs.end(), -1);
    int32_t end = 0;
    if (run.Execute(0, start, regs, &end)) {
      result->start = start;
      result->end = end;
      for (int32_t g = 0; g < groupCount_; ++g) result->groups.push_back({regs[2 * g], regs[2 * g + 1]});
      return S_OK;
    }
    if (run.exceeded) {
      result->budgetExceeded = true;
      TraceMessage(2, "CKeloRegExp::Match: step budget exceeded");
      return S_FALSE;
    }
    if (anchoredStart_) break;
  }
  return S_FALSE;
}

bool CKeloRegExp::Matches(std::u16string_view input) const {
  MatchResult result;
  // Errors and an exceeded budget both count as no match.
  return Match(input, &result) == S_OK;
}
