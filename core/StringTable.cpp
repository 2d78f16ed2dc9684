#include "core/StringTable.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

struct Entry {
  int id;
  const char16_t* text;
};

// Sorted by id. Texts are the program's own, character for character.
constexpr Entry kEntries[] = {
    {185, u"myself"},
    {198, u"Premium credits: %1!d!"},
    {213, u"Send Messages"},
    {214, u"Send Contacts"},
    {215, u"Sent Items"},
    {216, u"Address Book"},
    {2000, u"No result"},
    {2001, u"Ok"},
    {2002, u"An unexpected error occurred."},
    {2003, u"An unexpected error occurred."},
    {2004, u"An unexpected error occurred."},
    {2010, u"Invalid username or password."},
    {2011, u"Invalid username or password."},
    {2012, u"An unexpected error occurred."},
    {2013, u"An unexpected error occurred."},
    {2014, u"Unable to contact server.  Try again later."},
    {2015, u"An unexpected error occurred."},
    {2016, u"You do not have enough credits"},
};

constexpr bool IdsAscend() {
  for (size_t i = 1; i < std::size(kEntries); ++i) {
    if (kEntries[i - 1].id >= kEntries[i].id) return false;
  }
  return true;
}
static_assert(IdsAscend(), "string table entries must be sorted by id, without duplicates");

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A printf conversion as FormatMessage accepts between two "!".
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  char conversion = 's';
};

// Reads up to three digits; more would only serve to make absurdly long output.
bool ReadNumber(std::u16string_view spec, size_t* i, int* value) {
  const size_t start = *i;
  int number = 0;
  while (*i < spec.size() && IsDigit(spec[*i])) {
    if (*i - start == 3) return false;
    number = number * 10 + (spec[(*i)++] - u'0');
  }
  *value = number;
  return *i > start;
}

bool ParseSpec(std::u16string_view text, Spec* spec) {
  size_t i = 0;
  while (i < text.size() &&
         std::u16string_view(u"-+ #0").find(text[i]) != std::u16string_view::npos) {
    spec->flags.push_back(static_cast<char>(text[i++]));
  }
  if (i < text.size() && IsDigit(text[i]) && !ReadNumber(text, &i, &spec->width)) return false;
  if (i < text.size() && text[i] == u'.') {
    ++i;
    spec->precision = 0;
    if (i < text.size() && IsDigit(text[i]) && !ReadNumber(text, &i, &spec->precision)) {
      return false;
    }
  }
  // Size prefixes say how wide the caller's argument was; ours are all 64-bit already.
  for (std::u16string_view prefix : {u"I64", u"I32", u"ll", u"hh", u"l", u"h", u"w", u"I"}) {
    if (text.substr(i, prefix.size()) == prefix) {
      i += prefix.size();
      break;
    }
  }
  if (i + 1 != text.size()) return false;
  const char16_t conversion = text[i];
  if (std::u16string_view(u"diuxXosS").find(conversion) == std::u16string_view::npos) return false;
  spec->conversion = static_cast<char>(conversion);
  return true;
}

std::u16string PadText(std::u16string text, const Spec& spec) {
  if (spec.precision >= 0 && text.size() > static_cast<size_t>(spec.precision)) {
    size_t keep = static_cast<size_t>(spec.precision);
    // Never keep half of a surrogate pair.
    if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
    text.resize(keep);
  }
  if (spec.width >= 0 && text.size() < static_cast<size_t>(spec.width)) {
    const std::u16string padding(static_cast<size_t>(spec.width) - text.size(), u' ');
    text = spec.flags.find('-') != std::string::npos ? text + padding : padding + text;
  }
  return text;
}

std::u16string FormatNumber(int64_t value, const Spec& spec) {
  const bool isSigned = spec.conversion == 'd' || spec.conversion == 'i';
  // Flags that C leaves undefined for the conversion are dropped, not passed to printf.
  std::string format = "%";
  for (char flag : spec.flags) {
    if ((flag == '+' || flag == ' ') && !isSigned) continue;
    if (flag == '#' && (isSigned || spec.conversion == 'u')) continue;
    format.push_back(flag);
  }
  if (spec.width >= 0) format += std::to_string(spec.width);
  if (spec.precision >= 0) format += "." + std::to_string(spec.precision);
  format += "ll";
  format += spec.conversion == 'i' ? 'd' : spec.conversion;
  char buffer[1100];  // width and precision stay below 1000
  int length;
  if (isSigned) {
    length = std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<long long>(value));
  } else {
    // A negative 32-bit value reads as the DWORD it would have been passed as.
    const bool fits32 = value >= INT32_MIN && value <= INT32_MAX;
    const unsigned long long bits =
        fits32 ? static_cast<uint32_t>(value) : static_cast<unsigned long long>(value);
    length = std::snprintf(buffer, sizeof buffer, format.c_str(), bits);
  }
  if (length < 0) return {};
  return std::u16string(buffer, buffer + std::min<size_t>(length, sizeof buffer - 1));
}

// The text of one insert; false when the spec cannot be read.
bool FormatInsert(const StringTable::FormatArg& arg, std::u16string_view specText,
                  std::u16string* out) {
  Spec spec;
  if (!specText.empty() && !ParseSpec(specText, &spec)) return false;
  const bool numeric = spec.conversion != 's' && spec.conversion != 'S';
  if (arg.IsNumber() && numeric) {
    *out = FormatNumber(arg.Number(), spec);
  } else if (arg.IsNumber()) {
    *out = PadText(FormatNumber(arg.Number(), Spec{{}, -1, -1, 'd'}), spec);
  } else {
    *out = PadText(arg.Text(), spec);
  }
  return true;
}

}  // namespace

std::u16string StringTable::Get(int id) {
  const auto* entry = std::lower_bound(std::begin(kEntries), std::end(kEntries), id,
                                       [](const Entry& e, int value) { return e.id < value; });
  if (entry == std::end(kEntries) || entry->id != id) return {};
  return entry->text;
}

std::u16string StringTable::Format(std::u16string_view pattern,
                                   std::initializer_list<FormatArg> args) {
  std::u16string out;
  out.reserve(pattern.size());
  size_t i = 0;
  while (i < pattern.size()) {
    const char16_t c = pattern[i];
    if (c != u'%' || i + 1 == pattern.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char16_t next = pattern[i + 1];
    if (next == u'0') break;
    if (!IsDigit(next)) {
      out.push_back(next == u'n' ? u'\n' : next == u'r' ? u'\r' : next == u't' ? u'\t' : next);
      i += 2;
      continue;
    }

    size_t end = i + 2;
    size_t index = next - u'0';
    if (end < pattern.size() && IsDigit(pattern[end])) index = index * 10 + (pattern[end++] - u'0');
    std::u16string_view spec;
    bool readable = true;
    if (end < pattern.size() && pattern[end] == u'!') {
      const size_t close = pattern.find(u'!', end + 1);
      if (close == std::u16string_view::npos) {
        readable = false;
      } else {
        spec = pattern.substr(end + 1, close - end - 1);
        end = close + 1;
        readable = !spec.empty();
      }
    }
    std::u16string insert;
    if (readable && index <= args.size() && FormatInsert(args.begin()[index - 1], spec, &insert)) {
      out += insert;
    } else {
      out.append(pattern.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

std::u16string StringTable::FormatId(int id, std::initializer_list<FormatArg> args) {
  return Format(Get(id), args);
}
