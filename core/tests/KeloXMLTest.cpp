/*
 * Tests KeloXML, where a Node is a shared handle to an element or a document. It covers building
 * documents, validating element names, storing and escaping text, and refusing text that is not
 * one well-formed document. Lookups by slash-separated element paths are covered too. RoundTrip
 * writes a whole document out and parses it back, so many tests check both what a node holds and
 * what survives serialisation. The file tests cover saving over an existing file, encoding
 * detection on load, and ReadXMLFile. ReadXMLFile keeps a parse per path, parses again only when
 * the file's bytes or status change, and keeps reader-derived state alive just as long as that
 * parse.
 */
#include "core/KeloXML.h"

#include "core/Strings.h"
#include "platform/kernel/LastError.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

using KeloXML::Node;

namespace {

// UTF-8 form of a text, for failure messages.
std::string U8(std::u16string_view text) { return Strings::ToUtf8(text); }

Node Parse(std::u16string_view text) {
  // A failed parse is reported, and the returned node is then empty. Later checks on it read empty
  // values rather than stop the test.
  Node document;
  EXPECT_EQ(KeloXML::CreateXMLDocument(text, &document), S_OK) << U8(text);
  return document;
}

Node Find(const Node& from, const char16_t* path) {
  // Every use of Find also checks that the found flag agrees with the validity of the returned
  // node.
  Node out;
  bool found = false;
  EXPECT_EQ(KeloXML::FindChildNode(from, path, &out, &found), S_OK) << U8(path);
  EXPECT_EQ(found, out.IsValid()) << U8(path);
  return out;
}

// Writes the document out and reads it back, as a request clone or a log reload does.
Node RoundTrip(const Node& node) {
  // The walk goes up to the owning document first, so the whole document is serialised and parsed,
  // not only the node's subtree.
  Node document;
  EXPECT_EQ(KeloXML::GetOwnerDocument(node, &document), S_OK);
  return Parse(document.Xml());
}

}  // namespace

// CreateXMLDocument(&root) hands back the root element, not the document. GetOwnerDocument climbs
// to the document, whose first element child is that same root. A second argument names the root
// instead of kelo.
TEST(KeloXML, NewDocumentHasOneEmptyRootNamedKeloByDefault) {
  Node root;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
  EXPECT_EQ(root.Name(), u"kelo");
  EXPECT_FALSE(root.IsDocument());
  EXPECT_EQ(root.Xml(), u"<kelo/>");

  Node document;
  ASSERT_EQ(KeloXML::GetOwnerDocument(root, &document), S_OK);
  EXPECT_TRUE(document.IsDocument());
  EXPECT_EQ(document.FirstChildElement(), root);
  EXPECT_EQ(document.Xml(), u"<kelo/>");

  Node named;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&named, u"kelo-request"), S_OK);
  EXPECT_EQ(named.Name(), u"kelo-request");
}

// E_POINTER covers both null output pointers and empty input handles. After all the refused calls,
// root is still unchanged.
TEST(KeloXML, NullOutputsAndEmptyHandlesAreRefused) {
  Node root;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
  const Node empty;
  Node out;
  bool found = true;
  EXPECT_EQ(KeloXML::CreateXMLDocument(nullptr), E_POINTER);
  EXPECT_EQ(KeloXML::CreateXMLDocument(u"<a/>", nullptr), E_POINTER);
  EXPECT_EQ(KeloXML::GetOwnerDocument(root, nullptr), E_POINTER);
  EXPECT_EQ(KeloXML::GetOwnerDocument(empty, &out), E_POINTER);
  EXPECT_EQ(KeloXML::AppendXMLNode(empty, u"a", nullptr), E_POINTER);
  EXPECT_EQ(KeloXML::AppendXMLNode(root, nullptr, u"x"), E_POINTER);
  EXPECT_EQ(KeloXML::FindChildNode(root, u"a", nullptr, &found), E_POINTER);
  EXPECT_EQ(KeloXML::FindChildNode(root, u"a", &out, nullptr), E_POINTER);
  EXPECT_EQ(KeloXML::FindChildNode(root, nullptr, &out, &found), E_POINTER);
  // A refused lookup still clears the found flag it was given.
  EXPECT_FALSE(found);
  EXPECT_EQ(KeloXML::FindChildNode(empty, u"a", &out, &found), E_POINTER);
  EXPECT_EQ(KeloXML::FindCreateChildNode(root, u"a", nullptr), E_POINTER);
  EXPECT_EQ(KeloXML::FindCreateChildNode(empty, u"a", &out), E_POINTER);
  EXPECT_EQ(KeloXML::SaveXMLFile(empty, "/nonexistent/x.xml"), E_POINTER);
  EXPECT_EQ(root.Xml(), u"<kelo/>");

  // Readers on an empty handle answer with nothing rather than failing.
  Node none;
  EXPECT_FALSE(none.IsValid());
  EXPECT_EQ(none.Name(), u"");
  EXPECT_EQ(none.Text(), u"");
  EXPECT_EQ(none.Xml(), u"");
  EXPECT_FALSE(none.HasAttribute(u"a"));
  EXPECT_TRUE(none.Attributes().empty());
  EXPECT_TRUE(none.ChildElements().empty());
  EXPECT_FALSE(none.FirstChildElement().IsValid());
  EXPECT_FALSE(none.NextSiblingElement().IsValid());
  EXPECT_EQ(none.SetText(u"x"), E_POINTER);
  EXPECT_EQ(none.SetAttribute(u"a", u"x"), E_POINTER);
}

// A null or empty text both give a self-closing element with no text child. The out node argument
// may be left off.
TEST(KeloXML, AppendWithoutTextCreatesNoTextChild) {
  Node root;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root, u"kelo-request"), S_OK);
  Node command, arguments, nothing;
  ASSERT_EQ(KeloXML::AppendXMLNode(root, u"command", u"none", &command), S_OK);
  ASSERT_EQ(KeloXML::AppendXMLNode(root, u"arguments", u"", &arguments), S_OK);
  ASSERT_EQ(KeloXML::AppendXMLNode(root, u"nothing", nullptr, &nothing), S_OK);
  ASSERT_EQ(KeloXML::AppendXMLNode(root, u"last", u"x"), S_OK);

  EXPECT_EQ(command.Text(), u"none");
  EXPECT_EQ(arguments.Xml(), u"<arguments/>");
  EXPECT_EQ(nothing.Xml(), u"<nothing/>");
  EXPECT_EQ(root.Xml(),
            u"<kelo-request><command>none</command><arguments/><nothing/><last>x</last>"
            u"</kelo-request>");
}

// Each invalid name is tried on a fresh document. It must be refused with E_INVALIDARG by
// AppendXMLNode, CreateXMLDocument and SetAttribute alike, with no node handed out and the
// document untouched. Colons, leading digits, hyphens and dots, the multiplication sign and a lone
// surrogate are all refused. Hyphens, dots and digits after the first character, letters beyond
// ASCII, and a pair outside the BMP are accepted.
TEST(KeloXML, InvalidElementNamesAreRefusedWithoutTouchingTheDocument) {
  const char16_t lone[] = {u'a', char16_t(0xD800), 0};
  const char16_t* const invalid[] = {u"",   u"1a",  u"-a",   u".a",   u"a b", u"a<b", u"a>",
                                     u"a&", u"a/b", u"a:b",  u"a\"",  u"a=",  u"\tx", u"x\n",
                                     u"*",  u"@id", u"a\u00D7", lone};
  for (const char16_t* name : invalid) {
    Node root;
    ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
    Node out;
    EXPECT_EQ(KeloXML::AppendXMLNode(root, name, u"x", &out), E_INVALIDARG) << U8(name);
    EXPECT_FALSE(out.IsValid());
    EXPECT_EQ(root.Xml(), u"<kelo/>") << U8(name);
    EXPECT_EQ(KeloXML::CreateXMLDocument(&out, name), E_INVALIDARG) << U8(name);
    EXPECT_EQ(root.SetAttribute(name, u"v"), E_INVALIDARG) << U8(name);
  }

  const char16_t* const valid[] = {u"a",      u"_x",     u"send-text-cost-paid", u"a.b",
                                   u"a1",     u"Grüße",  u"\u65E5\u672C",        u"xml-ish",
                                   u"\U00010000x"};
  for (const char16_t* name : valid) {
    Node root, child;
    ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
    ASSERT_EQ(KeloXML::AppendXMLNode(root, name, u"v", &child), S_OK) << U8(name);
    // The name must survive serialisation: the path kelo/<name> is looked up in the reparsed
    // document.
    const Node back = Find(RoundTrip(root), (std::u16string(u"kelo/") + name).c_str());
    ASSERT_TRUE(back.IsValid()) << U8(name);
    EXPECT_EQ(back.Name(), name);
    EXPECT_EQ(back.Text(), u"v");
  }
}

// The document node takes no second element, no text and no attribute; each attempt gives E_FAIL
// and leaves the document as it was.
TEST(KeloXML, DocumentTakesOnlyOneRootElement) {
  Node root, document, second;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
  ASSERT_EQ(KeloXML::GetOwnerDocument(root, &document), S_OK);
  EXPECT_EQ(KeloXML::AppendXMLNode(document, u"other", nullptr, &second), E_FAIL);
  EXPECT_EQ(KeloXML::FindCreateChildNode(document, u"other", &second), E_FAIL);
  EXPECT_EQ(document.SetText(u"beside the root"), E_FAIL);
  EXPECT_EQ(document.SetAttribute(u"a", u"b"), E_FAIL);
  EXPECT_EQ(document.Xml(), u"<kelo/>");
  // The existing root is found, not duplicated.
  ASSERT_EQ(KeloXML::FindCreateChildNode(document, u"kelo", &second), S_OK);
  EXPECT_EQ(second, root);
}

TEST(KeloXML, SpecialAndNonAsciiTextSurvivesWritingAndReading) {
  // Among these, "]]>" and a literal "&amp;" show that text is escaped once and read back once,
  // never unescaped twice.
  const std::u16string texts[] = {
      u"<", u"&", u"\"'", u"a < b && c > d", u"]]>", u"&amp; stays literal",
      u"Gr\u00FC\u00DFe \u65E5\u672C \U0001F4F1", u"  leading and trailing  ",
      u"line1\nline2\ttab", u"\u00A0\u2028\uFFFD",
  };
  for (const auto& text : texts) {
    Node root, element;
    ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
    ASSERT_EQ(KeloXML::AppendXMLNode(root, u"message", text.c_str(), &element), S_OK);
    ASSERT_EQ(element.SetAttribute(u"value", text), S_OK);
    // Each text goes both into element text and into an attribute, and must read back unchanged
    // before serialisation.
    EXPECT_EQ(element.Text(), text);

    const Node back = Find(RoundTrip(root), u"kelo/message");
    ASSERT_TRUE(back.IsValid()) << U8(text);
    EXPECT_EQ(back.Text(), text) << U8(text);
    EXPECT_EQ(back.Attribute(u"value"), text) << U8(text);
  }

  Node root;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
  // The escaped form itself: <, & and > are written as entity references.
  ASSERT_EQ(KeloXML::AppendXMLNode(root, u"m", u"<&>"), S_OK);
  EXPECT_EQ(root.Xml(), u"<kelo><m>&lt;&amp;&gt;</m></kelo>");
}

TEST(KeloXML, LineBreaksInAttributesSurviveAndTextLineEndsBecomeLineFeeds) {
  Node root, element;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
  // The text holds a CRLF and a lone CR; the attribute holds a CRLF and a tab.
  ASSERT_EQ(KeloXML::AppendXMLNode(root, u"m", u"a\r\nb\rc", &element), S_OK);
  ASSERT_EQ(element.SetAttribute(u"v", u"a\r\nb\tc"), S_OK);
  const Node back = Find(RoundTrip(root), u"kelo/m");
  // Any XML reader normalises line ends in text; attributes are written as references.
  EXPECT_EQ(back.Text(), u"a\nb\nc");
  EXPECT_EQ(back.Attribute(u"v"), u"a\r\nb\tc");
}

// NUL, control characters other than tab, LF and CR, and U+FFFE and U+FFFF are removed when
// stored. Text and Attribute therefore show the filtered string before any serialisation. Text
// made only of such characters leaves the element empty, written <m/>.
TEST(KeloXML, CharactersXmlCannotCarryAreDroppedWhenStored) {
  const std::u16string stored =
      std::u16string(u"a\x01") + char16_t(0) + u"b\x0B\x1F c\uFFFE\uFFFF\t.";
  Node root, element;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
  ASSERT_EQ(KeloXML::AppendXMLNode(root, u"m", u"\x02\x03", &element), S_OK);
  EXPECT_EQ(element.Xml(), u"<m/>");
  ASSERT_EQ(element.SetText(stored), S_OK);
  ASSERT_EQ(element.SetAttribute(u"v", stored), S_OK);
  EXPECT_EQ(element.Text(), u"ab c\t.");
  EXPECT_EQ(element.Attribute(u"v"), u"ab c\t.");

  const Node back = Find(RoundTrip(root), u"kelo/m");
  ASSERT_TRUE(back.IsValid());
  EXPECT_EQ(back.Text(), u"ab c\t.");
  EXPECT_EQ(back.Attribute(u"v"), u"ab c\t.");
}

// Each case must give E_INVALIDARG and leave the output node empty, though it held a document
// before the call. Character references are judged like raw characters. References to NUL, to a
// control character or to a non-character are refused, as are references past the Unicode range
// and empty or unterminated ones.
TEST(KeloXML, TextsThatAreNotOneWellFormedDocumentAreRefused) {
  const struct Case {
    const char* what;
    std::u16string text;
  } cases[] = {
      {"empty text", u""},
      {"white space only", u" \n\t "},
      {"text only", u"hello"},
      {"unclosed tag", u"<a><b></a>"},
      {"unclosed root", u"<a>"},
      {"mismatched end", u"<a></b>"},
      {"stray end tag", u"<a/></a>"},
      {"two roots", u"<a/><b/>"},
      {"two roots with space", u"<a/>\n<b>x</b>\n"},
      {"text after root", u"<a/>tail"},
      {"text before root", u"head<a/>"},
      {"CDATA beside root", u"<![CDATA[x]]><a/>"},
      {"garbage", u"\uFFFD\uFFFD<<>&"},
      {"bare less-than in text", u"<a>a < b</a>"},
      {"unquoted attribute", u"<a x=1/>"},
      {"name starts with digit", u"<1a/>"},
      {"unclosed comment", u"<a><!-- x</a>"},
      {"raw control character", u"<a>x\x01y</a>"},
      {"raw NUL after root", std::u16string(u"<a/>", 4) + char16_t(0) + u"<b/>"},
      {"reference to NUL", u"<a>x&#0;y</a>"},
      {"reference to control", u"<a v='&#x1B;'/>"},
      {"reference to non-character", u"<a>&#xFFFE;</a>"},
      {"reference beyond Unicode", u"<a>&#99999999999999;</a>"},
      {"empty reference", u"<a>&#;</a>"},
      {"unterminated reference", u"<a>&#65</a>"},
  };
  for (const auto& c : cases) {
    Node document;
    ASSERT_EQ(KeloXML::CreateXMLDocument(&document), S_OK);
    EXPECT_EQ(KeloXML::CreateXMLDocument(c.text, &document), E_INVALIDARG) << c.what;
    EXPECT_FALSE(document.IsValid()) << c.what;
  }
}

// The XML declaration and byte-order mark are dropped, while comments and CDATA are kept.
// References are resolved on reading, so &#65; reads back as A, and &quot; as a plain quote in
// text. &lt; is written back in its escaped form.
TEST(KeloXML, WellFormedTextsParseToTheirRootElement) {
  const struct Case {
    const char* what;
    std::u16string text;
    std::u16string xml;  // of the document read back
  } cases[] = {
      {"single element", u"<a/>", u"<a/>"},
      {"declaration dropped", u"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<a>x</a>\n",
       u"<a>x</a>"},
      {"byte-order mark", u"\uFEFF<a/>", u"<a/>"},
      {"comment kept", u"<!-- c --><a><!--d--></a>", u"<!-- c --><a><!--d--></a>"},
      {"CDATA inside", u"<a><![CDATA[x<&y]]></a>", u"<a><![CDATA[x<&y]]></a>"},
      {"references", u"<a>&lt;&#65;&#x1F4F1;&quot;</a>", u"<a>&lt;A\U0001F4F1\"</a>"},
      {"references in comments are text", u"<a><!-- &#1; --></a>", u"<a><!-- &#1; --></a>"},
  };
  for (const auto& c : cases) {
    Node document;
    ASSERT_EQ(KeloXML::CreateXMLDocument(c.text, &document), S_OK) << c.what;
    EXPECT_TRUE(document.IsDocument()) << c.what;
    EXPECT_EQ(document.Xml(), c.xml) << c.what;
    EXPECT_EQ(document.FirstChildElement().Name(), u"a") << c.what;
  }
}

// Whitespace-only text between elements is kept as content, so the document writes back unit for
// unit.
TEST(KeloXML, ParsingKeepsWhiteSpaceBetweenElements) {
  const std::u16string text =
      u"<kelo-workitem-log>\n  <workitems>\n    <workitem><status> 4 </status></workitem>\n"
      u"  </workitems>\n</kelo-workitem-log>";
  const Node document = Parse(text);
  EXPECT_EQ(document.Xml(), text);
  EXPECT_EQ(Find(document, u"kelo-workitem-log/workitems/workitem/status").Text(), u" 4 ");

  // White-space text is content, not an element: navigation steps over it.
  const Node workitems = Find(document, u"kelo-workitem-log/workitems");
  // Text joins all descendant text: the indentation around workitem plus " 4 " from status.
  EXPECT_EQ(workitems.Text(), u"\n     4 \n  ");
  ASSERT_EQ(workitems.ChildElements().size(), 1u);
  EXPECT_EQ(workitems.FirstChildElement().Name(), u"workitem");
  EXPECT_FALSE(workitems.FirstChildElement().NextSiblingElement().IsValid());
}

// Each path step matches element children by exact, case-sensitive name. Every match at a level is
// tried in document order before the lookup gives up, so a/b is found under the second a although
// the first a comes earlier. Paths are relative to the node: "r" asked of r finds nothing, while
// "r/a/b/c" asked of the document does.
TEST(KeloXML, PathSelectsTheFirstMatchInDocumentOrder) {
  const Node document = Parse(
      u"<r><a><c/></a><?b pi?><a><x><b id='deep'/></x><b id='1'><c id='c1'/></b></a>"
      u"<a><b id='2'><c id='c2'/></b></a><B id='upper'/></r>");
  const Node r = Find(document, u"r");
  const struct Case {
    const char16_t* path;
    const char16_t* id;  // null: nothing selected
  } cases[] = {
      // The first "a" has no "b": the match lies under the second "a".
      {u"a/b", u"1"},
      {u"a/b/c", u"c1"},
      {u"a/x/b", u"deep"},
      {u"B", u"upper"},
      // A processing instruction named "b" is not an element.
      {u"b", nullptr},
      {u"a/c/b", nullptr},
      {u"x", nullptr},
      {u"r", nullptr},
  };
  for (const auto& c : cases) {
    const Node found = Find(r, c.path);
    EXPECT_EQ(found.IsValid(), c.id != nullptr) << U8(c.path);
    if (c.id && found) {
      EXPECT_EQ(found.Attribute(u"id"), c.id) << U8(c.path);
    }
  }
  EXPECT_EQ(Find(document, u"r/a/b/c").Attribute(u"id"), u"c1");
}

// An absent element is not an error. The call gives S_OK with found false, and out, which held a
// document before, is emptied.
TEST(KeloXML, NothingSelectedIsSuccessWithTheFlagClear) {
  Node root, out;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
  ASSERT_EQ(KeloXML::CreateXMLDocument(&out), S_OK);
  bool found = true;
  EXPECT_EQ(KeloXML::FindChildNode(root, u"missing", &out, &found), S_OK);
  EXPECT_FALSE(found);
  EXPECT_FALSE(out.IsValid());
}

// Anything but names joined by single slashes is refused with E_INVALIDARG, which also clears
// found and empties out (it started as root).
TEST(KeloXML, PathsThatAreNotElementNamesFailTheSelection) {
  Node root, child;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
  ASSERT_EQ(KeloXML::AppendXMLNode(root, u"a", nullptr, &child), S_OK);
  ASSERT_EQ(KeloXML::AppendXMLNode(child, u"b", nullptr), S_OK);
  const char16_t* const paths[] = {u"",  u"/",   u"/a",  u"a/",  u"a//b", u"a b",
                                   u"*", u".",   u"..",  u"@x",  u"a:b",  u"a/*"};
  for (const char16_t* path : paths) {
    Node out = root;
    bool found = true;
    EXPECT_EQ(KeloXML::FindChildNode(root, path, &out, &found), E_INVALIDARG) << U8(path);
    EXPECT_FALSE(found) << U8(path);
    EXPECT_FALSE(out.IsValid()) << U8(path);
  }
}

// The second call finds the child made by the first, and the two handles compare equal; root still
// has one child.
TEST(KeloXML, FindCreateMakesTheChildOnceAndReturnsItAfterwards) {
  Node root, first, second;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root, u"kelo-usercontacts"), S_OK);
  ASSERT_EQ(KeloXML::FindCreateChildNode(root, u"usercontacts", &first), S_OK);
  ASSERT_EQ(KeloXML::FindCreateChildNode(root, u"usercontacts", &second), S_OK);
  EXPECT_EQ(first, second);
  EXPECT_EQ(root.ChildElements().size(), 1u);
  EXPECT_EQ(root.Xml(), u"<kelo-usercontacts><usercontacts/></kelo-usercontacts>");

  // A failed selection leads to creation, which refuses the same name.
  Node out;
  EXPECT_EQ(KeloXML::FindCreateChildNode(root, u"a//b", &out), E_INVALIDARG);
  EXPECT_FALSE(out.IsValid());
  EXPECT_EQ(root.ChildElements().size(), 1u);
}

// Any handle keeps its whole document alive. After root goes out of scope, survivor can still be
// edited and its owner document serialised.
TEST(KeloXML, ElementOutlivesEveryOtherHandleOfItsDocument) {
  Node survivor;
  {
    Node root;
    ASSERT_EQ(KeloXML::CreateXMLDocument(&root, u"kelo-request"), S_OK);
    ASSERT_EQ(KeloXML::AppendXMLNode(root, u"arguments", nullptr), S_OK);
    survivor = Find(root, u"arguments");
  }
  ASSERT_TRUE(survivor.IsValid());
  ASSERT_EQ(KeloXML::AppendXMLNode(survivor, u"username", u"anna"), S_OK);
  Node document;
  ASSERT_EQ(KeloXML::GetOwnerDocument(survivor, &document), S_OK);
  EXPECT_EQ(document.Xml(),
            u"<kelo-request><arguments><username>anna</username></arguments></kelo-request>");

  // The same from a parsed document, holding only a grandchild.
  Node grandchild;
  {
    const Node parsed = Parse(u"<r><a><b>text</b></a></r>");
    grandchild = Find(parsed, u"r/a/b");
  }
  EXPECT_EQ(grandchild.Text(), u"text");
  ASSERT_EQ(grandchild.SetText(u"changed"), S_OK);
  EXPECT_EQ(grandchild.Xml(), u"<b>changed</b>");

  // Copies are handles of one document: a change through one shows through the other.
  Node copy = grandchild;
  // Dropping the original handle does not end the document; the copy still reaches it.
  grandchild = Node();
  ASSERT_EQ(copy.SetAttribute(u"k", u"v"), S_OK);
  Node owner;
  ASSERT_EQ(KeloXML::GetOwnerDocument(copy, &owner), S_OK);
  EXPECT_EQ(Find(owner, u"r/a/b").Attribute(u"k"), u"v");
}

// Text joins the text and CDATA of all descendants. SetText replaces every child, elements
// included, and setting "" leaves the element empty.
TEST(KeloXML, SetTextReplacesEverythingBelowTheElement) {
  const Node document = Parse(u"<r><a>one<b>two</b>three<![CDATA[four]]></a></r>");
  Node a = Find(document, u"r/a");
  EXPECT_EQ(a.Text(), u"onetwothreefour");
  ASSERT_EQ(a.SetText(u"new"), S_OK);
  EXPECT_EQ(a.Xml(), u"<a>new</a>");
  ASSERT_EQ(a.SetText(u""), S_OK);
  EXPECT_EQ(a.Xml(), u"<a/>");
}

// Attributes lists pairs in document order. Setting an existing attribute changes its value where
// it stands, and a new one is appended.
TEST(KeloXML, AttributesKeepTheirOrderAndReplaceInPlace) {
  const Node document =
      Parse(u"<kelo-centralconfig><regions><region code='de' name='Deutschland' "
            u"example='+49 30 1234'/><region/><other code='x'/></regions></kelo-centralconfig>");
  const Node regions = Find(document, u"kelo-centralconfig/regions");
  const auto children = regions.ChildElements();
  ASSERT_EQ(children.size(), 3u);
  using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
  EXPECT_EQ(children[0].Attributes(),
            (Pairs{{u"code", u"de"}, {u"name", u"Deutschland"}, {u"example", u"+49 30 1234"}}));
  EXPECT_TRUE(children[1].Attributes().empty());
  EXPECT_FALSE(children[1].HasAttribute(u"code"));
  // A missing attribute reads as "", so only HasAttribute tells it apart from an empty one, as
  // extra shows below.
  EXPECT_EQ(children[1].Attribute(u"code"), u"");

  Node region = children[0];
  ASSERT_EQ(region.SetAttribute(u"name", u"Germany"), S_OK);
  ASSERT_EQ(region.SetAttribute(u"extra", u""), S_OK);
  EXPECT_TRUE(region.HasAttribute(u"extra"));
  EXPECT_EQ(region.Attributes(), (Pairs{{u"code", u"de"},
                                        {u"name", u"Germany"},
                                        {u"example", u"+49 30 1234"},
                                        {u"extra", u""}}));
}

TEST(KeloXML, DeeplyNestedDocumentDoesNotExhaustTheStack) {
  // Parsing, Text, Xml and a path lookup of this many steps each walk every level. A serialised
  // size equal to the input shows no level was lost.
  constexpr int kDepth = 100000;
  std::u16string text;
  for (int i = 0; i < kDepth; ++i) text += u"<a>";
  text += u"x";
  for (int i = 0; i < kDepth; ++i) text += u"</a>";
  Node document = Parse(text);
  ASSERT_TRUE(document.IsValid());
  EXPECT_EQ(document.Text(), u"x");
  EXPECT_EQ(document.Xml().size(), text.size());
  std::u16string path = u"a";
  for (int i = 1; i < kDepth; ++i) path += u"/a";
  EXPECT_EQ(Find(document, path.c_str()).Text(), u"x");
  path += u"/b";
  EXPECT_FALSE(Find(document, path.c_str()).IsValid());
}

// The target already exists with mode 0640 and other content. After the save, it must load the new
// document, keep mode 0640, and be the only entry starting with ctct1234.
TEST(KeloXML, SavedFileLoadsBackAndReplacesTheOldOne) {
  IsolatedEnvironment env;
  const std::string path = env.Path("ctct1234");
  WriteFileText(path, "old contents");
  ::chmod(path.c_str(), 0640);

  Node root;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root, u"kelo-usercontacts"), S_OK);
  ASSERT_EQ(KeloXML::AppendXMLNode(root, u"lastsynctime", u"2024-01-02 <&> \u00FC"), S_OK);
  ASSERT_EQ(KeloXML::SaveXMLFile(root, path), S_OK);

  Node loaded;
  ASSERT_EQ(KeloXML::LoadXMLFile(path, &loaded), S_OK);
  EXPECT_EQ(Find(loaded, u"kelo-usercontacts/lastsynctime").Text(), u"2024-01-02 <&> \u00FC");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // Nothing is left beside the file.
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(env.Root())) {
    // rfind with start position 0 is a prefix test.
    entries += entry.path().filename().string().rfind("ctct1234", 0) == 0;
  }
  EXPECT_EQ(entries, 1);
}

TEST(KeloXML, FailedSaveLeavesNothingBehind) {
  IsolatedEnvironment env;
  Node root;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root), S_OK);
  // A folder in the way: the new text cannot be renamed over it.
  const std::string blocked = env.Path("blocked");
  // A directory at the target path, with content, that the save cannot replace.
  std::filesystem::create_directories(blocked + "/inside");
  EXPECT_TRUE(FAILED(KeloXML::SaveXMLFile(root, blocked)));
  EXPECT_TRUE(std::filesystem::is_directory(blocked + "/inside"));
  // No entry starting with "blocked." may remain after the failed save.
  for (const auto& entry : std::filesystem::directory_iterator(env.Root())) {
    EXPECT_EQ(entry.path().filename().string().rfind("blocked.", 0), std::string::npos)
        << entry.path();
  }
  // A missing parent folder gives the file-not-found HRESULT.
  EXPECT_EQ(KeloXML::SaveXMLFile(root, env.Path("missing/folder/x.xml")),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

// Without a byte-order mark, UTF-16BE must still be read correctly from the bytes alone. Bytes
// that are not valid UTF-8 are read as Latin-1, so \xFC\xDF become ü and ß.
TEST(KeloXML, LoadReadsTheUsualEncodingsAndReportsBadFiles) {
  IsolatedEnvironment env;
  const struct Case {
    const char* what;
    std::string bytes;
    HRESULT hr;
    std::u16string text;  // of the root element
  } cases[] = {
      {"UTF-8", "<a>\xC3\xBC</a>", S_OK, u"\u00FC"},
      {"UTF-8 with mark", "\xEF\xBB\xBF<a>\xC3\xBC</a>", S_OK, u"\u00FC"},
      {"Latin-1", "<a>Gr\xFC\xDF</a>", S_OK, u"Gr\u00FC\u00DF"},
      {"UTF-16LE with mark", std::string("\xFF\xFE<\0a\0>\0\xFC\0<\0/\0a\0>\0", 18), S_OK,
       u"\u00FC"},
      {"UTF-16BE without mark", std::string("\0<\0a\0>\0\xFC\0<\0/\0a\0>", 16), S_OK, u"\u00FC"},
      {"malformed", "<a><b></a>", E_INVALIDARG, u""},
      {"empty", "", E_INVALIDARG, u""},
  };
  for (const auto& c : cases) {
    const std::string path = env.Path("file.xml");
    WriteFileText(path, c.bytes);
    Node document;
    EXPECT_EQ(KeloXML::LoadXMLFile(path, &document), c.hr) << c.what;
    // A failed load leaves an empty handle, whose first child element reads as "", so failing rows
    // expect "".
    EXPECT_EQ(document.FirstChildElement().Text(), c.text) << c.what;
  }

  Node document;
  EXPECT_EQ(KeloXML::LoadXMLFile(env.Path("absent.xml"), &document),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // A folder given as the file path gives access denied.
  EXPECT_EQ(KeloXML::LoadXMLFile(env.Root(), &document), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(KeloXML::LoadXMLFile(env.Path("absent.xml"), nullptr), E_POINTER);
}

// A file read again and again is parsed once while its bytes stay the same, and again the
// moment they change, even to text of the same length written straight after.
TEST(KeloXML, ReadFileParsesAgainOnlyWhenTheBytesChange) {
  IsolatedEnvironment env;
  const std::string path = env.Path("config.xml");
  std::u16string text;
  Node seen;
  // Records the root's text and the document handle. Comparing handles between steps tells a
  // reused parse from a new one.
  auto read = [&](const Node& document) {
    text = document.FirstChildElement().Text();
    seen = document;
    return S_OK;
  };
  const struct Step {
    const char* what;
    const char* bytes;  // null: remove the file
    HRESULT hr;
    std::u16string text;
    bool sameDocument;  // as the step before
  } steps[] = {
      {"first read", "<a>1</a>", S_OK, u"1", false},
      {"unchanged", "<a>1</a>", S_OK, u"1", true},
      {"same length", "<a>2</a>", S_OK, u"2", false},
      {"malformed", "<a>2</b>", E_INVALIDARG, u"", false},
      {"fixed", "<a>2</a>", S_OK, u"2", false},
      {"removed", nullptr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"", false},
  };
  for (const Step& step : steps) {
    if (step.bytes) {
      WriteFileText(path, step.bytes);
    } else {
      std::filesystem::remove(path);
    }
    const Node before = seen;
    text.clear();
    // Both are reset before each call, so a failed read cannot leave the earlier document behind
    // to compare.
    seen = Node();
    EXPECT_EQ(KeloXML::ReadXMLFile(path, read), step.hr) << step.what;
    EXPECT_EQ(text, step.text) << step.what;
    if (SUCCEEDED(step.hr)) {
      EXPECT_EQ(seen == before, step.sameDocument) << step.what;
    }
  }
  // What the reader answers is the answer.
  WriteFileText(path, "<a/>");
  EXPECT_EQ(KeloXML::ReadXMLFile(path, [](const Node&) { return E_OUTOFMEMORY; }), E_OUTOFMEMORY);
}

// Once a file counts as settled its status stands for its bytes: whatever changes the
// status (other length, another file renamed into its place) is parsed anew, and a file put
// back with the bytes of the last parse keeps that parse.
TEST(KeloXML, ReadFileOfASettledFileSeesEveryChangeOfItsStatus) {
  IsolatedEnvironment env;
  const std::string path = env.Path("config.xml");
  // Every file counts as settled from its first read.
  const auto settle = KeloXML::SetSettleTimeForTesting(-std::chrono::hours(1));
  std::u16string text;
  Node seen;
  auto read = [&](const Node& document) {
    text = document.FirstChildElement().Text();
    seen = document;
    return S_OK;
  };
  enum class Change { None, InPlace, Renamed, Removed };
  const struct Step {
    const char* what;
    Change change;
    const char* bytes;
    HRESULT hr;
    std::u16string text;
    bool sameDocument;  // as the step before
  } steps[] = {
      {"first read", Change::InPlace, "<a>1</a>", S_OK, u"1", false},
      {"untouched", Change::None, nullptr, S_OK, u"1", true},
      {"longer", Change::InPlace, "<a>22</a>", S_OK, u"22", false},
      {"untouched again", Change::None, nullptr, S_OK, u"22", true},
      {"renamed over, same length", Change::Renamed, "<a>33</a>", S_OK, u"33", false},
      {"shorter", Change::InPlace, "<a/>", S_OK, u"", false},
      {"malformed", Change::InPlace, "<a>4</b>", E_INVALIDARG, u"", false},
      {"removed", Change::Removed, nullptr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"", false},
      {"back", Change::InPlace, "<a>5</a>", S_OK, u"5", false},
      {"back again, same bytes", Change::Renamed, "<a>5</a>", S_OK, u"5", true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // Rewritten in place, so the file keeps its identity and only its content and perhaps its
    // length change.
    if (step.change == Change::InPlace) WriteFileText(path, step.bytes);
    if (step.change == Change::Renamed) {
      // A sibling renamed over the path replaces the file rather than rewriting it. In "renamed
      // over", the length stays 9 bytes, as "<a>22</a>" and "<a>33</a>" are both 9, so only the
      // status differs.
      WriteFileText(path + ".new", step.bytes);
      std::filesystem::rename(path + ".new", path);
    }
    if (step.change == Change::Removed) std::filesystem::remove(path);
    const Node before = seen;
    text.clear();
    seen = Node();
    EXPECT_EQ(KeloXML::ReadXMLFile(path, read), step.hr);
    EXPECT_EQ(text, step.text);
    if (SUCCEEDED(step.hr)) {
      EXPECT_EQ(seen == before, step.sameDocument);
    }
  }
  // Restores the settle time returned by the earlier call, so later tests see the usual value.
  KeloXML::SetSettleTimeForTesting(settle);
}

// The name and attribute lookups that spare the conversion of short ASCII names must answer
// what the general conversion answers, for every name: non-ASCII, long, missing, or the
// same but for case.
TEST(KeloXML, NameAndAttributeLookupsAnswerAsTheConvertedNames) {
  const std::u16string longName(80, u'n');
  // Five elements: segment, größe, a "marker" spelt with KELVIN SIGN, Pattern, and one whose name
  // and attribute are 80 units long. A text node and a comment sit beside them.
  const Node document = Parse(
      u"<r><segment text=' 3 ' optional=''/><gr\u00F6\u00DFe \u00E9t\u00E9='summer'/>"
      u"<mar\u212Aer type='sep'/><Pattern/><" +
      longName + u" " + longName + u"='long'/>text<!--c--></r>");
  // Asked of every element: exact and case-changed names, prefixes and extensions, "" and a name
  // with an embedded NUL. The NUL name must not match "te".
  const std::u16string asked[] = {u"segment",
                                  u"Segment",
                                  u"segmen",
                                  u"segments",
                                  u"gr\u00F6\u00DFe",
                                  u"GR\u00D6\u00DFE",
                                  u"gr\u00F6sse",
                                  u"marker",
                                  u"MARKER",
                                  u"pattern",
                                  u"Pattern",
                                  longName,
                                  u"",
                                  u"text",
                                  u"optional",
                                  u"\u00E9t\u00E9",
                                  u"type",
                                  u"missing",
                                  std::u16string(u"te\0xt", 5)};
  const std::vector<Node> children = Find(document, u"r").ChildElements();
  ASSERT_EQ(children.size(), 5u);
  for (const Node& element : children) {
    for (const std::u16string& name : asked) {
      SCOPED_TRACE(U8(element.Name()) + " asked " + U8(name));
      EXPECT_EQ(element.NameIs(name), element.Name() == name);
      EXPECT_EQ(element.NameIsNoCase(name), Strings::EqualsNoCase(element.Name(), name));
      bool present = false;
      std::u16string value;
      // Reference answer, taken from the full attribute list with plain string comparison.
      for (const auto& [attribute, v] : element.Attributes()) {
        if (attribute == name) {
          present = true;
          value = v;
        }
      }
      EXPECT_EQ(element.HasAttribute(name), present);
      EXPECT_EQ(element.Attribute(name), value);
    }
  }
  // What the table rests on: the cases it means to hold do hold.
  EXPECT_TRUE(children[0].NameIsNoCase(u"SEGMENT"));
  EXPECT_FALSE(children[0].NameIs(u"SEGMENT"));
  EXPECT_TRUE(children[1].NameIs(u"gr\u00F6\u00DFe"));
  EXPECT_EQ(children[1].Attribute(u"\u00E9t\u00E9"), u"summer");
  EXPECT_TRUE(children[2].NameIsNoCase(u"marker"));  // KELVIN SIGN folds to k
  EXPECT_EQ(children[4].Attribute(longName), u"long");
  // A document and an empty handle have the empty name.
  EXPECT_TRUE(document.NameIs(u""));
  EXPECT_FALSE(Node().NameIsNoCase(u"r"));
  EXPECT_FALSE(Node().HasAttribute(u"text"));
}

// Walking the element children in place sees exactly what the list of them holds, and a
// child copied out of the walk stays usable after it.
TEST(KeloXML, ChildElementWalkSeesWhatTheListHolds) {
  // Text, comments, CDATA and processing instructions must all be skipped by the walk, in the same
  // order ChildElements gives.
  const std::u16string documents[] = {
      u"<r/>",
      u"<r>only text</r>",
      u"<r><!--c--><?p i?>text<![CDATA[x]]></r>",
      u"<r><a/></r>",
      u"<r> <a id='1'/>t<!--c--><b id='2'><inner/></b><?p?><a id='3'/> </r>",
  };
  for (const std::u16string& text : documents) {
    SCOPED_TRACE(U8(text));
    const Node r = Find(Parse(text), u"r");
    std::vector<Node> walked;
    for (const Node& child : r.EachChildElement()) walked.push_back(child);
    EXPECT_EQ(walked, r.ChildElements());
  }
  Node last;
  {
    const Node r = Find(Parse(u"<r><a/><b id='kept'/></r>"), u"r");
    // last is copied out of the walk. After r and its parsed document go out of scope, it must
    // still read its attribute.
    for (const Node& child : r.EachChildElement()) last = child;
  }
  EXPECT_EQ(last.Attribute(u"id"), u"kept");
  // On an empty handle the walk has nothing in it.
  EXPECT_TRUE(Node().EachChildElement().begin() == Node().EachChildElement().end());
}

TEST(KeloXML, SingleNamePathsFindNonAsciiAndLongNames) {
  const std::u16string longName(80, u'n');
  const Node document = Parse(u"<r><gr\u00F6\u00DFe id='g'/><" + longName + u" id='l'/></r>");
  const Node r = Find(document, u"r");
  EXPECT_EQ(Find(r, u"gr\u00F6\u00DFe").Attribute(u"id"), u"g");
  EXPECT_EQ(Find(r, longName.c_str()).Attribute(u"id"), u"l");
  // ß is not matched to "ss" in a path step.
  EXPECT_FALSE(Find(r, u"gr\u00F6sse").IsValid());
}

// What a reader derives from a file's parse lives exactly as long as the parse: kept while
// the bytes stay the same, gone the moment the file is parsed again.
TEST(KeloXML, ReadFileKeepsDerivedStateWithItsParse) {
  IsolatedEnvironment env;
  const std::string path = env.Path("config.xml");
  // Watches what the reader derived without keeping it alive, so expired() shows whether it died
  // with its parse.
  std::weak_ptr<void> previous;
  std::shared_ptr<void> seen;
  // The two-argument reader receives a slot tied to the cached parse. It stores an int when the
  // slot is empty, so finding one on a later call means the same parse was reused.
  auto read = [&](const Node&, std::shared_ptr<void>* derived) {
    seen = *derived;
    if (!*derived) *derived = std::make_shared<int>(0);
    return S_OK;
  };
  const struct Step {
    const char* what;
    const char* bytes;
    HRESULT hr;
    bool kept;  // the reader finds what it left on the step before
  } steps[] = {
      {"first read", "<a>1</a>", S_OK, false},        {"unchanged", "<a>1</a>", S_OK, true},
      {"same length", "<a>2</a>", S_OK, false},       {"unchanged again", "<a>2</a>", S_OK, true},
      {"malformed", "<a>2</b>", E_INVALIDARG, false}, {"fixed", "<a>2</a>", S_OK, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    WriteFileText(path, step.bytes);
    seen.reset();
    EXPECT_EQ(KeloXML::ReadXMLFile(path, read), step.hr);
    EXPECT_EQ(seen != nullptr, step.kept);
    if (step.kept) {
      EXPECT_EQ(seen, previous.lock());
    } else {
      // Nothing else holds what a parse derived: it goes with the parse.
      EXPECT_TRUE(previous.expired());
    }
    // Released so that only the cache may still hold the derived object when the next step checks
    // the weak pointer.
    seen.reset();
    // The plain reader shares the parse without touching what was derived from it.
    if (SUCCEEDED(step.hr)) {
      EXPECT_EQ(KeloXML::ReadXMLFile(path, [](const Node&) { return S_OK; }), S_OK);
      // Records what the cache holds now, without replacing it, for the next step's comparison.
      EXPECT_EQ(KeloXML::ReadXMLFile(path,
                                     [&](const Node&, std::shared_ptr<void>* derived) {
                                       previous = *derived;
                                       return S_OK;
                                     }),
                S_OK);
    }
  }
}
