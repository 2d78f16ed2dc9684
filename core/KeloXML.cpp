#include "core/KeloXML.h"

#include "core/Strings.h"
#include "platform/kernel/LastError.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace KeloXML {

namespace detail {
struct NodeAccess {
  static Node Make(const std::shared_ptr<pugi::xml_document>& document, pugi::xml_node node) {
    return node ? Node(document, node) : Node();
  }
  static const std::shared_ptr<pugi::xml_document>& Document(const Node& node) {
    return node.document_;
  }
  static pugi::xml_node Raw(const Node& node) { return node.node_; }
};
}  // namespace detail

namespace {

using detail::NodeAccess;

constexpr char16_t kDefaultRootName[] = u"kelo";

// Declarations are dropped on reading: a document is written out again as UTF-8 whatever
// encoding its text once declared. Fragment mode keeps text beside the root element, which
// the library would otherwise skip silently, so that it can be refused.
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata |
                                 pugi::parse_fragment | pugi::parse_comments | pugi::parse_pi;
constexpr unsigned kPrintFlags = pugi::format_raw | pugi::format_no_declaration;

bool IsXmlChar(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Surrogates are left to the UTF-8 conversion, which keeps pairs and turns a lone one into
// U+FFFD; what remains to refuse are the control characters and the two non-characters.
bool IsUncarryableUnit(char16_t c) { return (c < 0x20 || c >= 0xFFFE) && !IsXmlChar(c); }

// XML 1.0 has no way to write most control characters, not even as references (the library
// would write "&#01;", which no conforming reader accepts). They are dropped when text is
// stored, so a document always reads back as it was written.
std::string CarryableUtf8(std::u16string_view text) {
  std::u16string kept;
  kept.reserve(text.size());
  for (char16_t c : text) {
    if (!IsUncarryableUnit(c)) kept.push_back(c);
  }
  return Strings::ToUtf8(kept);
}

bool IsNameStartChar(char32_t c) {
  return (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') ||
         (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) ||
         (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) ||
         (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}

bool IsNameChar(char32_t c) {
  return IsNameStartChar(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// An XML name without a colon: elements carry no namespace, so a prefix could never be
// declared.
bool IsValidName(std::u16string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char32_t c = name[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < name.size() && name[i + 1] >= 0xDC00 &&
        name[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (name[++i] - 0xDC00);
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
    if (i == 0 ? !IsNameStartChar(c) : !IsNameChar(c)) return false;
  }
  return true;
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads "&#...;" at text[i]; false when it is malformed or names a character XML cannot
// carry (the library would cut the text short at "&#0;" and keep "&#1;").
bool IsValidCharReference(std::u16string_view text, size_t i) {
  size_t k = i + 2;
  const bool hex = k < text.size() && text[k] == u'x';
  if (hex) ++k;
  const size_t digitsStart = k;
  char32_t value = 0;
  for (; k < text.size() && text[k] != u';'; ++k) {
    const char16_t c = text[k];
    int digit = -1;
    if (c >= u'0' && c <= u'9') {
      digit = c - u'0';
    } else if (hex && c >= u'a' && c <= u'f') {
      digit = c - u'a' + 10;
    } else if (hex && c >= u'A' && c <= u'F') {
      digit = c - u'A' + 10;
    }
    if (digit < 0) return false;
    // Past the last code point the value only has to stay invalid, not exact.
    value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<char32_t>(digit);
  }
  return k < text.size() && k > digitsStart && IsXmlChar(value);
}

// Checks what the library lets through: characters XML cannot carry, written raw or as
// references. Comments, CDATA sections and processing instructions hold references as
// plain text.
bool CarriesOnlyXmlChars(std::u16string_view text) {
  static constexpr struct {
    std::u16string_view open;
    std::u16string_view close;
  } kLiteralSections[] = {{u"<!--", u"-->"}, {u"<![CDATA[", u"]]>"}, {u"<?", u"?>"}};
  for (size_t i = 0; i < text.size(); ++i) {
    if (IsUncarryableUnit(text[i])) return false;
    if (text[i] == u'&' && i + 1 < text.size() && text[i + 1] == u'#') {
      if (!IsValidCharReference(text, i)) return false;
      continue;
    }
    if (text[i] != u'<') continue;
    for (const auto& section : kLiteralSections) {
      if (text.substr(i, section.open.size()) != section.open) continue;
      const size_t end = text.find(section.close, i + section.open.size());
      const size_t stop = end == std::u16string_view::npos ? text.size() : end;
      for (size_t k = i; k < stop; ++k) {
        if (IsUncarryableUnit(text[k])) return false;
      }
      i = stop == text.size() ? stop : stop + section.close.size() - 1;
      break;
    }
  }
  return true;
}

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

bool IsAscii(std::u16string_view text) {
  for (char16_t c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

char16_t AsciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c; }

// A name asked for as UTF-8 for the library. Names are nearly always short ASCII literals,
// spelled here into a buffer of its own rather than an allocated string; others convert.
class Utf8Name {
 public:
  explicit Utf8Name(std::u16string_view name) {
    if (name.size() < sizeof shortName_ && IsAscii(name)) {
      for (size_t i = 0; i < name.size(); ++i) shortName_[i] = static_cast<char>(name[i]);
      shortName_[name.size()] = 0;
      text_ = shortName_;
    } else {
      longName_ = Strings::ToUtf8(name);
      text_ = longName_.c_str();
    }
  }
  Utf8Name(const Utf8Name&) = delete;
  Utf8Name& operator=(const Utf8Name&) = delete;
  const char* c_str() const { return text_; }

 private:
  char shortName_[64];
  std::string longName_;
  const char* text_ = nullptr;
};

std::string PrintUtf8(pugi::xml_node node) {
  StringWriter writer;
  node.print(writer, PUGIXML_TEXT(""), kPrintFlags, pugi::encoding_utf8);
  return std::move(writer.text);
}

bool HasElementChild(pugi::xml_node node) {
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return true;
  }
  return false;
}

pugi::xml_node NextElementNamed(pugi::xml_node node, const char* name) {
  for (; node; node = node.next_sibling()) {
    if (node.type() == pugi::node_element && std::strcmp(name, node.name()) == 0) return node;
  }
  return {};
}

// One root element, and nothing beside it but white space, comments and processing
// instructions; the white space outside the root is dropped so that Xml() starts at markup.
bool TidyDocumentLevel(pugi::xml_document& document) {
  int elements = 0;
  for (pugi::xml_node child = document.first_child(); child;) {
    const pugi::xml_node next = child.next_sibling();
    switch (child.type()) {
      case pugi::node_element:
        ++elements;
        break;
      case pugi::node_pcdata: {
        const char* value = child.value();
        for (const char* p = value; *p; ++p) {
          if (!IsXmlSpace(*p)) return false;
        }
        document.remove_child(child);
        break;
      }
      case pugi::node_cdata:
        return false;
      default:
        break;
    }
    child = next;
  }
  return elements == 1;
}

std::u16string DecodeFileText(const std::string& bytes) {
  auto byteAt = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto utf16 = [&](size_t start, bool bigEndian) {
    std::u16string text;
    text.reserve(bytes.size() / 2);
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
      const unsigned hi = bigEndian ? byteAt(i) : byteAt(i + 1);
      const unsigned lo = bigEndian ? byteAt(i + 1) : byteAt(i);
      text.push_back(static_cast<char16_t>((hi << 8) | lo));
    }
    return text;
  };
  if (bytes.size() >= 2) {
    if (byteAt(0) == 0xFF && byteAt(1) == 0xFE) return utf16(2, false);
    if (byteAt(0) == 0xFE && byteAt(1) == 0xFF) return utf16(2, true);
    if (byteAt(0) == '<' && byteAt(1) == 0) return utf16(0, false);
    if (byteAt(0) == 0 && byteAt(1) == '<') return utf16(0, true);
  }
  // FromUtf8 keeps an 8-bit file that is not UTF-8 readable as Latin-1 instead of refusing.
  return Strings::FromUtf8(bytes);
}

HRESULT HResultFromErrno(int err) {
  return err == 0 ? E_FAIL : HRESULT_FROM_WIN32(platform::Win32FromErrno(err));
}

// What a file's status says of its bytes: any write or replacement changes its change time
// at least, and only a change within the same tick of the file system's clock keeps it.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  FileStamp() = default;
  explicit FileStamp(const struct stat& status)
      : device(status.st_dev),
        inode(status.st_ino),
        size(status.st_size),
        modified(status.st_mtim),
        changed(status.st_ctim) {}
  bool operator==(const FileStamp& other) const {
    return device == other.device && inode == other.inode && size == other.size &&
           SameTime(modified, other.modified) && SameTime(changed, other.changed);
  }
  static bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  }
};

// Some file systems keep times to two seconds; the clock that stamps them may lag a tick.
constexpr std::chrono::seconds kSettleTime{3};
std::atomic<int64_t> settleNanoseconds{std::chrono::nanoseconds(kSettleTime).count()};

int64_t Nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// A file whose last change lies well before a read of it cannot change again with the same
// stamp: any later change falls in a later tick.
bool IsSettled(const FileStamp& stamp, const timespec& readAt) {
  return Nanoseconds(stamp.changed) < Nanoseconds(readAt) - settleNanoseconds.load(std::memory_order_relaxed);
}

HRESULT ReadFileBytes(const std::string& path, std::string* bytes, FileStamp* stamp = nullptr) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return HResultFromErrno(errno);
  struct stat status;
  if (stamp && ::fstat(fd, &status) == 0) {
    *stamp = FileStamp(status);
    // Room for the whole file in one go: the string would otherwise grow and copy several times.
    if (status.st_size > 0) bytes->reserve(static_cast<size_t>(status.st_size));
  }
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return HResultFromErrno(err);
    }
    if (n == 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return S_OK;
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool Node::IsDocument() const { return node_.type() == pugi::node_document; }

std::u16string Node::Name() const {
  if (node_.type() != pugi::node_element) return {};
  return Strings::FromUtf8(node_.name());
}

std::u16string Node::Text() const {
  // Walks without recursion: a document read from outside may nest arbitrarily deep.
  std::string text;
  pugi::xml_node node = node_.first_child();
  while (node) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      text += node.value();
    }
    if (node.first_child()) {
      node = node.first_child();
      continue;
    }
    while (node != node_ && !node.next_sibling()) node = node.parent();
    if (node == node_) break;
    node = node.next_sibling();
  }
  return Strings::FromUtf8(text);
}

HRESULT Node::SetText(std::u16string_view text) {
  if (!node_) return E_POINTER;
  if (node_.type() != pugi::node_element) return E_FAIL;
  node_.remove_children();
  const std::string value = CarryableUtf8(text);
  if (value.empty()) return S_OK;
  pugi::xml_node child = node_.append_child(pugi::node_pcdata);
  if (!child || !child.set_value(value.c_str())) return E_OUTOFMEMORY;
  return S_OK;
}

bool Node::NameIs(std::u16string_view name) const {
  if (node_.type() != pugi::node_element) return name.empty();
  const char* own = node_.name();
  size_t i = 0;
  for (; own[i] != 0; ++i) {
    const auto c = static_cast<unsigned char>(own[i]);
    // Up to here both are the same ASCII, unit for unit; the rest needs the conversion.
    if (c >= 0x80) return Strings::FromUtf8(own) == name;
    if (i >= name.size() || name[i] != c) return false;
  }
  return i == name.size();
}

bool Node::NameIsNoCase(std::u16string_view name) const {
  if (node_.type() != pugi::node_element) return name.empty();
  const char* own = node_.name();
  if (!IsAscii(name)) return Strings::EqualsNoCase(Name(), name);
  // Between ASCII texts, full case folding is folding A-Z; another name needs the real thing.
  size_t i = 0;
  bool same = true;
  for (; own[i] != 0; ++i) {
    const auto c = static_cast<unsigned char>(own[i]);
    if (c >= 0x80) return Strings::EqualsNoCase(Name(), name);
    same = same && i < name.size() && AsciiLower(c) == AsciiLower(name[i]);
  }
  return same && i == name.size();
}

bool Node::HasAttribute(std::u16string_view name) const {
  return static_cast<bool>(node_.attribute(Utf8Name(name).c_str()));
}

std::u16string Node::Attribute(std::u16string_view name) const {
  return Strings::FromUtf8(node_.attribute(Utf8Name(name).c_str()).value());
}

std::vector<std::pair<std::u16string, std::u16string>> Node::Attributes() const {
  std::vector<std::pair<std::u16string, std::u16string>> attributes;
  for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute()) {
    attributes.emplace_back(Strings::FromUtf8(a.name()), Strings::FromUtf8(a.value()));
  }
  return attributes;
}

HRESULT Node::SetAttribute(std::u16string_view name, std::u16string_view value) {
  if (!node_) return E_POINTER;
  if (node_.type() != pugi::node_element) return E_FAIL;
  if (!IsValidName(name)) return E_INVALIDARG;
  const std::string utf8Name = Strings::ToUtf8(name);
  pugi::xml_attribute attribute = node_.attribute(utf8Name.c_str());
  if (!attribute) attribute = node_.append_attribute(utf8Name.c_str());
  if (!attribute || !attribute.set_value(CarryableUtf8(value).c_str())) return E_OUTOFMEMORY;
  return S_OK;
}

Node Node::FirstChildElement() const {
  for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return NodeAccess::Make(document_, child);
  }
  return {};
}

Node Node::NextSiblingElement() const {
  for (pugi::xml_node next = node_.next_sibling(); next; next = next.next_sibling()) {
    if (next.type() == pugi::node_element) return NodeAccess::Make(document_, next);
  }
  return {};
}

std::vector<Node> Node::ChildElements() const {
  std::vector<Node> children;
  for (pugi::xml_node child = node_.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) children.push_back(NodeAccess::Make(document_, child));
  }
  return children;
}

ChildElementIterator& ChildElementIterator::operator++() {
  pugi::xml_node next = current_.node_.next_sibling();
  while (next && next.type() != pugi::node_element) next = next.next_sibling();
  // The end compares equal to an empty handle; the document is let go with the last child.
  if (next) {
    current_.node_ = next;
  } else {
    current_ = Node();
  }
  return *this;
}

ChildElementIterator ChildElementIterator::operator++(int) {
  ChildElementIterator before = *this;
  ++*this;
  return before;
}

ChildElementRange Node::EachChildElement() const { return ChildElementRange(FirstChildElement()); }

std::u16string Node::Xml() const {
  if (!node_) return {};
  return Strings::FromUtf8(PrintUtf8(node_));
}

HRESULT CreateXMLDocument(Node* root, const char16_t* rootName) {
  if (!root) return E_POINTER;
  *root = Node();
  auto document = std::make_shared<pugi::xml_document>();
  const Node documentNode = NodeAccess::Make(document, *document);
  return AppendXMLNode(documentNode, rootName ? rootName : kDefaultRootName, nullptr, root);
}

HRESULT CreateXMLDocument(std::u16string_view text, Node* document) {
  if (!document) return E_POINTER;
  *document = Node();
  if (!CarriesOnlyXmlChars(text)) return E_INVALIDARG;
  const std::string utf8 = Strings::ToUtf8(text);
  auto parsed = std::make_shared<pugi::xml_document>();
  const pugi::xml_parse_result result =
      parsed->load_buffer(utf8.data(), utf8.size(), kParseFlags, pugi::encoding_utf8);
  if (result.status == pugi::status_out_of_memory) return E_OUTOFMEMORY;
  if (!result || !TidyDocumentLevel(*parsed)) return E_INVALIDARG;
  *document = NodeAccess::Make(parsed, *parsed);
  return S_OK;
}

HRESULT GetOwnerDocument(const Node& node, Node* document) {
  if (!document) return E_POINTER;
  *document = Node();
  if (!node) return E_POINTER;
  *document = NodeAccess::Make(NodeAccess::Document(node), NodeAccess::Raw(node).root());
  return S_OK;
}

HRESULT AppendXMLNode(const Node& parent, const char16_t* name, const char16_t* text,
                      Node* newNode) {
  if (newNode) *newNode = Node();
  if (!parent || !name) return E_POINTER;
  if (!IsValidName(name)) return E_INVALIDARG;
  pugi::xml_node parentNode = NodeAccess::Raw(parent);
  // A second element beside the root would make the document unreadable.
  if (parentNode.type() == pugi::node_document && HasElementChild(parentNode)) return E_FAIL;
  pugi::xml_node element = parentNode.append_child(pugi::node_element);
  if (!element) return E_OUTOFMEMORY;
  if (!element.set_name(Strings::ToUtf8(name).c_str())) {
    parentNode.remove_child(element);
    return E_OUTOFMEMORY;
  }
  Node appended = NodeAccess::Make(NodeAccess::Document(parent), element);
  if (text && *text) {
    const HRESULT hr = appended.SetText(text);
    if (FAILED(hr)) {
      parentNode.remove_child(element);
      return hr;
    }
  }
  if (newNode) *newNode = std::move(appended);
  return S_OK;
}

HRESULT FindChildNode(const Node& node, const char16_t* path, Node* out, bool* found) {
  if (!out || !found) return E_POINTER;
  *out = Node();
  *found = false;
  if (!node || !path) return E_POINTER;

  const std::u16string_view text(path);
  // Most paths are one name: found without the lists that a walk over several steps needs.
  if (text.find(u'/') == std::u16string_view::npos) {
    if (!IsValidName(text)) return E_INVALIDARG;
    const pugi::xml_node at = NextElementNamed(NodeAccess::Raw(node).first_child(), Utf8Name(text).c_str());
    *out = NodeAccess::Make(NodeAccess::Document(node), at);
    *found = static_cast<bool>(at);
    return S_OK;
  }
  std::vector<std::string> steps;
  for (size_t start = 0;;) {
    const size_t slash = text.find(u'/', start);
    const std::u16string_view step = text.substr(start, slash - start);
    if (!IsValidName(step)) return E_INVALIDARG;
    steps.push_back(Strings::ToUtf8(step));
    if (slash == std::u16string_view::npos) break;
    start = slash + 1;
  }

  // Depth first over the candidates of each step, in sibling order: the first complete
  // match is then the first in document order, even when it lies under a later candidate
  // of an earlier step.
  std::vector<pugi::xml_node> at(steps.size());
  size_t level = 0;
  at[0] = NextElementNamed(NodeAccess::Raw(node).first_child(), steps[0].c_str());
  for (;;) {
    if (!at[level]) {
      if (level == 0) return S_OK;
      --level;
      at[level] = NextElementNamed(at[level].next_sibling(), steps[level].c_str());
    } else if (level + 1 == steps.size()) {
      *out = NodeAccess::Make(NodeAccess::Document(node), at[level]);
      *found = true;
      return S_OK;
    } else {
      ++level;
      at[level] = NextElementNamed(at[level - 1].first_child(), steps[level].c_str());
    }
  }
}

HRESULT FindCreateChildNode(const Node& node, const char16_t* name, Node* out) {
  if (!out) return E_POINTER;
  bool found = false;
  const HRESULT hr = FindChildNode(node, name, out, &found);
  if (SUCCEEDED(hr) && found) return S_OK;
  return AppendXMLNode(node, name, nullptr, out);
}

HRESULT LoadXMLFile(const std::string& path, Node* document) {
  if (!document) return E_POINTER;
  *document = Node();
  std::string bytes;
  const HRESULT hr = ReadFileBytes(path, &bytes);
  if (FAILED(hr)) return hr;
  return CreateXMLDocument(DecodeFileText(bytes), document);
}

HRESULT ReadXMLFile(const std::string& path, const std::function<HRESULT(const Node&)>& read) {
  return ReadXMLFile(path, [&read](const Node& document, std::shared_ptr<void>*) { return read(document); });
}

HRESULT ReadXMLFile(const std::string& path,
                    const std::function<HRESULT(const Node&, std::shared_ptr<void>* derived)>& read) {
  // The last parse of each file with the bytes it came from and the file's stamp at that
  // read. A file changed so recently that a later change could keep its stamp is read and
  // compared every time; once settled, an unchanged stamp stands for unchanged bytes.
  struct Parsed {
    std::string bytes;
    FileStamp stamp;
    bool settled = false;
    Node document;
    std::shared_ptr<void> derived;
  };
  static std::mutex lock;
  static std::map<std::string, Parsed> parsed;
  constexpr size_t kMaxFiles = 16;
  std::unique_lock<std::mutex> guard(lock);
  auto it = parsed.find(path);
  if (it != parsed.end() && it->second.settled) {
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && FileStamp(status) == it->second.stamp) {
      return read(it->second.document, &it->second.derived);
    }
  }
  guard.unlock();
  timespec readAt{};
  ::clock_gettime(CLOCK_REALTIME, &readAt);
  std::string bytes;
  FileStamp stamp;
  HRESULT hr = ReadFileBytes(path, &bytes, &stamp);
  if (FAILED(hr)) return hr;
  guard.lock();
  it = parsed.find(path);
  if (it == parsed.end() || it->second.bytes != bytes) {
    Node document;
    hr = CreateXMLDocument(DecodeFileText(bytes), &document);
    if (FAILED(hr)) {
      if (it != parsed.end()) parsed.erase(it);
      return hr;
    }
    if (it == parsed.end()) {
      // Only configuration files come here; many distinct paths mean a caller that should
      // not, and the oldest parses are not worth their memory.
      if (parsed.size() >= kMaxFiles) parsed.clear();
      it = parsed.emplace(path, Parsed{}).first;
    }
    it->second.bytes = std::move(bytes);
    it->second.document = std::move(document);
    it->second.derived.reset();
  }
  it->second.stamp = stamp;
  it->second.settled = IsSettled(stamp, readAt);
  return read(it->second.document, &it->second.derived);
}

std::chrono::nanoseconds SetSettleTimeForTesting(std::chrono::nanoseconds settle) {
  return std::chrono::nanoseconds(settleNanoseconds.exchange(settle.count(), std::memory_order_relaxed));
}

HRESULT SaveXMLFile(const Node& node, const std::string& path) {
  if (!node) return E_POINTER;
  const std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" +
                           PrintUtf8(NodeAccess::Raw(node).root()) + "\n";

  std::string temporary = path + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return HResultFromErrno(errno);
  // The replacement keeps the permissions of the file it replaces.
  struct stat existing;
  if (::stat(path.c_str(), &existing) == 0) ::fchmod(fd, existing.st_mode & 07777);
  bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
  int err = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && ::rename(temporary.c_str(), path.c_str()) != 0) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return HResultFromErrno(err);
  }
  // The rename itself lasts only once the folder's entry is on disk.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return S_OK;
}

}  // namespace KeloXML
