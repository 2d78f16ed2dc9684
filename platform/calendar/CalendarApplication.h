#pragma once
// The calendar's application object: the entry to its one namespace, "MAPI".
#include "platform/WinTypes.h"
#include "platform/calendar/CalendarNamespace.h"

#include <memory>
#include <string>

namespace platform {

class CalendarApplication {
 public:
  // E_INVALIDARG for any other namespace name.
  HRESULT GetNamespace(const std::string& name, std::unique_ptr<CalendarNamespace>* space) const;
};

}  // namespace platform
