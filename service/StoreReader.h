#pragma once
// The reads that pricing a send needs: the store answers them on their own, and a send
// answers them inside the transaction that charges it, so the prices and the charge agree.
#include "service/ServiceTypes.h"

#include <optional>
#include <string>

class CStoreReader {
 public:
  virtual ~CStoreReader() = default;

  // Whether an account holds this phone number (digits only).
  virtual bool IsRegisteredPhone(const std::string& digits) = 0;
  // Items of a type changed after the stamp (deleted ones included); all live ones without.
  virtual ItemChanges ListItems(int64_t userId, const std::string& type,
                                std::optional<int64_t> changedAfter) = 0;
};
