/*
 * Parses iCalendar text with libical into Appointments whose times are OLE dates in local
 * wall-clock time. Parse accepts a VCALENDAR root, or an XROOT whose VCALENDARs are read in turn
 * into one list. ReadCalendar makes two passes: first the master events, each read by ReadEvent
 * and then ReadPattern, which maps RRULE, UNTIL or COUNT and EXDATEs onto a RecurrencePattern;
 * then the RECURRENCE-ID events, attached to their series by UID as exceptions. The UID index is
 * built afresh for each VCALENDAR, while items and the skipped count accumulate across them.
 */
#include "platform/calendar/CalendarParser.h"

#include "platform/calendar/OleDate.h"

#include <libical/ical.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace platform {

namespace {

// Counting a series to its end stops here; a longer series counts as having no end.
constexpr int kCountLimit = 100000;
constexpr int kDaysPerWeek = 7;
// Well before the year where the library's walk through a series gives up.
constexpr int64_t kLastPlainYear = 2500;

struct ComponentDeleter {
  void operator()(icalcomponent* component) const { icalcomponent_free(component); }
};
using ComponentPtr = std::unique_ptr<icalcomponent, ComponentDeleter>;

struct IteratorDeleter {
  void operator()(icalrecur_iterator* iterator) const { icalrecur_iterator_free(iterator); }
};

// Turns a null result from libical getters into the empty string.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

// Local wall-clock time of an iCalendar time; false for a missing or invalid one.
bool LocalDate(const icaltimetype& time, double* date) {
  if (icaltime_is_null_time(time) || !icaltime_is_valid_time(time)) return false;
  // A date value becomes local midnight; UTC and zoned times go through epoch seconds to OleDate;
  // a floating time keeps its fields as local time.
  if (time.is_date) {
    *date = OleDate::FromFields(time.year, time.month, time.day);
  } else if (icaltime_is_utc(time)) {
    *date = OleDate::FromUtcSeconds(icaltime_as_timet(time));
  } else if (time.zone != nullptr) {
    *date = OleDate::FromUtcSeconds(icaltime_as_timet_with_zone(time, time.zone));
  } else {
    *date = OleDate::FromFields(time.year, time.month, time.day, time.hour, time.minute, time.second);
  }
  // A non-finite result from OleDate counts as an invalid time.
  return std::isfinite(*date);
}

bool PropertyDate(icalproperty* property, icalcomponent* event, double* date) {
  // Passing the event lets the property's TZID be resolved within its calendar.
  return property != nullptr && LocalDate(icalproperty_get_datetime_with_component(property, event), date);
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  // Example: "  Work\t" gives "Work"; a value of only blanks gives the empty string.
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string JoinedCategories(icalcomponent* event) {
  std::string joined;
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_CATEGORIES_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(event, ICAL_CATEGORIES_PROPERTY)) {
    const std::string value = Text(icalproperty_get_categories(p));
    // Each value is split at commas, trimmed and stripped of empty items: "Work, ,Home" and a
    // second property "Travel" join as "Work, Home, Travel". The loop runs while begin is at most
    // size(), and comma falls back to size() when none is left, so the last item is read.
    size_t begin = 0;
    while (begin <= value.size()) {
      const size_t comma = std::min(value.find(',', begin), value.size());
      const std::string item = Trimmed(value.substr(begin, comma - begin));
      if (!item.empty()) joined += (joined.empty() ? "" : ", ") + item;
      begin = comma + 1;
    }
  }
  return joined;
}

// The first alarm that fires before the start (or at it): its lead in minutes.
bool ReminderMinutes(icalcomponent* event, long durationMinutes, long* minutes) {
  // Alarms are taken in file order; the first relative trigger at or before the start wins.
  for (icalcomponent* alarm = icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT);
       alarm != nullptr; alarm = icalcomponent_get_next_component(event, ICAL_VALARM_COMPONENT)) {
    icalproperty* trigger = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY);
    if (trigger == nullptr) continue;
    const icaltriggertype value = icalproperty_get_trigger(trigger);
    if (!icaltime_is_null_time(value.time)) continue;  // absolute triggers are not reminders before a start
    // Triggers before their anchor are negative and are cut to whole minutes toward zero: -PT15M
    // gives -15, a 15-minute reminder. With RELATED=END the duration is added: -PT90M on a
    // 60-minute event gives -30, a 30-minute reminder.
    long offset = icaldurationtype_as_int(value.duration) / 60;
    icalparameter* related = icalproperty_get_first_parameter(trigger, ICAL_RELATED_PARAMETER);
    if (related != nullptr && icalparameter_get_related(related) == ICAL_RELATED_END)
      offset += durationMinutes;
    // An alarm that fires after the start is passed over; an offset of zero is a reminder at the
    // start.
    if (offset <= 0) {
      *minutes = -offset;
      return true;
    }
  }
  return false;
}

// Sets bit (weekday - 1) for each BYDAY entry, with libical's Sunday as 1, so MO,WE gives bits 1
// and 3 (0x0A). The first non-zero position prefix, 2 in 2TU or -1 in -1FR, goes to *instance,
// which the caller must zero first.
int DayMask(const short* byDay, int* instance) {
  int mask = 0;
  // The array ends at its size or at the first ICAL_RECURRENCE_ARRAY_MAX.
  for (int i = 0; i < ICAL_BY_DAY_SIZE && byDay[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int weekday = static_cast<int>(icalrecurrencetype_day_day_of_week(byDay[i]));
    if (weekday >= 1 && weekday <= kDaysPerWeek) mask |= 1 << (weekday - 1);
    const int position = icalrecurrencetype_day_position(byDay[i]);
    if (position != 0 && *instance == 0) *instance = position;
  }
  return mask;
}

// 1 to 4 as they stand, the last as 5; other positions have no instance.
int InstanceOf(int position) {
  if (position >= 1 && position <= 4) return position;
  return position == -1 ? kLastInstance : 0;
}

// Maps an RRULE onto one pattern type: the interval defaults to 1, a position from BYDAY, else the
// first BYSETPOS, picks the nth weekday, and month and day fall back to those of the first
// occurrence.
void MapRule(const icalrecurrencetype& rule, const SystemTime& first, RecurrencePattern* pattern) {
  pattern->interval = rule.interval > 0 ? rule.interval : 1;
  int position = 0;
  int mask = DayMask(rule.by_day, &position);
  // BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1 gets its position here, so its instance becomes
  // kLastInstance.
  if (position == 0 && rule.by_set_pos[0] != ICAL_RECURRENCE_ARRAY_MAX) position = rule.by_set_pos[0];
  const int firstDayBit = 1 << first.dayOfWeek;
  pattern->monthOfYear = rule.by_month[0] != ICAL_RECURRENCE_ARRAY_MAX ? rule.by_month[0] : first.month;
  pattern->dayOfMonth = first.day;
  if (rule.by_month_day[0] != ICAL_RECURRENCE_ARRAY_MAX) {
    // The last day of the month (-1) is day 31, which shorter months clamp to their last.
    pattern->dayOfMonth = rule.by_month_day[0] > 0 ? rule.by_month_day[0] : 31;
  }
  switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
      // A daily rule limited by BYDAY is mapped as weekly on those days.
      pattern->type = mask != 0 ? RecurrenceType::Weekly : RecurrenceType::Daily;
      pattern->dayOfWeekMask = mask;
      break;
    case ICAL_WEEKLY_RECURRENCE:
      pattern->type = RecurrenceType::Weekly;
      // A weekly rule without BYDAY repeats on the first occurrence's weekday.
      pattern->dayOfWeekMask = mask != 0 ? mask : firstDayBit;
      break;
    case ICAL_MONTHLY_RECURRENCE:
    case ICAL_YEARLY_RECURRENCE: {
      const bool monthly = rule.freq == ICAL_MONTHLY_RECURRENCE;
      if (mask != 0) {
        pattern->instance = InstanceOf(position);
        pattern->dayOfWeekMask = mask;
        // A weekday rule without a usable position, such as monthly BYDAY=MO or the position 5 or
        // -2, has no nth form, so its type is None.
        pattern->type = pattern->instance == 0 ? RecurrenceType::None
                        : monthly              ? RecurrenceType::MonthNth
                                               : RecurrenceType::YearNth;
      } else {
        pattern->type = monthly ? RecurrenceType::Monthly : RecurrenceType::Yearly;
      }
      break;
    }
    default:
      // Hourly and finer frequencies have no matching type.
      pattern->type = RecurrenceType::None;
      break;
  }
}

// The first slot holding the end marker means the part is empty.
bool NoneSet(const short* values) { return values[0] == ICAL_RECURRENCE_ARRAY_MAX; }

// A daily or weekly rule without any BY part steps by whole days from its start.
int PlainStepDays(const icalrecurrencetype& rule) {
  // A rule with RSCALE is never treated as plain.
  if (rule.rscale != nullptr) return 0;
  for (const short* part : {rule.by_second, rule.by_minute, rule.by_hour, rule.by_day, rule.by_month_day,
                            rule.by_year_day, rule.by_week_no, rule.by_month, rule.by_set_pos}) {
    if (!NoneSet(part)) return 0;
  }
  const int interval = rule.interval > 0 ? rule.interval : 1;
  // Example: FREQ=WEEKLY;INTERVAL=2 steps 14 days.
  if (rule.freq == ICAL_DAILY_RECURRENCE) return interval;
  return rule.freq == ICAL_WEEKLY_RECURRENCE ? interval * kDaysPerWeek : 0;
}

// Walking a plain series costs a calendar computation per occurrence: its COUNT-th start is
// one step away instead, where it lies within the years the walk would reach.
bool PlainCountedStart(const icalrecurrencetype& rule, const icaltimetype& dtstart, icaltimetype* last) {
  const int64_t step = PlainStepDays(rule);
  if (step == 0) return false;
  // The caller makes sure count is positive. Daily COUNT=10 ends 9 days after the start; the days
  // are checked against 365-day years up to kLastPlainYear, so a start in 2024 allows 476 * 365 =
  // 173740 days.
  const int64_t days = step * (rule.count - 1);
  if (days > (kLastPlainYear - dtstart.year) * 365LL) return false;
  *last = dtstart;
  // icaltime_adjust carries day overflow into months and years and keeps the time of day and the
  // zone.
  icaltime_adjust(last, static_cast<int>(days), 0, 0, 0);
  return true;
}

// The start of the COUNT-th occurrence; false when it lies beyond the counting limit.
bool LastCountedStart(const icalrecurrencetype& rule, const icaltimetype& dtstart, double* last) {
  // A series counted past the limit is reported as having no end.
  if (rule.count > kCountLimit) return false;
  icaltimetype plain;
  if (PlainCountedStart(rule, dtstart, &plain)) return LocalDate(plain, last);
  // Walks every occurrence; the iterator stops after COUNT, so the last value kept is the final
  // start.
  std::unique_ptr<icalrecur_iterator, IteratorDeleter> iterator(icalrecur_iterator_new(rule, dtstart));
  if (!iterator) return false;
  icaltimetype occurrence = icaltime_null_time();
  for (icaltimetype next = icalrecur_iterator_next(iterator.get()); !icaltime_is_null_time(next);
       next = icalrecur_iterator_next(iterator.get())) {
    occurrence = next;
  }
  if (icaltime_is_null_time(occurrence)) return false;
  // The start's zone is put back on an occurrence that has none, so LocalDate converts it in that
  // zone instead of reading it as floating.
  if (occurrence.zone == nullptr && !icaltime_is_utc(occurrence)) occurrence.zone = dtstart.zone;
  return LocalDate(occurrence, last);
}

void ReadPattern(icalcomponent* event, const icaltimetype& dtstart, Appointment* item) {
  icalproperty* property = icalcomponent_get_first_property(event, ICAL_RRULE_PROPERTY);
  if (property == nullptr) return;
  const icalrecurrencetype rule = icalproperty_get_rrule(property);
  if (rule.freq == ICAL_NO_RECURRENCE) return;
  SystemTime first;
  // Without a calendar breakdown of the start, no pattern is set and the item stays a single
  // appointment.
  if (!OleDate::ToSystemTime(item->start, &first)) return;
  RecurrencePattern& pattern = item->pattern;
  MapRule(rule, first, &pattern);
  // Splits the start into date and time of day: a start of 45000.375 gives patternStartDate 45000
  // and startTime 0.375, that is 09:00.
  pattern.patternStartDate = std::floor(item->start);
  pattern.startTime = item->start - pattern.patternStartDate;
  pattern.durationMinutes = std::lround((item->end - item->start) / OleDate::kMinute);
  double lastStart = 0.0;
  bool ends = false;
  if (!icaltime_is_null_time(rule.until)) {
    icaltimetype until = rule.until;
    // A floating date-time UNTIL takes the start's zone; a date UNTIL is moved to the last second
    // of that day, so an occurrence on that day still counts.
    if (until.zone == nullptr && !icaltime_is_utc(until) && !until.is_date) until.zone = dtstart.zone;
    ends = LocalDate(until, &lastStart);
    if (ends && until.is_date) lastStart += 1.0 - OleDate::kSecond;
  } else if (rule.count > 0) {
    ends = LastCountedStart(rule, dtstart, &lastStart);
  }
  // patternEndDate is the end of the last occurrence, its start plus the duration; an open series
  // gets kFarFuture.
  pattern.noEndDate = !ends;
  pattern.patternEndDate =
      ends ? lastStart + pattern.durationMinutes * OleDate::kMinute : OleDate::kFarFuture;
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_EXDATE_PROPERTY); p != nullptr;
       p = icalcomponent_get_next_property(event, ICAL_EXDATE_PROPERTY)) {
    RecurrenceException exception;
    exception.deleted = true;
    // An EXDATE whose time cannot be read is dropped.
    if (!PropertyDate(p, event, &exception.originalDate)) continue;
    // An excluded date without a time names the occurrence on that day.
    if (icalproperty_get_exdate(p).is_date) exception.originalDate += pattern.startTime;
    pattern.exceptions.push_back(exception);
  }
  item->isRecurring = true;
}

// The appointment's own properties; false when it lacks a UID or a start.
bool ReadEvent(icalcomponent* event, Appointment* item, icaltimetype* dtstart) {
  item->entryId = Text(icalcomponent_get_uid(event));
  *dtstart = icalcomponent_get_dtstart(event);
  // An event without a UID or a readable start is rejected before any other field is read.
  if (item->entryId.empty() || !LocalDate(*dtstart, &item->start)) return false;
  item->allDayEvent = dtstart->is_date != 0;
  const icaltimetype dtend = icalcomponent_get_dtend(event);
  // A missing DTEND, or one before the start, becomes the start itself, or the start plus one day
  // for a date event.
  if (!LocalDate(dtend, &item->end) || item->end < item->start) {
    item->end = item->start + (item->allDayEvent ? 1.0 : 0.0);
  }
  item->subject = Text(icalcomponent_get_summary(event));
  item->location = Text(icalcomponent_get_location(event));
  item->categories = JoinedCategories(event);
  // The duration is passed on for RELATED=END triggers.
  const long duration = std::lround((item->end - item->start) / OleDate::kMinute);
  item->reminderSet = ReminderMinutes(event, duration, &item->reminderMinutesBeforeStart);
  return true;
}

// Records a RECURRENCE-ID event as a moved occurrence, keyed by the original start it replaces;
// one whose RECURRENCE-ID cannot be read is dropped without being counted as skipped.
void AddOverride(icalcomponent* event, const Appointment& moved, Appointment* series) {
  RecurrenceException exception;
  if (!PropertyDate(icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY), event,
                    &exception.originalDate)) {
    return;
  }
  exception.occurrence = moved.AsOccurrence();
  // Without an alarm of its own, a moved occurrence keeps the series' reminder.
  if (icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT) == nullptr) {
    exception.occurrence.reminderSet = series->reminderSet;
    exception.occurrence.reminderMinutesBeforeStart = series->reminderMinutesBeforeStart;
  }
  series->pattern.exceptions.push_back(exception);
}

void ReadCalendar(icalcomponent* calendar, std::vector<Appointment>* items, size_t* skipped) {
  // byUid maps a UID to its index in items; items only grow here, so the indices stay valid while
  // overrides are attached.
  std::unordered_map<std::string, size_t> byUid;
  std::vector<icalcomponent*> overrides;
  for (icalcomponent* event = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT);
       event != nullptr; event = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
    // Overrides wait until all masters are read, so one that stands before its series in the file
    // still finds it.
    if (icalcomponent_get_first_property(event, ICAL_RECURRENCEID_PROPERTY) != nullptr) {
      overrides.push_back(event);
      continue;
    }
    Appointment item;
    icaltimetype dtstart;
    // For a repeated UID the first event is kept and each later one is counted as skipped.
    if (!ReadEvent(event, &item, &dtstart) || byUid.count(item.entryId) != 0) {
      ++*skipped;
      continue;
    }
    ReadPattern(event, dtstart, &item);
    byUid.emplace(item.entryId, items->size());
    items->push_back(std::move(item));
  }
  for (icalcomponent* event : overrides) {
    Appointment moved;
    icaltimetype dtstart;
    if (!ReadEvent(event, &moved, &dtstart)) {
      ++*skipped;
      continue;
    }
    const auto series = byUid.find(moved.entryId);
    // A recurring series gets the override; a UID with no series keeps the event as a standalone
    // appointment; a UID whose item is not recurring, including a second orphan with the same UID,
    // counts as skipped.
    if (series != byUid.end() && (*items)[series->second].isRecurring) {
      AddOverride(event, moved, &(*items)[series->second]);
    } else if (series == byUid.end()) {
      // An occurrence whose series is not in the file still stands as an appointment.
      byUid.emplace(moved.entryId, items->size());
      items->push_back(std::move(moved));
    } else {
      ++*skipped;
    }
  }
}

}  // namespace

HRESULT CalendarParser::Parse(const std::string& text, std::vector<Appointment>* items, size_t* skipped) {
  if (items == nullptr) return E_POINTER;
  size_t skippedHere = 0;
  items->clear();
  // Makes libical report errors through its results instead of aborting on malformed input.
  icalerror_set_errors_are_fatal(0);
  // ComponentPtr frees the tree on every return; the appointments hold copies of its strings.
  ComponentPtr root(icalparser_parse_string(text.c_str()));
  if (!root) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  const icalcomponent_kind kind = icalcomponent_isa(root.get());
  if (kind == ICAL_VCALENDAR_COMPONENT) {
    ReadCalendar(root.get(), items, &skippedHere);
  } else if (kind == ICAL_XROOT_COMPONENT) {
    bool found = false;
    for (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_VCALENDAR_COMPONENT);
         c != nullptr; c = icalcomponent_get_next_component(root.get(), ICAL_VCALENDAR_COMPONENT)) {
      found = true;
      ReadCalendar(c, items, &skippedHere);
    }
    if (!found) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  } else {
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  // *skipped is written only on success.
  if (skipped != nullptr) *skipped = skippedHere;
  return S_OK;
}

}  // namespace platform
