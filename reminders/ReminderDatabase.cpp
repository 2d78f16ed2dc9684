/*
 * Keeps one open handle to the reminder record store for the plugin. OpenDatabase gets the path
 * from DatabasePath and opens the store. It moves an unreadable file aside or creates a missing
 * one, and keeps the handle in database_ only once every step succeeded.
 * SetTesselRecsToNotProcessed and CloseDatabase work on that handle, answering kNotOpen or S_OK
 * when there is none. Each outcome is formatted by Log and passed to the callback given at
 * construction.
 */
#include "reminders/ReminderDatabase.h"

#include "platform/folders/KnownFolders.h"
#include "platform/kernel/LastError.h"
#include "reminders/TesselStatus.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <utility>

using namespace tessel;

namespace {
// The plugin's log cuts every message to this many characters.
constexpr size_t kLogLineLimit = 512;

// Asks first with no buffer to learn the 'oeid' length, then reads into a buffer one byte longer
// so the trailing NUL fits. A record without the field gives "". Example: an 8-byte id makes a
// 9-byte string, the second call sets length to 8, and resize drops the NUL.
std::string EntryIdOf(const TesselRec& record) {
  uint32_t length = 0;
  record.GetTagField(TesselCode("oeid"), nullptr, &length);
  std::string id(length + 1, '\0');
  length = static_cast<uint32_t>(id.size());
  if (FAILED(record.GetTagField(TesselCode("oeid"), id.data(), &length))) return "";
  id.resize(length);
  return id;
}

}  // namespace

CReminderDatabase::CReminderDatabase(LogLine log) : log_(std::move(log)) {}

CReminderDatabase::~CReminderDatabase() { CloseDatabase(); }

void CReminderDatabase::Log(const char* format, ...) {
  if (!log_) return;
  char line[kLogLineLimit + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  log_(line);
}

HRESULT CReminderDatabase::DatabasePath(std::string* path) {
  if (path == nullptr) return kInvalidArg;
  try {
    const std::string folder = platform::KnownFolders::Documents() + "/Kelo";
    if (!platform::KnownFolders::CreateFolders(folder)) {
      const DWORD error = platform::GetLastError();
      return StatusFromWin32(error != ERROR_SUCCESS ? error : ERROR_PATH_NOT_FOUND);
    }
    *path = folder + "/CalendarReminders.db";
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return S_OK;
}

HRESULT CReminderDatabase::OpenDatabase() {
  if (database_) return S_OK;
  std::string path;
  HRESULT hr = DatabasePath(&path);
  TesselPtr<RDatabaseFile> database;
  if (SUCCEEDED(hr)) hr = GetTesselDatabase(database.Receive());
  if (SUCCEEDED(hr)) hr = database->Init(path, RDatabaseFile::kAccessReadWrite);
  const HRESULT opened = SUCCEEDED(hr) ? database->Open() : hr;
  if (opened == kInvalidData) {
    // A store that exists but does not read is kept aside, not overwritten: its records may
    // still be recovered by hand.
    const std::string aside = path + ".damaged";
    const int moved = std::rename(path.c_str(), aside.c_str());
    // On failure rename returns nonzero and sets errno, which becomes a failing status so the
    // create step is skipped. On success hr becomes S_OK and, since the store is not open, an
    // empty store is created in its place.
    const HRESULT result = moved == 0 ? S_OK : StatusFromErrno(errno);
    Log("Database could not be read ... kept as '%s'  rc = $%08lX", aside.c_str(),
        static_cast<unsigned long>(static_cast<uint32_t>(result)));
    hr = result;
  } else if (SUCCEEDED(hr) && FAILED(opened) && opened != StatusFromWin32(ERROR_FILE_NOT_FOUND)) {
    // Not damage but a failure to reach it (no access, no handles left): leave it for the next try.
    hr = opened;
  }
  // Reached with a missing file or with a damaged one already moved aside; in both cases the store
  // is created and then opened.
  if (SUCCEEDED(hr) && !database->IsOpen()) {
    Log("Database does not exist ... creating '%s'", path.c_str());
    hr = database->Create();
    if (SUCCEEDED(hr)) hr = database->Open();
  }
  Log("Opened database '%s'  rc = $%08lX", path.c_str(),
      static_cast<unsigned long>(static_cast<uint32_t>(hr)));
  // The handle is kept only on success, so IsOpen stays false after any failure and the next
  // OpenDatabase starts over.
  if (SUCCEEDED(hr)) database_ = std::move(database);
  return hr;
}

HRESULT CReminderDatabase::SetTesselRecsToNotProcessed(std::unordered_set<std::string>* entryIds) {
  if (!database_) return kNotOpen;
  uint32_t count = 0;
  HRESULT hr = database_->GetRecordCount(&count);
  for (uint32_t number = 0; SUCCEEDED(hr) && number < count; ++number) {
    TesselPtr<TesselRec> record;
    hr = database_->GetRecord(number, record.Receive());
    if (SUCCEEDED(hr)) {
      record->SetProcessed(false);
      hr = database_->WriteRecord(number, record.Get());
      if (entryIds != nullptr) entryIds->insert(EntryIdOf(*record.Get()));
    }
  }
  return hr;
}

HRESULT CReminderDatabase::CloseDatabase() {
  if (!database_) return S_OK;
  // Close even when a record could not be read: the index of everything else must reach the file.
  HRESULT hr = database_->Purge();
  const HRESULT closed = database_->Close();
  // A Purge failure is reported even when Close succeeds.
  if (SUCCEEDED(hr)) hr = closed;
  database_.Reset();
  return hr;
}
