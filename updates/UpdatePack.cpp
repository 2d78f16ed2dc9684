/*
 * Reads one update pack from an XML file and checks it before any field is used. The root element,
 * a serial and an action are required; title, description and question are optional. Each file
 * element needs a source, plus a destination when the action is install. Any failure returns
 * kNotAPack.
 */
#include "updates/UpdatePack.h"

#include "core/KeloXML.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

namespace {

// A missing child and a failed lookup both give empty text, so callers treat absent and empty
// alike.
std::u16string ChildText(const KeloXML::Node& node, const char16_t* path) {
  KeloXML::Node child;
  bool found = false;
  if (FAILED(KeloXML::FindChildNode(node, path, &child, &found)) || !found) return u"";
  return child.Text();
}

// Exact, case-sensitive match; any other text becomes kOther.
CUpdatePack::Action ActionOf(std::u16string_view text) {
  if (text == u"install") return CUpdatePack::Action::kInstall;
  if (text == u"download") return CUpdatePack::Action::kDownload;
  if (text == u"message") return CUpdatePack::Action::kMessage;
  return CUpdatePack::Action::kOther;
}

const HRESULT kNotAPack = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

}  // namespace

HRESULT CUpdatePack::Load(const std::string& path) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  KeloXML::Node document;
  if (FAILED(KeloXML::LoadXMLFile(path, &document))) return hr = kNotAPack;
  KeloXML::Node root;
  bool found = false;
  if (FAILED(KeloXML::FindChildNode(document, u"kelo-update-pack", &root, &found)) || !found)
    return hr = kNotAPack;
  serial_ = ChildText(root, u"serial");
  const std::u16string action = ChildText(root, u"action");
  if (serial_.empty() || action.empty()) return hr = kNotAPack;
  action_ = ActionOf(action);
  title_ = ChildText(root, u"title");
  description_ = ChildText(root, u"description");
  question_ = ChildText(root, u"question");
  files_.clear();
  for (const KeloXML::Node& element : root.EachChildElement()) {
    if (!element.NameIs(u"file")) continue;
    // Checked before adding, so 256 files load and a 257th refuses the pack.
    if (files_.size() == kMaxFiles) return hr = kNotAPack;
    File file;
    file.source = ChildText(element, u"source");
    KeloXML::Node destination;
    if (SUCCEEDED(KeloXML::FindChildNode(element, u"destination", &destination, &found)) && found) {
      file.destination = destination.Text();
      // Only the exact value "app" places the file in the program folder; any other value, or
      // none, means the per-user folder.
      file.inProgramFolder = destination.Attribute(u"dir") == u"app";
    }
    if (file.source.empty()) return hr = kNotAPack;
    if (action_ == Action::kInstall && file.destination.empty()) return hr = kNotAPack;
    files_.push_back(std::move(file));
  }
  // Message packs and other actions may list no files.
  if ((action_ == Action::kInstall || action_ == Action::kDownload) && files_.empty()) return hr = kNotAPack;
  return hr;
}
