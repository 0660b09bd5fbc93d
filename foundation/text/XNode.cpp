/*
 * Implements the XML element tree. An entity table encodes and decodes references by plain
 * scanning, and the text helpers find delimiters while passing over any character that follows
 * XML_ESCAPE. Load resets the node, then LoadAt finds the start tag, reads its name and
 * attributes, and takes the text before the first child as the value. It then loads children
 * recursively until this element's close tag, checking the depth against XML_MAX_DEPTH. The first
 * error is kept in XParseSettings, and a shared failed flag tells a real error apart from text
 * simply running out. Each node owns its children and attributes through unique_ptr; parent fields
 * are plain back links.
 */
#include "foundation/text/XNode.h"

#include <algorithm>

namespace {

const XEntity kDefaultEntities[] = {
    {'&', "&amp;"}, {'"', "&quot;"}, {'\'', "&apos;"}, {'<', "&lt;"}, {'>', "&gt;"},
};

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Records the first error of a parse.
void SetError(XParseSettings* settings, const char* pos, int code, std::string text) {
  // Later errors are ignored, so the stored position and text describe where parsing first went
  // wrong; a null settings pointer records nothing.
  if (settings == nullptr || settings->errorOccurred) {
    return;
  }
  settings->errorOccurred = true;
  settings->errorPos = pos;
  settings->errorCode = code;
  settings->errorText = std::move(text);
}

// The text up to the next "<" (or the end) becomes the value; returns where that text ends.
const char* ReadValue(std::string& value, const char* pos, const char* end,
                      const XParseSettings* settings) {
  // An escaped '<' does not end the value.
  const char* stop = FindUnescaped(pos, end, '<');
  if (stop == nullptr) {
    stop = end;
  }
  // When a child follows at once, as in "<a><b/>", the range is empty and value is left as it was.
  SetXmlString(value, pos, stop, settings->trimValues);
  if (settings->decodeEntities && settings->entities != nullptr) {
    value = settings->entities->DecodeString(value);
  }
  return stop;
}

}  // namespace

// ---- entities -------------------------------------------------------------------------------

XEntityTable::XEntityTable(const XEntity* records, int count) : m_records(records, records + count) {}

const XEntityTable& XEntityTable::Default() {
  // The count passed here must match the five entries of kDefaultEntities.
  static const XEntityTable table(kDefaultEntities, 5);
  return table;
}

const XEntity* XEntityTable::FindByChar(char c) const {
  for (const XEntity& record : m_records) {
    if (record.character == c) {
      return &record;
    }
  }
  return nullptr;
}

const XEntity* XEntityTable::FindByRef(std::string_view text) const {
  for (const XEntity& record : m_records) {
    if (!record.reference.empty() && text.starts_with(record.reference)) {
      return &record;
    }
  }
  return nullptr;
}

size_t XEntityTable::CountSpecialChars(std::string_view text) const {
  size_t count = 0;
  for (char c : text) {
    if (FindByChar(c) != nullptr) {
      ++count;
    }
  }
  return count;
}

std::string XEntityTable::EncodeString(std::string_view text) const {
  // The references of the tables in use are at most 10 characters long; a longer one only costs
  // another allocation.
  std::string out;
  out.reserve(text.size() + 10 * CountSpecialChars(text));
  for (char c : text) {
    const XEntity* record = FindByChar(c);
    if (record != nullptr) {
      out += record->reference;
    } else {
      out += c;
    }
  }
  return out;
}

// At each position the first record whose reference begins there wins and all of it is consumed;
// with no match, one character is copied. FindByRef is tried at every position, so the cost grows
// with text length times record count.
std::string XEntityTable::DecodeString(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const XEntity* record = FindByRef(text.substr(i));
    if (record != nullptr) {
      out += record->character;
      i += record->reference.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

// ---- text helpers ---------------------------------------------------------------------------

const char* SkipSpaces(const char* pos, const char* end) {
  // Only ' ' is skipped; tabs and line breaks are not.
  while (pos < end && *pos == ' ') {
    ++pos;
  }
  return pos;
}

const char* FindAnyUnescaped(const char* pos, const char* end, std::string_view chars) {
  while (pos < end) {
    // The escape and the character after it are never matched.
    if (*pos == XML_ESCAPE) {
      pos += 2;
      continue;
    }
    if (chars.find(*pos) != std::string_view::npos) {
      return pos;
    }
    ++pos;
  }
  return nullptr;
}

const char* FindUnescaped(const char* pos, const char* end, char c) {
  return FindAnyUnescaped(pos, end, std::string_view(&c, 1));
}

void SetXmlString(std::string& target, const char* begin, const char* end, bool trim) {
  // A null or empty range leaves target with its old content.
  if (begin == nullptr || end == nullptr || end <= begin) {
    return;
  }
  if (trim) {
    while (begin < end && IsTrimmed(*begin)) {
      ++begin;
    }
    while (end > begin && IsTrimmed(end[-1])) {
      --end;
    }
  }
  // Cleared only after the range check, so a range that trims down to nothing still empties
  // target.
  target.clear();
  for (const char* p = begin; p < end; ++p) {
    if (*p != XML_ESCAPE) {
      target += *p;
    }
  }
}

// ---- attributes -----------------------------------------------------------------------------

std::string XAttr::GetXML(const XWriteSettings* settings) const {
  // Each attribute ends with a blank, so Write produces "<a x='1' />" with a blank before the end
  // of the tag.
  std::string out = name + "='";
  if (settings != nullptr && settings->encodeEntities && settings->entities != nullptr) {
    out += settings->entities->EncodeString(value);
  } else {
    out += value;
  }
  out += "' ";
  return out;
}

// ---- elements -------------------------------------------------------------------------------

XNode::~XNode() {
  // Deep trees are taken apart iteratively, so deleting one cannot overflow the stack.
  std::vector<std::unique_ptr<XNode>> pending = std::move(m_children);
  // Each popped node hands its children to pending before it is destroyed, so its own destructor
  // finds m_children empty and recurses no further.
  while (!pending.empty()) {
    std::unique_ptr<XNode> node = std::move(pending.back());
    pending.pop_back();
    for (auto& child : node->m_children) {
      pending.push_back(std::move(child));
    }
    node->m_children.clear();
  }
}

const char* XNode::Load(const char* text, const char* end, XParseSettings* settings) {
  // Without settings a local default is used, so any error is recorded but never reaches the
  // caller.
  XParseSettings defaults;
  if (settings == nullptr) {
    settings = &defaults;
  }
  bool failed = false;
  return LoadAt(text, end, settings, 0, &failed);
}

const char* XNode::LoadAt(const char* pos, const char* end, XParseSettings* settings, int depth,
                          bool* failed) {
  parent = nullptr;
  // Children and attributes are dropped first, so loading into a used node replaces them.
  m_children.clear();
  m_attrs.clear();
  // A null or empty range is the end of the text, not an error, so failed stays false.
  if (pos == nullptr || end == nullptr || pos >= end) {
    return nullptr;
  }
  // The root is depth 0, so elements may nest XML_MAX_DEPTH levels below it before this fails.
  if (depth > XML_MAX_DEPTH) {
    SetError(settings, pos, 5,
             "Elements nested deeper than " + std::to_string(XML_MAX_DEPTH) + " levels.");
    *failed = true;
    return nullptr;
  }

  // The start of the next tag; declarations and comments are passed over up to the next "<".
  const char* tag = nullptr;
  for (;;) {
    tag = FindUnescaped(pos, end, '<');
    if (tag == nullptr) {
      return nullptr;
    }
    // The child returns the position of "</" itself, so the parent's loop can match that tag
    // against its own name.
    if (tag + 1 < end && tag[1] == '/') {
      return tag;  // a closing tag: this element keeps an empty name
    }
    if (tag + 1 < end && (tag[1] == '?' || tag[1] == '!')) {
      // Resuming just after the '<' means that a '<' inside a comment is taken as the next tag.
      pos = tag + 1;
      continue;
    }
    break;
  }

  // The name runs to a blank, '/' or '>'; with none of them it runs to the end of the text. For
  // example, "<abc" names the element "abc" and then fails in LoadAttributes.
  const char* nameEnd = FindAnyUnescaped(tag + 1, end, " />");
  if (nameEnd == nullptr) {
    nameEnd = end;
  }
  name.assign(tag + 1, nameEnd);

  const char* close = LoadAttributes(nameEnd, end, settings);
  if (close == nullptr) {
    *failed = true;
    return nullptr;
  }
  // "<a/>" returns the position after the '>' with no value and no children; "<a/ >" fails with
  // code 1.
  if (*close == '/') {
    if (close + 1 < end && close[1] == '>') {
      return close + 2;
    }
    SetError(settings, close, 1, "Element must be closed.");
    *failed = true;
    return nullptr;
  }

  pos = close + 1;
  // The text between the start tag and the first child or close tag becomes the value.
  if (value.empty()) {
    pos = ReadValue(value, pos, end, settings);
  }

  // Each round loads one child, then either meets this element's close tag or, if no value was
  // found yet, takes the following text as the value. Text after that is passed over by the next
  // child's search for '<'.
  while (pos < end) {
    auto child = std::make_unique<XNode>();
    const char* next = child->LoadAt(pos, end, settings, depth + 1, failed);
    if (next == nullptr) {
      if (*failed) {
        return nullptr;
      }
      return end;  // no further tag: the element ends with the text
    }
    // A child with an empty name only marks a closing tag and is dropped; its returned position
    // points at that tag.
    if (!child->name.empty()) {
      child->parent = this;
      m_children.push_back(std::move(child));
    }
    pos = next;

    // The close tag must carry this element's exact name. Blanks after "</" and before '>' are
    // allowed, so "</ a >" closes a.
    if (end - pos >= 2 && pos[0] == '<' && pos[1] == '/') {
      const char* closeName = SkipSpaces(pos + 2, end);
      const char* closeNameEnd = FindAnyUnescaped(closeName, end, " >");
      if (closeNameEnd == nullptr) {
        SetError(settings, pos, 2, "it must be closed with </" + name + ">");
        *failed = true;
        return nullptr;
      }
      std::string_view found(closeName, static_cast<size_t>(closeNameEnd - closeName));
      if (found != name) {
        SetError(settings, pos, 3,
                 "'<" + name + "> ... </" + std::string(found) + ">' is not wel-formed.");
        *failed = true;
        return nullptr;
      }
      const char* gt = SkipSpaces(closeNameEnd, end);
      if (gt >= end || *gt != '>') {
        SetError(settings, pos, 2, name + " must be closed with </" + name + ">");
        *failed = true;
        return nullptr;
      }
      return gt + 1;
    }
    // Text that comes only after a child, as in "<a><b/>tail</a>", becomes the value when none
    // came before it.
    if (pos < end && *pos != '<' && value.empty()) {
      pos = ReadValue(value, pos, end, settings);
    }
  }
  // Reached when the last child ends exactly at the end of the text and this element has no close
  // tag.
  return end;
}

// Each attribute is added as soon as its name is read, so attributes read before an error stay on
// the node.
const char* XNode::LoadAttributes(const char* pos, const char* end, XParseSettings* settings) {
  for (;;) {
    pos = SkipSpaces(pos, end);
    if (pos >= end) {
      // The start tag runs to the end of the text: no name, no "=" and no end of the tag.
      SetError(settings, pos, 4, "<" + name + "> attribute has error ");
      return nullptr;
    }
    if (*pos == '>' || *pos == '/') {
      return pos;
    }
    // Fails only when nothing ends the name before the text runs out, as in "<a x".
    const char* nameEnd = FindAnyUnescaped(pos, end, " =>/");
    if (nameEnd == nullptr) {
      SetError(settings, pos, 4, "<" + name + "> attribute has error ");
      return nullptr;
    }
    auto attr = std::make_unique<XAttr>();
    attr->name.assign(pos, nameEnd);
    attr->parent = this;
    XAttr* current = attr.get();
    m_attrs.push_back(std::move(attr));

    pos = SkipSpaces(nameEnd, end);
    // A name without '=' keeps an empty value, as in "<a checked>".
    if (pos >= end || *pos != '=') {
      continue;  // a bare name keeps an empty value
    }
    pos = SkipSpaces(pos + 1, end);
    const char* valueBegin = pos;
    const char* valueEnd = nullptr;
    // A quoted value ends at the next unescaped copy of its opening quote, so the other kind of
    // quote may appear inside it, as in x='a "b" c'.
    if (pos < end && (*pos == '"' || *pos == '\'')) {
      valueBegin = pos + 1;
      valueEnd = FindUnescaped(valueBegin, end, *pos);
      if (valueEnd == nullptr) {
        valueEnd = end;  // unterminated: runs to the end of the text
        pos = end;
      } else {
        pos = valueEnd + 1;
      }
    } else {
      // An unquoted value ends at a blank, '>' or "/>", so "<a x=1/>" gives "1" while "x=a/b"
      // keeps "a/b".
      valueEnd = pos;
      while (valueEnd < end && *valueEnd != ' ' && *valueEnd != '>' &&
             !(*valueEnd == '/' && valueEnd + 1 < end && valueEnd[1] == '>')) {
        valueEnd += (*valueEnd == XML_ESCAPE && valueEnd + 1 < end) ? 2 : 1;
      }
      pos = valueEnd;
    }
    // Trimming and entity decoding apply here just as they do for element text.
    SetXmlString(current->value, valueBegin, valueEnd, settings->trimValues);
    if (settings->decodeEntities && settings->entities != nullptr) {
      current->value = settings->entities->DecodeString(current->value);
    }
  }
}

// The pointers stay owned by this node and are valid only while it keeps the children.
std::vector<XNode*> XNode::GetChildren() const {
  std::vector<XNode*> out;
  out.reserve(m_children.size());
  for (const auto& child : m_children) {
    out.push_back(child.get());
  }
  return out;
}

// Returns the first match in document order; names are compared exactly.
XNode* XNode::FindChild(std::string_view childName) const {
  for (const auto& child : m_children) {
    if (child->name == childName) {
      return child.get();
    }
  }
  return nullptr;
}

std::vector<XNode*> XNode::FindChildren(std::string_view childName) const {
  std::vector<XNode*> out;
  for (const auto& child : m_children) {
    if (child->name == childName) {
      out.push_back(child.get());
    }
  }
  return out;
}

XAttr* XNode::GetAttr(size_t index) const {
  return index < m_attrs.size() ? m_attrs[index].get() : nullptr;
}

XAttr* XNode::FindAttr(std::string_view attrName) const {
  for (const auto& attr : m_attrs) {
    if (attr->name == attrName) {
      return attr.get();
    }
  }
  return nullptr;
}

const std::string* XNode::GetAttrValue(std::string_view attrName) const {
  const XAttr* attr = FindAttr(attrName);
  return attr != nullptr ? &attr->value : nullptr;
}

std::unique_ptr<XNode> XNode::CreateNode(std::string_view nodeName, std::string_view nodeValue) {
  auto node = std::make_unique<XNode>();
  node->name = nodeName;
  node->value = nodeValue;
  return node;
}

// Takes ownership and sets the back link. The returned pointer stays valid while this node holds
// the child; atFront shifts all other children.
XNode* XNode::AppendChild(std::unique_ptr<XNode> child, bool atFront) {
  if (child == nullptr) {
    return nullptr;
  }
  child->parent = this;
  XNode* raw = child.get();
  if (atFront) {
    m_children.insert(m_children.begin(), std::move(child));
  } else {
    m_children.push_back(std::move(child));
  }
  return raw;
}

XNode* XNode::AppendChildElement(std::string_view childName, std::string_view childValue) {
  return AppendChild(CreateNode(childName, childValue), false);
}

std::string XNode::GetXML(const XWriteSettings* settings) const {
  XWriteSettings defaults;
  const XWriteSettings& used = settings != nullptr ? *settings : defaults;
  std::string out;
  Write(out, used, used.indentLevel);
  return out;
}

// With newlineAndIndent every element starts on a new line, so even the output for the root begins
// with CRLF. For a with child b and value v at level 0 the output is "\r\n<a>\r\n  <b/>\r\n
// v\r\n</a>".
void XNode::Write(std::string& out, const XWriteSettings& settings, int level) const {
  auto encode = [&settings](const std::string& text) {
    return settings.encodeEntities && settings.entities != nullptr
               ? settings.entities->EncodeString(text)
               : text;
  };
  auto newline = [&out](int indent) {
    out += "\r\n";
    // Negative levels give no indentation.
    out.append(static_cast<size_t>(std::max(indent, 0)) * 2, ' ');
  };

  if (settings.newlineAndIndent) {
    newline(level);
  }
  out += '<';
  out += name;
  if (!m_attrs.empty()) {
    out += ' ';
    for (const auto& attr : m_attrs) {
      out += attr->GetXML(&settings);
    }
  }
  // An element with neither children nor a value is written self-closed, a form the reader
  // accepts.
  if (GetChildCount() == 0 && value.empty()) {
    out += "/>";
    return;
  }
  out += '>';
  const bool indent = settings.newlineAndIndent && GetChildCount() > 0;
  const int inner = indent ? level + 1 : level;
  for (const auto& child : m_children) {
    child->Write(out, settings, inner);
  }
  // The value is written after all the children, wherever it stood in the input.
  if (!value.empty()) {
    if (indent) {
      newline(inner);
    }
    out += encode(value);
  }
  if (indent) {
    newline(level);
  }
  out += "</";
  out += name;
  out += '>';
}
