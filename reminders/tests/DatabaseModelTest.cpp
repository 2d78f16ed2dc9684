// Random sequences of writes, rewrites, purges, removals, reopenings and abandoned
// sessions, checked against a plain list of what each record should hold.
#include "reminders/RDatabaseFile.h"

#include "platform/tests/support/IsolatedEnvironment.h"
#include "reminders/tests/support/TesselFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>

using namespace tessel;

namespace {

// This is the model's copy of one record. written stays false for entries made by NewRecord but
// never given a blob; Verify expects those to read back with no tags, and Find expects not to find
// them.
struct ModelRecord {
  std::string oeid;
  std::string subject;
  bool deleted = false;
  bool processed = false;
  bool written = false;
};

// Applies each operation to the store and to records_ in the same order, so records_[i] should
// describe store record i; trail_ logs every step for failure messages.
class StoreModel {
 public:
  StoreModel(uint32_t seed, std::string path) : random_(seed), path_(std::move(path)) {
    database_ = CreateStore(path_);
    // This snapshots the header as CreateStore left it, for Abandon to compare against if no Close
    // has happened yet.
    lastClosed_ = DiskStructure(ReadBytes(path_));
  }

  void Step(int step) {
    trail_ << step << ":";
    // Adds and rewrites get two of the ten slots each; every other operation gets one.
    switch (Pick(10)) {
      case 0:
      case 1:
        Add();
        break;
      case 2:
        AddTwoWriteFirst();
        break;
      case 3:
      case 4:
        Rewrite();
        break;
      case 5:
        MarkDeleted();
        break;
      case 6:
        Purge();
        break;
      case 7:
        Remove();
        break;
      case 8:
        Reopen();
        break;
      default:
        Find();
        break;
    }
  }

  // Drops the open session without Close, as a crash would, and checks that the header
  // and index on disk are still those of the last Close; then starts over empty.
  void Abandon() {
    trail_ << "abandon ";
    database_.Reset();
    const Bytes file = ReadBytes(path_);
    ASSERT_EQ(lastClosed_, DiskStructure(file)) << trail_.str();
    database_ = OpenStore(path_);
    uint32_t count = 0;
    database_->GetRecordCount(&count);
    // lastClosedCount_ is set in Reopen, and after an abandon the store must hold exactly the
    // records of that Close.
    ASSERT_EQ(lastClosedCount_, count) << trail_.str();
    // The model no longer matches the store after the abandon, so both are emptied and Reopen
    // checks the empty store.
    ASSERT_EQ(S_OK, database_->Reset());
    records_.clear();
    Reopen();
  }

  void Verify() {
    uint32_t count = 0;
    ASSERT_EQ(S_OK, database_->GetRecordCount(&count));
    ASSERT_EQ(records_.size(), count) << trail_.str();
    for (uint32_t i = 0; i < count; ++i) {
      TesselPtr<TesselRec> record;
      ASSERT_EQ(S_OK, database_->GetRecord(i, record.Receive())) << i << " " << trail_.str();
      const ModelRecord& expected = records_[i];
      if (!expected.written) {
        EXPECT_EQ(0u, record->GetTagFieldCount()) << i << " " << trail_.str();
        continue;
      }
      EXPECT_EQ(expected.oeid, TagText(record.Get(), kOeid)) << i << " " << trail_.str();
      EXPECT_EQ(expected.subject, PropertyText(record.Get(), kSubject)) << i << " " << trail_.str();
      EXPECT_EQ(expected.deleted, record->GetDeleted()) << i << " " << trail_.str();
      EXPECT_EQ(expected.processed, record->GetProcessed()) << i << " " << trail_.str();
    }
  }

  void Finish() {
    Reopen();
    ASSERT_EQ(S_OK, database_->Close());
  }

  std::string Trail() const { return trail_.str(); }

 private:
  // Returns a uniform value in 0 to bound - 1. bound must be at least 1, which callers ensure by
  // returning early on an empty records_.
  uint32_t Pick(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(random_); }
  std::string Subject() {
    // One subject in four is up to 399 bytes and the rest up to 39, so rewrites both shrink and
    // grow records.
    return std::string(Pick(4) == 0 ? Pick(400) : Pick(40), static_cast<char>('a' + Pick(26)));
  }

  TesselPtr<TesselRec> Build(const ModelRecord& model) {
    auto record = MakeRecord(model.oeid, model.subject);
    record->SetDeleted(model.deleted);
    record->SetProcessed(model.processed);
    return record;
  }

  void Write(uint32_t number) {
    // The entry is marked written before the call, so the model already matches once the write
    // succeeds.
    records_[number].written = true;
    ASSERT_EQ(S_OK, database_->WriteRecord(number, Build(records_[number]).Get())) << trail_.str();
  }

  uint32_t NewEntry() {
    uint32_t number = 0;
    TesselPtr<TesselRec> fresh;
    EXPECT_EQ(S_OK, database_->NewRecord(&number, fresh.Receive())) << trail_.str();
    // New entries are numbered at the end, matching the vector's next index; nextId_ only grows,
    // so every oeid is unique and Find has exactly one match.
    EXPECT_EQ(records_.size(), number) << trail_.str();
    records_.push_back(ModelRecord{"id-" + std::to_string(nextId_++), Subject()});
    return number;
  }

  void Add() {
    trail_ << "add ";
    Write(NewEntry());
  }

  void AddTwoWriteFirst() {
    trail_ << "add2 ";
    const uint32_t first = NewEntry();
    const uint32_t second = NewEntry();
    Write(first);
    // Half the time the second entry stays unwritten, leaving an entry with no area after a
    // written one.
    if (Pick(2) == 0) Write(second);
  }

  void Rewrite() {
    if (records_.empty()) return;
    const uint32_t number = Pick(static_cast<uint32_t>(records_.size()));
    trail_ << "rewrite" << number << " ";
    records_[number].subject = Subject();
    records_[number].processed = Pick(2) == 0;
    Write(number);
  }

  void MarkDeleted() {
    if (records_.empty()) return;
    const uint32_t number = Pick(static_cast<uint32_t>(records_.size()));
    trail_ << "delete" << number << " ";
    records_[number].deleted = true;
    Write(number);
  }

  void Purge() {
    trail_ << "purge ";
    ASSERT_EQ(S_OK, database_->Purge()) << trail_.str();
    // Purge keeps survivors in their old order, and erase_if does the same to the model.
    std::erase_if(records_, [](const ModelRecord& r) { return r.deleted; });
  }

  void Remove() {
    if (records_.empty()) return;
    const uint32_t number = Pick(static_cast<uint32_t>(records_.size()));
    trail_ << "remove" << number << " ";
    ASSERT_EQ(S_OK, database_->RemoveRecord(number)) << trail_.str();
    // Later records move down one number in both the store and the model.
    records_.erase(records_.begin() + number);
  }

  void Reopen() {
    trail_ << "reopen ";
    ASSERT_EQ(S_OK, database_->Close()) << trail_.str();
    const Bytes file = ReadBytes(path_);
    // Layout is checked after every Close; the header-and-index snapshot and the count are then
    // kept for Abandon.
    CheckLayout(file);
    lastClosed_ = DiskStructure(file);
    lastClosedCount_ = U32At(file, 10);
    database_ = OpenStore(path_);
    Verify();
  }

  void Find() {
    if (records_.empty()) return;
    const uint32_t wanted = Pick(static_cast<uint32_t>(records_.size()));
    trail_ << "find" << wanted << " ";
    const ModelRecord& model = records_[wanted];
    uint32_t number = 0;
    TesselPtr<TesselRec> record;
    const HRESULT hr = database_->FindRecord(
        kOeid, model.oeid.data(), static_cast<uint32_t>(model.oeid.size()), &number, record.Receive());
    // The oeid exists only in the model until the record is written, so the store must not find
    // it.
    if (!model.written) {
      EXPECT_EQ(kNotFound, hr) << trail_.str();
      return;
    }
    ASSERT_EQ(S_OK, hr) << trail_.str();
    EXPECT_EQ(wanted, number) << trail_.str();
    EXPECT_EQ(model.subject, PropertyText(record.Get(), kSubject)) << trail_.str();
  }

  // Header (count and index offset) and index as bytes, with the index offset's target.
  static Bytes DiskStructure(const Bytes& file) {
    Bytes structure(file.begin(), file.begin() + 18);
    // The sums are 64-bit, so a count near 2^32 times 8 cannot wrap; the index is included only
    // when it lies wholly inside the file.
    const uint64_t offset = U32At(file, 14);
    const uint64_t length = static_cast<uint64_t>(U32At(file, 10)) * 8;
    if (offset + length <= file.size()) {
      structure.insert(structure.end(), file.begin() + static_cast<ptrdiff_t>(offset),
                       file.begin() + static_cast<ptrdiff_t>(offset + length));
    }
    return structure;
  }

  // No two areas (header, blobs, index) overlap and all lie inside the file.
  void CheckLayout(const Bytes& file) {
    std::vector<std::pair<uint64_t, uint64_t>> areas = {{0, 18}};
    const uint32_t count = U32At(file, 10);
    const uint64_t indexAt = U32At(file, 14);
    // The index is an area only when there are entries, and a zero-offset entry is a never-written
    // record with no area.
    if (count > 0) areas.emplace_back(indexAt, indexAt + count * 8ull);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t offset = U32At(file, indexAt + 8 * i);
      const uint64_t length = U32At(file, indexAt + 8 * i + 4);
      if (offset != 0) areas.emplace_back(offset, offset + length);
    }
    std::sort(areas.begin(), areas.end());
    // Sorted by start, each area must end inside the file and start no earlier than the previous
    // one ends; header (0,18), blob (18,58) and index (58,66) touch but pass.
    for (size_t i = 0; i < areas.size(); ++i) {
      ASSERT_LE(areas[i].second, file.size()) << trail_.str();
      if (i > 0) {
        ASSERT_LE(areas[i - 1].second, areas[i].first) << trail_.str();
      }
    }
  }

  std::mt19937 random_;
  std::string path_;
  TesselPtr<RDatabaseFile> database_;
  std::vector<ModelRecord> records_;
  uint32_t nextId_ = 0;
  Bytes lastClosed_;
  uint32_t lastClosedCount_ = 0;
  std::ostringstream trail_;
};

}  // namespace

TEST(DatabaseModel, RandomSessionsMatchTheModel) {
  // The test runs 24 seeds of 250 steps each.
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    IsolatedEnvironment env;
    StoreModel model(seed, env.Path("model.db"));
    for (int step = 0; step < 250; ++step) {
      model.Step(step);
      // An ASSERT in a helper only returns from that helper, so the loop checks for a fatal
      // failure itself and stops.
      if (::testing::Test::HasFatalFailure()) return;
    }
    model.Verify();
    model.Finish();
    if (::testing::Test::HasFailure()) return;
  }
}

// Sessions that end without Close leave the header and index of the last Close intact.
TEST(DatabaseModel, AbandonedSessionsLeaveTheLastClosedIndex) {
  for (uint32_t seed = 100; seed < 124; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    IsolatedEnvironment env;
    StoreModel model(seed, env.Path("model.db"));
    // A separate generator decides when to abandon, about once in 40 steps, without changing the
    // model's own random sequence.
    std::mt19937 when(seed);
    for (int step = 0; step < 250; ++step) {
      model.Step(step);
      if (when() % 40 == 0) model.Abandon();
      if (::testing::Test::HasFatalFailure()) return;
    }
    model.Finish();
    if (::testing::Test::HasFailure()) return;
  }
}
