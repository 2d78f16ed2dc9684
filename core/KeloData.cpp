#include "core/KeloData.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <utility>

#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/UrlEscape.h"

namespace {

constexpr char16_t kEmpty[] = u"";
// Up to this many fields a linear search beats hashing, and a small bag needs no index.
constexpr size_t kIndexedFrom = 16;

size_t HashOf(std::u16string_view name) { return std::hash<std::u16string_view>{}(name); }

// The rank as Strings::AppendInt writes it, at to; returns the end. Nearly every rank is a
// single digit.
char* WriteRank(int32_t rank, char* to) {
  if (rank >= 0 && rank < 10) {
    *to = static_cast<char>('0' + rank);
    return to + 1;
  }
  char digits[12];
  size_t at = sizeof digits;
  uint32_t magnitude = rank < 0 ? 0 - static_cast<uint32_t>(rank) : static_cast<uint32_t>(rank);
  do {
    digits[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude > 0);
  if (rank < 0) digits[--at] = '-';
  std::memcpy(to, digits + at, sizeof digits - at);
  return to + (sizeof digits - at);
}

}  // namespace

// ---- Copies. A copy is laid out afresh: its text holds only what is live.

CKeloData::CKeloData(const CKeloData& other) : IKeloData() { CopyFrom(other); }

CKeloData& CKeloData::operator=(const CKeloData& other) {
  if (this != &other) {
    CKeloData copy(other);
    *this = std::move(copy);
  }
  return *this;
}

CKeloData::CKeloData(CKeloData&& other) noexcept
    : IKeloData(),
      fields_(std::move(other.fields_)),
      values_(std::move(other.values_)),
      index_(std::move(other.index_)),
      text_(std::move(other.text_)),
      liveText_(std::exchange(other.liveText_, 0)) {
  other.index_.clear();
}

CKeloData& CKeloData::operator=(CKeloData&& other) noexcept {
  if (this != &other) {
    fields_ = std::move(other.fields_);
    values_ = std::move(other.values_);
    index_ = std::move(other.index_);
    text_ = std::move(other.text_);
    liveText_ = std::exchange(other.liveText_, 0);
    other.index_.clear();
  }
  return *this;
}

void CKeloData::CopyFrom(const CKeloData& other) {
  fields_.Reserve(other.fields_.size(), &text_);
  values_.Reserve(other.values_.size(), &text_);
  for (const Field& field : other.fields_) {
    const std::u16string_view name = NameOf(field);
    fields_.PushBack(Field{Keep(name), name.size(), field.first, field.count});
  }
  for (const Value& value : other.values_) values_.PushBack(StoreText(TextOf(value), value.rank));
  index_ = other.index_;  // the fields keep their positions
}

// ---- Look-ups

int32_t CKeloData::Find(std::u16string_view name) const {
  if (index_.empty()) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (NameOf(fields_[i]) == name) return static_cast<int32_t>(i);
    }
    return -1;
  }
  const size_t mask = index_.size() - 1;
  for (size_t slot = HashOf(name) & mask;; slot = (slot + 1) & mask) {
    const uint32_t entry = index_[slot];
    if (entry == 0) return -1;
    if (NameOf(fields_[entry - 1]) == name) return static_cast<int32_t>(entry - 1);
  }
}

// The table stays at most half full, so a probe ends soon at a free slot.
void CKeloData::MakeIndexRoomForOne() {
  const size_t count = fields_.size() + 1;
  if (count < kIndexedFrom || 2 * count <= index_.size()) return;
  size_t size = 2 * kIndexedFrom;
  while (size < 2 * count) size *= 2;
  std::vector<uint32_t> bigger(size);
  index_.swap(bigger);
  for (size_t field = 0; field < fields_.size(); ++field) IndexField(field);
}

void CKeloData::IndexField(size_t field) {
  if (index_.empty()) return;
  const size_t mask = index_.size() - 1;
  size_t slot = HashOf(NameOf(fields_[field])) & mask;
  while (index_[slot] != 0) slot = (slot + 1) & mask;
  index_[slot] = static_cast<uint32_t>(field + 1);
}

size_t CKeloData::FindOrCreate(std::u16string_view name) {
  const int32_t found = Find(name);
  if (found >= 0) return static_cast<size_t>(found);
  fields_.MakeRoomForOne(&text_);
  MakeIndexRoomForOne();
  const char16_t* stored = Keep(name);
  fields_.PushBack(Field{stored, name.size(), values_.size(), 0});
  IndexField(fields_.size() - 1);
  return fields_.size() - 1;
}

const CKeloData::Field* CKeloData::At(int32_t field) const {
  if (field < 0 || static_cast<size_t>(field) >= fields_.size()) return nullptr;
  return &fields_[static_cast<size_t>(field)];
}

const char16_t* CKeloData::ValueOf(const Field& field, int32_t index, int32_t* rank) const {
  if (index < 0 || static_cast<size_t>(index) >= field.count) return kEmpty;
  const Value& value = values_[field.first + static_cast<size_t>(index)];
  if (rank != nullptr) *rank = value.rank;
  return value.text;
}

// ---- Changes. The text is copied into the bag before any value is touched, so a caller
// may pass a string that it read from this very bag; the text that a change leaves behind
// is given back only once the change is done (CompactIfWasteful).

const char16_t* CKeloData::Keep(std::u16string_view text) {
  const char16_t* stored = text_.Store(text);
  liveText_ += text.size() + 1;
  return stored;
}

CKeloData::Value CKeloData::StoreText(std::u16string_view text, int32_t rank) {
  return Value{Keep(text), text.size(), text.size(), rank};
}

void CKeloData::InsertValue(size_t field, size_t position, const Value& value) {
  values_.Insert(fields_[field].first + position, value);
  ++fields_[field].count;
  for (size_t later = field + 1; later < fields_.size(); ++later) ++fields_[later].first;
}

void CKeloData::EraseValue(size_t field, size_t position) {
  const size_t at = fields_[field].first + position;
  liveText_ -= values_[at].room + 1;
  values_.Erase(at);
  --fields_[field].count;
  for (size_t later = field + 1; later < fields_.size(); ++later) --fields_[later].first;
}

HRESULT CKeloData::AddValue(std::u16string_view name, std::u16string_view text, int32_t rank) {
  try {
    const size_t field = FindOrCreate(name);
    values_.MakeRoomForOne(&text_);
    const Value value = StoreText(text, rank);
    const Value* values = values_.data() + fields_[field].first;
    const size_t count = fields_[field].count;
    // Only the first equal string of a worse rank gives way: the new value supersedes it.
    for (size_t i = 0; i < count; ++i) {
      if (values[i].rank > rank && TextOf(values[i]) == text) {
        EraseValue(field, i);
        break;
      }
    }
    // Before its equals in rank: the latest of equal rank is preferred.
    size_t at = 0;
    while (at < fields_[field].count && values_[fields_[field].first + at].rank < rank) ++at;
    InsertValue(field, at, value);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKeloData::SetValue(std::u16string_view name, std::u16string_view text, int32_t rank) {
  try {
    const size_t field = FindOrCreate(name);
    values_.MakeRoomForOne(&text_);
    while (fields_[field].count > 1) EraseValue(field, fields_[field].count - 1);
    if (fields_[field].count == 1) {
      Value& main = values_[fields_[field].first];
      if (main.room >= text.size()) {
        // The text may be this very value's: move, not copy.
        char16_t* place = const_cast<char16_t*>(main.text);
        std::char_traits<char16_t>::move(place, text.data(), text.size());
        place[text.size()] = u'\0';
        main.length = text.size();
        main.rank = rank;
        return S_OK;
      }
      const Value value = StoreText(text, rank);
      Value& replaced = values_[fields_[field].first];
      liveText_ -= replaced.room + 1;
      replaced = value;
      return S_OK;
    }
    InsertValue(field, 0, StoreText(text, rank));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Values replaced or dropped leave their text behind; once it outweighs the live text (and
// is worth the copy) the live text is laid out afresh. Only a change may do this: values
// read earlier are then gone, as the interface says.
void CKeloData::CompactIfWasteful() {
  constexpr size_t kWorthIt = 4096;
  if (text_.Used() <= 2 * liveText_ + kWorthIt) return;
  try {
    CKeloData fresh(*this);
    *this = std::move(fresh);
  } catch (const std::bad_alloc&) {
    // Kept as it is: the waste costs memory, not correctness.
  }
}

HRESULT CKeloData::Add(const char16_t* name, const char16_t* value, int32_t rank) {
  if (name == nullptr) return E_POINTER;
  return Add(Strings::View(name), Strings::View(value), rank);
}

HRESULT CKeloData::Add(std::u16string_view name, std::u16string_view value, int32_t rank) {
  const HRESULT hr = AddValue(name, value, rank);
  CompactIfWasteful();
  return hr;
}

HRESULT CKeloData::Set(const char16_t* name, const char16_t* value, int32_t rank) {
  if (name == nullptr) return E_POINTER;
  return Set(Strings::View(name), Strings::View(value), rank);
}

HRESULT CKeloData::Set(std::u16string_view name, std::u16string_view value, int32_t rank) {
  const HRESULT hr = SetValue(name, value, rank);
  CompactIfWasteful();
  return hr;
}

// The other bag is read only through its slots: it may be a plugin's. Values go last to
// first, so values of equal rank keep their order here.
HRESULT CKeloData::StoreEach(const IKeloData& other, StoreFunction store) {
  const int32_t fieldCount = other.GetFieldCount();
  for (int32_t i = 0; i < fieldCount; ++i) {
    const char16_t* name = other.GetFieldName(i);
    for (int32_t j = other.GetValueCount(i) - 1; j >= 0; --j) {
      int32_t rank = 0;
      const char16_t* value = other.GetValue(i, j, &rank);
      (this->*store)(name, value, rank);
    }
  }
  return S_OK;
}

HRESULT CKeloData::Merge(const IKeloData& other) {
  return StoreEach(other, static_cast<StoreFunction>(&CKeloData::Add));
}

HRESULT CKeloData::Assign(const IKeloData& other) {
  return StoreEach(other, static_cast<StoreFunction>(&CKeloData::Set));
}

HRESULT CKeloData::Add(const IKeloData* other) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (other == nullptr) return hr = E_POINTER;
  if (other != this) return hr = Merge(*other);
  // Merging a bag into itself would walk values that the walk itself inserts.
  try {
    const CKeloData snapshot(*this);
    return hr = Merge(snapshot);
  } catch (const std::bad_alloc&) {
    return hr = E_OUTOFMEMORY;
  }
}

HRESULT CKeloData::Set(const IKeloData* other) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (other == nullptr) return hr = E_POINTER;
  if (other != this) return hr = Assign(*other);
  try {
    const CKeloData snapshot(*this);
    return hr = Assign(snapshot);
  } catch (const std::bad_alloc&) {
    return hr = E_OUTOFMEMORY;
  }
}

HRESULT CKeloData::NotImplemented(void* /*reserved*/) { return E_NOTIMPL; }

HRESULT CKeloData::Clear() {
  fields_.Forget();
  values_.Forget();
  index_.clear();
  text_.Reset();
  liveText_ = 0;
  return S_OK;
}

// ---- Reading

int32_t CKeloData::GetFieldCount() const { return static_cast<int32_t>(fields_.size()); }

int32_t CKeloData::GetValueCount(int32_t field) const {
  const Field* found = At(field);
  return found != nullptr ? static_cast<int32_t>(found->count) : 0;
}

int32_t CKeloData::GetValueCount(const char16_t* name) {
  if (name == nullptr) return 0;
  try {
    return static_cast<int32_t>(fields_[FindOrCreate(Strings::View(name))].count);
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int32_t CKeloData::HasField(const char16_t* name) const {
  return name != nullptr && Find(Strings::View(name)) >= 0 ? 1 : 0;
}

const char16_t* CKeloData::GetValue(const char16_t* name, int32_t index, int32_t* rank) {
  if (name == nullptr) return kEmpty;
  return GetValue(Strings::View(name), index, rank);
}

const char16_t* CKeloData::GetValue(std::u16string_view name, int32_t index, int32_t* rank) {
  try {
    return ValueOf(fields_[FindOrCreate(name)], index, rank);
  } catch (const std::bad_alloc&) {
    return kEmpty;
  }
}

const char16_t* CKeloData::GetValue(int32_t field, int32_t index, int32_t* rank) const {
  const Field* found = At(field);
  return found != nullptr ? ValueOf(*found, index, rank) : kEmpty;
}

std::u16string_view CKeloData::ViewValue(std::u16string_view name, int32_t index, int32_t* rank) const {
  const Field* field = At(Find(name));
  if (field == nullptr || index < 0 || static_cast<size_t>(index) >= field->count) return {};
  const Value& value = values_[field->first + static_cast<size_t>(index)];
  if (rank != nullptr) *rank = value.rank;
  return TextOf(value);
}

const char16_t* CKeloData::GetFieldName(int32_t field) const {
  const Field* found = At(field);
  return found != nullptr ? found->name : kEmpty;
}

int CKeloData::CompareValue(const char16_t* name, const char16_t* text) const {
  const Field* field = name != nullptr ? At(Find(Strings::View(name))) : nullptr;
  if (text == nullptr) return field != nullptr ? -1 : 0;
  if (field == nullptr) return 1;
  return Strings::Compare(ValueOf(*field, 0, nullptr), Strings::View(text));
}

// ---- Copies and moves

HRESULT CKeloData::Copy(IKeloData** out) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (out == nullptr) return hr = E_POINTER;
  *out = nullptr;
  auto* copy = new (std::nothrow) CKeloData;
  if (copy == nullptr) return hr = E_OUTOFMEMORY;
  // Through Add, value by value, as a bag built afresh: a field without values vanishes.
  for (const Field& field : fields_) {
    for (size_t i = field.count; i-- > 0;) {
      const Value& value = values_[field.first + i];
      hr = copy->Add(NameOf(field), TextOf(value), value.rank);
      if (FAILED(hr)) {
        delete copy;
        return hr;
      }
    }
  }
  *out = copy;
  return hr = S_OK;
}

HRESULT CKeloData::Shrink() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  bool shrunk = false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].count > 1) {
      EraseValue(i, fields_[i].count - 1);
      shrunk = true;
    }
  }
  CompactIfWasteful();
  return hr = shrunk ? S_OK : E_FAIL;
}

HRESULT CKeloData::MoveFields(IKeloData* source) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (source == nullptr) return hr = E_POINTER;
  // Moving a bag into itself would merge it with itself and then empty it.
  if (source == this) return hr = S_OK;
  Add(source);
  source->Clear();
  return hr = S_OK;
}

// ---- Text form: one "name:rank:escaped value" line per value, each ending in a line feed.

HRESULT CKeloData::Persist(std::u16string* text) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (text == nullptr) return hr = E_POINTER;
  try {
    std::u16string out;
    size_t size = 0;
    for (const Field& field : fields_) size += field.count * (field.nameLength + 16);
    for (const Value& value : values_) size += value.length;
    out.reserve(size);
    for (const Field& field : fields_) {
      for (size_t i = 0; i < field.count; ++i) {
        const Value& value = values_[field.first + i];
        out.append(field.name, field.nameLength);
        out += u':';
        Strings::AppendInt(value.rank, &out);
        out += u':';
        UrlEscape::AppendEscaped(TextOf(value), &out);
        out += u'\n';
      }
    }
    *text = std::move(out);
    return hr = S_OK;
  } catch (const std::bad_alloc&) {
    return hr = E_OUTOFMEMORY;
  }
}

HRESULT CKeloData::PersistUtf8(std::string* bytes, size_t* units) const {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (bytes == nullptr || units == nullptr) return hr = E_POINTER;
  constexpr size_t kBytesPerUnit = 3;   // the most that one unit, escaped or not, takes
  constexpr size_t kRankAndMarks = 24;  // ':', a 32-bit rank, ':', '\n' and a spare byte
  try {
    size_t room = 0;
    for (const Field& field : fields_)
      room += field.count * (field.nameLength * kBytesPerUnit + kRankAndMarks);
    for (const Value& value : values_) room += value.length * kBytesPerUnit;
    // Written in place: a caller that persists bag after bag reuses the room of the last.
    std::string& out = *bytes;
    out.resize(room);
    char* to = out.data();
    size_t wide = 0;
    for (const Field& field : fields_) {
      for (size_t i = 0; i < field.count; ++i) {
        const Value& value = values_[field.first + i];
        to = Strings::WriteUtf8(NameOf(field), to);
        *to++ = ':';
        char* const rank = to;
        to = WriteRank(value.rank, to);
        *to++ = ':';
        wide += field.nameLength + static_cast<size_t>(to - rank) + 1;
        to = UrlEscape::WriteEscapedUtf8(TextOf(value), to, &wide);
        *to++ = '\n';
        ++wide;
      }
    }
    out.resize(static_cast<size_t>(to - out.data()));
    *units = wide;
    return hr = S_OK;
  } catch (const std::bad_alloc&) {
    return hr = E_OUTOFMEMORY;
  }
}

HRESULT CKeloData::Persist(char16_t** text) const {
  if (text == nullptr) return E_POINTER;
  *text = nullptr;
  std::u16string persisted;
  const HRESULT hr = Persist(&persisted);
  if (FAILED(hr)) return hr;
  *text = KeloAllocString(persisted.data(), persisted.size());
  return *text != nullptr ? S_OK : E_OUTOFMEMORY;
}

HRESULT CKeloData::Restore(const char16_t* text) {
  if (text == nullptr) return E_POINTER;
  return Restore(Strings::View(text));
}

// The colons are sought across line ends, as this form has always been read: a line that
// lacks them runs into the next one instead of being skipped.
HRESULT CKeloData::Restore(std::u16string_view text) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nameEnd = text.find(u':', pos);
    if (nameEnd == std::u16string_view::npos) break;
    const size_t rankEnd = text.find(u':', nameEnd + 1);
    if (rankEnd == std::u16string_view::npos) break;
    size_t lineEnd = text.find(u'\n', rankEnd + 1);
    if (lineEnd == std::u16string_view::npos) lineEnd = text.size();

    int32_t rank = 0;
    if (!Strings::ScanInt(text.substr(nameEnd + 1, rankEnd - nameEnd - 1), &rank)) rank = 0;
    try {
      const std::u16string value = UrlEscape::Unescape(text.substr(rankEnd + 1, lineEnd - rankEnd - 1));
      hr = AddValue(text.substr(pos, nameEnd - pos), value, rank);
      if (FAILED(hr)) return hr;
    } catch (const std::bad_alloc&) {
      return hr = E_OUTOFMEMORY;
    }
    pos = lineEnd + 1;
  }
  // The text read may have been this bag's own: waste goes only now that it is read.
  CompactIfWasteful();
  return hr = S_OK;
}
