/*
 * Builds record stores and records for tests and lets them read or patch the raw file. A test
 * creates or opens a store, adds records made by MakeRecord through AddRecord, then reads the file
 * with ReadBytes, changes it with PutU32 or AppendU32, writes it back with WriteBytes and reopens
 * it. The EXPECT checks inside the helpers fail the calling test without stopping it.
 */
#pragma once
// Helpers for the record store tests: raw file bytes, little-endian reads, and records
// built from plain strings.
#include "reminders/RDatabaseFile.h"
#include "reminders/TesselPtr.h"
#include "reminders/TesselRec.h"
#include "reminders/TesselStatus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOeid = TesselCode("oeid");
constexpr uint32_t kViky = TesselCode("viky");
constexpr uint32_t kApptType = 5000;
constexpr uint32_t kSubject = 5001;

// A missing or unreadable file yields an empty vector, since the stream then delivers no
// characters.
inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t U32At(const Bytes& bytes, size_t offset) {
  // Out of range it returns a fixed marker value instead of reading past the end. Bytes 01 02 03
  // 04 at the offset read as 0x04030201.
  if (offset + 4 > bytes.size()) return 0xDEADBEEF;
  return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8) |
         (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

// Writes the low byte first, mirroring U32At; the caller must keep offset + 4 within the vector,
// since nothing here grows it.
inline void PutU32(Bytes* bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) (*bytes)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

inline void AppendU32(Bytes* bytes, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

inline TesselPtr<TesselRec> MakeRecord(const std::string& oeid, const std::string& subject,
                                       uint32_t type = kApptType) {
  TesselPtr<TesselRec> record;
  EXPECT_EQ(S_OK, TesselRec::Create(record.Receive()));
  record->Reset(type);
  // An empty oeid leaves the record without that tag field.
  if (!oeid.empty()) record->SetTagField(kOeid, oeid.data(), static_cast<uint32_t>(oeid.size()));
  record->SetProperty(kSubject, subject.data(), static_cast<uint32_t>(subject.size()));
  return record;
}

inline std::string TagText(TesselRec* record, uint32_t code) {
  char buffer[4096];
  // Length goes in as the buffer's capacity and comes back as the number of bytes filled.
  uint32_t length = sizeof buffer;
  if (FAILED(record->GetTagField(code, buffer, &length))) return "<missing>";
  return std::string(buffer, length);
}

inline std::string PropertyText(TesselRec* record, uint32_t id) {
  char buffer[4096];
  uint32_t length = sizeof buffer;
  if (FAILED(record->GetProperty(id, buffer, &length))) return "<missing>";
  return std::string(buffer, length);
}

inline uint32_t BlobLength(TesselRec* record) {
  Bytes blob;
  EXPECT_EQ(S_OK, record->Serialise(&blob));
  return static_cast<uint32_t>(blob.size());
}

inline TesselPtr<RDatabaseFile> OpenStore(const std::string& path,
                                          uint32_t access = RDatabaseFile::kAccessReadWrite) {
  TesselPtr<RDatabaseFile> database;
  EXPECT_EQ(S_OK, GetTesselDatabase(database.Receive()));
  EXPECT_EQ(S_OK, database->Init(path, access));
  EXPECT_EQ(S_OK, database->Open());
  return database;
}

inline TesselPtr<RDatabaseFile> CreateStore(const std::string& path) {
  TesselPtr<RDatabaseFile> database;
  EXPECT_EQ(S_OK, GetTesselDatabase(database.Receive()));
  EXPECT_EQ(S_OK, database->Init(path, RDatabaseFile::kAccessReadWrite));
  // Open follows Create, so the returned store is ready in the same way as one from OpenStore.
  EXPECT_EQ(S_OK, database->Create());
  EXPECT_EQ(S_OK, database->Open());
  return database;
}

// Appends a record and writes it; returns its number.
inline uint32_t AddRecord(RDatabaseFile* database, TesselRec* content) {
  uint32_t number = 0;
  TesselPtr<TesselRec> fresh;
  EXPECT_EQ(S_OK, database->NewRecord(&number, fresh.Receive()));
  // Content is written under the number NewRecord reserved, so the record stored is content, not
  // the one NewRecord handed back.
  EXPECT_EQ(S_OK, database->WriteRecord(number, content));
  return number;
}
