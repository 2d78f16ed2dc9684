/*
 * Implements the reminder store's file on a POSIX descriptor. Init records the path and mode, and
 * Open reads the header and index into memory. Record calls then read and write blobs directly
 * with pread and pwrite, and Close writes the index and header back. WriteRecord keeps a blob in
 * its own area when it fits; otherwise TakenStarts, Boundary and GapSearch find a gap, or the blob
 * is appended at the end of the file. Each record has a TagCache that holds the tag bytes of its
 * blob, so FindRecord can match records without parsing them; every write refreshes it. The object
 * is reference counted and deletes itself on its last Release, and its destructor discards all
 * state without writing.
 */
#include "reminders/RDatabaseFile.h"

#include "reminders/TesselBytes.h"
#include "reminders/TesselStatus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

using namespace tessel;

namespace {
// The ten signature bytes Create writes into a new file; Open copies whatever the file holds into
// signature_ instead, and Close writes that back.
constexpr uint8_t kNewSignature[10] = {'T', 'S', 'S', 'L', 'b', 'd', 's', 't', 0x00, 0x01};
// Record offsets, lengths and the count are 32-bit in the file.
constexpr uint64_t kMaxFileOffset = UINT32_MAX;
}  // namespace

HRESULT GetTesselDatabase(RDatabaseFile** out) {
  // A null out-pointer gives kInvalidArg.
  if (out == nullptr) return kInvalidArg;
  *out = new (std::nothrow) RDatabaseFile();
  return *out != nullptr ? S_OK : kOutOfMemory;
}

RDatabaseFile::~RDatabaseFile() { Discard(); }

uint32_t RDatabaseFile::AddRef() { return ++refs_; }

uint32_t RDatabaseFile::Release() {
  const uint32_t left = --refs_;
  // The object deletes itself at zero, so the caller's pointer must not be used after its last
  // Release.
  if (left == 0) delete this;
  return left;
}

// The descriptor is closed without writing anything, and shrink_to_fit hands the buffers' memory
// back. path_ and access_ are kept, so Open can follow.
void RDatabaseFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  index_.clear();
  index_.shrink_to_fit();
  cache_.clear();
  cache_.shrink_to_fit();
  readBuffer_.clear();
  readBuffer_.shrink_to_fit();
  indexOffset_ = 0;
  indexMoved_ = false;
  diskIndexOffset_ = 0;
  diskIndexLength_ = 0;
}

HRESULT RDatabaseFile::Init(const std::string& path, uint32_t access) {
  // A path with an embedded NUL is rejected because open() would read only up to the NUL; an
  // object that is already open cannot be given a new path.
  if (fd_ >= 0 || path.empty() || path.find('\0') != std::string::npos) return kInvalidArg;
  // Write-only access is not accepted.
  if (access != kAccessRead && access != kAccessReadWrite) return kInvalidArg;
  try {
    path_ = path;
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  access_ = access;
  return S_OK;
}

HRESULT RDatabaseFile::FileSize(uint64_t* size) const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return StatusFromErrno(errno);
  *size = static_cast<uint64_t>(info.st_size);
  return S_OK;
}

HRESULT RDatabaseFile::ReadAt(uint64_t offset, void* data, size_t length) const {
  auto* p = static_cast<uint8_t*>(data);
  // pread may return fewer bytes than asked, so the loop continues from where it stopped;
  // interrupted calls are retried.
  while (length > 0) {
    const ssize_t got = ::pread(fd_, p, length, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return StatusFromErrno(errno);
    }
    // The file ends before what the header or index promised.
    if (got == 0) return kInvalidData;
    p += got;
    offset += static_cast<uint64_t>(got);
    length -= static_cast<size_t>(got);
  }
  return S_OK;
}

HRESULT RDatabaseFile::WriteAt(uint64_t offset, const void* data, size_t length) const {
  const auto* p = static_cast<const uint8_t*>(data);
  // Same loop as ReadAt for short and interrupted writes.
  while (length > 0) {
    const ssize_t put = ::pwrite(fd_, p, length, static_cast<off_t>(offset));
    if (put < 0) {
      if (errno == EINTR) continue;
      return StatusFromErrno(errno);
    }
    p += put;
    offset += static_cast<uint64_t>(put);
    length -= static_cast<size_t>(put);
  }
  return S_OK;
}

HRESULT RDatabaseFile::Open() {
  if (path_.empty() || fd_ >= 0) return kInvalidArg;
  // Only write access opens the file for reading and writing; the descriptor is not inherited
  // across exec.
  const int flags = ((access_ & kAccessWrite) != 0 ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  fd_ = ::open(path_.c_str(), flags);
  if (fd_ < 0) return StatusFromErrno(errno);

  HRESULT hr = S_OK;
  uint64_t size = 0;
  uint8_t header[kHeaderSize];
  // A file shorter than the header fails in ReadAt with kInvalidData.
  if (SUCCEEDED(hr = FileSize(&size)) && SUCCEEDED(hr = ReadAt(0, header, sizeof header))) {
    std::memcpy(signature_, header, sizeof signature_);
    // Header layout: 10 signature bytes, the record count at byte 10 and the index offset at byte
    // 14.
    const uint32_t count = LoadU32(header + 10);
    indexOffset_ = LoadU32(header + 14);
    // The size is computed in 64 bits so count*8 cannot overflow.
    const uint64_t indexBytes = static_cast<uint64_t>(count) * kIndexEntrySize;
    // The index must lie after the header and inside the file: with 3 entries at offset 100, the
    // file needs at least 124 bytes.
    if (count != 0 && (indexOffset_ < kHeaderSize || indexOffset_ + indexBytes > size)) {
      hr = kInvalidData;
    }
    if (SUCCEEDED(hr) && count != 0) {
      std::vector<uint8_t> raw;
      try {
        raw.resize(static_cast<size_t>(indexBytes));
        index_.resize(count);
        cache_.resize(count);
      } catch (const std::bad_alloc&) {
        hr = kOutOfMemory;
      }
      if (SUCCEEDED(hr)) hr = ReadAt(indexOffset_, raw.data(), raw.size());
      for (uint32_t i = 0; SUCCEEDED(hr) && i < count; ++i) {
        IndexEntry& entry = index_[i];
        entry.offset = LoadU32(raw.data() + i * kIndexEntrySize);
        entry.length = LoadU32(raw.data() + i * kIndexEntrySize + 4);
        // Offset and length both 0 mean a record never written; an offset of 0 with a nonzero
        // length fails the check below.
        const bool unplaced = entry.offset == 0 && entry.length == 0;
        // A blob over the header or past the end would send later writes astray.
        if (!unplaced &&
            (entry.offset < kHeaderSize || static_cast<uint64_t>(entry.offset) + entry.length > size)) {
          hr = kInvalidData;
        }
      }
    }
    if (SUCCEEDED(hr)) {
      // The header on disk points here, so this area counts as taken until Close writes a new
      // index.
      diskIndexOffset_ = count != 0 ? indexOffset_ : 0;
      diskIndexLength_ = count != 0 ? indexBytes : 0;
    }
  }
  // After any failure the object is closed and empty again.
  if (FAILED(hr)) Discard();
  return hr;
}

HRESULT RDatabaseFile::Close() {
  if (fd_ < 0) return S_OK;
  HRESULT hr = S_OK;
  // A read-only store is just closed.
  if ((access_ & kAccessWrite) != 0) {
    const uint32_t count = static_cast<uint32_t>(index_.size());
    const uint64_t indexBytes = static_cast<uint64_t>(count) * kIndexEntrySize;
    uint64_t offset = 0;
    if (count != 0) {
      // An index that grew past its old area would run over whatever follows it.
      const bool inPlace = indexOffset_ != 0 && !indexMoved_ && indexOffset_ == diskIndexOffset_ &&
                           indexBytes <= diskIndexLength_;
      // Otherwise the index goes after every blob and the old index area. An index of 10 entries
      // (80 bytes) that grew to 11 (88 bytes) no longer fits and is moved.
      offset = inPlace ? indexOffset_ : EndOfData();
      // The header stores the index offset in 32 bits.
      if (offset + indexBytes > kMaxFileOffset) hr = kFileTooLarge;
      std::vector<uint8_t> raw;
      if (SUCCEEDED(hr)) {
        try {
          raw.resize(static_cast<size_t>(indexBytes));
        } catch (const std::bad_alloc&) {
          hr = kOutOfMemory;
        }
      }
      if (SUCCEEDED(hr)) {
        for (uint32_t i = 0; i < count; ++i) {
          StoreU32(raw.data() + i * kIndexEntrySize, index_[i].offset);
          StoreU32(raw.data() + i * kIndexEntrySize + 4, index_[i].length);
        }
        hr = WriteAt(offset, raw.data(), raw.size());
      }
    }
    // With no records, the header is written with count 0 and offset 0.
    if (SUCCEEDED(hr)) {
      uint8_t header[kHeaderSize];
      std::memcpy(header, signature_, sizeof signature_);
      StoreU32(header + 10, count);
      StoreU32(header + 14, static_cast<uint32_t>(offset));
      hr = WriteAt(0, header, sizeof header);
    }
  }
  // A close error is reported only when nothing failed before; Discard runs either way, so even a
  // failed Close leaves the object closed.
  if (::close(std::exchange(fd_, -1)) != 0 && SUCCEEDED(hr)) hr = StatusFromErrno(errno);
  Discard();
  return hr;
}

HRESULT RDatabaseFile::Create() {
  if (path_.empty() || fd_ >= 0) return kInvalidArg;
  // O_TRUNC empties an existing file; a new one is readable and writable by its owner only.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return StatusFromErrno(errno);
  uint8_t header[kHeaderSize] = {};
  std::memcpy(header, kNewSignature, sizeof kNewSignature);
  // fd_ is lent to WriteAt and reset, so the object stays closed.
  fd_ = fd;
  HRESULT hr = WriteAt(0, header, sizeof header);
  fd_ = -1;
  if (::close(fd) != 0 && SUCCEEDED(hr)) hr = StatusFromErrno(errno);
  return hr;
}

HRESULT RDatabaseFile::Reset() {
  if (path_.empty()) return kInvalidArg;
  // In-memory changes are dropped without being written.
  Discard();
  // A file that is already missing is not an error.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return StatusFromErrno(errno);
  HRESULT hr = Create();
  if (SUCCEEDED(hr)) hr = Open();
  return hr;
}

HRESULT RDatabaseFile::Purge() {
  if (fd_ < 0) return kNotOpen;
  HRESULT hr = S_OK;
  for (size_t i = 0; i < index_.size();) {
    const IndexEntry entry = index_[i];
    uint8_t header[TesselRec::kHeaderSize];
    // A record never placed has no header to read a flag from, so it is kept.
    if (entry.offset == 0) {
      ++i;
      continue;
    }
    // A record that cannot be read is kept: purging must not drop what it cannot see.
    const HRESULT read =
        entry.length < sizeof header ? kInvalidData : ReadAt(entry.offset, header, sizeof header);
    if (FAILED(read)) {
      // Only the first read error is returned; purging goes on past it.
      if (SUCCEEDED(hr)) hr = read;
      ++i;
      continue;
    }
    // The flags word sits at byte 8 of the record header.
    if ((LoadU32(header + 8) & TesselRec::kFlagDeleted) != 0) {
      // i is not advanced because the next entry shifts into slot i; every later record number
      // drops by one. indexMoved_ makes Close write the index after the data instead of in place.
      index_.erase(index_.begin() + static_cast<ptrdiff_t>(i));
      cache_.erase(cache_.begin() + static_cast<ptrdiff_t>(i));
      indexMoved_ = true;
    } else {
      ++i;
    }
  }
  return hr;
}

HRESULT RDatabaseFile::GetRecordCount(uint32_t* count) const {
  if (count == nullptr) return kInvalidArg;
  *count = static_cast<uint32_t>(index_.size());
  return S_OK;
}

HRESULT RDatabaseFile::NewRecord(uint32_t* number, TesselRec** record) {
  if (number == nullptr || record == nullptr) return kInvalidArg;
  *record = nullptr;
  if (fd_ < 0) return kNotOpen;
  // The index must still fit below the 32-bit offset limit.
  if ((index_.size() + 1) * kIndexEntrySize + kHeaderSize > kMaxFileOffset) return kFileTooLarge;
  TesselRec* created = nullptr;
  HRESULT hr = TesselRec::Create(&created);
  if (FAILED(hr)) return hr;
  try {
    index_.push_back(IndexEntry{});
    cache_.push_back(TagCache{});
  } catch (const std::bad_alloc&) {
    // If only the index grew, it is shrunk back so both vectors keep one entry per record.
    if (index_.size() > cache_.size()) index_.pop_back();
    created->Release();
    return kOutOfMemory;
  }
  *number = static_cast<uint32_t>(index_.size() - 1);
  *record = created;
  return S_OK;
}

HRESULT RDatabaseFile::RemoveRecord(uint32_t number) {
  if (fd_ < 0) return kNotOpen;
  if (number >= index_.size()) return kBadRecordIndex;
  // Later record numbers drop by one; the blob's bytes stay in the file.
  index_.erase(index_.begin() + number);
  cache_.erase(cache_.begin() + number);
  return S_OK;
}

HRESULT RDatabaseFile::ReadBlob(const IndexEntry& entry, size_t atMost) {
  const size_t length = std::min<size_t>(entry.length, atMost);
  try {
    // readBuffer_ is shared, so each read overwrites what the last one left.
    readBuffer_.resize(length);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return ReadAt(entry.offset, readBuffer_.data(), length);
}

HRESULT RDatabaseFile::GetRecord(uint32_t number, TesselRec** record) {
  if (record == nullptr) return kInvalidArg;
  *record = nullptr;
  if (fd_ < 0) return kNotOpen;
  if (number >= index_.size()) return kBadRecordIndex;
  TesselRec* created = nullptr;
  // On success the caller owns the one reference and must Release it.
  HRESULT hr = TesselRec::Create(&created);
  if (FAILED(hr)) return hr;
  const IndexEntry& entry = index_[number];
  // A record that was never written reads as an empty one.
  if (entry.offset != 0) {
    hr = ReadBlob(entry, SIZE_MAX);
    // The record is parsed from the shared buffer right after it is read, before another read can
    // overwrite it.
    if (SUCCEEDED(hr)) hr = created->Parse(readBuffer_.data(), readBuffer_.size());
  }
  if (FAILED(hr)) {
    created->Release();
    return hr;
  }
  *record = created;
  return S_OK;
}

void RDatabaseFile::SetTagCache(uint32_t number, const uint8_t* blob, size_t length) {
  TagCache& cache = cache_[number];
  cache.loaded = true;
  cache.count = 0;
  cache.tags.clear();
  // A blob shorter than a record header caches as loaded with no tags, so it matches nothing.
  if (length < TesselRec::kHeaderSize) return;
  const uint32_t announced = LoadU32(blob + 4);
  // The length the blob announces at byte 4 bounds the scan only when it lies between the header
  // size and the blob's length: an announced 40 in a 64-byte blob limits the scan to 40, while 100
  // leaves it at 64.
  const size_t limit = announced >= TesselRec::kHeaderSize && announced < length ? announced : length;
  uint32_t whole = 0;
  // The field count at bytes 12 and 13 goes to SkipFields, whose returned end bounds the copied
  // tag bytes and whose whole count becomes the cached count.
  const size_t end = SkipFields(blob, limit, TesselRec::kHeaderSize, LoadU16(blob + 12), &whole);
  try {
    cache.tags.assign(blob + TesselRec::kHeaderSize, blob + end);
    cache.count = static_cast<uint16_t>(whole);
  } catch (const std::bad_alloc&) {
    // Without a copy the record is read again by the next search.
    cache.loaded = false;
  }
}

HRESULT RDatabaseFile::LoadTagCache(uint32_t number) {
  TagCache& cache = cache_[number];
  if (cache.loaded) return S_OK;
  const IndexEntry& entry = index_[number];
  // A record never written caches as empty.
  if (entry.offset == 0) {
    SetTagCache(number, nullptr, 0);
    return S_OK;
  }
  HRESULT hr = ReadBlob(entry, SIZE_MAX);
  if (FAILED(hr)) return hr;
  // A blob too short for a header gives kInvalidData, so FindRecord skips the record.
  if (readBuffer_.size() < TesselRec::kHeaderSize) return kInvalidData;
  SetTagCache(number, readBuffer_.data(), readBuffer_.size());
  // loaded is false here only when copying the tags ran out of memory.
  return cache.loaded ? S_OK : kOutOfMemory;
}

bool RDatabaseFile::MatchesTag(const TagCache& cache, uint32_t code, const void* data,
                               uint32_t length) const {
  // A key stored twice reads as its last value, as Parse leaves it.
  const uint8_t* match = nullptr;
  uint32_t matchLength = 0;
  size_t offset = 0;
  // Each field is a 4-byte code, a 4-byte size and size bytes of data, so a 2-byte field is
  // followed by the next field 10 bytes on.
  for (uint32_t i = 0; i < cache.count; ++i) {
    const uint32_t size = LoadU32(cache.tags.data() + offset + 4);
    if (LoadU32(cache.tags.data() + offset) == code) {
      match = cache.tags.data() + offset + 8;
      matchLength = size;
    }
    offset += 8 + static_cast<size_t>(size);
  }
  // A zero-length search matches only a zero-length field.
  return match != nullptr && matchLength == length && (length == 0 || std::memcmp(match, data, length) == 0);
}

HRESULT RDatabaseFile::FindRecord(uint32_t code, const void* data, uint32_t length, uint32_t* number,
                                  TesselRec** record) {
  // Null data is allowed only with length 0.
  if (number == nullptr || (data == nullptr && length > 0)) return kInvalidArg;
  if (record != nullptr) *record = nullptr;
  if (fd_ < 0) return kNotOpen;
  for (uint32_t i = 0; i < index_.size(); ++i) {
    // A record that cannot be read matches nothing; the search goes on.
    if (FAILED(LoadTagCache(i))) continue;
    if (!MatchesTag(cache_[i], code, data, length)) continue;
    if (record != nullptr) {
      // A match is read again in full and parsed into a new record.
      HRESULT hr = GetRecord(i, record);
      if (FAILED(hr)) return hr;
    }
    *number = i;
    return S_OK;
  }
  return kNotFound;
}

std::vector<uint64_t> RDatabaseFile::TakenStarts() const {
  std::vector<uint64_t> starts;
  starts.reserve(index_.size() + 1);
  for (const IndexEntry& entry : index_) {
    // Records never placed have no area.
    if (entry.offset != 0) starts.push_back(entry.offset);
  }
  // The area the header on disk points at counts as taken too.
  if (diskIndexLength_ != 0) starts.push_back(diskIndexOffset_);
  // Sorted for the binary search in Boundary.
  std::sort(starts.begin(), starts.end());
  return starts;
}

uint64_t RDatabaseFile::Boundary(const std::vector<uint64_t>& starts, uint64_t offset,
                                 uint64_t fileSize) const {
  // upper_bound gives the first start strictly after offset, which is the end of the free space
  // following the area that begins at offset.
  auto next = std::upper_bound(starts.begin(), starts.end(), offset);
  return next != starts.end() ? *next : fileSize;
}

uint64_t RDatabaseFile::EndOfData() const {
  uint64_t end = kHeaderSize;
  for (const IndexEntry& entry : index_) {
    // Reserved lengths are used, so the end includes room a blob kept after shrinking.
    if (entry.offset != 0) end = std::max<uint64_t>(end, static_cast<uint64_t>(entry.offset) + entry.length);
  }
  if (diskIndexLength_ != 0) end = std::max<uint64_t>(end, diskIndexOffset_ + diskIndexLength_);
  return end;
}

// First fit in index order: a blob at 100 reserving 50 with the next area at 200 leaves 50 free
// bytes at 150, which a 40-byte blob takes. Space after the last area up to the file's end counts
// as free too.
uint64_t RDatabaseFile::GapSearch(uint64_t length, uint64_t fileSize) const {
  const std::vector<uint64_t> starts = TakenStarts();
  for (const IndexEntry& entry : index_) {
    // A record never placed has no area, and the one before the first blob is the header.
    if (entry.offset == 0) continue;
    const uint64_t start = static_cast<uint64_t>(entry.offset) + entry.length;
    const uint64_t end = Boundary(starts, entry.offset, fileSize);
    if (end > start && end - start >= length) return start;
  }
  // Without a gap, the blob goes after everything taken.
  return EndOfData();
}

HRESULT RDatabaseFile::WriteRecord(uint32_t number, TesselRec* record) {
  if (record == nullptr) return kInvalidArg;
  if (fd_ < 0) return kNotOpen;
  if ((access_ & kAccessWrite) == 0) return kAccessDenied;
  if (number >= index_.size()) return kBadRecordIndex;

  std::vector<uint8_t> blob;
  // Serialising first means a failure leaves file and index unchanged.
  HRESULT hr = record->Serialise(&blob);
  if (FAILED(hr)) return hr;
  uint64_t fileSize = 0;
  if (FAILED(hr = FileSize(&fileSize))) return hr;

  const uint64_t n = blob.size();
  const IndexEntry entry = index_[number];
  uint64_t place = entry.offset;
  uint64_t reserved = entry.length;
  uint32_t indexOffset = indexOffset_;
  // The newest record, never placed, is appended at the end of the file. An index lying before
  // that point is dropped from indexOffset, which makes Close write it after the data.
  if (entry.offset == 0 && number + 1 == index_.size()) {
    place = fileSize;
    reserved = n;
    if (indexOffset != 0 && indexOffset < place) indexOffset = 0;
  } else if (entry.offset == 0) {
    place = GapSearch(n, fileSize);
    reserved = n;
  } else if (entry.length < n) {
    const uint64_t boundary = Boundary(TakenStarts(), entry.offset, fileSize);
    if (boundary != fileSize && boundary - entry.offset < n) place = GapSearch(n, fileSize);
    reserved = n;
  }
  // Both the blob and its reservation must end below the 32-bit offset limit.
  if (place + std::max(n, reserved) > kMaxFileOffset) return kFileTooLarge;
  // A blob written over the index's start clears indexOffset, so Close will not write the index in
  // place.
  if (indexOffset != 0 && place <= indexOffset && indexOffset <= place + n) indexOffset = 0;

  // Appends other than record 0 first write kAppendPadding zero bytes at the same offset the blob
  // then overwrites, so the file ends at least that far past its old end.
  if (number != 0 && place == fileSize) {
    static constexpr uint8_t kZeros[kAppendPadding] = {};
    if (FAILED(hr = WriteAt(fileSize, kZeros, sizeof kZeros))) return hr;
  }
  if (FAILED(hr = WriteAt(place, blob.data(), blob.size()))) return hr;

  // The casts cannot truncate after the limit check above.
  index_[number] = IndexEntry{static_cast<uint32_t>(place), static_cast<uint32_t>(reserved)};
  indexOffset_ = indexOffset;
  // The tag cache is rebuilt from the bytes just written, so FindRecord sees the new tags without
  // reading the file.
  SetTagCache(number, blob.data(), blob.size());
  return S_OK;
}
