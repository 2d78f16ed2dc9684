#pragma once
// One loaded plugin: its library (none for a built-in plugin), its object, its record id
// and when it wants its next Thunk.
#include "sdk/KeloPluginInterface.h"

#include <cstdint>
#include <string>

class CPluginSocket {
 public:
  static constexpr uint32_t kNever = 0xFFFFFFFF;

  // A socket for a library to load, or for a built-in plugin object.
  CPluginSocket(IKeloPluginHost* host, int32_t id, IKeloPlugin* builtIn = nullptr);
  // Frees a library still held.
  virtual ~CPluginSocket();
  CPluginSocket(const CPluginSocket&) = delete;
  CPluginSocket& operator=(const CPluginSocket&) = delete;

  // Loads the library (a full path; none for a built-in plugin), creates its object and
  // starts it. On failure the library is freed and the object neither shut down nor deleted.
  virtual HRESULT Connect(const std::string& file);
  // Shuts the object down, deletes it through the library and frees the library.
  virtual HRESULT Disconnect();

  int32_t GetId() const { return id_; }
  IKeloPlugin* GetPlugin() const { return plugin_; }
  uint32_t GetNextThunk() const { return nextThunk_; }
  void SetNextThunk(uint32_t tick) { nextThunk_ = tick; }
  const std::string& GetFile() const { return file_; }

 private:
  void FreeLibrary();

  IKeloPluginHost* host_;
  void* module_ = nullptr;
  IKeloPlugin* plugin_;
  int32_t id_;
  uint32_t nextThunk_ = kNever;
  std::string file_;
};
