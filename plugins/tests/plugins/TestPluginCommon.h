/*
 * Gives every test plugin library the same logging IKeloPlugin. Each call appends a line naming
 * the plugin and the event to the file in KELO_TEST_PLUGIN_LOG, which the test reads back to check
 * the order. LoggingPlugin keeps the host from Startup for its later GetPluginInfo and
 * ScheduleThunk calls. KELO_TEST_SCHEDULE_MS, when set, makes each Thunk ask for the next one.
 */
#pragma once
// Shared by the test plugin libraries: they include only the plugin interface and write
// what happens to them, one line an event, to the file named by KELO_TEST_PLUGIN_LOG.
#include "sdk/KeloPluginInterface.h"

#include <cstdio>
#include <cstdlib>
#include <string>

// The file is opened and closed for each event, so lines from several libraries land in call
// order. With no variable set, nothing is written.
inline void LogEvent(const char* plugin, const std::string& event) {
  const char* path = std::getenv("KELO_TEST_PLUGIN_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %s\n", plugin, event.c_str());
    std::fclose(f);
  }
}

inline long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  // Parsed in base 10; text that is no number gives 0.
  return v ? std::strtol(v, nullptr, 10) : fallback;
}

// A plugin that logs every call; the variants change one behaviour each.
class LoggingPlugin : public IKeloPlugin {
 public:
  explicit LoggingPlugin(const char* name) : name_(name) {}
  virtual ~LoggingPlugin() = default;
  HRESULT Startup(IKeloPluginHost* host) override {
    host_ = host;
    LogEvent(name_, "startup");
    return 0;
  }
  HRESULT Shutdown() override {
    LogEvent(name_, "shutdown");
    return 0;
  }
  HRESULT Reserved(void*) override { return static_cast<HRESULT>(0x80004001); }
  HRESULT GetPluginInfo(IKeloData** info) override {
    if (host_->AllocData(info) < 0) return static_cast<HRESULT>(0x80004005);
    (*info)->Set(u"plugin-name", u"test", 0);
    return 0;
  }
  HRESULT Thunk() override {
    LogEvent(name_, "thunk");
    const long again = EnvNumber("KELO_TEST_SCHEDULE_MS", -1);
    // A negative value, or no variable, schedules nothing.
    if (again >= 0) host_->ScheduleThunk(this, static_cast<uint32_t>(again));
    return 0;
  }
  HRESULT OnRequestComplete(int32_t itemId, void* context, int32_t lastResult, IKeloData* result) override {
    const char16_t* value = result->GetValue(u"result", 0, nullptr);
    LogEvent(name_, "complete " + std::to_string(itemId) + " " + std::to_string(reinterpret_cast<intptr_t>(context)) +
                        " " + std::to_string(lastResult) + " " + std::to_string(value && *value ? value[0] - u'0' : -1));
    return 0;
  }
  HRESULT OnNotify(int32_t type, void* argument) override {
    std::string detail;
    if (type == kKeloNotifyPrefsChanged && argument) {
      const char16_t* v = static_cast<IKeloData*>(argument)->GetValue(u"send-no-reminders", 0, nullptr);
      detail = std::string(" ") + (v && *v ? static_cast<char>(v[0]) : '-');
    }
    LogEvent(name_, "notify " + std::to_string(type) + detail);
    return 0;
  }

 protected:
  const char* name_;
  IKeloPluginHost* host_ = nullptr;
};
