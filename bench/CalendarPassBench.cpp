// One synchronisation pass of the reminders plugin over a calendar of 10,000 appointments
// (without its deliberate pauses), against the time libical alone needs to parse the same
// file: the first pass, which sends and stores every due reminder, and a pass over the
// unchanged calendar, which sends nothing.
#include "platform/calendar/OleDate.h"
#include "platform/registry/RegistryKey.h"
#include "reminders/KeloReminders.h"

#include <benchmark/benchmark.h>
#include <libical/ical.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// The appointments are spread evenly over 730 days: 63,072,000 seconds divided by 10,000 gives a
// start every 6,307 seconds.
constexpr int kAppointments = 10000;

// A host that takes every request and answers none: the context is dropped at once.
class DiscardingHost final : public IKeloPluginHost {
 public:
  // The bags handed out here are made with new and deleted by FreeData, so each allocation is
  // paired with its free.
  HRESULT AllocData(IKeloData** bag) override;
  HRESULT FreeData(IKeloData* bag) override {
    delete bag;
    return S_OK;
  }
  // The context is released with std::free, so whatever the plugin passes in must come from
  // malloc. Item ids count up from 1.
  HRESULT Process(const char16_t*, IKeloData*, int32_t, IKeloPlugin*, void* context,
                  int32_t* itemId) override {
    std::free(context);
    if (itemId != nullptr) *itemId = ++requests;
    return S_OK;
  }
  HRESULT GetUserPrefs(IKeloData** prefs) override;
  HRESULT SetUserPrefs(IKeloData*) override { return S_OK; }
  HRESULT GetPluginData(void*) override { return E_NOTIMPL; }
  HRESULT SetPluginData(void*) override { return E_NOTIMPL; }
  // This returns S_OK without scheduling anything. The benchmarks call Thunk themselves.
  HRESULT ScheduleThunk(IKeloPlugin*, uint32_t) override { return S_OK; }
  // This counts the calls to Process and is reported per pass.
  int requests = 0;
};

// Just enough of a field bag for the plugin's requests and the preference it reads.
class FlatBag final : public IKeloData {
 public:
  HRESULT Add(const char16_t* name, const char16_t* value, int32_t) override {
    // A null value is stored as an empty string. A repeated name is appended, not replaced.
    fields_.emplace_back(name, value != nullptr ? value : u"");
    return S_OK;
  }
  HRESULT Add(const IKeloData*) override { return E_NOTIMPL; }
  // Set behaves like Add, so after a repeated name, lookups keep returning the first value.
  HRESULT Set(const char16_t* name, const char16_t* value, int32_t rank) override {
    return Add(name, value, rank);
  }
  HRESULT NotImplemented(void*) override { return E_NOTIMPL; }
  HRESULT Clear() override {
    fields_.clear();
    return S_OK;
  }
  int32_t GetFieldCount() const override { return static_cast<int32_t>(fields_.size()); }
  int32_t GetValueCount(int32_t) const override { return 1; }
  int32_t GetValueCount(const char16_t*) override { return 1; }
  int32_t HasField(const char16_t* name) const override {
    for (const auto& field : fields_) {
      if (field.first == name) return 1;
    }
    return 0;
  }
  // This returns the first field with that name, or an empty string when the name is absent. The
  // index and out arguments are not used.
  const char16_t* GetValue(const char16_t* name, int32_t, int32_t*) override {
    for (const auto& field : fields_) {
      if (field.first == name) return field.second.c_str();
    }
    return u"";
  }
  // This indexes fields_ directly, so field must lie in [0, GetFieldCount()).
  const char16_t* GetValue(int32_t field, int32_t, int32_t*) const override {
    return fields_[field].second.c_str();
  }
  const char16_t* GetFieldName(int32_t field) const override { return fields_[field].first.c_str(); }
  HRESULT Copy(IKeloData**) const override { return E_NOTIMPL; }
  HRESULT Persist(char16_t**) const override { return E_NOTIMPL; }
  HRESULT Restore(const char16_t*) override { return E_NOTIMPL; }

 private:
  std::vector<std::pair<std::u16string, std::u16string>> fields_;
};

HRESULT DiscardingHost::AllocData(IKeloData** bag) {
  *bag = new FlatBag();
  return S_OK;
}

// Each call builds a new bag holding "send-no-reminders" set to "0".
HRESULT DiscardingHost::GetUserPrefs(IKeloData** prefs) {
  *prefs = new FlatBag();
  (*prefs)->Add(u"send-no-reminders", u"0", 0);
  return S_OK;
}

std::string Stamp(std::tm tm) {
  char text[32];
  // The format "%Y%m%dT%H%M%S" gives fifteen characters in local time, with no zone: the date
  // digits, a 'T', then the time digits.
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
  return text;
}

// A year behind and a year ahead of now: most appointments single, one in five a series,
// one in four without a reminder, as an exported working calendar looks.
std::string MakeCalendar() {
  // Every fifth appointment takes one of these rules in turn. (i / 5) % 5 gives i = 0 the daily
  // rule, i = 5 the next one, and i = 25 the daily rule again.
  static const char* const kRules[] = {"FREQ=DAILY;COUNT=30", "FREQ=WEEKLY;BYDAY=MO,WE",
                                       "FREQ=MONTHLY;BYDAY=2TU", "FREQ=YEARLY", "FREQ=WEEKLY;INTERVAL=2"};
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Kelo//Bench//EN\r\n";
  const time_t now = time(nullptr);
  for (int i = 0; i < kAppointments; ++i) {
    // Starts run from 365 days before now. At i = 9999 the start lands just short of 365 days
    // after now.
    const time_t start = now - 365L * 86400 + static_cast<time_t>(i) * (730L * 86400 / kAppointments);
    std::tm tm{};
    localtime_r(&start, &tm);
    tm.tm_min = 0;
    tm.tm_sec = 0;
    // The end is one hour later. mktime normalises an hour of 24 into the next day.
    std::tm end = tm;
    end.tm_hour += 1;
    mktime(&end);
    text += "BEGIN:VEVENT\r\nUID:bench-" + std::to_string(i) + "@kelo.example\r\nSUMMARY:Appointment " +
            std::to_string(i) + "\r\nLOCATION:Room " + std::to_string(i % 40) + "\r\nDTSTART:" + Stamp(tm) +
            "\r\nDTEND:" + Stamp(end) + "\r\n";
    // Every fifth appointment is a series, 2,000 in all.
    if (i % 5 == 0) text += std::string("RRULE:") + kRules[(i / 5) % 5] + "\r\n";
    // Three in four appointments get a display alarm 15 minutes ahead. Those with i % 4 == 0 get
    // none.
    if (i % 4 != 0)
      text += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
    text += "END:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

// This isolates the folders the same way IsolateBenchFolders does, adds a Documents folder, writes
// the calendar, and points the reminder settings at it.
struct Fixture {
  Fixture() {
    char pattern[] = "/tmp/kelo-calendar-bench-XXXXXX";
    root = mkdtemp(pattern);
    for (const char* variable : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                                 "XDG_RUNTIME_DIR", "TMPDIR", "KELO_MACHINE_DIR"}) {
      std::filesystem::create_directories(root + "/" + variable);
      setenv(variable, (root + "/" + variable).c_str(), 1);
    }
    setenv("XDG_DOCUMENTS_DIR", (root + "/Documents").c_str(), 1);
    text = MakeCalendar();
    calendar = root + "/calendar.ics";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // any pass reads it.
    std::ofstream(calendar, std::ios::binary) << text;
    platform::RegistryKey key;
    platform::RegistryKey::Create(platform::Hive::CurrentUser, u"Software\\Kelo\\Reminders", &key);
    key.SetValue(u"Enabled", platform::RegValue::Dword(1));
    // The calendar path is widened byte by byte. This holds because the mkdtemp path under /tmp is
    // ASCII.
    key.SetValue(u"OutlookProfile",
                 platform::RegValue::String(std::u16string(calendar.begin(), calendar.end())));
  }
  ~Fixture() { std::filesystem::remove_all(root); }
  std::string root;
  std::string text;
  std::string calendar;
};

// The fixture is a function static, built on the first call and removed at program exit. Each pass
// benchmark calls it before timing starts.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_LibicalParse(benchmark::State& state) {
  const std::string& text = Shared().text;
  for (auto _ : state) {
    icalcomponent* calendar = icalparser_parse_string(text.c_str());
    benchmark::DoNotOptimize(calendar);
    icalcomponent_free(calendar);
  }
  state.SetLabel(std::to_string(text.size() / 1024) + " KiB");
}
BENCHMARK(BM_LibicalParse)->Unit(benchmark::kMillisecond);

// Deleting the reminder store makes the next pass treat every due reminder as new.
void RemoveStore() { std::filesystem::remove(Shared().root + "/Documents/Kelo/CalendarReminders.db"); }

void BM_FirstPass(benchmark::State& state) {
  Shared();
  DiscardingHost host;
  for (auto _ : state) {
    // Building the plugin, starting it and running Thunk all happen outside timing. Only the
    // synchronisation pass itself is timed.
    state.PauseTiming();
    RemoveStore();
    CKeloReminders plugin;
    plugin.SyncForTesting().SetPausesForTesting(Pauses::Off);
    plugin.Startup(&host);
    plugin.Thunk();
    state.ResumeTiming();
    plugin.SyncRemindersWithSwoop();
    state.PauseTiming();
    plugin.Shutdown();
    state.ResumeTiming();
  }
  // kAvgIterations divides the total count by the number of iterations, which gives requests per
  // pass.
  state.counters["requests"] = benchmark::Counter(host.requests, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FirstPass)->Unit(benchmark::kMillisecond);

void BM_UnchangedPass(benchmark::State& state) {
  Shared();
  RemoveStore();
  DiscardingHost host;
  CKeloReminders plugin;
  plugin.SyncForTesting().SetPausesForTesting(Pauses::Off);
  plugin.Startup(&host);
  plugin.Thunk();
  // One untimed first pass stores every reminder, and then the counter is reset. The timed passes
  // therefore run over an unchanged calendar.
  plugin.SyncRemindersWithSwoop();
  host.requests = 0;
  for (auto _ : state) plugin.SyncRemindersWithSwoop();
  state.counters["requests"] = benchmark::Counter(host.requests, benchmark::Counter::kAvgIterations);
  plugin.Shutdown();
}
BENCHMARK(BM_UnchangedPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
