#pragma once
// The registered window messages of the system. Each process registers them once at start
// (Register) and keeps the numbers here; the same name gives the same number in every
// process, which the single-instance query between processes relies on.
#include "platform/WinTypes.h"

#include <string_view>
#include <vector>

class KeloMessages {
 public:
  static void Register();

  // The resident program's own messages.
  static UINT ProcessWorkItem;
  static UINT WorkItemChange;
  static UINT ContactChange;
  static UINT CancelWorkItem;
  static UINT CommandLine;
  static UINT QueryServer;
  // Messages shared by components.
  static UINT Login;
  static UINT DoQuit;
  static UINT DoRequest;
  static UINT ShowSettings;
  static UINT ShowBalloon;
  static UINT PluginsLoad;
  static UINT PluginsUnload;
  static UINT PluginsThunk;
  static UINT PluginsProcessComplete;
  static UINT PluginsPrefsChange;
  static UINT EnablePlugin;
  static UINT DisablePlugin;
  static UINT DoRegWiz;
  static UINT WindowCallback;
  static UINT TrayIcon;

  // Every name with its number, for checks that no two collide.
  static std::vector<std::pair<std::u16string_view, UINT>> All();
};
