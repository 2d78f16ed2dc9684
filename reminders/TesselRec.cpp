/*
 * Holds a record as a type, flag bits and two lists of keyed byte fields, and converts it to and
 * from the store's blob. The blob is a 16-byte header followed by the tag fields, then the
 * property fields, each written as key, length and data. Parse builds the lists in locals and
 * commits them only at the end, so a failing parse leaves the record as it was. Keys stay unique
 * within a list because both Parse and SetField replace the data of a repeated key.
 */
#include "reminders/TesselRec.h"

#include "reminders/TesselBytes.h"
#include "reminders/TesselStatus.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

using namespace tessel;

namespace {
// The blob stores each list's count in 16 bits.
constexpr size_t kMaxFieldsPerList = 0xFFFF;
}  // namespace

HRESULT TesselRec::Create(TesselRec** out) {
  if (out == nullptr) return kInvalidArg;
  *out = new (std::nothrow) TesselRec();
  return *out != nullptr ? S_OK : kOutOfMemory;
}

uint32_t TesselRec::AddRef() { return ++refs_; }

// The count starts at 1 from Create, so the creator's single Release destroys the record.
uint32_t TesselRec::Release() {
  const uint32_t left = --refs_;
  if (left == 0) delete this;
  return left;
}

HRESULT TesselRec::Reset(uint32_t type) {
  type_ = type;
  tags_.clear();
  properties_.clear();
  return S_OK;
}

HRESULT TesselRec::Serialise(std::vector<uint8_t>* blob) const {
  if (blob == nullptr) return kInvalidArg;
  // Example: one tag field with 4 bytes of data and no properties gives 16 + 8 + 4 = 28 bytes,
  // stored in the header's length word.
  uint64_t total = kHeaderSize;
  for (const auto* list : {&tags_, &properties_}) {
    for (const Field& field : *list) total += 8 + field.data.size();
  }
  // Offsets and lengths in the file are 32 bits.
  if (total > UINT32_MAX) return kInvalidArg;
  try {
    blob->assign(static_cast<size_t>(total), 0);
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  uint8_t* p = blob->data();
  StoreU32(p, type_);
  StoreU32(p + 4, static_cast<uint32_t>(total));
  StoreU32(p + 8, flags_);
  // The counts fit in 16 bits because SetField refuses a new field past 0xFFFF per list and Parse
  // reads at most the header's 16-bit counts.
  StoreU16(p + 12, static_cast<uint16_t>(tags_.size()));
  StoreU16(p + 14, static_cast<uint16_t>(properties_.size()));
  p += kHeaderSize;
  for (const auto* list : {&tags_, &properties_}) {
    for (const Field& field : *list) {
      StoreU32(p, field.key);
      StoreU32(p + 4, static_cast<uint32_t>(field.data.size()));
      if (!field.data.empty()) std::memcpy(p + 8, field.data.data(), field.data.size());
      p += 8 + field.data.size();
    }
  }
  return S_OK;
}

HRESULT TesselRec::Parse(const uint8_t* blob, size_t length) {
  if (blob == nullptr && length > 0) return kInvalidArg;
  if (length < kHeaderSize) return kInvalidData;
  const uint32_t announced = LoadU32(blob + 4);
  // A blob kept in a larger reservation is followed by stale bytes; its own length ends it.
  const size_t limit = announced >= kHeaderSize && announced < length ? announced : length;
  std::vector<Field> tags;
  std::vector<Field> properties;
  size_t offset = kHeaderSize;
  const uint32_t counts[2] = {LoadU16(blob + 12), LoadU16(blob + 14)};
  std::vector<Field>* lists[2] = {&tags, &properties};
  bool cut = false;
  try {
    for (int list = 0; list < 2 && !cut; ++list) {
      // Positions by key: a blob may announce 65535 fields, too many for a linear search each.
      std::unordered_map<uint32_t, size_t> positions;
      for (uint32_t i = 0; i < counts[list]; ++i) {
        uint32_t whole = 0;
        const size_t next = SkipFields(blob, limit, offset, 1, &whole);
        // A field running past limit ends parsing of both lists; the fields already read are kept
        // and S_OK is returned.
        if (whole == 0) {
          cut = true;
          break;
        }
        const uint32_t key = LoadU32(blob + offset);
        const uint8_t* data = blob + offset + 8;
        const size_t size = next - offset - 8;
        // A repeated key keeps its first position and takes the later data.
        auto [found, added] = positions.try_emplace(key, lists[list]->size());
        if (added) {
          lists[list]->push_back(Field{key, std::vector<uint8_t>(data, data + size)});
        } else {
          (*lists[list])[found->second].data.assign(data, data + size);
        }
        offset = next;
      }
    }
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  type_ = LoadU32(blob);
  // The announced length is stored as read, even when it exceeded the buffer.
  blobLength_ = announced;
  flags_ = LoadU32(blob + 8);
  tags_ = std::move(tags);
  properties_ = std::move(properties);
  return S_OK;
}

HRESULT TesselRec::CopyOut(const Field& field, void* buffer, uint32_t* length) {
  if (length == nullptr) return kInvalidArg;
  const uint32_t size = static_cast<uint32_t>(field.data.size());
  // A null buffer counts as no room, which turns the call into a size query: *length gets the size
  // and kOutOfMemory is returned, unless the data is empty.
  const uint32_t room = buffer != nullptr ? *length : 0;
  *length = size;
  if (room < size) return kOutOfMemory;
  auto* out = static_cast<uint8_t*>(buffer);
  if (size > 0) std::memcpy(out, field.data.data(), size);
  // The NUL is written only when a spare byte follows the data, so a buffer that fits exactly gets
  // no terminator.
  if (room > size) out[size] = 0;
  return S_OK;
}

HRESULT TesselRec::GetTagField(uint32_t code, void* buffer, uint32_t* length) const {
  for (const Field& field : tags_) {
    if (field.key == code) return CopyOut(field, buffer, length);
  }
  return kNotFound;
}

HRESULT TesselRec::GetTagFieldAt(uint32_t position, uint32_t* code, void* buffer, uint32_t* length) const {
  if (position >= tags_.size()) return kInvalidArg;
  if (code != nullptr) *code = tags_[position].key;
  return CopyOut(tags_[position], buffer, length);
}

HRESULT TesselRec::SetField(std::vector<Field>* list, uint32_t key, const void* data, uint32_t length) {
  if (data == nullptr && length > 0) return kInvalidArg;
  const auto* bytes = static_cast<const uint8_t*>(data);
  try {
    for (Field& field : *list) {
      if (field.key == key) {
        field.data.assign(bytes, bytes + length);
        return S_OK;
      }
    }
    // The cap keeps the list countable in the header's 16 bits; replacing the data of an existing
    // key is still allowed at the cap.
    if (list->size() >= kMaxFieldsPerList) return kInvalidArg;
    list->push_back(Field{key, std::vector<uint8_t>(bytes, bytes + length)});
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  return S_OK;
}

HRESULT TesselRec::SetTagField(uint32_t code, const void* data, uint32_t length) {
  return SetField(&tags_, code, data, length);
}

HRESULT TesselRec::GetProperty(uint32_t id, void* buffer, uint32_t* length) const {
  for (const Field& field : properties_) {
    if (field.key == id) return CopyOut(field, buffer, length);
  }
  return kNotFound;
}

HRESULT TesselRec::SetProperty(uint32_t id, const void* data, uint32_t length) {
  return SetField(&properties_, id, data, length);
}

HRESULT TesselRec::RemoveProperty(uint32_t id) {
  auto found =
      std::find_if(properties_.begin(), properties_.end(), [id](const Field& f) { return f.key == id; });
  if (found == properties_.end()) return kNotFound;
  properties_.erase(found);
  return S_OK;
}
