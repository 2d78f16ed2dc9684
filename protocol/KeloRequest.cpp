/*
 * Keeps a request as an XML tree that is built on first use: a "kelo-request" root holding
 * "command" (set to "none" at first) and an empty "arguments" element. Every accessor reaches the
 * tree through EnsureDocument, either directly or through Arguments, so a fresh request reads as
 * command "none" with no arguments. Arguments are children of "arguments" and are looked up by
 * element name. Setting a name that already exists rewrites that element's text and keeps its
 * place. Clone copies the callback and cookie, then passes the XML text through a new request.
 */
#include "protocol/KeloRequest.h"

#include "core/TraceFrame.h"
#include "core/TraceLog.h"

#include <new>

CKeloRequest* CKeloRequest::Create() {
  // nothrow new means a failed allocation is traced and returns null instead of throwing.
  auto* request = new (std::nothrow) CKeloRequest;
  if (!request) TraceAllocationFailed();
  return request;
}

HRESULT CKeloRequest::EnsureDocument() {
  // The tree is built only once. A tree loaded by SetRequestText is kept as it is, even when it
  // lacks "command" or "arguments".
  if (root_) return S_OK;
  KeloXML::Node root;
  HRESULT hr = KeloXML::CreateXMLDocument(&root, u"kelo-request");
  if (SUCCEEDED(hr)) hr = KeloXML::AppendXMLNode(root, u"command", u"none");
  if (SUCCEEDED(hr)) hr = KeloXML::AppendXMLNode(root, u"arguments", nullptr);
  // root_ is assigned only after all three steps succeed, so a half-built tree is never kept and
  // the next call tries again.
  if (SUCCEEDED(hr)) root_ = root;
  return hr;
}

HRESULT CKeloRequest::Arguments(KeloXML::Node* arguments) {
  HRESULT hr = EnsureDocument();
  if (FAILED(hr)) return hr;
  bool found = false;
  hr = KeloXML::FindChildNode(root_, u"arguments", arguments, &found);
  // A loaded document with no "arguments" child gives E_FAIL rather than S_OK with an empty node.
  return SUCCEEDED(hr) && !found ? E_FAIL : hr;
}

HRESULT CKeloRequest::GetCommand(std::u16string* command) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  // The frame holds a pointer to hr, so "return hr = ..." both returns the code and lets the frame
  // record it.
  if (!command) return hr = E_POINTER;
  if (FAILED(hr = EnsureDocument())) return hr;
  KeloXML::Node node;
  bool found = false;
  hr = KeloXML::FindChildNode(root_, u"command", &node, &found);
  if (SUCCEEDED(hr) && !found) hr = E_FAIL;
  if (SUCCEEDED(hr)) *command = node.Text();
  return hr;
}

HRESULT CKeloRequest::SetCommand(std::u16string_view command) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (FAILED(hr = EnsureDocument())) return hr;
  KeloXML::Node node;
  // FindCreateChildNode adds a "command" element when a loaded document has none, so setting works
  // on any loaded root.
  if (SUCCEEDED(hr = KeloXML::FindCreateChildNode(root_, u"command", &node))) hr = node.SetText(command);
  return hr;
}

HRESULT CKeloRequest::GetArgumentCount(int* count) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!count) return hr = E_POINTER;
  KeloXML::Node arguments;
  // The count comes from the same ChildElements list that GetArgumentByIndex indexes, so indexes 0
  // to count-1 are the valid ones.
  if (SUCCEEDED(hr = Arguments(&arguments))) *count = static_cast<int>(arguments.ChildElements().size());
  return hr;
}

HRESULT CKeloRequest::GetArgumentByIndex(int index, std::u16string* name, std::u16string* value) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!name || !value) return hr = E_POINTER;
  KeloXML::Node arguments;
  if (FAILED(hr = Arguments(&arguments))) return hr;
  const auto children = arguments.ChildElements();
  // With two arguments, index 2 or -1 returns E_INVALIDARG and leaves name and value untouched.
  if (index < 0 || static_cast<size_t>(index) >= children.size()) return hr = E_INVALIDARG;
  *name = children[size_t(index)].Name();
  *value = children[size_t(index)].Text();
  return hr;
}

HRESULT CKeloRequest::GetArgument(std::u16string_view name, std::u16string* value) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!value) return hr = E_POINTER;
  KeloXML::Node arguments;
  if (FAILED(hr = Arguments(&arguments))) return hr;
  KeloXML::Node node;
  bool found = false;
  // The view is copied into a string so the lookup gets a terminated name.
  hr = KeloXML::FindChildNode(arguments, std::u16string(name).c_str(), &node, &found);
  if (SUCCEEDED(hr) && !found) hr = E_FAIL;
  if (SUCCEEDED(hr)) *value = node.Text();
  return hr;
}

HRESULT CKeloRequest::SetArgument(std::u16string_view name, std::u16string_view value) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  KeloXML::Node arguments;
  if (FAILED(hr = Arguments(&arguments))) return hr;
  // The name is an element name and so a selection path: a name XML cannot carry fails.
  KeloXML::Node node;
  // An existing child with this name is reused. Setting "a" to "1" and then to "2" leaves one "a"
  // element with text "2", still in its first position.
  if (SUCCEEDED(hr = KeloXML::FindCreateChildNode(arguments, std::u16string(name).c_str(), &node))) {
    hr = node.SetText(value);
  }
  return hr;
}

HRESULT CKeloRequest::SetCallback(IKeloCallback* callback, int32_t cookie) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  // Null is rejected, so once a callback is set it cannot be cleared, only replaced.
  if (!callback) return hr = E_POINTER;
  // The request holds its own reference until it is destroyed or the callback is replaced.
  callback_ = RefPtr<IKeloCallback>(callback);
  cookie_ = cookie;
  return hr;
}

HRESULT CKeloRequest::GetCallback(RefPtr<IKeloCallback>* callback, int32_t* cookie) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!callback) return hr = E_POINTER;
  *callback = callback_;
  if (cookie) *cookie = cookie_;
  return hr;
}

HRESULT CKeloRequest::GetRequestText(std::u16string* text) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!text) return hr = E_POINTER;
  // Xml() serialises from root_, so the text starts at the "kelo-request" element rather than at a
  // document wrapper.
  if (SUCCEEDED(hr = EnsureDocument())) *text = root_.Xml();
  return hr;
}

HRESULT CKeloRequest::SetRequestText(std::u16string_view text) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  KeloXML::Node document;
  // Any parse error is reported as E_FAIL, and root_ keeps its previous tree.
  if (FAILED(KeloXML::CreateXMLDocument(text, &document))) return hr = E_FAIL;
  // The first element of the parsed text becomes the root whatever its name is; later lookups of
  // "command" or "arguments" fail if it lacks them.
  root_ = document.FirstChildElement();
  return hr;
}

HRESULT CKeloRequest::Clone(CKeloRequest** clone) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!clone) return hr = E_POINTER;
  *clone = nullptr;
  // Adopt takes over the initial reference from Create, so an early return releases the copy.
  RefPtr<CKeloRequest> copy = RefPtr<CKeloRequest>::Adopt(Create());
  if (!copy) return hr = E_OUTOFMEMORY;
  copy->callback_ = callback_;
  copy->cookie_ = cookie_;
  std::u16string text;
  // Passing through text gives the copy a freshly parsed tree, so later edits to either request do
  // not touch the other.
  if (FAILED(hr = GetRequestText(&text)) || FAILED(hr = copy->SetRequestText(text))) return hr;
  *clone = copy.Detach();
  return hr;
}
