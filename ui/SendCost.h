#pragma once
// What a send from a compose view takes: how many messages a text is cut into and how many
// free and premium credits that costs, from the destinations recognised in the address
// book. The service does the charging; these figures only tell the user beforehand.
#include "ui/DestinationField.h"

#include <cstdint>
#include <string>
#include <vector>

class CSendCost {
 public:
  // Used where no recognised contact gives a value.
  static constexpr int32_t kDefaultLengthMax = 159;
  static constexpr int32_t kDefaultFirstHeader = 0;
  static constexpr int32_t kDefaultLastHeader = 20;
  static constexpr int32_t kDefaultSplitHeader = 5;
  // The most messages that one text may be cut into.
  static constexpr int kMaxMessages = 8;

  struct Totals {
    int64_t free = 0;
    int64_t paid = 0;
  };

  // Messages for a text of that many characters: the smallest length limit and the largest
  // headers among the recognised destinations. 0 for an empty text.
  static int MessageCount(const std::vector<CDestinationField::Entry>& entries, int64_t length);
  // The credits of one message to every destination; a destination that names no contact
  // costs one premium credit.
  static Totals Cost(const std::vector<CDestinationField::Entry>& entries, const char16_t* freeKey,
                     const char16_t* paidKey);
  // "3 FREE credits, 1 Premium credit"; empty when nothing is charged.
  static std::u16string CreditText(int messages, const Totals& perMessage);
  // "5 FREE credits, 12 Premium credits": what the account holds; a negative count is not
  // known and left out, so empty when neither is known.
  static std::u16string BalanceText(int64_t free, int64_t paid);
  // "1 message", "3 messages".
  static std::u16string CountText(int messages);
};
