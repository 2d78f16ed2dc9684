// FindRecord over a reminder store of 10,000 appointments: the first lookup after Open
// (every record's tag fields read from the file) and repeated lookups (from the cache).
#include "reminders/RDatabaseFile.h"
#include "reminders/TesselPtr.h"
#include "reminders/TesselRec.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// The record count; the arguments below look up the first, middle and last of these.
constexpr int kRecords = 10000;
// Tag codes built from four-character names; kOeid is the tag every lookup searches.
constexpr uint32_t kOeid = TesselCode("oeid");
constexpr uint32_t kViky = TesselCode("viky");

// Entry identifiers are long hexadecimal texts sharing a long common prefix.
std::string EntryId(int i) {
  // Sixteen bytes hold the eight hex digits and the terminator, so each identifier is 140
  // characters: for i = 255, 132 'A's followed by "000000FF".
  char tail[16];
  std::snprintf(tail, sizeof tail, "%08X", i);
  return std::string(132, 'A') + tail;
}

class Store {
 public:
  Store() {
    char pattern[] = "/tmp/kelo-reminder-bench-XXXXXX";
    // mkdtemp rewrites the XXXXXX in place, which is why the pattern is a writable array.
    folder_ = ::mkdtemp(pattern);
    path_ = folder_ + "/CalendarReminders.db";
    TesselPtr<RDatabaseFile> database = OpenDatabase(RDatabaseFile::kAccessReadWrite, true);
    for (int i = 0; i < kRecords; ++i) {
      uint32_t number = 0;
      TesselPtr<TesselRec> record;
      database->NewRecord(&number, record.Receive());
      record->Reset(5000);
      const std::string id = EntryId(i);
      record->SetTagField(kOeid, id.data(), static_cast<uint32_t>(id.size()));
      const char16_t key[] = u"12345678";
      // sizeof counts the terminating char16_t, so 18 bytes are stored.
      record->SetTagField(kViky, key, sizeof key);
      const std::string subject = "Appointment number " + std::to_string(i);
      record->SetProperty(5001, subject.data(), static_cast<uint32_t>(subject.size()));
      record->SetProperty(5006, "Meeting room 4", 14);
      // Each record gets three distinct doubles, each written as 8 bytes.
      const double times[3] = {46000.5 + i, 46000.6 + i, 46000.7 + i};
      record->SetProperty(5005, &times[0], 8);
      record->SetProperty(5003, &times[1], 8);
      record->SetProperty(5004, &times[2], 8);
      record->SetProperty(5008, "", 0);
      database->WriteRecord(number, record.Get());
    }
    // Closed before the benchmarks reopen it for reading only.
    database->Close();
  }
  ~Store() { std::filesystem::remove_all(folder_); }

  // Init, then Create only for a new file, then Open; the caller closes the returned database.
  TesselPtr<RDatabaseFile> OpenDatabase(uint32_t access, bool create = false) const {
    TesselPtr<RDatabaseFile> database;
    GetTesselDatabase(database.Receive());
    database->Init(path_, access);
    if (create) database->Create();
    database->Open();
    return database;
  }

 private:
  std::string folder_;
  std::string path_;
};

const Store& SharedStore() {
  static Store store;
  return store;
}

// Argument: the position of the wanted record, or -1 for an identifier that is absent.
std::string Wanted(int64_t position) {
  // The absent identifier has the same length as a real one but starts with 'Z', so it matches no
  // record.
  return position < 0 ? std::string(140, 'Z') : EntryId(static_cast<int>(position));
}

void BM_FindRecordFirstLookup(benchmark::State& state) {
  const Store& store = SharedStore();
  const std::string id = Wanted(state.range(0));
  for (auto _ : state) {
    // Opening and closing are left out of the timing; a fresh open each iteration makes every
    // timed FindRecord a first lookup.
    state.PauseTiming();
    TesselPtr<RDatabaseFile> database = store.OpenDatabase(RDatabaseFile::kAccessRead);
    state.ResumeTiming();
    uint32_t number = 0;
    TesselPtr<TesselRec> record;
    benchmark::DoNotOptimize(
        database->FindRecord(kOeid, id.data(), static_cast<uint32_t>(id.size()), &number, record.Receive()));
    state.PauseTiming();
    database->Close();
    // Both references are released before the next iteration opens the file again.
    database.Reset();
    record.Reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FindRecordFirstLookup)
    ->Arg(0)
    ->Arg(kRecords / 2)
    ->Arg(kRecords - 1)
    ->Arg(-1)
    ->Unit(benchmark::kMicrosecond);

void BM_FindRecordRepeated(benchmark::State& state) {
  const Store& store = SharedStore();
  // One open for the whole run, so every timed lookup after the untimed call below finds the cache
  // filled.
  TesselPtr<RDatabaseFile> database = store.OpenDatabase(RDatabaseFile::kAccessRead);
  const std::string id = Wanted(state.range(0));
  uint32_t number = 0;
  database->FindRecord(kOeid, "", 0, &number, nullptr);  // fills the cache
  for (auto _ : state) {
    TesselPtr<TesselRec> record;
    benchmark::DoNotOptimize(
        database->FindRecord(kOeid, id.data(), static_cast<uint32_t>(id.size()), &number, record.Receive()));
  }
  database->Close();
}
BENCHMARK(BM_FindRecordRepeated)
    ->Arg(0)
    ->Arg(kRecords / 2)
    ->Arg(kRecords - 1)
    ->Arg(-1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
