/*
 * Tests XNode's XML reading and writing. Parse and BuildSample make trees, GetXML writes them
 * under XWriteSettings, and Load reads text under XParseSettings, which reports errorOccurred,
 * errorCode and errorText. Tables of inputs pin down the reader's lenient cases and its exact
 * error messages. The Load(begin, end, settings) overload is driven with every prefix of a
 * document and with randomly damaged ones, and must never return a position past end. Entity
 * tables, the escape character and one write settings object shared by several threads are checked
 * too.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/text/XNode.h"

namespace {

// Returns the node whatever Load reports; callers that need the error pass their own settings.
std::unique_ptr<XNode> Parse(std::string_view text, XParseSettings* settings = nullptr) {
  auto node = std::make_unique<XNode>();
  node->Load(text, settings);
  return node;
}

std::unique_ptr<XNode> BuildSample() {
  auto root = XNode::CreateNode("root", "");
  // This value holds every character the default entity table encodes, so the round trip covers
  // all of them.
  XNode* first = root->AppendChildElement("first", "a & b <c> \"d\" 'e'");
  first->AppendChild(std::unique_ptr<XNode>(), false);  // ignored
  XNode* second = root->AppendChildElement("second", "");
  second->AppendChildElement("leaf", "x");
  second->AppendChildElement("empty", "");
  auto attrNode = XNode::CreateNode("attrs", "v");
  // attrs is appended last, yet it reads back first among root's children.
  root->AppendChild(std::move(attrNode), true);
  return root;
}

}  // namespace

TEST(XNodeTest, WriterLayoutWithDefaults) {
  auto root = XNode::CreateNode("r", "");
  root->AppendChildElement("a", "1<2");
  root->AppendChildElement("b", "");
  XWriteSettings settings;
  // Defaults start with CRLF, indent children by two blanks, encode '<' and write an empty element
  // as <b/>.
  EXPECT_EQ(root->GetXML(&settings), "\r\n<r>\r\n  <a>1&lt;2</a>\r\n  <b/>\r\n</r>");

  settings.newlineAndIndent = false;
  settings.encodeEntities = false;
  EXPECT_EQ(root->GetXML(&settings), "<r><a>1<2</a><b/></r>");
}

TEST(XNodeTest, AttributesAreWrittenWithSingleQuotesAndTrailingBlank) {
  auto text = "<n a='1' b=\"x&amp;y\" c></n>";
  auto node = Parse(text);
  ASSERT_EQ(node->GetAttrCount(), 3u);
  EXPECT_EQ(node->GetAttr(0)->value, "1");
  EXPECT_EQ(node->GetAttr(1)->value, "x&y");
  EXPECT_EQ(node->GetAttr(2)->name, "c");
  EXPECT_EQ(node->GetAttr(2)->value, "");
  EXPECT_EQ(node->GetAttr(3), nullptr);
  XWriteSettings settings;
  // Every attribute is written in single quotes with '&' encoded, one without a value as c='', and
  // a blank comes before "/>".
  EXPECT_EQ(node->GetXML(&settings), "\r\n<n a='1' b='x&amp;y' c='' />");
}

TEST(XNodeTest, RoundTripKeepsNamesValuesAndOrder) {
  auto root = BuildSample();
  root->FindChild("attrs")->AppendChildElement("deep", "'q'");
  XWriteSettings writeSettings;
  std::string text = root->GetXML(&writeSettings);

  XParseSettings parseSettings;
  auto back = Parse(text, &parseSettings);
  EXPECT_FALSE(parseSettings.errorOccurred);
  EXPECT_EQ(back->name, "root");
  std::vector<std::string> names;
  for (XNode* child : back->GetChildren()) {
    names.push_back(child->name);
    EXPECT_EQ(child->parent, back.get());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"attrs", "first", "second"}));
  EXPECT_EQ(back->FindChild("first")->value, "a & b <c> \"d\" 'e'");
  EXPECT_EQ(back->FindChild("second")->FindChild("leaf")->value, "x");
  EXPECT_EQ(back->FindChild("second")->FindChild("empty")->value, "");
  EXPECT_EQ(back->FindChild("attrs")->FindChild("deep")->value, "'q'");
}

TEST(XNodeTest, ValueOfElementWithChildrenDependsOnTrimming) {
  auto root = XNode::CreateNode("p", "own");
  root->AppendChildElement("c", "1");
  XWriteSettings writeSettings;
  std::string text = root->GetXML(&writeSettings);

  XParseSettings untrimmed;
  // Untrimmed, the value of an element with children is the whitespace after its opening tag;
  // trimmed, it is its own text.
  EXPECT_EQ(Parse(text, &untrimmed)->value, "\r\n  ");
  XParseSettings trimmed;
  trimmed.trimValues = true;
  EXPECT_EQ(Parse(text, &trimmed)->value, "own");
}

TEST(XNodeTest, FindChildrenAndAttributes) {
  auto node = Parse("<l><i n='1'/><j/><i n='2'/></l>");
  auto items = node->FindChildren("i");
  ASSERT_EQ(items.size(), 2u);
  // GetAttrValue gives null for a missing attribute, and FindChild compares names
  // case-sensitively.
  EXPECT_EQ(*items[1]->GetAttrValue("n"), "2");
  EXPECT_EQ(items[0]->GetAttrValue("m"), nullptr);
  EXPECT_EQ(node->FindChild("I"), nullptr);
}

TEST(XNodeTest, ReaderTable) {
  struct Case {
    const char* text;
    const char* name;
    const char* value;
    size_t attrs;
    size_t children;
  };
  const Case cases[] = {
      {"<a b>x</a>", "a", "x", 1, 0},               // bare attribute before ">"
      {"<a b/>", "a", "", 1, 0},                    // bare attribute before "/>"
      {"<a b=c/>", "a", "", 1, 0},                  // unquoted value before "/>"
      {"<a b=c/d>t</a>", "a", "t", 1, 0},           // a slash inside an unquoted value
      {"<x>v<y/></x >", "x", "v", 0, 1},            // blank before ">" of the closing tag
      {"<x>< /x>", "", "", 0, 0},                   // "< /" is no closing tag
      {"<?xml version='1.0'?><r>1</r>", "r", "1", 0, 0},
      {"<r><!-- note --><c/></r>", "r", "", 0, 1},
      {"<r><!-- 1 < 2 --></r>", "", "", 0, 0},      // the comment's "<" starts an element
      {"<r>&amp;lt;&#65;</r>", "r", "&lt;&#65;", 0, 0},
      {"<r>open", "r", "open", 0, 0},               // end of text without closing tag
      {"<a b='unterminated>", "", "", 0, 0},        // runs to the end, then stops
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    XParseSettings settings;
    auto node = Parse(c.text, &settings);
    // An empty name marks a case that must fail; only errorOccurred is checked for it.
    if (c.name[0] == '\0') {
      EXPECT_TRUE(settings.errorOccurred);
      continue;
    }
    EXPECT_FALSE(settings.errorOccurred) << settings.errorText;
    EXPECT_EQ(node->name, c.name);
    EXPECT_EQ(node->value, c.value);
    EXPECT_EQ(node->GetAttrCount(), c.attrs);
    EXPECT_EQ(node->GetChildCount(), c.children);
  }
}

TEST(XNodeTest, ClosingTagDoesNotLeakIntoParentValue) {
  auto node = Parse("<p><x>1</x ></p>");
  ASSERT_EQ(node->GetChildCount(), 1u);
  // The blank in "</x >" must not be added to p's value.
  EXPECT_EQ(node->value, "");
  EXPECT_EQ(node->FindChild("x")->value, "1");
}

TEST(XNodeTest, OnlyBlankSeparatesAttributes) {
  auto node = Parse("<a x='1'\ny='2'/>");
  ASSERT_EQ(node->GetAttrCount(), 2u);
  // The newline stays part of the second name, because only a blank separates attributes.
  EXPECT_EQ(node->GetAttr(1)->name, "\ny");
}

TEST(XNodeTest, ErrorTable) {
  struct Case {
    const char* text;
    int code;
    const char* message;
  };
  // errorCode sorts the failures: 1 an unclosed element, 2 a bad closing tag, 3 mismatched tags, 4
  // an attribute.
  const Case cases[] = {
      {"<a><b></c></a>", 3, "'<b> ... </c>' is not wel-formed."},
      {"<a/ >", 1, "Element must be closed."},
      {"<a x='1'", 4, "<a> attribute has error "},
      {"<a", 4, "<a> attribute has error "},
      {"<a x ", 4, "<a> attribute has error "},
      {"<a>t</a", 2, "it must be closed with </a>"},
      {"<a>t</a x>", 2, "a must be closed with </a>"},
      {"<a b", 4, "<a> attribute has error "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    XParseSettings settings;
    XNode node;
    // Load returns null on failure.
    EXPECT_EQ(node.Load(c.text, &settings), nullptr);
    EXPECT_TRUE(settings.errorOccurred);
    EXPECT_EQ(settings.errorCode, c.code);
    EXPECT_EQ(settings.errorText, c.message);
  }
}

TEST(XNodeTest, DeepNestingIsAnErrorNotACrash) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) {
    deep += "<d>";
  }
  XParseSettings settings;
  XNode node;
  // 100000 nested opening tags must end in error code 5 rather than a crash.
  EXPECT_EQ(node.Load(deep, &settings), nullptr);
  EXPECT_EQ(settings.errorCode, 5);

  std::string allowed;
  // i runs from 0 to XML_MAX_DEPTH inclusive, so this is one tag more than the constant; if it
  // were 3, four tags.
  for (int i = 0; i <= XML_MAX_DEPTH; ++i) {
    allowed += "<d>";
  }
  XParseSettings ok;
  node.Load(allowed, &ok);
  EXPECT_FALSE(ok.errorOccurred);
}

TEST(XNodeTest, EveryPrefixOfADocumentIsReadWithinBounds) {
  const std::string text =
      "<?xml v='1'?><!-- c --><r a='1' b=\"2\" c d=e><x>&amp;</x ><y/><z q=w/>t</r>";
  for (size_t n = 0; n <= text.size(); ++n) {
    // A copy of exactly n bytes, so that reading past it is caught by the address checker.
    std::vector<char> copy(text.begin(), text.begin() + static_cast<long>(n));
    XParseSettings settings;
    XNode node;
    const char* end = copy.data() + copy.size();
    // Load returns where reading stopped, or null; a non-null position must not pass end.
    const char* pos = node.Load(copy.data(), end, &settings);
    if (pos != nullptr) {
      EXPECT_LE(pos, end);
    }
  }
}

TEST(XNodeTest, EntityTable) {
  const XEntityTable& table = XEntityTable::Default();
  EXPECT_EQ(table.EncodeString("a&<>\"'b"), "a&amp;&lt;&gt;&quot;&apos;b");
  // One count per character to encode: "a&<>\"'b&" has six.
  EXPECT_EQ(table.CountSpecialChars("a&<>\"'b&"), 6u);
  EXPECT_EQ(table.CountSpecialChars("plain"), 0u);
  // Only complete, known references are decoded, and only once: &amp;lt; becomes &lt;, while &amp
  // without ';' and &#60; stay as they are.
  EXPECT_EQ(table.DecodeString("&amp;lt; &lt;&gt;&quot;&apos;&amp &#60;"), "&lt; <>\"'&amp &#60;");
  EXPECT_EQ(table.FindByChar('x'), nullptr);
  ASSERT_NE(table.FindByRef("&gt;rest"), nullptr);
  EXPECT_EQ(table.FindByRef("&gt;rest")->character, '>');

  // A table of one's own may use references that do not start with "&".
  const XEntity records[] = {{'\n', "%n"}, {'&', "&amp;"}};
  const XEntityTable own(records, 2);
  EXPECT_EQ(own.CountSpecialChars("a\nb&"), 2u);
  EXPECT_EQ(own.EncodeString("a\nb&"), "a%nb&amp;");
  // A lone '%' at the end matches no reference and stays.
  EXPECT_EQ(own.DecodeString("a%nb&amp;%"), "a\nb&%");
}

TEST(XNodeTest, EscapeCharacterIsDroppedAndHidesDelimiters) {
  std::string text = "<r>a";
  // XML_ESCAPE makes the '<' after it text and is itself dropped.
  text += XML_ESCAPE;
  text += "<b</r>";
  auto node = Parse(text);
  EXPECT_EQ(node->value, "a<b");
}

TEST(XNodeTest, OneSettingsObjectServesSeveralWriters) {
  auto root = BuildSample();
  const XWriteSettings settings;
  // The four threads below must each get this single-threaded result through the same const
  // settings, and indentLevel must be back at 0 afterwards.
  const std::string expected = root->GetXML(&settings);
  std::vector<std::thread> threads;
  std::vector<std::string> results(4);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 200; ++n) {
        results[i] = root->GetXML(&settings);
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& r : results) {
    EXPECT_EQ(r, expected);
  }
  EXPECT_EQ(settings.indentLevel, 0);
}

TEST(XNodeTest, DamagedDocumentsAreReadWithinBounds) {
  const std::string seeds[] = {
      "<?xml v='1'?><r a='1' b=\"2\"><x>&amp;1</x><y z=w/><!-- c --></r>",
      "\r\n<ClientInfo>\r\n  <VerClient32>1.0.0.0</VerClient32>\r\n</ClientInfo>",
  };
  // sizeof - 1 leaves out the terminating NUL when picking a character.
  const char alphabet[] = "<>/='\" a&;!?\x01";
  // A fixed seed makes the 3000 rounds the same on every run, so any failing text can be
  // reproduced.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    // Shifting by 8 drops the low bits, which in this kind of generator repeat with short periods.
    return state >> 8;
  };
  for (int round = 0; round < 3000; ++round) {
    std::string text = seeds[round % 2];
    // One to four edits per round.
    for (int edits = 1 + static_cast<int>(next() % 4); edits > 0; --edits) {
      // at may equal the size to insert at the end; erase and replace skip that position.
      size_t at = next() % (text.size() + 1);
      char c = alphabet[next() % (sizeof(alphabet) - 1)];
      switch (next() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    std::vector<char> copy(text.begin(), text.end());
    XParseSettings settings;
    XNode node;
    const char* end = copy.data() + copy.size();
    const char* pos = node.Load(copy.data(), end, &settings);
    // Null, or a position inside the copy, never past end.
    EXPECT_TRUE(pos == nullptr || (pos >= copy.data() && pos <= end)) << text;
    XWriteSettings write;
    // The tree is written even after a failed read; this must not crash.
    node.GetXML(&write);  // whatever was read can be written
  }
}
