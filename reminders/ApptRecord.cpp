/*
 * Converts calendar appointments into tessel records and back out into a data bag. It writes the
 * subject, location, categories, all-day flag, reminder, start and end times, and a packed list of
 * the series' next reminder occurrences. A later appointment can be compared against the stored
 * record to see whether it changed. Records are rendered for sending as UTC stamp triples plus
 * display dates. Every property read goes through one length-probe-then-read helper, so a missing
 * property reads as empty.
 */
#include "reminders/ApptRecord.h"

#include "platform/calendar/CalendarText.h"
#include "platform/calendar/OleDate.h"
#include "platform/time/LocalTime.h"
#include "reminders/TesselStatus.h"

#include "sdk/KeloPluginInterface.h"

#include <cmath>
#include <cstdio>
#include <cstring>

using platform::Appointment;
using platform::CalendarText;
using platform::OleDate;
using platform::SystemTime;

namespace {

// Occurrences are collected from the start up to this many days after it.
constexpr double kWindowDays = 60.0;
// Each stored occurrence is three doubles (start, end, reminder) at byte offsets 0, 8 and 16.
constexpr size_t kOccurrenceBytes = 3 * sizeof(double);
// A stored list larger than a field buffer counts as empty when sent.
constexpr size_t kFieldBufferBytes = 8192;
// Texts put into a bag are cut to this many UTF-16 units.
constexpr size_t kMaxBagText = 4095;
// Stands in for a date wherever OLE date conversion fails.
constexpr const char* kInvalidDateTime = "Invalid DateTime";

// The size excludes any NUL, so an empty string stores a zero-length property.
HRESULT SetText(TesselRec* record, uint32_t property, const std::string& text) {
  return record->SetProperty(property, text.data(), static_cast<uint32_t>(text.size()));
}

HRESULT SetDouble(TesselRec* record, uint32_t property, double value) {
  return record->SetProperty(property, &value, sizeof value);
}

// Only kNotFound on the length probe counts as absent. The buffer gets one spare byte and is cut
// to the length the second read reports. `present` is set only when that read succeeds.
std::vector<uint8_t> Field(const TesselRec& record, uint32_t property, bool* present) {
  uint32_t length = 0;
  *present = false;
  HRESULT hr = record.GetProperty(property, nullptr, &length);
  if (hr == tessel::kNotFound) return {};
  std::vector<uint8_t> data(length + 1);
  length = static_cast<uint32_t>(data.size());
  hr = record.GetProperty(property, data.data(), &length);
  if (FAILED(hr)) return {};
  data.resize(length);
  *present = true;
  return data;
}

// Empty texts add no key. A 5000-unit subject keeps its first 4095 UTF-16 units.
void AddText(IKeloData* bag, const char16_t* key, const std::string& text) {
  if (text.empty()) return;
  std::u16string wide = CalendarText::ToUtf16(text);
  if (wide.size() > kMaxBagText) wide.resize(kMaxBagText);
  bag->Add(key, wide.c_str(), 0);
}

}  // namespace

// Accepts exactly sizeof(double) bytes; otherwise it returns false and leaves `value` untouched.
bool CApptRecord::DoubleField(const TesselRec& record, uint32_t property, double* value) {
  bool present = false;
  const std::vector<uint8_t> data = Field(record, property, &present);
  if (!present || data.size() != sizeof(double)) return false;
  std::memcpy(value, data.data(), sizeof(double));
  return true;
}

// A missing or unreadable property gives an empty string, so absent and empty texts compare equal.
std::string CApptRecord::TextField(const TesselRec& record, uint32_t property) {
  bool present = false;
  const std::vector<uint8_t> data = Field(record, property, &present);
  return std::string(data.begin(), data.end());
}

// The probe's result is ignored; a failed read of the sized buffer yields an empty id.
std::string CApptRecord::EntryId(const TesselRec& record) {
  uint32_t length = 0;
  record.GetTagField(appt::kTagEntryId, nullptr, &length);
  std::string id(length + 1, '\0');
  length = static_cast<uint32_t>(id.size());
  if (FAILED(record.GetTagField(appt::kTagEntryId, id.data(), &length))) return "";
  id.resize(length);
  return id;
}

// Two spare bytes leave room for a whole char16_t. An odd trailing byte is dropped by the
// division.
std::u16string CApptRecord::ItemKey(const TesselRec& record) {
  uint32_t length = 0;
  record.GetTagField(appt::kTagItemKey, nullptr, &length);
  std::vector<uint8_t> bytes(length + 2);
  length = static_cast<uint32_t>(bytes.size());
  if (FAILED(record.GetTagField(appt::kTagItemKey, bytes.data(), &length))) return u"";
  std::u16string key(length / sizeof(char16_t), u'\0');
  std::memcpy(key.data(), bytes.data(), key.size() * sizeof(char16_t));
  // Stored with its terminating NUL.
  while (!key.empty() && key.back() == u'\0') key.pop_back();
  return key;
}

// Stores the key with its NUL, which ItemKey strips again.
HRESULT CApptRecord::SetItemKey(TesselRec* record, const char16_t* key) {
  const size_t units = std::char_traits<char16_t>::length(key) + 1;
  return record->SetTagField(appt::kTagItemKey, key, static_cast<uint32_t>(units * sizeof(char16_t)));
}

// Each reminder is the occurrence start minus its reminder minutes converted to days through
// OleDate::kMinute.
std::vector<StoredOccurrence> CApptRecord::CollectOccurrences(const Appointment& item, double start) {
  std::vector<StoredOccurrence> list;
  // Without a reminder the series yields its own start, which is no later than `start`.
  if (!item.isRecurring || !item.reminderSet) return list;
  for (const platform::Occurrence& next :
       COccurrenceFinder::OccurrencesAfter(item, start, start + kWindowDays)) {
    list.push_back({next.start, next.end, next.start - next.reminderMinutesBeforeStart * OleDate::kMinute});
  }
  return list;
}

// A property larger than limitBytes reads as no occurrences. Trailing bytes short of a full triple
// are skipped; 50 bytes give two entries.
std::vector<StoredOccurrence> CApptRecord::StoredOccurrences(const TesselRec& record, size_t limitBytes) {
  bool present = false;
  const std::vector<uint8_t> data = Field(record, appt::kOccurrences, &present);
  std::vector<StoredOccurrence> list;
  if (!present || data.size() > limitBytes) return list;
  for (size_t offset = 0; offset + kOccurrenceBytes <= data.size(); offset += kOccurrenceBytes) {
    StoredOccurrence entry;
    std::memcpy(&entry.start, data.data() + offset, sizeof(double));
    std::memcpy(&entry.end, data.data() + offset + 8, sizeof(double));
    std::memcpy(&entry.reminder, data.data() + offset + 16, sizeof(double));
    list.push_back(entry);
  }
  return list;
}

// Scalar fields stop at the first failure, but the occurrence property and the notes are still
// handled. After a failure the list stays empty, so the occurrence property is removed. The
// earliest failure is the one returned.
HRESULT CApptRecord::ConvertOutlookApptToTesselRec(const Appointment& item, const ReminderTimes& times,
                                                   TesselRec* record) {
  if (record == nullptr) return tessel::kInvalidArg;
  const int32_t allDay = item.allDayEvent ? 1 : 0;
  HRESULT hr =
      record->SetTagField(appt::kTagEntryId, item.entryId.data(), static_cast<uint32_t>(item.entryId.size()));
  if (SUCCEEDED(hr)) hr = SetText(record, appt::kSubject, item.subject);
  if (SUCCEEDED(hr)) hr = SetText(record, appt::kLocation, item.location);
  if (SUCCEEDED(hr)) hr = SetText(record, appt::kCategories, item.categories);
  if (SUCCEEDED(hr)) hr = record->SetProperty(appt::kAllDay, &allDay, sizeof allDay);
  if (SUCCEEDED(hr)) hr = SetDouble(record, appt::kReminder, times.reminder);
  if (SUCCEEDED(hr)) hr = SetDouble(record, appt::kStart, times.start);
  if (SUCCEEDED(hr)) hr = SetDouble(record, appt::kEnd, times.end);
  std::vector<StoredOccurrence> list;
  if (SUCCEEDED(hr) && item.isRecurring) list = CollectOccurrences(item, times.start);
  if (list.empty()) {
    record->RemoveProperty(appt::kOccurrences);
  } else {
    std::vector<uint8_t> bytes(list.size() * kOccurrenceBytes);
    for (size_t i = 0; i < list.size(); ++i) {
      std::memcpy(bytes.data() + i * kOccurrenceBytes, &list[i].start, sizeof(double));
      std::memcpy(bytes.data() + i * kOccurrenceBytes + 8, &list[i].end, sizeof(double));
      std::memcpy(bytes.data() + i * kOccurrenceBytes + 16, &list[i].reminder, sizeof(double));
    }
    const HRESULT set =
        record->SetProperty(appt::kOccurrences, bytes.data(), static_cast<uint32_t>(bytes.size()));
    // A failed occurrence write is reported only if everything before it succeeded.
    if (SUCCEEDED(hr)) hr = set;
  }
  // Notes are always stored empty, which IsApptUnchanged requires.
  const HRESULT notes = record->SetProperty(appt::kNotes, "", 0);
  return SUCCEEDED(hr) ? notes : hr;
}

// Own times must match exactly, while occurrence times only need to be within kSameTime of the
// fresh list. A missing or wrongly sized all-day flag reads as -1 and so always counts as changed.
bool CApptRecord::IsApptUnchanged(const Appointment& item, const ReminderTimes& times,
                                  const TesselRec& record) {
  double r = 0, s = 0, e = 0;
  if (!DoubleField(record, appt::kReminder, &r) || !DoubleField(record, appt::kStart, &s) ||
      !DoubleField(record, appt::kEnd, &e) || r != times.reminder || s != times.start || e != times.end) {
    return false;
  }
  bool present = false;
  const std::vector<uint8_t> allDay = Field(record, appt::kAllDay, &present);
  int32_t storedAllDay = -1;
  if (allDay.size() == sizeof storedAllDay) std::memcpy(&storedAllDay, allDay.data(), sizeof storedAllDay);
  if (storedAllDay != (item.allDayEvent ? 1 : 0)) return false;
  if (TextField(record, appt::kSubject) != item.subject ||
      TextField(record, appt::kLocation) != item.location ||
      TextField(record, appt::kCategories) != item.categories || !TextField(record, appt::kNotes).empty()) {
    return false;
  }
  // No size limit here, unlike the sending path, so a large stored list is still compared.
  const std::vector<StoredOccurrence> stored = StoredOccurrences(record, SIZE_MAX);
  const std::vector<StoredOccurrence> fresh =
      item.isRecurring ? CollectOccurrences(item, times.start) : std::vector<StoredOccurrence>{};
  if (stored.size() != fresh.size()) return false;
  for (size_t i = 0; i < stored.size(); ++i) {
    if (std::fabs(stored[i].start - fresh[i].start) >= kSameTime ||
        std::fabs(stored[i].end - fresh[i].end) >= kSameTime ||
        std::fabs(stored[i].reminder - fresh[i].reminder) >= kSameTime) {
      return false;
    }
  }
  return true;
}

// An all-day entry shows its short date. Otherwise a 12-hour clock is used: hour 0 shows
// "12:..AM", and 13:05 shows "01:05PM".
std::u16string CApptRecord::DisplayText(double local, bool allDay) {
  SystemTime time;
  if (!OleDate::ToSystemTime(local, &time)) return CalendarText::ToUtf16(kInvalidDateTime);
  if (allDay) return platform::LocalTime::FormatShortDate(time);
  char text[16];
  const int hour12 = time.hour % 12 == 0 ? 12 : time.hour % 12;
  std::snprintf(text, sizeof text, "%02d:%02d%s", hour12, time.minute, time.hour < 12 ? "AM" : "PM");
  return CalendarText::ToUtf16(text);
}

// Joins the locale short date and short time with a space.
std::string CApptRecord::FormatLocal(double date) {
  SystemTime time;
  if (!OleDate::ToSystemTime(date, &time)) return kInvalidDateTime;
  return CalendarText::ToUtf8(platform::LocalTime::FormatShortDate(time) + u" " +
                              platform::LocalTime::FormatShortTime(time));
}

std::string CApptRecord::DescribeAppt(const Appointment& item, double start) {
  return FormatLocal(start) + " " + item.subject;
}

// Times the record lacks keep StoredOccurrence's initial values, since DoubleField leaves them
// untouched. The record's own times always come first in the list.
HRESULT CApptRecord::ConvertTesselRecToKeloData(const TesselRec& record, IKeloData* bag, CUtcConverter* utc) {
  if (bag == nullptr || utc == nullptr) return tessel::kInvalidArg;
  bag->Add(u"item-type", u"appt", 0);
  bag->Add(u"source-url", u"kelo-reminders-plugin", 0);
  AddText(bag, u"appt_subject", TextField(record, appt::kSubject));
  AddText(bag, u"appt_location", TextField(record, appt::kLocation));
  AddText(bag, u"appt_notes", TextField(record, appt::kNotes));
  AddText(bag, u"appt_categories", TextField(record, appt::kCategories));
  StoredOccurrence own;
  DoubleField(record, appt::kStart, &own.start);
  DoubleField(record, appt::kEnd, &own.end);
  DoubleField(record, appt::kReminder, &own.reminder);
  bool present = false;
  const std::vector<uint8_t> allDayBytes = Field(record, appt::kAllDay, &present);
  int32_t allDay = 0;
  if (allDayBytes.size() == sizeof allDay) std::memcpy(&allDay, allDayBytes.data(), sizeof allDay);
  std::vector<StoredOccurrence> list{own};
  // A stored list over kFieldBufferBytes is dropped entirely. Entries are appended while the list
  // holds at most kMaxSentOccurrences, so up to kMaxSentOccurrences + 1 are sent.
  for (const StoredOccurrence& entry : StoredOccurrences(record, kFieldBufferBytes)) {
    if (list.size() > kMaxSentOccurrences) break;
    list.push_back(entry);
  }
  std::string occurrences;
  std::u16string display;
  for (const StoredOccurrence& entry : list) {
    if (!occurrences.empty()) occurrences += ",";
    // Each entry becomes "start.end.reminder" of UTC stamps, and entries are separated by commas.
    // Display dates are separated by tabs, in the same order.
    occurrences += utc->Stamp(entry.start) + "." + utc->Stamp(entry.end) + "." + utc->Stamp(entry.reminder);
    if (!display.empty()) display += u"\t";
    display += DisplayText(entry.start, allDay != 0);
  }
  bag->Add(u"appt_occurrence_list", CalendarText::ToUtf16(occurrences).c_str(), 0);
  bag->Add(u"appt_display_dates", display.c_str(), 0);
  return S_OK;
}
