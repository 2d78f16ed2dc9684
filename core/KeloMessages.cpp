/*
 * Registers the program's named window messages and keeps their numbers in KeloMessages' static
 * fields. kEntries pairs each name with the field it fills. Register walks that table once and
 * stores each number, while All registers every name again and returns names with numbers. Names
 * take one of three group suffixes, except the tray icon's, which has none.
 */
#include "core/KeloMessages.h"

#include "platform/messages/WindowMessages.h"

// The empty u"" prefix turns the narrow literal argument into a char16_t literal by concatenation,
// so each full name is a single constant.
#define KELO_CENTRAL_MESSAGE(name) u"" name u"-KeloCentral-{BDA91B0B-065A-4215-BB26-13E5F4593CA6}"
#define KELO_SHARED_MESSAGE(name) u"" name u"-Kelo-{7DE50E55-97D3-492a-B751-7310DE93442F}"
#define KELO_COMPONENT_MESSAGE(name) u"" name u"-Kelo-{5bef759a-7c33-40f2-a544-a6ead8bd8db5}"

namespace {

// number points at the field to fill, so one table serves both Register and All.
struct Entry {
  std::u16string_view name;
  UINT* number;
};

// A new message needs an entry here, a definition below and a declaration in the header. All
// reports entries in this order.
const Entry kEntries[] = {
    {KELO_CENTRAL_MESSAGE("ProcessWorkItem"), &KeloMessages::ProcessWorkItem},
    {KELO_CENTRAL_MESSAGE("WorkItemChange"), &KeloMessages::WorkItemChange},
    {KELO_CENTRAL_MESSAGE("ContactChange"), &KeloMessages::ContactChange},
    {KELO_CENTRAL_MESSAGE("CancelWorkItem"), &KeloMessages::CancelWorkItem},
    {KELO_CENTRAL_MESSAGE("CommandLine"), &KeloMessages::CommandLine},
    {KELO_CENTRAL_MESSAGE("QueryServer"), &KeloMessages::QueryServer},
    {KELO_SHARED_MESSAGE("Login"), &KeloMessages::Login},
    {KELO_SHARED_MESSAGE("DoQuit"), &KeloMessages::DoQuit},
    {KELO_SHARED_MESSAGE("DoRequest"), &KeloMessages::DoRequest},
    {KELO_SHARED_MESSAGE("ShowSettings"), &KeloMessages::ShowSettings},
    {KELO_SHARED_MESSAGE("ShowBalloon"), &KeloMessages::ShowBalloon},
    {KELO_SHARED_MESSAGE("PluginsLoad"), &KeloMessages::PluginsLoad},
    {KELO_SHARED_MESSAGE("PluginsUnload"), &KeloMessages::PluginsUnload},
    {KELO_SHARED_MESSAGE("PluginsThunk"), &KeloMessages::PluginsThunk},
    {KELO_SHARED_MESSAGE("PluginsProcessComplete"), &KeloMessages::PluginsProcessComplete},
    {KELO_SHARED_MESSAGE("PluginsPrefsChange"), &KeloMessages::PluginsPrefsChange},
    {KELO_SHARED_MESSAGE("EnablePlugin"), &KeloMessages::EnablePlugin},
    {KELO_SHARED_MESSAGE("DisablePlugin"), &KeloMessages::DisablePlugin},
    {KELO_COMPONENT_MESSAGE("KELODOREGWIZ"), &KeloMessages::DoRegWiz},
    {KELO_COMPONENT_MESSAGE("KELOWINDOWCALLBACK"), &KeloMessages::WindowCallback},
    {u"WM_TRAYICON", &KeloMessages::TrayIcon},
};

}  // namespace

// These are static, so each reads 0 until Register has run.
UINT KeloMessages::ProcessWorkItem;
UINT KeloMessages::WorkItemChange;
UINT KeloMessages::ContactChange;
UINT KeloMessages::CancelWorkItem;
UINT KeloMessages::CommandLine;
UINT KeloMessages::QueryServer;
UINT KeloMessages::Login;
UINT KeloMessages::DoQuit;
UINT KeloMessages::DoRequest;
UINT KeloMessages::ShowSettings;
UINT KeloMessages::ShowBalloon;
UINT KeloMessages::PluginsLoad;
UINT KeloMessages::PluginsUnload;
UINT KeloMessages::PluginsThunk;
UINT KeloMessages::PluginsProcessComplete;
UINT KeloMessages::PluginsPrefsChange;
UINT KeloMessages::EnablePlugin;
UINT KeloMessages::DisablePlugin;
UINT KeloMessages::DoRegWiz;
UINT KeloMessages::WindowCallback;
UINT KeloMessages::TrayIcon;

void KeloMessages::Register() {
  for (const Entry& e : kEntries) *e.number = platform::RegisterWindowMessage(e.name);
}

std::vector<std::pair<std::u16string_view, UINT>> KeloMessages::All() {
  std::vector<std::pair<std::u16string_view, UINT>> all;
  // The numbers come from registering again rather than from the fields, so the result does not
  // depend on whether Register has already run.
  for (const Entry& e : kEntries) all.emplace_back(e.name, platform::RegisterWindowMessage(e.name));
  return all;
}
