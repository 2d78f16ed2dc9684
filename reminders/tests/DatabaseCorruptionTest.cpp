// Damaged files: Open and GetRecord answer with a code or with the fields that lie wholly
// inside the data, never read outside it, and never change a file they refused.
#include "reminders/RDatabaseFile.h"

#include "platform/tests/support/IsolatedEnvironment.h"
#include "reminders/tests/support/TesselFiles.h"

#include <gtest/gtest.h>

#include <random>

using namespace tessel;

namespace {

// Each test gets its own IsolatedEnvironment, and path_ names the store inside it; the damage
// loops below rewrite that one file case after case.
class DatabaseCorruption : public ::testing::Test {
 protected:
  IsolatedEnvironment env_;
  // This is initialised from env_, which works only because env_ is declared first and members are
  // built in declaration order.
  std::string path_ = env_.Path("store.db");

  // A closed store of three records: blobs at 18, 18 + a and after, index at the end.
  Bytes BuildStore() {
    auto database = CreateStore(path_);
    for (int i = 0; i < 3; ++i) {
      auto record = MakeRecord("entry-" + std::to_string(i), "subject " + std::to_string(i));
      // The extra tag and the 8-byte property give each blob fields behind the first ones, which
      // the cases in LyingBlobKeepsTheFieldsWhollyInside damage one at a time.
      record->SetTagField(kViky, "key", 3);
      record->SetProperty(5003, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
      AddRecord(database.Get(), record.Get());
    }
    // Close is what writes the index and sets the header's count and index offset, so the bytes
    // returned are a complete store.
    EXPECT_EQ(S_OK, database->Close());
    return ReadBytes(path_);
  }

  // Returns Open's code so each case can compare it; out keeps the object even when Open fails, so
  // callers can still ask IsOpen and call Close on it.
  HRESULT TryOpen(TesselPtr<RDatabaseFile>* out) {
    EXPECT_EQ(S_OK, GetTesselDatabase(out->Receive()));
    EXPECT_EQ(S_OK, (*out)->Init(path_, RDatabaseFile::kAccessReadWrite));
    return (*out)->Open();
  }
};

}  // namespace

TEST_F(DatabaseCorruption, DamagedHeaderOrIndexFailsOpenAndLeavesTheFile) {
  const Bytes good = BuildStore();
  // The header holds the record count as a 32-bit value at byte 10 and the index offset at byte
  // 14; each index entry is an 8-byte pair of blob offset and blob length.
  const uint32_t indexAt = U32At(good, 14);
  const uint32_t size = static_cast<uint32_t>(good.size());
  struct Case {
    const char* name;
    std::function<void(Bytes*)> damage;
  };
  // Worked numbers for the three-record store, whose 24-byte index ends the file. "index cut
  // short" leaves 21 of those bytes. "count past the end" sets 24 / 8 + 1 = 4 entries. 0x20000001
  // entries times 8 is 0x100000008, which wraps to 8 in 32 bits. indexAt is the first entry's
  // offset word, and indexAt + 8 and indexAt + 12 are the second entry's offset and length.
  const Case cases[] = {
      {"empty file", [](Bytes* f) { f->clear(); }},
      {"header cut short", [](Bytes* f) { f->resize(17); }},
      {"index cut short", [indexAt](Bytes* f) { f->resize(indexAt + 3 * 8 - 3); }},
      {"count past the end", [indexAt, size](Bytes* f) { PutU32(f, 10, (size - indexAt) / 8 + 1); }},
      {"count of 2^32 - 1", [](Bytes* f) { PutU32(f, 10, 0xFFFFFFFF); }},
      {"count that overflows 32 bits when multiplied", [](Bytes* f) { PutU32(f, 10, 0x20000001); }},
      {"index offset past the end", [size](Bytes* f) { PutU32(f, 14, size + 100); }},
      {"index offset of 2^32 - 1", [](Bytes* f) { PutU32(f, 14, 0xFFFFFFFF); }},
      {"records but no index", [](Bytes* f) { PutU32(f, 14, 0); }},
      {"index over the header", [](Bytes* f) { PutU32(f, 14, 4); }},
      {"blob past the end", [indexAt, size](Bytes* f) { PutU32(f, indexAt + 8, size - 10); }},
      {"blob length past the end", [indexAt](Bytes* f) { PutU32(f, indexAt + 12, 0x7FFFFFFF); }},
      {"blob over the header", [indexAt](Bytes* f) { PutU32(f, indexAt, 3); }},
  };
  // Each case starts from a fresh copy of the good bytes, so only one kind of damage is present at
  // a time.
  for (const Case& c : cases) {
    Bytes damaged = good;
    c.damage(&damaged);
    WriteBytes(path_, damaged);
    TesselPtr<RDatabaseFile> database;
    // A refused Open must leave the object closed, and Close on it must still succeed.
    EXPECT_EQ(kInvalidData, TryOpen(&database)) << c.name;
    EXPECT_FALSE(database->IsOpen()) << c.name;
    EXPECT_EQ(S_OK, database->Close()) << c.name;
    // The object is released before the bytes are read back, so its teardown is also covered by
    // the check that the file stayed exactly as damaged.
    database.Reset();
    EXPECT_EQ(damaged, ReadBytes(path_)) << c.name;
  }
}

// The damage lies inside record 1's blob while the header and index stay valid, so Open succeeds
// and only GetRecord meets it.
TEST_F(DatabaseCorruption, LyingBlobKeepsTheFieldsWhollyInside) {
  const Bytes good = BuildStore();
  const uint32_t indexAt = U32At(good, 14);
  // This is the second index entry's offset word, where record 1's blob starts.
  const uint32_t second = U32At(good, indexAt + 8);
  struct Case {
    const char* name;
    std::function<void(Bytes*)> damage;
    HRESULT expected;
    std::string oeid;  // record 1's 'oeid' afterwards
    std::string subject;
  };
  // Both a 4 GiB and a 3-byte length word still give every field, so that word inside the blob
  // bounds nothing. In the tag and count cases, fields before the damage survive and the subject
  // is reported missing. An index length of 9 makes GetRecord fail while Open still succeeds.
  const Case cases[] = {
      {"blob length says 4 GiB", [second](Bytes* f) { PutU32(f, second + 4, 0xFFFFFFFF); }, S_OK, "entry-1",
       "subject 1"},
      {"blob length says 3", [second](Bytes* f) { PutU32(f, second + 4, 3); }, S_OK, "entry-1", "subject 1"},
      {"first tag runs past the blob", [second](Bytes* f) { PutU32(f, second + 20, 5000); }, S_OK,
       "<missing>", "<missing>"},
      {"second tag runs past the blob", [second](Bytes* f) { PutU32(f, second + 16 + 15 + 4, 0xFFFFFFF0); },
       S_OK, "entry-1", "<missing>"},
      {"counts claim 65535 fields", [second](Bytes* f) { PutU32(f, second + 12, 0xFFFFFFFF); }, S_OK,
       "entry-1", "<missing>"},
      {"reserved length below a header", [indexAt](Bytes* f) { PutU32(f, indexAt + 12, 9); }, kInvalidData,
       "", ""},
  };
  for (const Case& c : cases) {
    Bytes damaged = good;
    c.damage(&damaged);
    WriteBytes(path_, damaged);
    TesselPtr<RDatabaseFile> database;
    // Open must succeed here, since only a blob's contents or its index length are damaged.
    ASSERT_EQ(S_OK, TryOpen(&database)) << c.name;
    TesselPtr<TesselRec> record;
    EXPECT_EQ(c.expected, database->GetRecord(1, record.Receive())) << c.name;
    if (c.expected == S_OK) {
      EXPECT_EQ(c.oeid, TagText(record.Get(), kOeid)) << c.name;
      EXPECT_EQ(c.subject, PropertyText(record.Get(), kSubject)) << c.name;
    }
    // The other records are still found, the damaged one no longer by its lost tag.
    uint32_t number = 9;
    EXPECT_EQ(S_OK, database->FindRecord(kOeid, "entry-2", 7, &number, record.Receive())) << c.name;
    EXPECT_EQ(2u, number) << c.name;
    // A record whose oeid tag was lost can no longer be found by it.
    EXPECT_EQ(c.oeid == "entry-1" ? S_OK : kNotFound,
              database->FindRecord(kOeid, "entry-1", 7, &number, nullptr))
        << c.name;
    // Purge keeps what it cannot read.
    const HRESULT purged = database->Purge();
    // Purge may report the unreadable record's code but must not drop it: no record is marked
    // deleted, so the count stays 3.
    EXPECT_TRUE(purged == S_OK || purged == c.expected) << c.name;
    uint32_t count = 0;
    database->GetRecordCount(&count);
    EXPECT_EQ(3u, count) << c.name;
    // The object is released before the next case rewrites the file.
    database.Reset();
  }
}

// Random damage to a good store, then every operation on whatever opens: nothing may read
// outside the file's data, and a store that opened and closed cleanly opens again.
TEST_F(DatabaseCorruption, RandomlyDamagedStoresAreHandledSafely) {
  const Bytes good = BuildStore();
  // A fixed seed means a failing round number reproduces the same bytes.
  std::mt19937 random(20261212);
  int opened = 0;
  for (int round = 0; round < 1500; ++round) {
    Bytes damaged = good;
    // Each round makes one to four edits.
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      // There are five kinds of edit: flip one bit, overwrite one byte, truncate to any length
      // from 0 to the current size, write a 32-bit boundary value, or append up to 63 copies of
      // one random byte.
      switch (random() % 5) {
        case 0:
          if (!damaged.empty())
            damaged[random() % damaged.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 1:
          if (!damaged.empty()) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
          break;
        case 2:
          damaged.resize(random() % (damaged.size() + 1));
          break;
        case 3:
          if (damaged.size() >= 4) {
            // The values sit around the 18-byte header (16, 17, 18), plus zero, the largest signed
            // and unsigned 32-bit values, the good file's length and one random value. The
            // position random() % (size - 3) keeps all four bytes inside the file.
            const uint32_t values[] = {0,
                                       1,
                                       15,
                                       16,
                                       17,
                                       18,
                                       0x7FFFFFFF,
                                       0xFFFFFFFF,
                                       static_cast<uint32_t>(good.size()),
                                       static_cast<uint32_t>(random())};
            PutU32(&damaged, random() % (damaged.size() - 3), values[random() % 10]);
          }
          break;
        default:
          damaged.resize(damaged.size() + random() % 64, static_cast<uint8_t>(random()));
          break;
      }
    }
    WriteBytes(path_, damaged);
    TesselPtr<RDatabaseFile> database;
    const HRESULT open = TryOpen(&database);
    // A store that does not open must be left byte for byte as written.
    if (FAILED(open)) {
      ASSERT_EQ(damaged, ReadBytes(path_)) << "round " << round;
      continue;
    }
    ++opened;
    uint32_t count = 0;
    database->GetRecordCount(&count);
    for (uint32_t number = 0; number < count; ++number) {
      TesselPtr<TesselRec> record;
      const HRESULT hr = database->GetRecord(number, record.Receive());
      // Every record either parses or reports kInvalidData; no other code is accepted.
      ASSERT_TRUE(hr == S_OK || hr == kInvalidData) << "round " << round;
    }
    uint32_t number = 0;
    // The result is not checked; the call only has to stay within the file's data.
    database->FindRecord(kOeid, "entry-1", 7, &number, nullptr);
    database->Purge();
    uint32_t added = 0;
    TesselPtr<TesselRec> fresh;
    // Whatever survived the damage, a new record must be addable and writable.
    ASSERT_EQ(S_OK, database->NewRecord(&added, fresh.Receive())) << "round " << round;
    ASSERT_EQ(S_OK, database->WriteRecord(added, MakeRecord("added", "x").Get())) << "round " << round;
    // Record 0 is rewritten with a subject of 0 to 199 bytes, so it may shrink in place or need a
    // bigger area; the result is not checked.
    if (count > 0) database->WriteRecord(0, MakeRecord("rewritten", std::string(random() % 200, 'r')).Get());
    ASSERT_EQ(S_OK, database->Close()) << "round " << round;
    // Reopening after a clean Close must succeed, and the added record must be found by its 5-byte
    // oeid.
    ASSERT_EQ(S_OK, database->Open()) << "round " << round;
    ASSERT_EQ(S_OK, database->FindRecord(kOeid, "added", 5, &number, fresh.Receive())) << "round " << round;
  }
  // Enough rounds get past Open for the record paths to be exercised.
  EXPECT_GT(opened, 100);
}

// Random blobs of 0 to 199 bytes go straight to TesselRec::Parse. Three bytes in four are below
// 24, so counts and lengths often point inside the blob; the rest can be any byte.
TEST(TesselRecParse, RandomBlobsParseWithinBoundsAndRoundTrip) {
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    const size_t length = random() % 200;
    // The buffer holds exactly length bytes and is freed right after Parse, before Serialise runs.
    auto* blob = new uint8_t[length];
    for (size_t i = 0; i < length; ++i)
      blob[i] = static_cast<uint8_t>(random() % 4 == 0 ? random() : random() % 24);
    TesselPtr<TesselRec> record;
    ASSERT_EQ(S_OK, TesselRec::Create(record.Receive()));
    const HRESULT hr = record->Parse(blob, length);
    delete[] blob;
    // Only a blob shorter than the header is refused; anything at least that long must parse.
    if (length < TesselRec::kHeaderSize) {
      ASSERT_EQ(kInvalidData, hr) << round;
      continue;
    }
    ASSERT_EQ(S_OK, hr) << round;
    // The first Serialise writes what Parse kept. Parsing and serialising that again must give the
    // same bytes, so the output is stable after one round.
    Bytes serialised;
    ASSERT_EQ(S_OK, record->Serialise(&serialised)) << round;
    TesselPtr<TesselRec> again;
    ASSERT_EQ(S_OK, TesselRec::Create(again.Receive()));
    ASSERT_EQ(S_OK, again->Parse(serialised.data(), serialised.size())) << round;
    Bytes twice;
    ASSERT_EQ(S_OK, again->Serialise(&twice)) << round;
    ASSERT_EQ(serialised, twice) << round;
  }
}
