#pragma once
// XML documents of the request wire form, the work-item log, the address book and the
// configuration files. A document always has one root element; elements carry no namespace;
// a child is found by a path of element names, with absence reported as a flag.
//
// A document is used by one thread at a time (it may be handed on whole); handles are not
// locked.
#include "platform/WinTypes.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace KeloXML {

namespace detail {
struct NodeAccess;
}
class ChildElementIterator;
class ChildElementRange;

// A handle to a document or one of its elements. Every handle shares ownership of its
// document, so an element taken from a document stays usable after all other handles are
// gone. A default-constructed handle is empty; operations that need a node report
// E_POINTER for it, readers return empty results.
class Node {
 public:
  Node() = default;

  bool IsValid() const { return static_cast<bool>(node_); }
  explicit operator bool() const { return IsValid(); }
  bool IsDocument() const;

  // Element name; empty for a document or an empty handle.
  std::u16string Name() const;
  // Name() == name, and Strings::EqualsNoCase(Name(), name), without making the name: the
  // configuration readers ask this of every element they walk.
  bool NameIs(std::u16string_view name) const;
  bool NameIsNoCase(std::u16string_view name) const;

  // The concatenated text of every text and CDATA node below this one, in document order.
  std::u16string Text() const;
  // Replaces all children of an element by one text node (none for an empty text).
  // E_FAIL for a document: text beside the root element would not be well-formed.
  HRESULT SetText(std::u16string_view text);

  bool HasAttribute(std::u16string_view name) const;
  // Empty when the attribute is missing.
  std::u16string Attribute(std::u16string_view name) const;
  // All attributes as name and value, in document order.
  std::vector<std::pair<std::u16string, std::u16string>> Attributes() const;
  // Sets or adds an attribute of an element; E_INVALIDARG for a name that XML cannot
  // carry, E_FAIL for a document.
  HRESULT SetAttribute(std::u16string_view name, std::u16string_view value);

  // Element children only; text, comments and processing instructions are skipped.
  Node FirstChildElement() const;
  Node NextSiblingElement() const;
  std::vector<Node> ChildElements() const;

  // The children of ChildElements() for a range-for, without building the list. The one
  // handle it yields moves on from child to child: copy it to keep a child.
  ChildElementRange EachChildElement() const;

  // Identity of the node in the document, for unordered containers of handles.
  struct Hash {
    size_t operator()(const Node& node) const { return node.node_.hash_value(); }
  };

  // The markup of this node and everything below it, without an XML declaration. Reading
  // it back normalises line ends in text to LF, as every XML reader must.
  std::u16string Xml() const;

  // Same node of the same document.
  bool operator==(const Node& other) const { return node_ == other.node_; }

 private:
  friend struct detail::NodeAccess;
  friend class ChildElementIterator;
  Node(std::shared_ptr<pugi::xml_document> document, pugi::xml_node node)
      : document_(std::move(document)), node_(node) {}

  std::shared_ptr<pugi::xml_document> document_;
  pugi::xml_node node_;
};

class ChildElementIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Node;
  using difference_type = std::ptrdiff_t;
  using pointer = const Node*;
  using reference = const Node&;

  // The end.
  ChildElementIterator() = default;
  // At first, an element, or the end for an empty handle.
  explicit ChildElementIterator(Node first) : current_(std::move(first)) {}
  const Node& operator*() const { return current_; }
  const Node* operator->() const { return &current_; }
  ChildElementIterator& operator++();
  ChildElementIterator operator++(int);
  bool operator==(const ChildElementIterator& other) const { return current_ == other.current_; }

 private:
  Node current_;
};

class ChildElementRange {
 public:
  explicit ChildElementRange(Node first) : first_(std::move(first)) {}
  ChildElementIterator begin() const { return first_; }
  ChildElementIterator end() const { return {}; }

 private:
  ChildElementIterator first_;
};

// A new document with one empty root element named rootName ("kelo" when null); *root is
// that element.
HRESULT CreateXMLDocument(Node* root, const char16_t* rootName = nullptr);

// Parses text into a new document, keeping white-space-only text between elements.
// *document is the document node. E_INVALIDARG when the text is not well-formed, has no
// root element or more than one, or holds characters that XML cannot carry.
HRESULT CreateXMLDocument(std::u16string_view text, Node* document);

// The document node of the node's document (the node itself when it is the document).
HRESULT GetOwnerDocument(const Node& node, Node* document);

// Appends an element named name as the last child of parent, with text as its content
// when text is neither null nor empty. E_INVALIDARG for a name that is not a valid element
// name; E_FAIL when parent is a document that already has its root element.
HRESULT AppendXMLNode(const Node& parent, const char16_t* name, const char16_t* text,
                      Node* newNode = nullptr);

// The first element in document order that path selects relative to node; path is element
// names joined by "/" ("kelo-workitem-log/workitems"). Nothing selected: S_OK, *found false
// and *out empty. A path with an empty segment or a segment that is not an element name is
// a failed selection: E_INVALIDARG.
HRESULT FindChildNode(const Node& node, const char16_t* path, Node* out, bool* found);

// As FindChildNode; when nothing is selected (or the selection fails) appends a new empty
// element named name to node and returns it. Meant for a single element name.
HRESULT FindCreateChildNode(const Node& node, const char16_t* name, Node* out);

// Reads a file into a new document (UTF-8, or UTF-16 with a byte-order mark or starting with
// "<"). The Win32 error of a file that cannot be read, E_INVALIDARG when it does not parse.
HRESULT LoadXMLFile(const std::string& path, Node* document);

// Calls read with the document of a file that is only read, never changed, and read often
// (the analysis configuration, loaded for every page the browser opens). The file is parsed
// again only when its bytes changed since the last call for the same path; it is not even
// read while its status (file, size, times) stays that of a read made when its last change
// was long enough past that no later change can share its timestamps. read runs under a
// lock that all such readers share and must not change the document or keep handles to
// it. The errors are LoadXMLFile's; otherwise what read returns.
HRESULT ReadXMLFile(const std::string& path, const std::function<HRESULT(const Node&)>& read);
// As ReadXMLFile, for a reader that derives state from the document (compiled patterns):
// *derived belongs to this parse of the file. It starts empty, keeps what read leaves in
// it from call to call, and is dropped when the file is parsed again, so it never outlives
// the text it came from. Every reader of one path must keep the same kind of state there.
HRESULT ReadXMLFile(const std::string& path,
                    const std::function<HRESULT(const Node&, std::shared_ptr<void>* derived)>& read);
// How long after its last change a file's status stands for its bytes (a few seconds, as
// coarse as some file systems keep times). Tests shorten it to reach the status-only path;
// answers the time it replaces.
std::chrono::nanoseconds SetSettleTimeForTesting(std::chrono::nanoseconds settle);

// Writes the whole document that node belongs to into a file, as UTF-8 with a declaration.
// The new text goes beside the old file and replaces it only once it is complete, so a
// failure leaves the old file as it was.
HRESULT SaveXMLFile(const Node& node, const std::string& path);

}  // namespace KeloXML
