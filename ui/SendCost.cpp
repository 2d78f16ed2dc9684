/*
 * Turns the destinations of a compose view into the figures shown before a send. MessageCount
 * folds the length fields of every destination that has an item key into one length limit and
 * three header sizes, and class defaults fill in any size that no destination gives. Cost adds up
 * each destination's credit fields under the key names the caller passes. The text helpers format
 * those totals through the string table. All members are static and keep no state.
 */
#include "ui/SendCost.h"

#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/Strings.h"

#include <algorithm>

namespace {

// False when the field is absent or does not scan as an integer.
bool ReadInt(const CKeloData& contact, const char16_t* name, int32_t* value) {
  if (!contact.HasField(name)) return false;
  return Strings::ScanInt(const_cast<CKeloData&>(contact).GetValue(name, 0, nullptr), value);
}

// Gives 0 when the field is absent, so a contact without that cost field adds nothing to Cost.
int32_t ToInt(const CKeloData& contact, const char16_t* name) {
  int32_t value = 0;
  ReadInt(contact, name, &value);
  return value;
}

// Empty for a count of 0 or below, so CreditText leaves that kind of credit out; 1 takes the
// one-form string, and more takes the many-form string formatted with the count.
std::u16string Credits(int64_t count, int oneId, int manyId) {
  if (count == 1) return StringTable::Get(oneId);
  if (count > 1) return StringTable::FormatId(manyId, {count});
  return std::u16string();
}

}  // namespace

int CSendCost::MessageCount(const std::vector<CDestinationField::Entry>& entries, int64_t length) {
  if (length <= 0) return 0;
  bool haveMax = false, haveFirst = false, haveLast = false, haveSplit = false;
  int32_t max = 0, first = 0, last = 0, split = 0;
  for (const auto& entry : entries) {
    // Only destinations with an item key set the limits, and the first value read starts each
    // fold.
    if (entry.itemKey.empty()) continue;
    int32_t value = 0;
    if (ReadInt(entry.contact, KeloField::kTextLengthMax, &value)) {
      // The tightest length limit wins while the headers below take the largest, so the count
      // holds for every destination.
      max = haveMax ? std::min(max, value) : value;
      haveMax = true;
    }
    if (ReadInt(entry.contact, KeloField::kTextLengthFirstHeader, &value)) {
      first = haveFirst ? std::max(first, value) : value;
      haveFirst = true;
    }
    if (ReadInt(entry.contact, KeloField::kTextLengthLastHeader, &value)) {
      last = haveLast ? std::max(last, value) : value;
      haveLast = true;
    }
    if (ReadInt(entry.contact, KeloField::kTextLengthSplitHeader, &value)) {
      split = haveSplit ? std::max(split, value) : value;
      haveSplit = true;
    }
  }
  if (!haveMax) max = kDefaultLengthMax;
  if (!haveFirst) first = kDefaultFirstHeader;
  if (!haveLast) last = kDefaultLastHeader;
  if (!haveSplit) split = kDefaultSplitHeader;
  // With the defaults 159, 0, 20 and 5, a text of up to 139 characters is one message.
  if (length <= int64_t(max) - first - last) return 1;
  const int64_t per = int64_t(max) - split;
  // Headers as long as the message leave no room to cut it by: the service sends it whole.
  if (per <= 0) return 1;
  // Ceiling division of what is left beyond the first message: with the defaults, 140 characters
  // give (140+0+20-5-1)/154+1 = 2 and 300 give 314/154+1 = 3; the clamp keeps the result within
  // int.
  const int64_t count = (length + first + last - split - 1) / per + 1;
  return int(std::clamp<int64_t>(count, 1, 1 << 30));
}

CSendCost::Totals CSendCost::Cost(const std::vector<CDestinationField::Entry>& entries,
                                  const char16_t* freeKey, const char16_t* paidKey) {
  Totals totals;
  for (const auto& entry : entries) {
    // A destination with no text is not sent to and costs nothing; one with no item key counts one
    // premium credit whatever the keys say.
    if (entry.text.empty()) continue;
    if (entry.itemKey.empty()) {
      totals.paid += 1;
      continue;
    }
    totals.free += ToInt(entry.contact, freeKey);
    totals.paid += ToInt(entry.contact, paidKey);
  }
  return totals;
}

std::u16string CSendCost::CreditText(int messages, const Totals& perMessage) {
  // A count of 0 or less is priced as one message, so an empty text still shows the cost of one
  // send; the products are taken in 64 bits.
  const int64_t n = std::max(messages, 1);
  const std::u16string free = Credits(n * perMessage.free, 243, 241);
  const std::u16string paid = Credits(n * perMessage.paid, 244, 242);
  // The separator goes in only when both parts are present.
  if (free.empty() || paid.empty()) return free + paid;
  return free + u", " + paid;
}

std::u16string CSendCost::BalanceText(int64_t free, int64_t paid) {
  const auto held = [](int64_t count, int oneId, int manyId) {
    // Unlike Credits, a zero still shows here through the many-form string, so only a negative
    // count drops out.
    if (count < 0) return std::u16string();
    return count == 1 ? StringTable::Get(oneId) : StringTable::FormatId(manyId, {count});
  };
  const std::u16string freeText = held(free, 243, 241);
  const std::u16string paidText = held(paid, 244, 242);
  if (freeText.empty() || paidText.empty()) return freeText + paidText;
  return freeText + u", " + paidText;
}

std::u16string CSendCost::CountText(int messages) {
  // Anything below 2, including 0 and negatives, takes the one-form id; the count is passed either
  // way.
  return StringTable::FormatId(messages < 2 ? 235 : 236, {messages});
}
