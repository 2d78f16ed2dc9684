/*
 * Builds the version strings the update check sends and keeps two comma-separated serial lists in
 * user settings. Replace puts a serial in place of the stored entry of the same kind (the same
 * first character), and the Record methods write the result back. IsSettled checks both lists for
 * an exact match.
 */
#include "updates/UpdateRecords.h"

#include "KeloVersion.h"
#include "core/CentralConfig.h"
#include "core/Strings.h"
#include "core/UserSettings.h"

#include <cstdio>
#include <vector>

namespace {

// Empty entries are dropped: "B1,,S2," gives "B1" and "S2", and an empty list gives none. Looping
// while start <= size keeps the entry after the last comma.
std::vector<std::u16string> Split(std::u16string_view list) {
  std::vector<std::u16string> entries;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(u',', start);
    if (end == std::u16string_view::npos) end = list.size();
    if (end > start) entries.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
  return entries;
}

}  // namespace

std::u16string CUpdateRecords::ProgramVersion() {
  char text[32];
  // Each part takes at least two digits: version 2.5.13 gives "020513".
  std::snprintf(text, sizeof text, "%02d%02d%02d", KELO_VERSION_MAJOR, KELO_VERSION_MINOR,
                KELO_VERSION_PATCH);
  return Strings::FromUtf8(text);
}

std::u16string CUpdateRecords::SignaturesVersion() {
  CCentralConfig config;
  // Reads the configuration again on each call, so the value is whatever is on disk now.
  config.Restore();
  return config.GetVersion();
}

std::u16string CUpdateRecords::InstalledArgument() {
  return u"B" + ProgramVersion() + u",S" + SignaturesVersion();
}

std::u16string CUpdateRecords::RejectedArgument() {
  // Tells only whether anything was rejected, never which serials.
  return CUserSettings().GetRejectedUpdates().empty() ? u"" : u"x";
}

std::u16string CUpdateRecords::Replace(std::u16string_view list, std::u16string_view serial) {
  std::u16string result;
  bool replaced = false;
  for (const auto& entry : Split(list)) {
    // entry[0] is safe because Split returns no empty entries.
    const bool sameKind = !serial.empty() && entry[0] == serial[0];
    // The first entry of the serial's kind is replaced and later ones are dropped, so "B1,S4,S5"
    // with "S7" gives "B1,S7". A list with no entry of that kind gets the serial appended, and an
    // empty serial only rejoins the list.
    if (sameKind && replaced) continue;
    if (!result.empty()) result += u',';
    result += sameKind ? std::u16string(serial) : entry;
    replaced = replaced || sameKind;
  }
  if (!replaced && !serial.empty()) {
    if (!result.empty()) result += u',';
    result += serial;
  }
  return result;
}

bool CUpdateRecords::Contains(std::u16string_view list, std::u16string_view serial) {
  for (const auto& entry : Split(list)) {
    // Whole entries must match: "S12" does not count as "S1".
    if (entry == serial) return true;
  }
  return false;
}

HRESULT CUpdateRecords::RecordInstalled(std::u16string_view serial) {
  CUserSettings settings;
  return settings.SetInstalledUpdates(Replace(settings.GetInstalledUpdates(), serial));
}

HRESULT CUpdateRecords::RecordRejected(std::u16string_view serial) {
  CUserSettings settings;
  return settings.SetRejectedUpdates(Replace(settings.GetRejectedUpdates(), serial));
}

bool CUpdateRecords::IsSettled(std::u16string_view serial) {
  CUserSettings settings;
  return Contains(settings.GetInstalledUpdates(), serial) || Contains(settings.GetRejectedUpdates(), serial);
}
