/*
 * TestBag stores fields in first-use order, each as a list of value and rank pairs found by linear
 * search. RecordingHost hands out TestBags from AllocData and treats every bag passed to Process
 * as one. A single mutex guards all host state; one condition variable lets a test wait until a
 * number of Process calls has begun, and the other wakes held calls on Release. Recorded calls and
 * schedule requests pile up until TakeCalls or TakeSchedules empties them.
 */
#pragma once
// The plugin host as the reminders plugin sees it, for driving the plugin directly: a
// plain field bag, preferences the test sets, and a record of every Process and
// ScheduleThunk call. Process can be made to fail, or to wait until the test lets it go.
#include "sdk/KeloPluginInterface.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class TestBag final : public IKeloData {
 public:
  HRESULT Add(const char16_t* name, const char16_t* value, int32_t rank) override {
    // A null value is stored as "", and an unknown name creates the field.
    Field(name).push_back({value != nullptr ? value : u"", rank});
    return S_OK;
  }
  // Appends every value of every field, so fields with the same name gain values instead of being
  // replaced.
  HRESULT Add(const IKeloData* other) override {
    for (int32_t f = 0; f < other->GetFieldCount(); ++f) {
      for (int32_t v = 0; v < other->GetValueCount(f); ++v) {
        int32_t rank = 0;
        const char16_t* value = other->GetValue(f, v, &rank);
        Add(other->GetFieldName(f), value, rank);
      }
    }
    return S_OK;
  }
  HRESULT Set(const char16_t* name, const char16_t* value, int32_t rank) override {
    Field(name).clear();
    return Add(name, value, rank);
  }
  HRESULT NotImplemented(void*) override { return E_NOTIMPL; }
  HRESULT Clear() override {
    fields_.clear();
    return S_OK;
  }
  int32_t GetFieldCount() const override { return static_cast<int32_t>(fields_.size()); }
  int32_t GetValueCount(int32_t field) const override {
    return field >= 0 && field < GetFieldCount() ? static_cast<int32_t>(fields_[field].second.size()) : 0;
  }
  // This lookup by name goes through Field, which adds an empty field when the name is absent.
  int32_t GetValueCount(const char16_t* name) override { return static_cast<int32_t>(Field(name).size()); }
  int32_t HasField(const char16_t* name) const override { return Find(name) >= 0 ? 1 : 0; }
  const char16_t* GetValue(const char16_t* name, int32_t index, int32_t* rank) override {
    auto& values = Field(name);
    // Out-of-range indexes return "" and leave *rank as it was.
    if (index < 0 || index >= static_cast<int32_t>(values.size())) return u"";
    if (rank != nullptr) *rank = values[index].second;
    return values[index].first.c_str();
  }
  const char16_t* GetValue(int32_t field, int32_t index, int32_t* rank) const override {
    if (field < 0 || field >= GetFieldCount()) return u"";
    const auto& values = fields_[field].second;
    if (index < 0 || index >= static_cast<int32_t>(values.size())) return u"";
    if (rank != nullptr) *rank = values[index].second;
    return values[index].first.c_str();
  }
  const char16_t* GetFieldName(int32_t field) const override {
    return field >= 0 && field < GetFieldCount() ? fields_[field].first.c_str() : u"";
  }
  HRESULT Copy(IKeloData** out) const override {
    auto* copy = new TestBag(*this);
    *out = copy;
    return S_OK;
  }
  HRESULT Persist(char16_t**) const override { return E_NOTIMPL; }
  HRESULT Restore(const char16_t*) override { return E_NOTIMPL; }

  // The main value of a field, "" when absent.
  std::u16string Value(const std::u16string& name) const {
    const int32_t at = Find(name.c_str());
    // The first value is the main one; a field with no values reads as "".
    return at >= 0 && !fields_[at].second.empty() ? fields_[at].second[0].first : u"";
  }
  std::map<std::u16string, std::u16string> Fields() const {
    std::map<std::u16string, std::u16string> all;
    // Only each field's first value is kept in the map.
    for (const auto& field : fields_) all[field.first] = field.second.empty() ? u"" : field.second[0].first;
    return all;
  }

 private:
  using Values = std::vector<std::pair<std::u16string, int32_t>>;
  int32_t Find(const char16_t* name) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].first == name) return static_cast<int32_t>(i);
    }
    return -1;
  }
  Values& Field(const char16_t* name) {
    const int32_t at = Find(name);
    if (at >= 0) return fields_[at].second;
    // New names go to the end, which keeps index order equal to first-use order.
    fields_.push_back({name, {}});
    return fields_.back().second;
  }
  std::vector<std::pair<std::u16string, Values>> fields_;
};

class RecordingHost final : public IKeloPluginHost {
 public:
  struct Call {
    std::u16string function;
    std::map<std::u16string, std::u16string> fields;
    int32_t flags = 0;
    void* context = nullptr;
    int32_t itemId = 0;
  };

  // Starts with the preference at "0", which leaves reminders enabled until a test changes it.
  RecordingHost() { prefs_.Add(u"send-no-reminders", u"0", 0); }

  HRESULT AllocData(IKeloData** bag) override {
    *bag = new TestBag();
    return S_OK;
  }
  HRESULT FreeData(IKeloData* bag) override {
    delete bag;
    return S_OK;
  }
  HRESULT Process(const char16_t* function, IKeloData* data, int32_t flags, IKeloPlugin*, void* context,
                  int32_t* itemId) override {
    {
      std::unique_lock<std::mutex> hold(lock_);
      // Entry is counted and announced before the wait, so WaitForProcessEntered also sees calls
      // that are being held.
      ++processEntered_;
      entered_.notify_all();
      released_.wait(hold, [this] { return !holdProcess_; });
      // A failure returns before an id is used or a call is recorded.
      if (FAILED(processResult_)) return processResult_;
      // Assumes the bag came from AllocData, since every bag is cast to TestBag.
      Call call{function, static_cast<TestBag*>(data)->Fields(), flags, context, ++lastId_};
      if (itemId != nullptr) *itemId = call.itemId;
      calls_.push_back(std::move(call));
    }
    return S_OK;
  }
  HRESULT GetUserPrefs(IKeloData** prefs) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!hasPrefs_) return E_FAIL;
    // The caller receives a fresh copy allocated with new and owns it.
    return prefs_.Copy(prefs);
  }
  HRESULT SetUserPrefs(IKeloData*) override { return S_OK; }
  HRESULT GetPluginData(void*) override { return E_NOTIMPL; }
  HRESULT SetPluginData(void*) override { return E_NOTIMPL; }
  HRESULT ScheduleThunk(IKeloPlugin*, uint32_t milliseconds) override {
    std::lock_guard<std::mutex> hold(lock_);
    schedules_.push_back(milliseconds);
    return S_OK;
  }

  void SetPref(const char16_t* name, const char16_t* value) {
    std::lock_guard<std::mutex> hold(lock_);
    prefs_.Set(name, value, 0);
  }
  void RemovePrefs() {
    std::lock_guard<std::mutex> hold(lock_);
    hasPrefs_ = false;
  }
  void FailProcess(HRESULT hr) {
    std::lock_guard<std::mutex> hold(lock_);
    processResult_ = hr;
  }
  // Process waits until Release.
  void HoldProcess() {
    std::lock_guard<std::mutex> hold(lock_);
    holdProcess_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> hold(lock_);
    holdProcess_ = false;
    released_.notify_all();
  }
  bool WaitForProcessEntered(int count) {
    std::unique_lock<std::mutex> hold(lock_);
    // Gives up after 20 seconds and returns false.
    return entered_.wait_for(hold, std::chrono::seconds(20), [&] { return processEntered_ >= count; });
  }

  // Calls made since the last TakeCalls.
  std::vector<Call> TakeCalls() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(calls_, {});
  }
  std::vector<uint32_t> TakeSchedules() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(schedules_, {});
  }

 private:
  std::mutex lock_;
  std::condition_variable entered_;
  std::condition_variable released_;
  TestBag prefs_;
  bool hasPrefs_ = true;
  HRESULT processResult_ = S_OK;
  bool holdProcess_ = false;
  // Counts every entry, failed ones included, and is never reset.
  int processEntered_ = 0;
  int32_t lastId_ = 0;
  std::vector<Call> calls_;
  std::vector<uint32_t> schedules_;
};
