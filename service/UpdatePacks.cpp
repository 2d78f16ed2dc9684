/*
 * Finds the update packs in a folder and decides which to offer a client. List reads each regular
 * ".xml" file, keeps those whose serial element under the root is not empty, and sorts them by
 * file name; Query keeps the packs that IsNewer than the installed list and are not in the
 * rejected list. The folder is read again on each Query, so added or removed files count at once.
 * Resolve turns a requested name into a real path that must stay inside the folder.
 */
#include "service/UpdatePacks.h"

#include <sys/stat.h>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <pugixml.hpp>

namespace {
// Items are split on commas and trimmed of spaces, and empty ones are dropped: "a, ,b," gives
// {"a", "b"} and "" gives nothing.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  size_t start = 0;
  // "<=" lets the text after the last comma be read; start passes the end only after that item.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    item.erase(0, item.find_first_not_of(' '));
    item.erase(item.find_last_not_of(' ') + 1);
    if (!item.empty()) items.push_back(item);
    start = end + 1;
  }
  return items;
}

// The numeric value of the digits after the kind letter; none when they are not digits.
std::optional<long long> VersionNumber(const std::string& serial) {
  // At most 18 digits after the letter, so the value stays below the long long limit.
  if (serial.size() < 2 || serial.size() > 19) return std::nullopt;
  long long value = 0;
  for (size_t i = 1; i < serial.size(); ++i) {
    if (serial[i] < '0' || serial[i] > '9') return std::nullopt;
    value = value * 10 + (serial[i] - '0');
  }
  return value;
}
}  // namespace

bool CUpdatePacks::IsNewer(const std::string& serial, const std::string& installed) {
  if (serial.empty()) return false;
  const auto version = VersionNumber(serial);
  for (const auto& entry : SplitList(installed)) {
    // Only the first installed entry with the same kind letter counts; SplitList never yields an
    // empty entry, so entry[0] exists.
    if (entry[0] != serial[0]) continue;
    const auto installedVersion = VersionNumber(entry);
    // When either side has non-digits, plain string order decides.
    if (!version || !installedVersion) return serial > entry;
    // "B030200" against installed "B030100" compares 30200 with 30100, so it is newer.
    return *version > *installedVersion;
  }
  return true;  // nothing of this kind installed
}

std::vector<UpdatePack> CUpdatePacks::List() const {
  std::vector<UpdatePack> packs;
  std::error_code error;
  if (folder_.empty()) return packs;
  // The error_code form makes a missing or unreadable folder yield no packs instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(folder_, error)) {
    if (!entry.is_regular_file(error) || entry.path().extension() != ".xml") continue;
    pugi::xml_document document;
    if (!document.load_file(entry.path().c_str())) continue;
    const std::string serial = document.child("kelo-update-pack").child("serial").text().as_string();
    if (serial.empty()) continue;
    packs.push_back({entry.path().filename().string(), serial});
  }
  std::sort(packs.begin(), packs.end(),
            [](const UpdatePack& a, const UpdatePack& b) { return a.name < b.name; });
  return packs;
}

std::vector<UpdatePack> CUpdatePacks::Query(const std::string& installed, const std::string& rejected) const {
  const auto rejectedList = SplitList(rejected);
  std::vector<UpdatePack> offered;
  for (auto& pack : List()) {
    if (!IsNewer(pack.serial, installed)) continue;
    if (std::find(rejectedList.begin(), rejectedList.end(), pack.serial) != rejectedList.end()) continue;
    offered.push_back(pack);
  }
  return offered;
}

std::optional<std::string> CUpdatePacks::Resolve(const std::string& name) const {
  // Empty, overlong and absolute names are refused before touching the file system.
  if (folder_.empty() || name.empty() || name.size() > 1024 || name[0] == '/') return std::nullopt;
  if (name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) return std::nullopt;
  for (const auto& part : std::filesystem::path(name)) {
    if (part == "..") return std::nullopt;
  }
  // Links inside the folder may not lead out of it either: compare the real paths.
  char realFolder[PATH_MAX];
  char realFile[PATH_MAX];
  // realpath resolves links in both paths and fails for a missing file, so a name that does not
  // exist yields none.
  if (!realpath(folder_.c_str(), realFolder)) return std::nullopt;
  const std::string candidate = std::string(realFolder) + "/" + name;
  if (!realpath(candidate.c_str(), realFile)) return std::nullopt;
  const std::string prefix = std::string(realFolder) + "/";
  // The prefix ends in '/', so a file in a sibling folder whose name merely starts with the
  // folder's name does not pass.
  if (std::string(realFile).compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  struct stat info;
  // Directories and other non-regular files are refused.
  if (stat(realFile, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return std::string(realFile);
}
