#pragma once
// One record of the reminder store: a type, flag bits and two lists of keyed byte fields
// (tag fields keyed by four-character codes, property fields by numeric ids). Reference
// counted: a new record holds one reference; Release at zero destroys it.
#include "platform/WinTypes.h"

#include <cstdint>
#include <vector>

// A four-character code as stored: 'oeid' is 0x6F656964.
constexpr uint32_t TesselCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

class TesselRec {
 public:
  // Size of the blob header: type, length, flags, tag count, property count.
  static constexpr uint32_t kHeaderSize = 16;
  static constexpr uint32_t kFlagSpare = 1u << 0;
  static constexpr uint32_t kFlagProcessed = 1u << 1;
  static constexpr uint32_t kFlagDeleted = 1u << 31;

  // A new empty record of type 0; kOutOfMemory when memory runs out.
  static HRESULT Create(TesselRec** out);

  uint32_t AddRef();
  uint32_t Release();

  HRESULT Reset(uint32_t type);
  uint32_t GetType() const { return type_; }
  // The length the last parsed blob announced (0 for a record built in memory).
  uint32_t GetBlobLength() const { return blobLength_; }
  uint32_t GetFlags() const { return flags_; }

  HRESULT Serialise(std::vector<uint8_t>* blob) const;
  // Reads the header, then the announced fields up to the first one that does not lie
  // wholly inside the blob; the fields before it are kept. kInvalidData below a header.
  HRESULT Parse(const uint8_t* blob, size_t length);

  uint32_t GetTagFieldCount() const { return static_cast<uint32_t>(tags_.size()); }
  // Copies the data into buffer and sets *length to the data length; a NUL byte follows
  // the data when the buffer has room. kOutOfMemory (with *length set to the size needed)
  // when the buffer is too small, kNotFound for a missing key.
  HRESULT GetTagField(uint32_t code, void* buffer, uint32_t* length) const;
  HRESULT GetTagFieldAt(uint32_t position, uint32_t* code, void* buffer, uint32_t* length) const;
  HRESULT SetTagField(uint32_t code, const void* data, uint32_t length);

  uint32_t GetPropertyCount() const { return static_cast<uint32_t>(properties_.size()); }
  HRESULT GetProperty(uint32_t id, void* buffer, uint32_t* length) const;
  HRESULT SetProperty(uint32_t id, const void* data, uint32_t length);
  HRESULT RemoveProperty(uint32_t id);

  bool GetDeleted() const { return (flags_ & kFlagDeleted) != 0; }
  void SetDeleted(bool on) { SetFlag(kFlagDeleted, on); }
  bool GetSpareFlag() const { return (flags_ & kFlagSpare) != 0; }
  void SetSpareFlag(bool on) { SetFlag(kFlagSpare, on); }
  bool GetProcessed() const { return (flags_ & kFlagProcessed) != 0; }
  void SetProcessed(bool on) { SetFlag(kFlagProcessed, on); }

 private:
  struct Field {
    uint32_t key;
    std::vector<uint8_t> data;
  };

  TesselRec() = default;
  ~TesselRec() = default;
  TesselRec(const TesselRec&) = delete;
  TesselRec& operator=(const TesselRec&) = delete;

  void SetFlag(uint32_t bit, bool on) { flags_ = on ? (flags_ | bit) : (flags_ & ~bit); }
  static HRESULT CopyOut(const Field& field, void* buffer, uint32_t* length);
  static HRESULT SetField(std::vector<Field>* list, uint32_t key, const void* data, uint32_t length);

  uint32_t refs_ = 1;
  uint32_t type_ = 0;
  uint32_t blobLength_ = 0;
  uint32_t flags_ = 0;
  std::vector<Field> tags_;
  std::vector<Field> properties_;
};
