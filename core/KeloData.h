#pragma once
// The field bag that carries every item's data: messages, contacts, reminders, request URL
// arguments, scraper results and plugin exchanges. A bag belongs to one thread at a time and
// has no lock; threads hand a bag over whole or copy it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/ArenaTable.h"
#include "core/StringArena.h"
#include "platform/WinTypes.h"
#include "sdk/KeloPluginInterface.h"

class CKeloData : public IKeloData {
 public:
  CKeloData() = default;
  // A plain duplicate, empty fields included; Copy() is the operation that plugins see.
  CKeloData(const CKeloData& other);
  CKeloData& operator=(const CKeloData& other);
  // The text changes hands whole: values read from the source stay valid.
  CKeloData(CKeloData&& other) noexcept;
  CKeloData& operator=(CKeloData&& other) noexcept;
  ~CKeloData() override = default;

  // The binary interface. Field indexes out of range read as empty rather than failing:
  // they may come from a plugin, and a plugin's mistake must not bring the program down.
  HRESULT Add(const char16_t* name, const char16_t* value, int32_t rank) override;
  HRESULT Add(const IKeloData* other) override;
  HRESULT Set(const char16_t* name, const char16_t* value, int32_t rank) override;
  HRESULT NotImplemented(void* reserved) override;
  HRESULT Clear() override;
  int32_t GetFieldCount() const override;
  int32_t GetValueCount(int32_t field) const override;
  int32_t GetValueCount(const char16_t* name) override;
  int32_t HasField(const char16_t* name) const override;
  const char16_t* GetValue(const char16_t* name, int32_t index, int32_t* rank) override;
  const char16_t* GetValue(int32_t field, int32_t index, int32_t* rank) const override;
  const char16_t* GetFieldName(int32_t field) const override;
  HRESULT Copy(IKeloData** out) const override;
  HRESULT Persist(char16_t** text) const override;
  HRESULT Restore(const char16_t* text) override;

  // The interface's non-const forms of the index overloads.
  using IKeloData::GetValue;
  using IKeloData::GetValueCount;

  // Conveniences for our own callers.
  HRESULT Add(std::u16string_view name, std::u16string_view value, int32_t rank = 0);
  HRESULT Set(std::u16string_view name, std::u16string_view value, int32_t rank = 0);
  const char16_t* GetValue(std::u16string_view name, int32_t index = 0, int32_t* rank = nullptr);
  // A value read in place, with its length: empty for a missing field or value, and no
  // field is made for the asking. Valid until the bag next changes.
  std::u16string_view ViewValue(std::u16string_view name, int32_t index = 0, int32_t* rank = nullptr) const;
  HRESULT Persist(std::u16string* text) const;
  // The same text as UTF-8 bytes, made without the wide form, for callers that send it on
  // as bytes; units gets the wide form's length, which is what limits on it count.
  HRESULT PersistUtf8(std::string* bytes, size_t* units) const;
  HRESULT Restore(std::u16string_view text);

  // Every field of the other bag replaces the same-named field here with the other's main
  // value; fields the other lacks stay. E_POINTER for null.
  HRESULT Set(const IKeloData* other);

  // 0 when the named field's main value equals the text, else the ordinal difference; 1 when
  // the field is missing. With a null text: -1 if the field exists, 0 if not.
  int CompareValue(const char16_t* name, const char16_t* text) const;

  // Drops the last value of every field holding more than one; E_FAIL when none was
  // dropped, so a caller can repeat it until the persisted form is short enough.
  HRESULT Shrink();

  // Merges the source into this bag and empties the source.
  HRESULT MoveFields(IKeloData* source);

  // Characters the bag keeps for its names and values, the text of values since replaced
  // or dropped included (for tests: what a long-lived bag holds must stay bounded).
  size_t GetHeldTextSize() const { return text_.Used(); }

 private:
  // Names and values live in text_, each NUL-terminated; a value can hold up to room
  // characters in place, so setting a field again to a text no longer reuses its place.
  struct Value {
    const char16_t* text;
    size_t length;
    size_t room;
    int32_t rank;
  };
  // A field's values are values_[first, first + count), in ascending rank: every field's
  // values lie together, fields in the order they were made.
  struct Field {
    const char16_t* name;
    size_t nameLength;
    size_t first;
    size_t count;
  };

  static std::u16string_view NameOf(const Field& field) { return {field.name, field.nameLength}; }
  static std::u16string_view TextOf(const Value& value) { return {value.text, value.length}; }
  int32_t Find(std::u16string_view name) const;
  size_t FindOrCreate(std::u16string_view name);
  // Makes the index ready to take one more field, so that adding it cannot fail half way.
  void MakeIndexRoomForOne();
  void IndexField(size_t field);
  const Field* At(int32_t field) const;
  const char16_t* ValueOf(const Field& field, int32_t index, int32_t* rank) const;
  // A live copy of the text in text_, counted as live.
  const char16_t* Keep(std::u16string_view text);
  Value StoreText(std::u16string_view text, int32_t rank);
  void InsertValue(size_t field, size_t position, const Value& value);
  void EraseValue(size_t field, size_t position);
  HRESULT AddValue(std::u16string_view name, std::u16string_view text, int32_t rank);
  HRESULT SetValue(std::u16string_view name, std::u16string_view text, int32_t rank);
  using StoreFunction = HRESULT (CKeloData::*)(const char16_t*, const char16_t*, int32_t);
  HRESULT StoreEach(const IKeloData& other, StoreFunction store);
  HRESULT Merge(const IKeloData& other);
  HRESULT Assign(const IKeloData& other);
  void CopyFrom(const CKeloData& other);
  void CompactIfWasteful();

  // Both tables live in text_'s blocks (see ArenaTable).
  ArenaTable<Field> fields_;
  ArenaTable<Value> values_;
  // Field positions by name hash (open addressing, a slot holds position + 1, 0 is free),
  // made once the bag outgrows a short linear search: an answer of many pairs must not cost
  // the square of its size. Positions, not pointers, so a copy takes it as it is.
  std::vector<uint32_t> index_;
  // Nothing in it moves while fields are made or values added, so a value fetched earlier
  // survives the creation of a missing field by a later look-up.
  StringArena text_;
  // The characters of text_ that live names and values hold; the rest is values replaced
  // or dropped, given back when it outweighs them.
  size_t liveText_ = 0;
};

// The name under which callers apply Shrink and MoveFields.
using CKeloFields = CKeloData;
