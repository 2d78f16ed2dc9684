#pragma once
// The binary interface between KeloCentral and its plugin libraries. A plugin is built
// separately and includes only this header, so it depends on nothing but the standard
// library, and every type here is laid out the same on both sides of the boundary. The
// result type and codes are defined here once, for the plugins and the program alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_PENDING = static_cast<HRESULT>(0x8000000A);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Strings handed across the boundary are NUL-terminated UTF-16 allocated with malloc, so
// the receiver can free them whichever side allocated them.
// Returns null when memory runs out.
inline char16_t* KeloAllocString(const char16_t* text, size_t length) {
  auto* copy = static_cast<char16_t*>(std::malloc((length + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  if (text != nullptr && length > 0) std::memcpy(copy, text, length * sizeof(char16_t));
  copy[text != nullptr ? length : 0] = u'\0';
  return copy;
}

inline void KeloFreeString(char16_t* text) { std::free(text); }

// The field bag: an ordered multimap from field names to ranked values. Each field keeps
// its values in ascending rank (lower is preferred; index 0 is the main value).
//
// The declaration order below IS the binary slot order that separately built plugins call
// through: slots 0 to 14 in order, then the destructor. Never reorder, insert or remove a
// virtual function here; only append after the destructor.
//
// Returned strings point into the bag and stay valid until the bag is next changed; the
// caller neither frees nor keeps them. A null name or value reads as empty text.
class IKeloData {
 public:
  // Slot 0: inserts a copy of the value into the named field, created if missing.
  virtual HRESULT Add(const char16_t* name, const char16_t* value, int32_t rank) = 0;
  // Slot 1: merges every value of the other bag into this one.
  virtual HRESULT Add(const IKeloData* other) = 0;
  // Slot 2: replaces all values of the named field with this one.
  virtual HRESULT Set(const char16_t* name, const char16_t* value, int32_t rank) = 0;
  // Slot 3: reserved; always E_NOTIMPL.
  virtual HRESULT NotImplemented(void* reserved) = 0;
  // Slot 4
  virtual HRESULT Clear() = 0;
  // Slot 5
  virtual int32_t GetFieldCount() const = 0;
  // Slot 6: 0 for an index out of range.
  virtual int32_t GetValueCount(int32_t field) const = 0;
  // Slot 7: creates the field (empty) if missing.
  virtual int32_t GetValueCount(const char16_t* name) = 0;
  // Slot 8: 1 or 0; creates nothing.
  virtual int32_t HasField(const char16_t* name) const = 0;
  // Slot 9: creates the field (empty) if missing. Past the last value it returns "" and
  // leaves *rank alone.
  virtual const char16_t* GetValue(const char16_t* name, int32_t index, int32_t* rank) = 0;
  // Slot 10: as slot 9, by field index; "" for a field index out of range.
  virtual const char16_t* GetValue(int32_t field, int32_t index, int32_t* rank) const = 0;
  // Slot 11: "" for an index out of range.
  virtual const char16_t* GetFieldName(int32_t field) const = 0;
  // Slot 12: a new bag that the caller owns and deletes.
  virtual HRESULT Copy(IKeloData** out) const = 0;
  // Slot 13: the bag as text; the caller frees it with KeloFreeString.
  virtual HRESULT Persist(char16_t** text) const = 0;
  // Slot 14: adds the fields of a persisted text; does not clear the bag first.
  virtual HRESULT Restore(const char16_t* text) = 0;
  // Slot 15 (two table entries on this ABI: complete and deleting destructor). Deleting
  // through it runs the allocating side's operator delete, so either side may delete a bag.
  virtual ~IKeloData() = default;

  // Non-const forms of slots 6 and 10, so that a literal 0 field index on a non-const bag
  // does not compete with the overloads that take a name. Not virtual: the table is as above.
  int32_t GetValueCount(int32_t field) {
    return static_cast<const IKeloData*>(this)->GetValueCount(field);
  }
  const char16_t* GetValue(int32_t field, int32_t index, int32_t* rank) {
    return static_cast<const IKeloData*>(this)->GetValue(field, index, rank);
  }

 protected:
  IKeloData() = default;
  IKeloData(const IKeloData&) = default;
  IKeloData& operator=(const IKeloData&) = default;
};

// ---- Plugins and their host. Both tables of operations keep the slot order below; they
// have no data and no virtual destructor: objects are made and destroyed only through the
// library's two exports.

class IKeloPluginHost;

// What a plugin library's KeloSwoopPluginCreate makes. Called by the host on its plugin
// thread, one call at a time, except OnNotify(kKeloNotifyShuttingDown), which arrives on the
// main thread while another call may run: treat it as a flag setter only.
class IKeloPlugin {
 public:
  // Slot 0: once, right after creation. On failure the host only frees the library: undo
  // your own start before failing.
  virtual HRESULT Startup(IKeloPluginHost* host) = 0;
  // Slot 1: once, before KeloSwoopPluginDelete.
  virtual HRESULT Shutdown() = 0;
  // Slot 2: reserved; answer E_NOTIMPL.
  virtual HRESULT Reserved(void* reserved) = 0;
  // Slot 3: a bag (from the host's AllocData) with "plugin-name", "plugin-description",
  // "plugin-url".
  virtual HRESULT GetPluginInfo(IKeloData** info) = 0;
  // Slot 4: the timer call: once after loading, then when ScheduleThunk's time has come.
  virtual HRESULT Thunk() = 0;
  // Slot 5: an item made with Process has completed; result (the host's, valid during the
  // call) holds every pair of the item's last response.
  virtual HRESULT OnRequestComplete(int32_t itemId, void* context, int32_t lastResult, IKeloData* result) = 0;
  // Slot 6: kKeloNotifyPrefsChanged with a bag of the new preferences (valid during the call),
  // or kKeloNotifyShuttingDown with null.
  virtual HRESULT OnNotify(int32_t type, void* argument) = 0;

 protected:
  ~IKeloPlugin() = default;
};

constexpr int32_t kKeloNotifyPrefsChanged = 1;
constexpr int32_t kKeloNotifyShuttingDown = 2;

// Flag bits of IKeloPluginHost::Process.
constexpr int32_t kKeloProcessOption1 = 0x02;
constexpr int32_t kKeloProcessEdit = 0x08;
constexpr int32_t kKeloProcessListed = 0x04;  // never shown in the activity list
constexpr int32_t kKeloProcessHidden = 0x10;  // nothing of the item is shown or kept

// The host's side, callable from any of the plugin's threads. Slots 2, 3, 4 and 7 take the
// host's lock: do not call them while holding a lock that a call into the plugin needs.
class IKeloPluginHost {
 public:
  // Slot 0: a new empty bag that the caller owns; free it with FreeData.
  virtual HRESULT AllocData(IKeloData** bag) = 0;
  // Slot 1: frees a bag from AllocData or GetUserPrefs; null is ignored.
  virtual HRESULT FreeData(IKeloData* bag) = 0;
  // Slot 2: queues an item that sends data with the server function; *itemId (when given)
  // is the id that OnRequestComplete reports. The plugin keeps ownership of data.
  // E_ABORT while the host shuts down, E_UNEXPECTED when it is not started, E_FAIL while
  // signed out.
  virtual HRESULT Process(const char16_t* function, IKeloData* data, int32_t flags, IKeloPlugin* self,
                          void* context, int32_t* itemId) = 0;
  // Slot 3: a copy of the signed-in user's data; free it with FreeData.
  virtual HRESULT GetUserPrefs(IKeloData** prefs) = 0;
  // Slot 4: every field of prefs replaces the same field of the user's data.
  virtual HRESULT SetUserPrefs(IKeloData* prefs) = 0;
  // Slots 5 and 6: not implemented.
  virtual HRESULT GetPluginData(void* reserved) = 0;
  virtual HRESULT SetPluginData(void* reserved) = 0;
  // Slot 7: asks for a Thunk call once the milliseconds have passed; the latest request counts.
  virtual HRESULT ScheduleThunk(IKeloPlugin* self, uint32_t milliseconds) = 0;

 protected:
  ~IKeloPluginHost() = default;
};

// The two exports of a plugin library, looked up by these names.
extern "C" {
typedef HRESULT (*KeloSwoopPluginCreateFunction)(int32_t reserved1, int32_t reserved2, IKeloPlugin** plugin);
typedef HRESULT (*KeloSwoopPluginDeleteFunction)(int32_t reserved1, int32_t reserved2, IKeloPlugin* plugin);
}
constexpr const char* kKeloSwoopPluginCreate = "KeloSwoopPluginCreate";
constexpr const char* kKeloSwoopPluginDelete = "KeloSwoopPluginDelete";

