/*
 * Hands out a new CalendarNamespace, not yet logged on, for the exact, case-sensitive name "MAPI"
 * only; each successful call creates a fresh namespace.
 */
#include "platform/calendar/CalendarApplication.h"

namespace platform {

HRESULT CalendarApplication::GetNamespace(const std::string& name,
                                          std::unique_ptr<CalendarNamespace>* space) const {
  if (space == nullptr) return E_POINTER;
  if (name != "MAPI") return E_INVALIDARG;
  *space = std::make_unique<CalendarNamespace>();
  return S_OK;
}

}  // namespace platform
