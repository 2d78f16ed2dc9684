/*
 * Tests TesselRec, a record holding a type number, a 32-bit flag word, tag fields keyed by 32-bit
 * codes and properties keyed by numbers, each kept in first-set order. Serialise writes a 16-byte
 * little-endian header (type, total length, flags, 16-bit tag count, 16-bit property count), then
 * each tag and each property as key, length and data. Parse has to keep only the fields that lie
 * wholly inside both the buffer and the announced length. Header and AppendField build blobs by
 * hand, including ones whose counts or lengths are false.
 */
#include "reminders/TesselRec.h"

#include "reminders/tests/support/TesselFiles.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

using namespace tessel;

namespace {

// Builds the 16-byte header, with the two 16-bit counts written low byte first.
Bytes Header(uint32_t type, uint32_t length, uint32_t flags, uint16_t tags, uint16_t properties) {
  Bytes blob;
  AppendU32(&blob, type);
  AppendU32(&blob, length);
  AppendU32(&blob, flags);
  blob.push_back(static_cast<uint8_t>(tags));
  blob.push_back(static_cast<uint8_t>(tags >> 8));
  blob.push_back(static_cast<uint8_t>(properties));
  blob.push_back(static_cast<uint8_t>(properties >> 8));
  return blob;
}

// claimed lets a field announce a length other than its real data size, so blobs can overrun.
void AppendField(Bytes* blob, uint32_t key, const std::string& data,
                 std::optional<uint32_t> claimed = std::nullopt) {
  AppendU32(blob, key);
  AppendU32(blob, claimed.value_or(static_cast<uint32_t>(data.size())));
  blob->insert(blob->end(), data.begin(), data.end());
}

}  // namespace

TEST(TesselRec, SerialisesHeaderThenTagsThenPropertiesLittleEndian) {
  auto record = MakeRecord("abc", "xy");
  record->SetTagField(kViky, "k", 1);
  record->SetProcessed(true);
  record->SetDeleted(true);
  Bytes blob;
  ASSERT_EQ(S_OK, record->Serialise(&blob));
  // The length is 16 header bytes plus 8+3 for the oeid field, 8+1 for viky and 8+2 for property
  // 5001, giving 46. The flag bytes read 0x80000002.
  const Bytes expected = {
      0x88, 0x13, 0,   0,                                 // type 5000
      46,   0,    0,   0,                                 // total length
      0x02, 0,    0,   0x80,                              // processed and deleted
      2,    0,    1,   0,                                 // two tags, one property
      'd',  'i',  'e', 'o',  3, 0, 0, 0, 'a', 'b',  'c',  // 'oeid' stored as its 32-bit value
      'y',  'k',  'i', 'v',  1, 0, 0, 0, 'k', 0x89, 0x13, 0, 0, 2, 0, 0, 0, 'x', 'y'};  // property 5001
  EXPECT_EQ(expected, blob);
}

TEST(TesselRec, FieldsKeepFirstSetOrderAndReplaceInPlace) {
  TesselPtr<TesselRec> record;
  ASSERT_EQ(S_OK, TesselRec::Create(record.Receive()));
  const uint32_t codes[] = {TesselCode("aaaa"), TesselCode("bbbb"), TesselCode("cccc")};
  for (uint32_t code : codes) ASSERT_EQ(S_OK, record->SetTagField(code, "1", 1));
  // Replacing codes[1] with longer data keeps it at position 1 instead of moving it to the end.
  ASSERT_EQ(S_OK, record->SetTagField(codes[1], "longer", 6));
  ASSERT_EQ(3u, record->GetTagFieldCount());
  for (uint32_t position = 0; position < 3; ++position) {
    uint32_t code = 0;
    char buffer[16];
    uint32_t length = sizeof buffer;
    ASSERT_EQ(S_OK, record->GetTagFieldAt(position, &code, buffer, &length));
    EXPECT_EQ(codes[position], code) << position;
    EXPECT_EQ(position == 1 ? "longer" : "1", std::string(buffer, length)) << position;
  }
  uint32_t length = 0;
  // Position 3 is one past the last field.
  EXPECT_EQ(kInvalidArg, record->GetTagFieldAt(3, nullptr, nullptr, &length));

  ASSERT_EQ(S_OK, record->SetProperty(7, "p", 1));
  ASSERT_EQ(S_OK, record->SetProperty(8, "q", 1));
  EXPECT_EQ(S_OK, record->RemoveProperty(7));
  // A second removal finds nothing to remove.
  EXPECT_EQ(kNotFound, record->RemoveProperty(7));
  EXPECT_EQ("<missing>", PropertyText(record.Get(), 7));
  EXPECT_EQ("q", PropertyText(record.Get(), 8));

  // Reset sets the type and clears both tags and properties.
  record->Reset(42);
  EXPECT_EQ(42u, record->GetType());
  EXPECT_EQ(0u, record->GetTagFieldCount());
  EXPECT_EQ(0u, record->GetPropertyCount());
}

TEST(TesselRec, GetFieldHonoursTheCallersBuffer) {
  struct Case {
    const char* name;
    uint32_t room;
    HRESULT expected;
    uint32_t lengthAfter;
    std::string bufferAfter;  // nine bytes of the buffer afterwards ('#' untouched)
  };
  // With less room than the 4 data bytes, the call fails, reports the 4 needed and writes nothing.
  // Exactly 4 bytes of room copies the data with no NUL, and any room beyond that adds one NUL and
  // leaves the rest untouched.
  const Case cases[] = {
      {"smaller than the data", 3, kOutOfMemory, 4, "#########"},
      {"exactly the data, no NUL", 4, S_OK, 4, "data#####"},
      {"room for a NUL", 5, S_OK, 4, std::string("data\0####", 9)},
      {"much larger", 9, S_OK, 4, std::string("data\0####", 9)},
  };
  auto record = MakeRecord("", "");
  record->SetTagField(kViky, "data", 4);
  for (const Case& c : cases) {
    char buffer[9];
    std::memset(buffer, '#', sizeof buffer);
    // length goes in as the buffer's room and comes back as the data length.
    uint32_t length = c.room;
    EXPECT_EQ(c.expected, record->GetTagField(kViky, buffer, &length)) << c.name;
    EXPECT_EQ(c.lengthAfter, length) << c.name;
    EXPECT_EQ(0, std::memcmp(buffer, c.bufferAfter.data(), 9)) << c.name;
  }
  char buffer[8];
  uint32_t length = sizeof buffer;
  // Only viky was set, so oeid is absent.
  EXPECT_EQ(kNotFound, record->GetTagField(kOeid, buffer, &length));
  EXPECT_EQ(kNotFound, record->GetProperty(9999, buffer, &length));
}

TEST(TesselRec, FlagsAreSeparateBits) {
  auto record = MakeRecord("x", "y");
  record->SetSpareFlag(true);
  // Each setter touches only its own bit, so the spare flag alone equals kFlagSpare.
  EXPECT_EQ(TesselRec::kFlagSpare, record->GetFlags());
  record->SetProcessed(true);
  record->SetDeleted(true);
  record->SetSpareFlag(false);
  EXPECT_EQ(TesselRec::kFlagProcessed | TesselRec::kFlagDeleted, record->GetFlags());
  EXPECT_TRUE(record->GetProcessed());
  EXPECT_TRUE(record->GetDeleted());
  EXPECT_FALSE(record->GetSpareFlag());
  record->SetProcessed(false);
  EXPECT_EQ(TesselRec::kFlagDeleted, record->GetFlags());
}

TEST(TesselRec, ParseRoundTripsWhatSerialiseBuilt) {
  auto record = MakeRecord("entry-1", "subject");
  // Data with an embedded zero byte, and an empty property, must both survive the round trip.
  record->SetProperty(5003, "\x01\x02\x00\x03", 4);
  record->SetProperty(5008, "", 0);
  record->SetSpareFlag(true);
  Bytes blob;
  ASSERT_EQ(S_OK, record->Serialise(&blob));
  TesselPtr<TesselRec> parsed;
  ASSERT_EQ(S_OK, TesselRec::Create(parsed.Receive()));
  ASSERT_EQ(S_OK, parsed->Parse(blob.data(), blob.size()));
  Bytes again;
  ASSERT_EQ(S_OK, parsed->Serialise(&again));
  EXPECT_EQ(blob, again);
  EXPECT_EQ(blob.size(), parsed->GetBlobLength());
}

// Parsing keeps the fields that lie wholly inside the blob and stops at the first that
// does not; nothing is read past the given length.
TEST(TesselRec, ParseKeepsOnlyWholeFields) {
  struct Case {
    const char* name;
    Bytes blob;
    HRESULT expected;
    std::vector<std::string> tags;        // data of the tag fields kept, in order
    std::vector<std::string> properties;  // data of the property fields kept
  };
  // An announced length of 0 means the blob's real size is patched in at offset 4 once the fields
  // are added.
  auto build = [](uint16_t tags, uint16_t props, uint32_t announced, auto&& fill) {
    Bytes blob = Header(kApptType, announced, 0, tags, props);
    fill(&blob);
    if (announced == 0) PutU32(&blob, 4, static_cast<uint32_t>(blob.size()));
    return blob;
  };
  std::vector<Case> cases;
  cases.push_back({"well formed",
                   build(2, 1, 0,
                         [](Bytes* b) {
                           AppendField(b, 1, "one");
                           AppendField(b, 2, "two");
                           AppendField(b, 3, "three");
                         }),
                   S_OK,
                   {"one", "two"},
                   {"three"}});
  cases.push_back({"second tag overruns the blob",
                   build(2, 1, 0,
                         [](Bytes* b) {
                           AppendField(b, 1, "one");
                           AppendField(b, 2, "two", 1000);
                           AppendField(b, 3, "three");
                         }),
                   S_OK,
                   {"one"},
                   {}});
  // A length far past the blob's end means the field is dropped, and nothing after it is read.
  cases.push_back({"length field of 4 GiB",
                   build(1, 0, 0, [](Bytes* b) { AppendField(b, 1, "x", 0xFFFFFFFF); }),
                   S_OK,
                   {},
                   {}});
  // Parsing stops when the data runs out; tags come first, so the two present fields are taken as
  // tags.
  cases.push_back({"counts announce more fields than there are",
                   build(5, 5, 0,
                         [](Bytes* b) {
                           AppendField(b, 1, "one");
                           AppendField(b, 2, "two");
                         }),
                   S_OK,
                   {"one", "two"},
                   {}});
  // The second field has a key but only 4 of its 8 header bytes.
  cases.push_back({"field header cut in half",
                   build(2, 0, 0,
                         [](Bytes* b) {
                           AppendField(b, 1, "one");
                           AppendU32(b, 2);
                         }),
                   S_OK,
                   {"one"},
                   {}});
  // 27 is the 16 header bytes plus 8+3 for "one", so the "stale" field lies past the announced
  // length and is ignored although it is in the buffer.
  cases.push_back({"stale bytes after the announced length",
                   build(1, 1, 27,
                         [](Bytes* b) {
                           AppendField(b, 1, "one");
                           AppendField(b, 2, "stale");
                         }),
                   S_OK,
                   {"one"},
                   {}});
  // The buffer end is the limit here: "two" claims 100 bytes but only 3 follow.
  cases.push_back({"announced length larger than the blob",
                   build(1, 1, 5000,
                         [](Bytes* b) {
                           AppendField(b, 1, "one");
                           AppendField(b, 2, "two", 100);
                         }),
                   S_OK,
                   {"one"},
                   {}});
  cases.push_back({"key set twice keeps its first place and last data",
                   build(3, 0, 0,
                         [](Bytes* b) {
                           AppendField(b, 1, "a");
                           AppendField(b, 2, "b");
                           AppendField(b, 1, "c");
                         }),
                   S_OK,
                   {"c", "b"},
                   {}});
  // Three bytes cannot hold a 16-byte header, so the whole parse fails.
  cases.push_back({"shorter than a header", Bytes{1, 2, 3}, kInvalidData, {}, {}});

  for (const Case& c : cases) {
    // Each blob in its own allocation of exactly its size, so a read past it is caught.
    auto* exact = new uint8_t[c.blob.size()];
    std::memcpy(exact, c.blob.data(), c.blob.size());
    TesselPtr<TesselRec> record;
    ASSERT_EQ(S_OK, TesselRec::Create(record.Receive()));
    EXPECT_EQ(c.expected, record->Parse(exact, c.blob.size())) << c.name;
    delete[] exact;
    std::vector<std::string> tags;
    for (uint32_t i = 0; i < record->GetTagFieldCount(); ++i) {
      char buffer[64];
      uint32_t length = sizeof buffer;
      ASSERT_EQ(S_OK, record->GetTagFieldAt(i, nullptr, buffer, &length)) << c.name;
      tags.emplace_back(buffer, length);
    }
    EXPECT_EQ(c.tags, tags) << c.name;
    std::vector<std::string> properties;
    // Only ids 1 to 3 are looked up, because these cases use no other property keys.
    for (uint32_t id = 1; id <= 3; ++id) {
      const std::string text = PropertyText(record.Get(), id);
      if (text != "<missing>") properties.push_back(text);
    }
    EXPECT_EQ(c.properties, properties) << c.name;
  }
}

TEST(TesselRec, RefusesMoreFieldsThanTheBlobCanCount) {
  Bytes blob = Header(kApptType, 0, 0, 0, 0xFFFF);
  // Fills the 16-bit property count to its limit of 65535, using ids 0 to 0xFFFE with empty data
  // at 8 bytes each.
  for (uint32_t id = 0; id < 0xFFFF; ++id) AppendField(&blob, id, "");
  PutU32(&blob, 4, static_cast<uint32_t>(blob.size()));
  TesselPtr<TesselRec> record;
  ASSERT_EQ(S_OK, TesselRec::Create(record.Receive()));
  ASSERT_EQ(S_OK, record->Parse(blob.data(), blob.size()));
  ASSERT_EQ(0xFFFFu, record->GetPropertyCount());
  // A new id would make 65536 properties, which the count field cannot hold.
  EXPECT_EQ(kInvalidArg, record->SetProperty(0xFFFF, nullptr, 0));
  // Replacing an existing id adds no field, so it is allowed, and the blob grows only by the 7
  // data bytes.
  EXPECT_EQ(S_OK, record->SetProperty(5, "replace", 7));
  Bytes again;
  ASSERT_EQ(S_OK, record->Serialise(&again));
  EXPECT_EQ(blob.size() + 7, again.size());
  // Bytes 14 and 15 of the header hold the property count.
  EXPECT_EQ(0xFFFFu, static_cast<uint32_t>(again[14] | (again[15] << 8)));
  // Null data with a nonzero length is refused.
  EXPECT_EQ(kInvalidArg, record->SetTagField(1, nullptr, 3));
}
