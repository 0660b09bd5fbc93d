// A small XML element tree with a forgiving reader and a writer: elements, attributes, text and
// the five entity references. Declarations and comments are skipped only up to the next "<".
// Text is UTF-8; every delimiter the reader looks for is ASCII.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A character prefixed with this one is passed over when looking for delimiters; the escape
// character itself is dropped from values.
constexpr char XML_ESCAPE = '\x01';

// Elements nested deeper than this are an error (code 5), not a stack overflow.
constexpr int XML_MAX_DEPTH = 256;

struct XEntity {
  char character;
  std::string reference;
};

class XEntityTable {
 public:
  XEntityTable(const XEntity* records, int count);

  // The five references of XML: & " ' < >.
  static const XEntityTable& Default();

  const XEntity* FindByChar(char c) const;
  // The first record whose reference text starts at the beginning of `text`.
  const XEntity* FindByRef(std::string_view text) const;
  // How many characters of `text` have a record (and are replaced by EncodeString).
  size_t CountSpecialChars(std::string_view text) const;
  std::string EncodeString(std::string_view text) const;
  // One pass: "&amp;lt;" gives "&lt;". Numeric references are copied as they stand.
  std::string DecodeString(std::string_view text) const;

 private:
  std::vector<XEntity> m_records;
};

struct XParseSettings {
  bool trimValues = false;
  bool decodeEntities = true;
  const XEntityTable* entities = &XEntityTable::Default();
  int reserved = 0;
  bool errorOccurred = false;
  const char* errorPos = nullptr;
  int errorCode = 0;
  std::string errorText;
};

struct XWriteSettings {
  bool newlineAndIndent = true;
  bool encodeEntities = true;
  const XEntityTable* entities = &XEntityTable::Default();
  // Indentation of the element written first; the writer counts deeper levels itself and never
  // changes the settings, so one settings object may serve several threads.
  int indentLevel = 0;
};

class XNode;

class XAttr {
 public:
  std::string name;
  std::string value;
  XNode* parent = nullptr;

  // name='value' followed by one blank.
  std::string GetXML(const XWriteSettings* settings) const;
};

class XNode {
 public:
  XNode() = default;
  XNode(const XNode&) = delete;
  XNode& operator=(const XNode&) = delete;
  ~XNode();

  std::string name;
  std::string value;
  XNode* parent = nullptr;

  // Reads one element from [text, end). Returns the position behind it, or nullptr at the end of
  // the text or on an error (then `settings` holds the first error).
  const char* Load(const char* text, const char* end, XParseSettings* settings);
  const char* Load(std::string_view text, XParseSettings* settings) {
    return Load(text.data(), text.data() + text.size(), settings);
  }
  // Reads the attributes of a start tag; returns the position of the ">" or "/" that ends it.
  const char* LoadAttributes(const char* pos, const char* end, XParseSettings* settings);

  size_t GetChildCount() const { return m_children.size(); }
  std::vector<XNode*> GetChildren() const;
  XNode* FindChild(std::string_view childName) const;
  std::vector<XNode*> FindChildren(std::string_view childName) const;
  size_t GetAttrCount() const { return m_attrs.size(); }
  XAttr* GetAttr(size_t index) const;
  XAttr* FindAttr(std::string_view attrName) const;
  const std::string* GetAttrValue(std::string_view attrName) const;

  static std::unique_ptr<XNode> CreateNode(std::string_view nodeName, std::string_view nodeValue);
  XNode* AppendChild(std::unique_ptr<XNode> child, bool atFront = false);
  XNode* AppendChildElement(std::string_view childName, std::string_view childValue);

  std::string GetXML(const XWriteSettings* settings) const;

 private:
  const char* LoadAt(const char* pos, const char* end, XParseSettings* settings, int depth,
                     bool* failed);
  void Write(std::string& out, const XWriteSettings& settings, int level) const;

  std::vector<std::unique_ptr<XNode>> m_children;
  std::vector<std::unique_ptr<XAttr>> m_attrs;
};

// Text helpers of the reader. Positions run up to `end`; nullptr means not found.
const char* SkipSpaces(const char* pos, const char* end);
const char* FindUnescaped(const char* pos, const char* end, char c);
const char* FindAnyUnescaped(const char* pos, const char* end, std::string_view chars);
// Copies [begin, end) into target, optionally trimming white space at both ends, without the
// escape character. An empty range leaves target unchanged.
void SetXmlString(std::string& target, const char* begin, const char* end, bool trim);
