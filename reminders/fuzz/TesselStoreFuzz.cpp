// libFuzzer target: the first byte picks a record blob for Parse or a whole store file for
// Open and every record operation; neither may read outside the data or fail to close.
#include "reminders/RDatabaseFile.h"
#include "reminders/TesselPtr.h"
#include "reminders/TesselRec.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Makes one scratch file name per process, kept unique by mkstemp. Its descriptor is closed at
// once, and each store input rewrites the file.
const std::string& ScratchPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/kelo-tessel-fuzz-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd >= 0) ::close(fd);
    return std::string(pattern);
  }();
  return path;
}

void FuzzParse(const uint8_t* data, size_t size) {
  TesselPtr<TesselRec> record;
  if (TesselRec::Create(record.Receive()) != 0) return;
  // Only a blob that parses is serialised again, so both directions run on the fields Parse kept.
  if (record->Parse(data, size) != 0) return;
  std::vector<uint8_t> blob;
  record->Serialise(&blob);
}

void FuzzStore(const uint8_t* data, size_t size) {
  const std::string& path = ScratchPath();
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return;
  std::fwrite(data, 1, size, file);
  std::fclose(file);

  TesselPtr<RDatabaseFile> database;
  if (GetTesselDatabase(database.Receive()) != 0) return;
  database->Init(path, RDatabaseFile::kAccessReadWrite);
  if (database->Open() != 0) return;
  uint32_t count = 0;
  database->GetRecordCount(&count);
  // At most 64 records are rewritten, which bounds the work of one input.
  for (uint32_t number = 0; number < count && number < 64; ++number) {
    TesselPtr<TesselRec> record;
    if (database->GetRecord(number, record.Receive()) == 0) {
      record->SetProcessed(false);
      database->WriteRecord(number, record.Get());
    }
  }
  uint32_t found = 0;
  database->FindRecord(TesselCode("oeid"), "entry", 5, &found, nullptr);
  database->Purge();
  TesselPtr<TesselRec> fresh;
  // found is reused as the out number of the new record, which is then written.
  if (database->NewRecord(&found, fresh.Receive()) == 0) {
    fresh->SetTagField(TesselCode("oeid"), "new", 3);
    database->WriteRecord(found, fresh.Get());
  }
  if (database->Close() != 0) return;
  // What Close wrote must open again.
  if (database->Open() != 0) __builtin_trap();
  database->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The low bit of the first byte picks the target; the rest of the input is that target's data.
  if ((data[0] & 1) == 0) {
    FuzzParse(data + 1, size - 1);
  } else {
    FuzzStore(data + 1, size - 1);
  }
  return 0;
}
