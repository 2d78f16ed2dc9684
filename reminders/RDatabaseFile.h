#pragma once
// The reminder store's file: an 18-byte header ("TSSL", "bdst", version 256, record count,
// index offset), record blobs wherever they were placed, and an index of (offset, reserved
// length) pairs that is kept in memory while the file is open and written only by Close.
// Release without Close drops what changed since the last Close, as a crash would.
// Not thread-safe: one thread uses an object at a time.
#include "platform/WinTypes.h"
#include "reminders/TesselRec.h"

#include <cstdint>
#include <string>
#include <vector>

class RDatabaseFile {
 public:
  static constexpr uint32_t kAccessRead = 1;
  static constexpr uint32_t kAccessWrite = 2;
  static constexpr uint32_t kAccessReadWrite = kAccessRead | kAccessWrite;
  static constexpr uint32_t kHeaderSize = 18;
  static constexpr uint32_t kIndexEntrySize = 8;
  // Zero bytes appended before a blob that goes to the end of the file (except record 0).
  static constexpr uint32_t kAppendPadding = 128;

  // The factory: a new closed object holding one reference; kOutOfMemory on failure.
  friend HRESULT GetTesselDatabase(RDatabaseFile** out);

  uint32_t AddRef();
  uint32_t Release();

  // Stores the path and the access mode (kAccessRead or kAccessReadWrite); touches no file.
  HRESULT Init(const std::string& path, uint32_t access);
  // Reads the header and the index. Fails with the file error when the file is missing,
  // and with kInvalidData when the header or the index does not lie inside the file.
  HRESULT Open();
  // Writes the index and the header and closes the file; S_OK when it was not open.
  HRESULT Close();
  // Creates or truncates the file with a header for an empty store; leaves it closed.
  HRESULT Create();
  // Discards the file and starts an empty one, open.
  HRESULT Reset();
  // Drops every record whose deleted flag is set; their bytes stay behind as gaps.
  HRESULT Purge();

  HRESULT GetRecordCount(uint32_t* count) const;
  HRESULT NewRecord(uint32_t* number, TesselRec** record);
  HRESULT RemoveRecord(uint32_t number);
  HRESULT GetRecord(uint32_t number, TesselRec** record);
  // The first record, in index order, with a tag field `code` holding exactly these bytes;
  // kNotFound when none does. `record` may be null when only the number is wanted.
  HRESULT FindRecord(uint32_t code, const void* data, uint32_t length, uint32_t* number, TesselRec** record);
  HRESULT WriteRecord(uint32_t number, TesselRec* record);

  bool IsOpen() const { return fd_ >= 0; }

 private:
  struct IndexEntry {
    uint32_t offset = 0;  // 0: never placed
    uint32_t length = 0;  // bytes reserved
  };
  // A record's tag fields as stored in its blob, loaded by the first search that needs it.
  struct TagCache {
    bool loaded = false;
    uint16_t count = 0;
    std::vector<uint8_t> tags;
  };

  RDatabaseFile() = default;
  ~RDatabaseFile();
  RDatabaseFile(const RDatabaseFile&) = delete;
  RDatabaseFile& operator=(const RDatabaseFile&) = delete;

  void Discard();
  HRESULT FileSize(uint64_t* size) const;
  HRESULT ReadAt(uint64_t offset, void* data, size_t length) const;
  HRESULT WriteAt(uint64_t offset, const void* data, size_t length) const;
  HRESULT ReadBlob(const IndexEntry& entry, size_t atMost);
  HRESULT LoadTagCache(uint32_t number);
  void SetTagCache(uint32_t number, const uint8_t* blob, size_t length);
  bool MatchesTag(const TagCache& cache, uint32_t code, const void* data, uint32_t length) const;

  // Start of the next taken area after `offset` (another blob, or the index that the
  // header on disk points at), or the end of the file.
  uint64_t Boundary(const std::vector<uint64_t>& starts, uint64_t offset, uint64_t fileSize) const;
  std::vector<uint64_t> TakenStarts() const;
  // Largest end of a taken area, at least the header's end.
  uint64_t EndOfData() const;
  uint64_t GapSearch(uint64_t length, uint64_t fileSize) const;

  uint32_t refs_ = 1;
  std::string path_;
  uint32_t access_ = kAccessReadWrite;
  int fd_ = -1;
  uint8_t signature_[10] = {};  // magic, type and version as read, written back unchanged
  uint32_t indexOffset_ = 0;
  std::vector<IndexEntry> index_;
  std::vector<TagCache> cache_;
  std::vector<uint8_t> readBuffer_;
  bool indexMoved_ = false;
  // Where the header on disk points: that area stays taken until Close writes a new one.
  uint32_t diskIndexOffset_ = 0;
  uint64_t diskIndexLength_ = 0;
};

HRESULT GetTesselDatabase(RDatabaseFile** out);
