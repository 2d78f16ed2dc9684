#include "core/KeloData.h"

#include <algorithm>
#include <new>

#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/UrlEscape.h"

namespace {

constexpr char16_t kEmpty[] = u"";

}  // namespace

// ---- Look-ups

CKeloData::Field* CKeloData::Find(std::u16string_view name) {
  for (Field& field : fields_) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

const CKeloData::Field* CKeloData::Find(std::u16string_view name) const {
  return const_cast<CKeloData*>(this)->Find(name);
}

CKeloData::Field& CKeloData::FindOrCreate(std::u16string_view name) {
  if (Field* field = Find(name)) return *field;
  Field& field = fields_.emplace_back(Field{std::u16string(name), {}});
  // A field holds one value or a few candidates: room for two saves the first growth.
  field.values.reserve(2);
  return field;
}

const CKeloData::Field* CKeloData::At(int32_t field) const {
  if (field < 0 || static_cast<size_t>(field) >= fields_.size()) return nullptr;
  return &fields_[static_cast<size_t>(field)];
}

const char16_t* CKeloData::ValueOf(const Field& field, int32_t index, int32_t* rank) {
  if (index < 0 || static_cast<size_t>(index) >= field.values.size()) return kEmpty;
  const Value& value = field.values[static_cast<size_t>(index)];
  if (rank != nullptr) *rank = value.rank;
  return value.text.c_str();
}

// ---- Changes. The value arrives as a copy made before any field is touched, so a caller
// may pass a string that it read from this very bag.

HRESULT CKeloData::AddValue(std::u16string_view name, Value value) {
  try {
    std::vector<Value>& values = FindOrCreate(name).values;
    // Only the first equal string of a worse rank gives way: the new value supersedes it.
    auto worse = std::find_if(values.begin(), values.end(), [&](const Value& v) {
      return v.text == value.text && v.rank > value.rank;
    });
    if (worse != values.end()) values.erase(worse);
    // Before its equals in rank: the latest of equal rank is preferred.
    auto at = std::find_if(values.begin(), values.end(),
                           [&](const Value& v) { return v.rank >= value.rank; });
    values.insert(at, std::move(value));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKeloData::SetValue(std::u16string_view name, Value value) {
  try {
    std::vector<Value>& values = FindOrCreate(name).values;
    values.clear();
    values.push_back(std::move(value));
    return S_OK;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKeloData::Add(const char16_t* name, const char16_t* value, int32_t rank) {
  if (name == nullptr) return E_POINTER;
  return Add(Strings::View(name), Strings::View(value), rank);
}

HRESULT CKeloData::Add(std::u16string_view name, std::u16string_view value, int32_t rank) {
  try {
    return AddValue(name, Value{std::u16string(value), rank});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT CKeloData::Set(const char16_t* name, const char16_t* value, int32_t rank) {
  if (name == nullptr) return E_POINTER;
  return Set(Strings::View(name), Strings::View(value), rank);
}

HRESULT CKeloData::Set(std::u16string_view name, std::u16string_view value, int32_t rank) {
  try {
    return SetValue(name, Value{std::u16string(value), rank});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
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
  CTraceFrame frame("CKeloData::Add", &hr, this);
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
  CTraceFrame frame("CKeloData::Set", &hr, this);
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
  fields_.clear();
  return S_OK;
}

// ---- Reading

int32_t CKeloData::GetFieldCount() const { return static_cast<int32_t>(fields_.size()); }

int32_t CKeloData::GetValueCount(int32_t field) const {
  const Field* found = At(field);
  return found != nullptr ? static_cast<int32_t>(found->values.size()) : 0;
}

int32_t CKeloData::GetValueCount(const char16_t* name) {
  if (name == nullptr) return 0;
  try {
    return static_cast<int32_t>(FindOrCreate(Strings::View(name)).values.size());
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int32_t CKeloData::HasField(const char16_t* name) const {
  return name != nullptr && Find(Strings::View(name)) != nullptr ? 1 : 0;
}

const char16_t* CKeloData::GetValue(const char16_t* name, int32_t index, int32_t* rank) {
  if (name == nullptr) return kEmpty;
  return GetValue(Strings::View(name), index, rank);
}

const char16_t* CKeloData::GetValue(std::u16string_view name, int32_t index, int32_t* rank) {
  try {
    return ValueOf(FindOrCreate(name), index, rank);
  } catch (const std::bad_alloc&) {
    return kEmpty;
  }
}

const char16_t* CKeloData::GetValue(int32_t field, int32_t index, int32_t* rank) const {
  const Field* found = At(field);
  return found != nullptr ? ValueOf(*found, index, rank) : kEmpty;
}

std::u16string_view CKeloData::ViewValue(std::u16string_view name, int32_t index, int32_t* rank) const {
  const Field* field = Find(name);
  if (field == nullptr || index < 0 || static_cast<size_t>(index) >= field->values.size()) return {};
  const Value& value = field->values[static_cast<size_t>(index)];
  if (rank != nullptr) *rank = value.rank;
  return value.text;
}

const char16_t* CKeloData::GetFieldName(int32_t field) const {
  const Field* found = At(field);
  return found != nullptr ? found->name.c_str() : kEmpty;
}

int CKeloData::CompareValue(const char16_t* name, const char16_t* text) const {
  const Field* field = name != nullptr ? Find(Strings::View(name)) : nullptr;
  if (text == nullptr) return field != nullptr ? -1 : 0;
  if (field == nullptr) return 1;
  return Strings::Compare(ValueOf(*field, 0, nullptr), Strings::View(text));
}

// ---- Copies and moves

HRESULT CKeloData::Copy(IKeloData** out) const {
  HRESULT hr = S_OK;
  CTraceFrame frame("CKeloData::Copy", &hr, this);
  if (out == nullptr) return hr = E_POINTER;
  *out = nullptr;
  auto* copy = new (std::nothrow) CKeloData;
  if (copy == nullptr) return hr = E_OUTOFMEMORY;
  // Through Add, value by value, as a bag built afresh: a field without values vanishes.
  for (const Field& field : fields_) {
    for (auto value = field.values.rbegin(); value != field.values.rend(); ++value) {
      hr = copy->Add(field.name, value->text, value->rank);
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
  CTraceFrame frame("CKeloData::Shrink", &hr, this);
  bool shrunk = false;
  for (Field& field : fields_) {
    if (field.values.size() > 1) {
      field.values.pop_back();
      shrunk = true;
    }
  }
  return hr = shrunk ? S_OK : E_FAIL;
}

HRESULT CKeloData::MoveFields(IKeloData* source) {
  HRESULT hr = S_OK;
  CTraceFrame frame("CKeloData::MoveFields", &hr, this);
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
  CTraceFrame frame("CKeloData::Persist", &hr, this);
  if (text == nullptr) return hr = E_POINTER;
  try {
    std::u16string out;
    size_t size = 0;
    for (const Field& field : fields_) {
      for (const Value& value : field.values) size += field.name.size() + value.text.size() + 16;
    }
    out.reserve(size);
    for (const Field& field : fields_) {
      for (const Value& value : field.values) {
        out += field.name;
        out += u':';
        Strings::AppendInt(value.rank, &out);
        out += u':';
        UrlEscape::AppendEscaped(value.text, &out);
        out += u'\n';
      }
    }
    *text = std::move(out);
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
  CTraceFrame frame("CKeloData::Restore", &hr, this);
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
      Value value{UrlEscape::Unescape(text.substr(rankEnd + 1, lineEnd - rankEnd - 1)), rank};
      hr = AddValue(text.substr(pos, nameEnd - pos), std::move(value));
      if (FAILED(hr)) return hr;
    } catch (const std::bad_alloc&) {
      return hr = E_OUTOFMEMORY;
    }
    pos = lineEnd + 1;
  }
  return hr = S_OK;
}
