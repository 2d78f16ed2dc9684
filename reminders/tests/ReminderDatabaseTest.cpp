/*
 * Exercises the store that keeps reminder records in a file. The tests cover where the file lives,
 * the lines that open and close log through the callback, the pass that clears each record's
 * processed flag, the purge of deleted records at close, and recovery from a file it cannot read.
 * The fixture isolates the environment, so every test starts with no store, and it collects each
 * logged line in lines_. Tests open the store, work on records through Database() and close it;
 * reopening then shows what close wrote to disk.
 */
#include "reminders/ReminderDatabase.h"

#include "platform/folders/KnownFolders.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "reminders/tests/support/TesselFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tessel;

namespace {

// Members are built in declaration order, so the environment exists before the store, and lines_
// exists before the callback can append to it.
class ReminderDatabase : public ::testing::Test {
 protected:
  IsolatedEnvironment env_;
  std::vector<std::string> lines_;
  CReminderDatabase store_{[this](const std::string& line) { lines_.push_back(line); }};

  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // on failure the path comes back empty.
  std::string Path() {
    std::string path;
    EXPECT_EQ(S_OK, CReminderDatabase::DatabasePath(&path));
    return path;
  }
};

}  // namespace

TEST_F(ReminderDatabase, FirstOpenCreatesTheStoreInTheDocumentsFolder) {
  const std::string path = Path();
  EXPECT_EQ(platform::KnownFolders::Documents() + "/Kelo/CalendarReminders.db", path);
  ASSERT_EQ(S_OK, store_.OpenDatabase());
  EXPECT_TRUE(store_.IsOpen());
  EXPECT_EQ((std::vector<std::string>{"Database does not exist ... creating '" + path + "'",
                                      "Opened database '" + path + "'  rc = $00000000"}),
            lines_);
  // A newly created store with no records is 18 bytes long, the same length as the header written
  // in the damaged-store test.
  EXPECT_EQ(18u, ReadBytes(path).size());
  ASSERT_EQ(S_OK, store_.CloseDatabase());
  EXPECT_FALSE(store_.IsOpen());

  lines_.clear();
  // The second open finds the file, so only the opened line is logged.
  ASSERT_EQ(S_OK, store_.OpenDatabase());
  EXPECT_EQ((std::vector<std::string>{"Opened database '" + path + "'  rc = $00000000"}), lines_);
}

TEST_F(ReminderDatabase, OpenFailureIsLoggedWithItsCode) {
  // A file where the "Kelo" folder belongs.
  const std::string documents = platform::KnownFolders::Documents();
  // The documents folder must exist so that the file can occupy the folder path and stop the store
  // from creating its folder there.
  ASSERT_TRUE(platform::KnownFolders::CreateFolders(documents));
  WriteBytes(documents + "/Kelo", Bytes{'x'});
  EXPECT_TRUE(FAILED(store_.OpenDatabase()));
  EXPECT_FALSE(store_.IsOpen());
  ASSERT_EQ(1u, lines_.size());
  // rfind at position 0 tests for a prefix, so only the empty path and the leading digits of the
  // code are fixed.
  EXPECT_EQ(0u, lines_[0].rfind("Opened database ''  rc = $8008", 0)) << lines_[0];
  // Closing a store that never opened still returns S_OK.
  EXPECT_EQ(S_OK, store_.CloseDatabase());
}

TEST_F(ReminderDatabase, NotProcessedPassAndCloseKeepEverythingElse) {
  ASSERT_EQ(S_OK, store_.OpenDatabase());
  RDatabaseFile* database = store_.Database();
  // Four processed records with differing spare and deleted flags show that the pass changes only
  // the processed flag.
  for (int i = 0; i < 4; ++i) {
    auto record = MakeRecord("entry-" + std::to_string(i), "subject " + std::to_string(i));
    record->SetProcessed(true);
    record->SetSpareFlag(i == 1);
    record->SetDeleted(i == 2);
    AddRecord(database, record.Get());
  }
  ASSERT_EQ(S_OK, store_.SetTesselRecsToNotProcessed());
  // Before close, every record can still be read, including the one marked deleted.
  for (uint32_t number = 0; number < 4; ++number) {
    TesselPtr<TesselRec> record;
    ASSERT_EQ(S_OK, database->GetRecord(number, record.Receive()));
    EXPECT_FALSE(record->GetProcessed()) << number;
    EXPECT_EQ(number == 1, record->GetSpareFlag()) << number;
    EXPECT_EQ(number == 2, record->GetDeleted()) << number;
    EXPECT_EQ("subject " + std::to_string(number), PropertyText(record.Get(), kSubject)) << number;
  }
  // Closing purges the record marked deleted.
  ASSERT_EQ(S_OK, store_.CloseDatabase());
  ASSERT_EQ(S_OK, store_.OpenDatabase());
  uint32_t count = 0;
  store_.Database()->GetRecordCount(&count);
  ASSERT_EQ(3u, count);
  uint32_t number = 0;
  EXPECT_EQ(kNotFound, store_.Database()->FindRecord(kOeid, "entry-2", 7, &number, nullptr));
  EXPECT_EQ(S_OK, store_.Database()->FindRecord(kOeid, "entry-3", 7, &number, nullptr));
  // entry-3 now sits at number 2, one lower, because entry-2 was purged ahead of it.
  EXPECT_EQ(2u, number);
}

TEST_F(ReminderDatabase, NotProcessedPassStopsAtTheFirstUnreadableRecord) {
  ASSERT_EQ(S_OK, store_.OpenDatabase());
  for (int i = 0; i < 3; ++i) {
    auto record = MakeRecord("entry-" + std::to_string(i), "s");
    record->SetProcessed(true);
    AddRecord(store_.Database(), record.Get());
  }
  ASSERT_EQ(S_OK, store_.CloseDatabase());
  // Record 1's reservation shrunk below a blob header.
  Bytes file = ReadBytes(Path());
  PutU32(&file, U32At(file, 14) + 12, 8);
  WriteBytes(Path(), file);

  ASSERT_EQ(S_OK, store_.OpenDatabase());
  // The pass clears record 0, fails on record 1 with kInvalidData, and does not reach record 2,
  // which keeps its processed flag.
  EXPECT_EQ(kInvalidData, store_.SetTesselRecsToNotProcessed());
  TesselPtr<TesselRec> record;
  ASSERT_EQ(S_OK, store_.Database()->GetRecord(0, record.Receive()));
  EXPECT_FALSE(record->GetProcessed());
  ASSERT_EQ(S_OK, store_.Database()->GetRecord(2, record.Receive()));
  EXPECT_TRUE(record->GetProcessed());
  // Close still writes the index, keeping the unreadable record, and reports the purge failure.
  EXPECT_EQ(kInvalidData, store_.CloseDatabase());
  EXPECT_FALSE(store_.IsOpen());
  ASSERT_EQ(S_OK, store_.OpenDatabase());
  uint32_t count = 0;
  store_.Database()->GetRecordCount(&count);
  // All three records remain after the failed purge.
  EXPECT_EQ(3u, count);
}

TEST_F(ReminderDatabase, DamagedStoreIsKeptAsideAndAFreshOneOpened) {
  const std::string path = Path();
  // A header announcing an index beyond the end of the file.
  Bytes damaged = {'T', 'S', 'S', 'L', 'b', 'd', 's', 't', 0, 1, 5, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  WriteBytes(path, damaged);
  // Open still succeeds: the unreadable file is kept byte for byte under a .damaged suffix, and a
  // new store is created at the original path.
  ASSERT_EQ(S_OK, store_.OpenDatabase());
  EXPECT_EQ(damaged, ReadBytes(path + ".damaged"));
  EXPECT_EQ((std::vector<std::string>{
                "Database could not be read ... kept as '" + path + ".damaged'  rc = $00000000",
                "Database does not exist ... creating '" + path + "'",
                "Opened database '" + path + "'  rc = $00000000"}),
            lines_);
  ASSERT_EQ(S_OK, store_.CloseDatabase());
  // The new store is the 18-byte empty one.
  EXPECT_EQ(18u, ReadBytes(path).size());
}
