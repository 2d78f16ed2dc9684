// The file layout byte for byte, and where WriteRecord puts each blob.
#include "reminders/RDatabaseFile.h"

#include "platform/tests/support/IsolatedEnvironment.h"
#include "reminders/tests/support/TesselFiles.h"

#include <gtest/gtest.h>

using namespace tessel;

namespace {

// Each test builds its store in its own IsolatedEnvironment and then reads the raw file back to
// check the layout.
class DatabaseFormat : public ::testing::Test {
 protected:
  IsolatedEnvironment env_;
  std::string path_ = env_.Path("store.db");

  // Serialise gives the exact bytes a blob occupies on disk, which the tests compare against
  // slices of the file.
  Bytes BlobOf(TesselRec* record) {
    Bytes blob;
    EXPECT_EQ(S_OK, record->Serialise(&blob));
    return blob;
  }
  // The index entries (offset, length) that the header of the file on disk points at.
  std::vector<std::pair<uint32_t, uint32_t>> DiskIndex() {
    // This reads the file on disk, not the open object's memory, so it shows only what Close or a
    // write has put there.
    const Bytes file = ReadBytes(path_);
    std::vector<std::pair<uint32_t, uint32_t>> entries;
    const uint32_t count = U32At(file, 10);
    const uint32_t offset = U32At(file, 14);
    // The loop stops at the first entry that would not fit inside the file, so a short index
    // yields fewer pairs instead of reading past the end.
    for (uint32_t i = 0; i < count && offset + 8 * (i + 1) <= file.size(); ++i) {
      entries.emplace_back(U32At(file, offset + 8 * i), U32At(file, offset + 8 * i + 4));
    }
    return entries;
  }
};

// The header is eighteen bytes: an eight-byte tag, two bytes at 8 and 9, then the record count at
// 10 and the index offset at 14, both zero for a store with no records.
const Bytes kEmptyHeader = {'T', 'S', 'S', 'L', 'b', 'd', 's', 't', 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace

// A new store is written out at once as the bare header, and Close with no records adds no index.
TEST_F(DatabaseFormat, NewFileIsExactlyTheHeader) {
  auto database = CreateStore(path_);
  EXPECT_EQ(kEmptyHeader, ReadBytes(path_));
  uint32_t count = 99;
  EXPECT_EQ(S_OK, database->GetRecordCount(&count));
  EXPECT_EQ(0u, count);
  ASSERT_EQ(S_OK, database->Close());
  EXPECT_EQ(kEmptyHeader, ReadBytes(path_));
}

TEST_F(DatabaseFormat, FirstRecordFollowsTheHeaderWithoutPadding) {
  auto database = CreateStore(path_);
  auto record = MakeRecord("AAAA0001", "Dentist");
  // AddRecord returns the new record's number, which is 0 for the first.
  EXPECT_EQ(0u, AddRecord(database.Get(), record.Get()));
  ASSERT_EQ(S_OK, database->Close());

  const Bytes blob = BlobOf(record.Get());
  Bytes expected = kEmptyHeader;
  PutU32(&expected, 10, 1);
  // The index follows the blob directly. With a 40-byte blob, the offset is 18 + 40 = 58 and the
  // file ends at 66 with the one entry (18, 40).
  PutU32(&expected, 14, static_cast<uint32_t>(18 + blob.size()));
  expected.insert(expected.end(), blob.begin(), blob.end());
  AppendU32(&expected, 18);
  AppendU32(&expected, static_cast<uint32_t>(blob.size()));
  EXPECT_EQ(expected, ReadBytes(path_));
}

// The first session closes a one-record store; the second appends after the old end.
TEST_F(DatabaseFormat, RecordAppendedAfterTheIndexIsPaddedAndTheIndexMoves) {
  auto first = MakeRecord("AAAA0001", "Dentist");
  const uint32_t firstLength = BlobLength(first.Get());
  {
    auto database = CreateStore(path_);
    AddRecord(database.Get(), first.Get());
    ASSERT_EQ(S_OK, database->Close());
  }
  // The old end is header plus first blob plus one 8-byte index entry; a 40-byte first blob gives
  // 18 + 40 + 8 = 66.
  const uint32_t oldEnd = 18 + firstLength + 8;
  auto second = MakeRecord("BBBB0002", "Gym");
  const uint32_t secondLength = BlobLength(second.Get());
  // The second blob plus 8 must stay below kAppendPadding, so it lies inside the padded area and
  // the sizes checked below hold.
  ASSERT_LT(secondLength + 8, RDatabaseFile::kAppendPadding);
  {
    auto database = OpenStore(path_);
    EXPECT_EQ(1u, AddRecord(database.Get(), second.Get()));
    // 128 zero bytes go to the end first; the blob then lands at the old end over them.
    const Bytes written = ReadBytes(path_);
    // Before Close, the file is already oldEnd + kAppendPadding long; the new blob did not extend
    // it further.
    ASSERT_EQ(oldEnd + RDatabaseFile::kAppendPadding, written.size());
    EXPECT_EQ(BlobOf(second.Get()), Bytes(written.begin() + oldEnd, written.begin() + oldEnd + secondLength));
    for (size_t i = oldEnd + secondLength; i < written.size(); ++i) ASSERT_EQ(0, written[i]) << i;
    ASSERT_EQ(S_OK, database->Close());
  }
  const Bytes file = ReadBytes(path_);
  // Close does not grow the file, because the two-entry index goes right after the new blob inside
  // the padding.
  EXPECT_EQ(oldEnd + RDatabaseFile::kAppendPadding, file.size()) << "the index fits in the padding";
  EXPECT_EQ(2u, U32At(file, 10));
  // The new index offset is oldEnd + secondLength, so the old index's 8 bytes just before oldEnd
  // are left as dead bytes.
  EXPECT_EQ(oldEnd + secondLength, U32At(file, 14));
  using Entry = std::pair<uint32_t, uint32_t>;
  EXPECT_EQ((std::vector<Entry>{{18, firstLength}, {oldEnd, secondLength}}), DiskIndex());
  // Everything past the 16-byte index is still padding zeros.
  for (size_t i = oldEnd + secondLength + 16; i < file.size(); ++i) ASSERT_EQ(0, file[i]) << i;

  auto database = OpenStore(path_);
  TesselPtr<TesselRec> read;
  ASSERT_EQ(S_OK, database->GetRecord(1, read.Receive()));
  EXPECT_EQ("BBBB0002", TagText(read.Get(), kOeid));
}

TEST_F(DatabaseFormat, SmallerRewriteKeepsItsPlaceAndReservation) {
  auto database = CreateStore(path_);
  auto record = MakeRecord("AAAA0001", std::string(200, 's'));
  const uint32_t bigLength = BlobLength(record.Get());
  AddRecord(database.Get(), record.Get());
  AddRecord(database.Get(), MakeRecord("BBBB0002", "next").Get());
  record->SetProperty(kSubject, "tiny", 4);
  // Record 1 sits right behind record 0, so the smaller blob stays in record 0's area.
  ASSERT_EQ(S_OK, database->WriteRecord(0, record.Get()));
  ASSERT_EQ(S_OK, database->Close());

  const auto index = DiskIndex();
  ASSERT_EQ(2u, index.size());
  EXPECT_EQ(18u, index[0].first);
  // The index still records the length of the 200-byte-subject blob as the area's size.
  EXPECT_EQ(bigLength, index[0].second);
  auto reopened = OpenStore(path_);
  TesselPtr<TesselRec> read;
  ASSERT_EQ(S_OK, reopened->GetRecord(0, read.Receive()));
  EXPECT_EQ("tiny", PropertyText(read.Get(), kSubject));
  // The record read back reports the shorter length it was written with, not the area's size.
  EXPECT_EQ(BlobLength(record.Get()), read->GetBlobLength());
}

TEST_F(DatabaseFormat, LargerRewriteGrowsAtTheEndOrMovesPastItsNeighbour) {
  auto database = CreateStore(path_);
  AddRecord(database.Get(), MakeRecord("AAAA0001", "a").Get());
  AddRecord(database.Get(), MakeRecord("BBBB0002", "b").Get());
  const uint64_t sizeBefore = ReadBytes(path_).size();

  // Record 1 is the last blob: it grows where it is.
  auto grownLast = MakeRecord("BBBB0002", std::string(300, 'b'));
  // Record 1 ends the data, so it grows where it is and its offset stays 18 plus the first blob's
  // length.
  ASSERT_EQ(S_OK, database->WriteRecord(1, grownLast.Get()));
  // Record 0 has record 1 right behind it: it moves to the end of the data.
  auto grownFirst = MakeRecord("AAAA0001", std::string(50, 'a'));
  // Record 0 cannot grow into record 1, so it goes right behind record 1's grown area.
  ASSERT_EQ(S_OK, database->WriteRecord(0, grownFirst.Get()));
  ASSERT_EQ(S_OK, database->Close());

  const auto index = DiskIndex();
  ASSERT_EQ(2u, index.size());
  // The length is recomputed from an identical record, because the first one was a temporary.
  const uint32_t smallLength = BlobLength(MakeRecord("AAAA0001", "a").Get());
  const uint32_t secondAt = 18 + smallLength;
  EXPECT_EQ(secondAt, index[1].first);
  EXPECT_EQ(BlobLength(grownLast.Get()), index[1].second);
  // Index entries stay in record-number order even though record 0's blob now lies after record
  // 1's.
  EXPECT_EQ(secondAt + BlobLength(grownLast.Get()), index[0].first);
  EXPECT_EQ(BlobLength(grownFirst.Get()), index[0].second);
  EXPECT_GT(ReadBytes(path_).size(), sizeBefore);

  auto reopened = OpenStore(path_);
  for (uint32_t number : {0u, 1u}) {
    TesselPtr<TesselRec> read;
    ASSERT_EQ(S_OK, reopened->GetRecord(number, read.Receive()));
    EXPECT_EQ(number == 0 ? std::string(50, 'a') : std::string(300, 'b'), PropertyText(read.Get(), kSubject));
  }
}

TEST_F(DatabaseFormat, RecordWrittenOutOfOrderFillsAGap) {
  auto database = CreateStore(path_);
  AddRecord(database.Get(), MakeRecord("AAAA0001", std::string(100, 'a')).Get());
  AddRecord(database.Get(), MakeRecord("BBBB0002", "b").Get());
  auto shrunk = MakeRecord("AAAA0001", "a");
  // Record 0 shrinks but keeps its area, so nothing before record 1 becomes free.
  ASSERT_EQ(S_OK, database->WriteRecord(0, shrunk.Get()));
  // Record 0 keeps its 100-byte-plus reservation, so the gap is only what follows record 1.
  uint32_t third = 0;
  uint32_t fourth = 0;
  TesselPtr<TesselRec> unused;
  // Two new entries are made but only the first is written, so record 2 gets an area while record
  // 3 has none.
  ASSERT_EQ(S_OK, database->NewRecord(&third, unused.Receive()));
  ASSERT_EQ(S_OK, database->NewRecord(&fourth, unused.Receive()));
  auto small = MakeRecord("CCCC0003", "c");
  ASSERT_EQ(S_OK, database->WriteRecord(third, small.Get()));
  ASSERT_EQ(S_OK, database->Close());

  const auto index = DiskIndex();
  ASSERT_EQ(4u, index.size());
  // Record 1 went to the end with 128 bytes of padding; record 2 takes the padding after it.
  EXPECT_EQ(index[1].first + index[1].second, index[2].first);
  // Record 3 was never written, so its entry on disk is (0, 0) and it has no area.
  EXPECT_EQ(0u, index[3].first);
  EXPECT_EQ(0u, index[3].second);
}

// Three records are closed, then all of them are deleted and purged in a second session.
TEST_F(DatabaseFormat, PurgeOfAllRecordsLeavesAnEmptyHeaderAndDeadBytes) {
  {
    auto database = CreateStore(path_);
    for (const char* id : {"AAAA0001", "BBBB0002", "CCCC0003"})
      AddRecord(database.Get(), MakeRecord(id, id).Get());
    ASSERT_EQ(S_OK, database->Close());
  }
  const uint64_t sizeBefore = ReadBytes(path_).size();
  auto database = OpenStore(path_);
  for (uint32_t number = 0; number < 3; ++number) {
    TesselPtr<TesselRec> record;
    ASSERT_EQ(S_OK, database->GetRecord(number, record.Receive()));
    // Deletion is only a flag written back with the record; Purge is what drops flagged records.
    record->SetDeleted(true);
    ASSERT_EQ(S_OK, database->WriteRecord(number, record.Get()));
  }
  ASSERT_EQ(S_OK, database->Purge());
  uint32_t count = 99;
  database->GetRecordCount(&count);
  EXPECT_EQ(0u, count);
  ASSERT_EQ(S_OK, database->Close());
  const Bytes file = ReadBytes(path_);
  // After everything is purged, Close writes the empty header with count 0 and index offset 0.
  EXPECT_EQ(kEmptyHeader, Bytes(file.begin(), file.begin() + 18));
  // The file keeps its size, with the blobs and old index left as dead bytes past the header.
  EXPECT_EQ(sizeBefore, file.size());
}

TEST_F(DatabaseFormat, PurgeKeepsTheLiveRecordsInOrder) {
  auto database = CreateStore(path_);
  const char* ids[] = {"r0", "r1", "r2", "r3", "r4"};
  for (const char* id : ids) {
    auto record = MakeRecord(id, id);
    // r1, r2 and r4 are marked deleted by their second character, leaving r0 and r3.
    record->SetDeleted(id[1] == '1' || id[1] == '2' || id[1] == '4');
    AddRecord(database.Get(), record.Get());
  }
  ASSERT_EQ(S_OK, database->Purge());
  ASSERT_EQ(S_OK, database->Close());
  auto reopened = OpenStore(path_);
  uint32_t count = 0;
  reopened->GetRecordCount(&count);
  ASSERT_EQ(2u, count);
  for (uint32_t number = 0; number < count; ++number) {
    TesselPtr<TesselRec> record;
    ASSERT_EQ(S_OK, reopened->GetRecord(number, record.Receive()));
    // Survivors are renumbered from 0 in their old order.
    EXPECT_EQ(number == 0 ? "r0" : "r3", TagText(record.Get(), kOeid));
  }
}

// The store holds four records: "ABCDEF" with an extra kViky tag "key", "ABC", one with an empty
// oeid, and "ABC" again as record 3.
TEST_F(DatabaseFormat, FindRecordMatchesExactBytesOnly) {
  auto database = CreateStore(path_);
  auto first = MakeRecord("ABCDEF", "first");
  first->SetTagField(kViky, "key", 3);
  AddRecord(database.Get(), first.Get());
  AddRecord(database.Get(), MakeRecord("ABC", "second").Get());
  AddRecord(database.Get(), MakeRecord("", "no tags").Get());
  AddRecord(database.Get(), MakeRecord("ABC", "duplicate").Get());
  ASSERT_EQ(S_OK, database->Close());

  struct Case {
    const char* name;
    uint32_t code;
    std::string data;
    HRESULT expected;
    uint32_t number;
  };
  // Matching compares the key and every byte at the given length. Prefixes, longer data, the same
  // bytes under another key and empty data all miss. Of the two "ABC" records, the lower number,
  // 1, is returned.
  const Case cases[] = {
      {"whole data", kOeid, "ABCDEF", S_OK, 0},
      {"prefix of a longer value", kOeid, "ABCD", kNotFound, 0},
      {"shorter value matches exactly, first in order", kOeid, "ABC", S_OK, 1},
      {"longer than the stored value", kOeid, "ABCDEFG", kNotFound, 0},
      {"same bytes under another key", kViky, "ABCDEF", kNotFound, 0},
      {"other key", kViky, "key", S_OK, 0},
      {"empty data", kOeid, "", kNotFound, 0},
  };
  auto reopened = OpenStore(path_);
  // Twice: the first pass fills the tag cache, the second answers from it.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      // 77 is a value that FindRecord must overwrite with the match's number on a hit.
      uint32_t number = 77;
      TesselPtr<TesselRec> record;
      EXPECT_EQ(c.expected, reopened->FindRecord(c.code, c.data.data(), static_cast<uint32_t>(c.data.size()),
                                                 &number, record.Receive()))
          << c.name << " pass " << pass;
      if (c.expected == S_OK) {
        EXPECT_EQ(c.number, number) << c.name;
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(c.data, TagText(record.Get(), c.code)) << c.name;
      }
    }
  }
}

// The tag cache filled by the first search must follow later writes and removals.
TEST_F(DatabaseFormat, FindRecordSeesTagsWrittenAfterTheFirstSearch) {
  auto database = CreateStore(path_);
  AddRecord(database.Get(), MakeRecord("old-id", "x").Get());
  uint32_t number = 0;
  ASSERT_EQ(S_OK, database->FindRecord(kOeid, "old-id", 6, &number, nullptr));
  ASSERT_EQ(S_OK, database->WriteRecord(0, MakeRecord("new-id", "x").Get()));
  // After the rewrite the old oeid matches nothing, even though the cache was filled with it.
  EXPECT_EQ(kNotFound, database->FindRecord(kOeid, "old-id", 6, &number, nullptr));
  EXPECT_EQ(S_OK, database->FindRecord(kOeid, "new-id", 6, &number, nullptr));
  ASSERT_EQ(S_OK, database->RemoveRecord(0));
  // After RemoveRecord(0) the store is empty, so nothing matches.
  EXPECT_EQ(kNotFound, database->FindRecord(kOeid, "new-id", 6, &number, nullptr));
}

// The header on disk keeps pointing at the index of the last Close until the next Close;
// a blob written over that index would lose every record if the program died meanwhile.
TEST_F(DatabaseFormat, BlobsStayOffTheIndexOnDiskUntilClose) {
  // Blobs longer than the padding, so that nothing but the index follows record 2.
  {
    auto database = CreateStore(path_);
    AddRecord(database.Get(), MakeRecord("AAAA0001", "a").Get());
    AddRecord(database.Get(), MakeRecord("BBBB0002", std::string(200, 'b')).Get());
    AddRecord(database.Get(), MakeRecord("CCCC0003", std::string(200, 'c')).Get());
    ASSERT_EQ(S_OK, database->Close());
  }
  const auto index = DiskIndex();
  ASSERT_EQ(3u, index.size());
  const Bytes lastClosed = ReadBytes(path_);
  const uint32_t indexAt = U32At(lastClosed, 14);
  // The index on disk starts exactly where record 2's blob ends and is the last thing in the file.
  ASSERT_EQ(index[2].first + index[2].second, indexAt);
  ASSERT_EQ(indexAt + 3 * 8, lastClosed.size());
  {
    auto database = OpenStore(path_);
    TesselPtr<TesselRec> record;
    ASSERT_EQ(S_OK, database->GetRecord(2, record.Receive()));
    record->SetDeleted(true);
    ASSERT_EQ(S_OK, database->WriteRecord(2, record.Get()));
    // Purge drops record 2 in memory only; on disk the header and index still list it.
    ASSERT_EQ(S_OK, database->Purge());
    // Record 2's area and the index behind it look like one gap after record 1; the new
    // blob is a little longer than record 2 was.
    uint32_t d = 0;
    uint32_t e = 0;
    ASSERT_EQ(S_OK, database->NewRecord(&d, record.Receive()));
    ASSERT_EQ(S_OK, database->NewRecord(&e, record.Receive()));
    // A 210-byte subject makes this blob longer than record 2's was, so it could only fit there by
    // running into the index bytes that follow record 2's area.
    ASSERT_EQ(S_OK, database->WriteRecord(d, MakeRecord("DDDD0004", std::string(210, 'd')).Get()));
    // Released without Close: as if the program had died here.
  }
  const Bytes afterCrash = ReadBytes(path_);
  // The blob went elsewhere, so the file can only have grown.
  ASSERT_GE(afterCrash.size(), lastClosed.size());
  EXPECT_EQ(Bytes(lastClosed.begin(), lastClosed.begin() + 18),
            Bytes(afterCrash.begin(), afterCrash.begin() + 18));
  // The bytes from indexAt to the old end, which hold the last closed index, must be unchanged.
  EXPECT_EQ(Bytes(lastClosed.begin() + indexAt, lastClosed.end()),
            Bytes(afterCrash.begin() + indexAt, afterCrash.begin() + lastClosed.size()));

  // Reopening sees the last Close: three records, including record 2, whose deletion and purge
  // were never closed.
  auto database = OpenStore(path_);
  uint32_t count = 0;
  database->GetRecordCount(&count);
  ASSERT_EQ(3u, count);
  const char* ids[] = {"AAAA0001", "BBBB0002", "CCCC0003"};
  for (uint32_t number = 0; number < 3; ++number) {
    TesselPtr<TesselRec> record;
    ASSERT_EQ(S_OK, database->GetRecord(number, record.Receive()));
    EXPECT_EQ(ids[number], TagText(record.Get(), kOeid));
  }
}

// A record that was never written has no area: the space before the first blob is the
// header, never a gap.
TEST_F(DatabaseFormat, UnwrittenRecordDoesNotOpenAGapOverTheHeader) {
  auto database = CreateStore(path_);
  uint32_t first = 0;
  uint32_t second = 0;
  TesselPtr<TesselRec> unused;
  ASSERT_EQ(S_OK, database->NewRecord(&first, unused.Receive()));
  ASSERT_EQ(S_OK, database->NewRecord(&second, unused.Receive()));
  // Record 1 is written while record 0 still has no area.
  ASSERT_EQ(S_OK, database->WriteRecord(second, MakeRecord("BBBB0002", "b").Get()));
  TesselPtr<TesselRec> empty;
  ASSERT_EQ(S_OK, TesselRec::Create(empty.Receive()));
  // The empty record must get an area of its own at or after byte 18.
  ASSERT_EQ(S_OK, database->WriteRecord(first, empty.Get()));
  ASSERT_EQ(S_OK, database->Close());

  const Bytes file = ReadBytes(path_);
  // The first ten bytes, the tag and the two bytes after it, must survive; the count and offset
  // change legitimately.
  EXPECT_EQ(Bytes(kEmptyHeader.begin(), kEmptyHeader.begin() + 10), Bytes(file.begin(), file.begin() + 10));
  const auto index = DiskIndex();
  ASSERT_EQ(2u, index.size());
  EXPECT_GE(index[0].first, 18u);
  auto reopened = OpenStore(path_);
  TesselPtr<TesselRec> record;
  ASSERT_EQ(S_OK, reopened->GetRecord(1, record.Receive()));
  EXPECT_EQ("BBBB0002", TagText(record.Get(), kOeid));
}

// An index that gained entries no longer fits where the last Close put it; written there
// it would run over the blob behind it.
TEST_F(DatabaseFormat, GrownIndexMovesInsteadOfOverwritingTheNextBlob) {
  {
    // The first session closes one small record, so its 8-byte index lies on disk right behind the
    // blob.
    auto database = CreateStore(path_);
    AddRecord(database.Get(), MakeRecord("AAAA0001", "a").Get());
    ASSERT_EQ(S_OK, database->Close());
  }
  auto grown = MakeRecord("AAAA0001", std::string(40, 'a'));
  {
    auto database = OpenStore(path_);
    // Blocked by the index on disk, record 0 moves behind it; the index offset stays.
    ASSERT_EQ(S_OK, database->WriteRecord(0, grown.Get()));
    uint32_t number = 0;
    TesselPtr<TesselRec> unused;
    // The index grows to 16 bytes, but only 8 lie between its old offset and record 0's moved
    // blob, so Close must put it elsewhere.
    ASSERT_EQ(S_OK, database->NewRecord(&number, unused.Receive()));
    ASSERT_EQ(S_OK, database->Close());
  }
  auto database = OpenStore(path_);
  uint32_t count = 0;
  database->GetRecordCount(&count);
  ASSERT_EQ(2u, count);
  TesselPtr<TesselRec> record;
  ASSERT_EQ(S_OK, database->GetRecord(0, record.Receive()));
  // Type, length and subject all read back intact, so nothing of record 0's moved blob was
  // overwritten.
  EXPECT_EQ(kApptType, record->GetType());
  EXPECT_EQ(BlobLength(grown.Get()), record->GetBlobLength());
  EXPECT_EQ(std::string(40, 'a'), PropertyText(record.Get(), kSubject));
  ASSERT_EQ(S_OK, database->GetRecord(1, record.Receive()));
  // The new record was never written, so it reads back with no tags.
  EXPECT_EQ(0u, record->GetTagFieldCount());
}

TEST_F(DatabaseFormat, ResetLeavesAnEmptyOpenStore) {
  auto database = CreateStore(path_);
  AddRecord(database.Get(), MakeRecord("AAAA0001", "a").Get());
  ASSERT_EQ(S_OK, database->Reset());
  EXPECT_TRUE(database->IsOpen());
  uint32_t count = 9;
  database->GetRecordCount(&count);
  EXPECT_EQ(0u, count);
  // Reset cuts the file back to the bare empty header while the store stays open.
  EXPECT_EQ(kEmptyHeader, ReadBytes(path_));
  // Record numbering starts again at 0 after Reset.
  EXPECT_EQ(0u, AddRecord(database.Get(), MakeRecord("BBBB0002", "b").Get()));
  ASSERT_EQ(S_OK, database->Close());
  EXPECT_EQ(1u, DiskIndex().size());
}

// Calls made in the wrong state or with bad arguments each get their own code.
TEST_F(DatabaseFormat, BadCallsGetTheirCodes) {
  TesselPtr<RDatabaseFile> closed;
  ASSERT_EQ(S_OK, GetTesselDatabase(closed.Receive()));
  ASSERT_EQ(S_OK, closed->Init(env_.Path("missing.db"), RDatabaseFile::kAccessReadWrite));
  // Open on a file that does not exist fails with this code and leaves the object closed; Close on
  // it still succeeds.
  EXPECT_EQ(static_cast<HRESULT>(0x80080002), closed->Open());
  EXPECT_FALSE(closed->IsOpen());
  EXPECT_EQ(S_OK, closed->Close());
  TesselPtr<TesselRec> record;
  EXPECT_EQ(kNotOpen, closed->GetRecord(0, record.Receive()));
  // Init rejects an empty path and write-only access with kInvalidArg.
  EXPECT_EQ(kInvalidArg, closed->Init("", RDatabaseFile::kAccessReadWrite));
  EXPECT_EQ(kInvalidArg, closed->Init(path_, RDatabaseFile::kAccessWrite));

  auto database = CreateStore(path_);
  AddRecord(database.Get(), MakeRecord("AAAA0001", "a").Get());
  // Number 1 is out of range with one record, and the out pointer stays empty.
  EXPECT_EQ(kBadRecordIndex, database->GetRecord(1, record.Receive()));
  EXPECT_FALSE(record);
  EXPECT_EQ(kBadRecordIndex, database->RemoveRecord(1));
  EXPECT_EQ(kBadRecordIndex, database->WriteRecord(1, MakeRecord("x", "y").Get()));
  uint32_t number = 0;
  EXPECT_EQ(kNotFound, database->FindRecord(kOeid, "nothing", 7, &number, record.Receive()));
  // Open or Init on a store that is already open is rejected.
  EXPECT_EQ(kInvalidArg, database->Open());
  EXPECT_EQ(kInvalidArg, database->Init(env_.Path("other.db"), RDatabaseFile::kAccessReadWrite));
  ASSERT_EQ(S_OK, database->Close());

  auto readOnly = OpenStore(path_, RDatabaseFile::kAccessRead);
  const Bytes before = ReadBytes(path_);
  // A store opened for reading refuses writes and leaves the file's bytes as they were.
  EXPECT_EQ(kAccessDenied, readOnly->WriteRecord(0, MakeRecord("x", "y").Get()));
  ASSERT_EQ(S_OK, readOnly->Close());
  EXPECT_EQ(before, ReadBytes(path_));
}
