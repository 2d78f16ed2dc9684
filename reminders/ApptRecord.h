#pragma once
// What the plugin remembers of an appointment (a record of type 5000) and what it sends
// for it: the conversions between a calendar item, its record and the field bag of an
// "add-data", "update-data" or "delete-data" request.
#include "platform/calendar/Appointment.h"
#include "reminders/OccurrenceFinder.h"
#include "reminders/TesselRec.h"
#include "reminders/UtcConverter.h"

#include <string>
#include <vector>

class IKeloData;

namespace appt {

constexpr uint32_t kRecordType = 5000;
constexpr uint32_t kTagEntryId = TesselCode("oeid");
constexpr uint32_t kTagItemKey = TesselCode("viky");
constexpr uint32_t kSubject = 5001;
constexpr uint32_t kAllDay = 5002;
constexpr uint32_t kStart = 5003;
constexpr uint32_t kEnd = 5004;
constexpr uint32_t kReminder = 5005;
constexpr uint32_t kLocation = 5006;
constexpr uint32_t kCategories = 5007;
constexpr uint32_t kNotes = 5008;
constexpr uint32_t kOccurrences = 5015;

}  // namespace appt

// One further occurrence of a series as stored: 24 bytes, start, end and reminder time.
struct StoredOccurrence {
  double start = 0.0;
  double end = 0.0;
  double reminder = 0.0;
};

class CApptRecord {
 public:
  // Further occurrences sent with a request, beyond the one concerned.
  static constexpr size_t kMaxSentOccurrences = 18;
  // Stored times that differ by less than this (3 seconds) are the same.
  static constexpr double kSameTime = 0.0000347222;

  static HRESULT ConvertOutlookApptToTesselRec(const platform::Appointment& item, const ReminderTimes& times,
                                               TesselRec* record);
  static bool IsApptUnchanged(const platform::Appointment& item, const ReminderTimes& times,
                              const TesselRec& record);
  // Times reach UTC through `utc`, which keeps what it found for the rest of the pass.
  static HRESULT ConvertTesselRecToKeloData(const TesselRec& record, IKeloData* bag, CUtcConverter* utc);

  // The series' occurrences after `start` within 60 days of it, each with its reminder.
  static std::vector<StoredOccurrence> CollectOccurrences(const platform::Appointment& item, double start);
  // The start in the user's date and time format, a blank and the subject, for log lines.
  static std::string DescribeAppt(const platform::Appointment& item, double start);
  // The local date and time of a date in the user's format; "Invalid DateTime" when it has none.
  static std::string FormatLocal(double date);

  static std::string TextField(const TesselRec& record, uint32_t property);
  static std::string EntryId(const TesselRec& record);
  static std::u16string ItemKey(const TesselRec& record);
  static HRESULT SetItemKey(TesselRec* record, const char16_t* key);

 private:
  static bool DoubleField(const TesselRec& record, uint32_t property, double* value);
  static std::vector<StoredOccurrence> StoredOccurrences(const TesselRec& record, size_t limitBytes);
  static std::u16string DisplayText(double local, bool allDay);
};
