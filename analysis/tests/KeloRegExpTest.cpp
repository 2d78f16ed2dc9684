/*
 * Checks CKeloRegExp against its own dialect. Each table case parses an expression, runs Match on
 * an input and compares a compact rendering of the first match and its groups. The other tests
 * check case folding chosen at Parse time, the refusal of expressions that do not compile, and the
 * step budget that stops runaway backtracking. The tables show that braces capture while
 * parentheses only group, that `!` tests without consuming anything, and that `\0` refers back to
 * the first capture.
 */
#include "analysis/KeloRegExp.h"

#include <gtest/gtest.h>

#include <string>

#include "core/Strings.h"

namespace {

std::string Utf8(std::u16string_view text) { return Strings::ToUtf8(text); }

// "" for no match; otherwise the matched text, then each group as "|text" ("|-" when unset).
std::string Describe(const CKeloRegExp& re, std::u16string_view input) {
  // For the match and for each group, start and end are half-open offsets into input: start 2 and
  // end 5 on "xxabcxx" render as "<abc>".
  CKeloRegExp::MatchResult result;
  // Any result other than S_OK gives "", whether it comes from no match, a spent budget or an
  // error. An empty match therefore stays distinct as "<>".
  if (re.Match(input, &result) != S_OK) return "";
  std::string out = "<" + Utf8(input.substr(result.start, result.end - result.start)) + ">";
  // A group with a negative start took no part in the match. A group that matched nothing renders
  // as a bare "|", so "{a*?}" on "aaa" gives "<>|".
  for (const auto& g : result.groups)
    out += g.start < 0 ? "|-" : "|" + Utf8(input.substr(g.start, g.end - g.start));
  return out;
}

// Each case compiles into a fresh object. The expected text also fixes which match is reported,
// greedy "<<b>x</b>>" against lazy "<<b>>" on the same input.
TEST(KeloRegExp, DialectMatchesAndCaptures) {
  const struct Case {
    std::u16string expression;
    std::u16string input;
    std::string match;  // "" when nothing matches
  } cases[] = {
      {u"abc", u"xxabcxx", "<abc>"},
      {u"a.c", u"abc", "<abc>"},
      {u"a.c", u"ac", ""},
      {u"[a-c]+", u"xxbcaz", "<bca>"},
      {u"[^a-c]+", u"abxyc", "<xy>"},
      {u"[]]", u"a]", "<]>"},
      {u"[a\\-]+", u"b-a-", "<-a->"},
      {u"^abc", u"abcabc", "<abc>"},
      {u"^abc", u"xabc", ""},
      {u"abc$", u"abcabc", "<abc>"},
      {u"abc$", u"abcx", ""},
      {u"a$b", u"a$b", "<a$b>"},
      {u"a^b", u"a^b", "<a^b>"},
      {u"(ab)+", u"ababx", "<abab>"},
      {u"{ab}+c", u"ababc", "<ababc>|ab"},
      {u"{a}{b}?{c}", u"ac", "<ac>|a|-|c"},
      {u"{a{b}}", u"ab", "<ab>|ab|b"},
      {u"cat|dog", u"hotdog", "<dog>"},
      {u"a(b|c)d", u"acd", "<acd>"},
      {u"x|y|z", u"--z", "<z>"},
      {u"{a*}", u"aaa", "<aaa>|aaa"},
      {u"{a*?}", u"aaa", "<>|"},
      {u"{a+?}", u"aaa", "<a>|a"},
      {u"{a??}a", u"aa", "<a>|"},
      {u"<{.*}>", u"<b>x</b>", "<<b>x</b>>|b>x</b"},
      {u"<{.*?}>", u"<b>x</b>", "<<b>>|b"},
      {u"a!bc", u"abc ac", "<ac>"},
      {u"!(http)\\w", u"http ftp", "<ttp>"},
      {u"{\\w}-\\0", u"ab-ab ab-ac", "<ab-ab>|ab"},
      {u"{\\w}-\\0", u"ab-ac", ""},
      {u"\\d+", u"tel 555", "<555>"},
      {u"\\z", u"x12y", "<12>"},
      {u"\\h+", u"0xBEEF", "<0>"},
      {u"x\\h+", u"0xBEEF!", "<xBEEF>"},
      {u"\\a+@\\a+", u"mail bob@example now", "<bob@example>"},
      {u"www\\.\\a+", u"see www.kelo.com", "<www.kelo>"},
      {u"\\c+", u"12ab34", "<ab>"},
      {u"a\\bb", u"a\tb", "<a\tb>"},
      {u"\\q", u"say \"hi\" 'x'", "<\"hi\">"},
      {u"\\q", u"it's 'ok'", "<'s '>"},
      {u"a\\nb", u"a\r\nb", "<a\r\nb>"},
      {u"a\\nb", u"a\rb", "<a\rb>"},
      {u"a\\nb", u"a\nb", "<a\nb>"},
      {u"\\.\\*\\(", u"a.*(", "<.*(>"},
      {u"\\y", u"y", "<y>"},
      {u"(a*)*b", u"aab", "<aab>"},
      {u"(a|)+b", u"b", "<b>"},
      {u"()", u"x", "<>"},
      {u"^$", u"", "<>"},
      {u"^http://(www\\.)?example\\.com/", u"http://www.example.com/page", "<http://www.example.com/>"},
      {u"\u00e9t\u00e9", u"un \u00e9t\u00e9", "<\u00e9t\u00e9>"},
  };
  for (const Case& c : cases) {
    CKeloRegExp re;
    // ASSERT ends the test at the first expression that fails to compile and names that
    // expression.
    ASSERT_EQ(re.Parse(c.expression), S_OK) << Utf8(c.expression);
    EXPECT_EQ(Describe(re, c.input), c.match) << Utf8(c.expression) << " on " << Utf8(c.input);
  }
}

// Folding is fixed by the Case argument to Parse, not by Match. It reaches the back reference too:
// in the insensitive run, the capture "x" matches "X".
TEST(KeloRegExp, CaseFoldingIsAModeOfCompilation) {
  CKeloRegExp sensitive;
  ASSERT_EQ(sensitive.Parse(u"Kelo[a-c]"), S_OK);
  EXPECT_FALSE(sensitive.Matches(u"KELOB"));
  EXPECT_TRUE(sensitive.Matches(u"Kelob"));
  CKeloRegExp insensitive;
  ASSERT_EQ(insensitive.Parse(u"Kelo[a-c]{x}\\0", CKeloRegExp::Case::Insensitive), S_OK);
  EXPECT_TRUE(insensitive.Matches(u"kELOBxX"));
  EXPECT_FALSE(insensitive.Matches(u"keloDxx"));
}

// A refused Parse returns E_INVALIDARG and leaves the object uncompiled, after which Match answers
// E_UNEXPECTED. The last entry is balanced but nested 200 deep.
TEST(KeloRegExp, ExpressionsThatDoNotCompileAreRefused) {
  const std::u16string bad[] = {
      u"(ab",   u"ab)", u"{ab",  u"ab}",    u"[abc",
      u"[z-a]", u"*a",  u"a**",  u"a+*",    u"?",
      u"|*",    u"a\\", u"\\3",  u"{a}\\1", u"!",
      u"a!",    u"(!)", u"[a\\", u"a???",   std::u16string(200, u'(') + std::u16string(200, u')'),
  };
  for (const std::u16string& expression : bad) {
    CKeloRegExp re;
    EXPECT_EQ(re.Parse(expression), E_INVALIDARG) << Utf8(expression);
    EXPECT_FALSE(re.IsCompiled());
    CKeloRegExp::MatchResult result;
    EXPECT_EQ(re.Match(u"anything", &result), E_UNEXPECTED);
  }
}

// With a budget of 200000 steps, each of these searches must stop with S_FALSE and set
// budgetExceeded rather than report a plain miss.
TEST(KeloRegExp, HostileBacktrackingRunsOutOfBudgetInsteadOfHanging) {
  const struct Case {
    std::u16string expression;
    std::u16string input;
  } cases[] = {
      {u"(a*)*b", std::u16string(5000, u'a')},       {u"(a|aa)+c", std::u16string(200, u'a')},
      {u"((a+)+)+b", std::u16string(100, u'a')},     {u"(.*a){20}", std::u16string(300, u'a')},
      {u"!(a*a*a*a*b)x", std::u16string(400, u'a')},
  };
  for (const Case& c : cases) {
    CKeloRegExp re;
    ASSERT_EQ(re.Parse(c.expression), S_OK) << Utf8(c.expression);
    re.SetStepBudgetForTesting(200000);
    CKeloRegExp::MatchResult result;
    // A hang is caught by the test's own time limit; what matters here is that the search
    // gave up for its budget rather than ran to the end.
    EXPECT_EQ(re.Match(c.input, &result), S_FALSE) << Utf8(c.expression);
    EXPECT_TRUE(result.budgetExceeded) << Utf8(c.expression);
  }
  // The budget spent on a hopeless search is reported as such.
  CKeloRegExp re;
  // A budget of 10000 on only 60 characters shows that the flag also marks a short search that
  // cannot finish within its budget.
  ASSERT_EQ(re.Parse(u"(a|aa)+c"), S_OK);
  re.SetStepBudgetForTesting(10000);
  CKeloRegExp::MatchResult result;
  EXPECT_EQ(re.Match(std::u16string(60, u'a'), &result), S_FALSE);
  EXPECT_TRUE(result.budgetExceeded);
}

}  // namespace
