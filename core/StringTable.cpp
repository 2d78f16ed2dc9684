/*
 * Looks up the program's user-visible strings by numeric id and expands FormatMessage-style
 * inserts in them. Get binary-searches a constant table sorted by id. Format walks a pattern,
 * copying plain text and escapes, and for each %N insert parses an optional !printf form! and
 * renders the Nth argument through FormatInsert, which pads text or prints numbers with snprintf.
 * FormatId chains the two. An insert that cannot be read, or that names an argument beyond those
 * given, is copied into the output as written rather than failing the call.
 */
#include "core/StringTable.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

// One table row; text points at a string literal in kEntries, so Get can copy from it at any time.
struct Entry {
  int id;
  const char16_t* text;
};

// Sorted by id. Texts are the program's own, character for character.
constexpr Entry kEntries[] = {
    {101, u"Send this information to your mobile phone:\n%s"},
    {137, u"Name"},
    {139, u"Pending"},
    {141, u"Error"},
    {142, u"Working"},
    {143, u"Done"},
    {144, u"Cancelled"},
    {147, u"Contacting Kelo server..."},
    {148, u"Number"},
    {150, u"Your username or password could not be verified."},
    {152, u"Deleted"},
    {161, u"Split Message"},
    {173, u"Contacting update server..."},
    {174, u"Downloading update descriptions..."},
    {175, u"Downloading updated signatures..."},
    {176, u"Installing updated signatures..."},
    {185, u"myself"},
    {187, u"All updates were successfully installed."},
    {188, u"Sorry, there was a server error.\nPlease try again later."},
    {189, u"Your version of Kelo Swoop is up-to-date."},
    {190, u"Update check complete.\nBe sure to install any updates you have downloaded."},
    {191, u"Update Error"},
    {192, u"Update Complete"},
    {194, u"Message to "},
    {198, u"Premium credits: %1!d!"},
    {199, u"No credits"},
    {211, u"Sending"},
    {212, u"to"},
    {213, u"Send Messages"},
    {214, u"Send Contacts"},
    {215, u"Sent Items"},
    {216, u"Address Book"},
    {217, u"done"},
    {218, u"error"},
    {219, u"cancelled"},
    {222, u"Uploading"},
    {224, u"Item not sent"},
    {225, u"\nPlease enter some text in the message field."},
    {227, u"Signing in..."},
    {229, u"Your message is too long to send.  Please shorten it and try again."},
    {230, u"\nPlease enter a phone number for your contact"},
    {232, u"The Kelo server is temporarily unavailable. Please try again later."},
    {233, u"Item not deleted"},
    {234, u"The \"myself\" entry is maintained by the system and cannot be edited or removed from the address book."},
    {235, u"%1!d! message"},
    {236, u"%1!d! messages"},
    {237, u"Item can't be edited"},
    {238, u"Kelo Swoop is still sending your requests to the server. Please wait a few moments, or press cancel if you want to logout immediately."},
    {241, u"%1!d! FREE credits"},
    {242, u"%1!d! Premium credits"},
    {243, u"1 FREE credit"},
    {244, u"1 Premium credit"},
    {245, u"Contact to "},
    {246, u"Reminder to "},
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
    {2017, u"The destination is neither a phone number nor the name of one of your contacts."},
    {57665, u"\nPlease enter a name for your contact."},
};

// Checked at compile time because Get relies on lower_bound: an entry out of order or repeated
// breaks the build instead of making a lookup silently miss.
constexpr bool IdsAscend() {
  for (size_t i = 1; i < std::size(kEntries); ++i) {
    if (kEntries[i - 1].id >= kEntries[i].id) return false;
  }
  return true;
}
static_assert(IdsAscend(), "string table entries must be sorted by id, without duplicates");

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// A printf conversion as FormatMessage accepts between two "!".
struct InsertForm {
  std::string flags;
  // A width or precision of -1 means none was given; with no form at all the default 's' prints
  // the argument as text.
  int width = -1;
  int precision = -1;
  char conversion = 's';
};

// Reads up to three digits; more would only serve to make absurdly long output.
bool ReadNumber(std::u16string_view form, size_t* i, int* value) {
  const size_t start = *i;
  int number = 0;
  while (*i < form.size() && IsDigit(form[*i])) {
    // Only called at a digit, so the result is true unless a fourth digit appears: "12" gives 12,
    // while "1000" fails the whole form.
    if (*i - start == 3) return false;
    number = number * 10 + (form[(*i)++] - u'0');
  }
  *value = number;
  return *i > start;
}

// Accepts flags, width, .precision, one size prefix and exactly one conversion letter with nothing
// after it: "-8.3s" gives flags "-", width 8, precision 3, 's'; "5d x" fails. A "." with no digits
// means precision 0, as in printf.
bool ParseInsertForm(std::u16string_view text, InsertForm* form) {
  size_t i = 0;
  while (i < text.size() &&
         std::u16string_view(u"-+ #0").find(text[i]) != std::u16string_view::npos) {
    form->flags.push_back(static_cast<char>(text[i++]));
  }
  if (i < text.size() && IsDigit(text[i]) && !ReadNumber(text, &i, &form->width)) return false;
  if (i < text.size() && text[i] == u'.') {
    ++i;
    form->precision = 0;
    if (i < text.size() && IsDigit(text[i]) && !ReadNumber(text, &i, &form->precision)) {
      return false;
    }
  }
  // Size prefixes say how wide the caller's argument was; ours are all 64-bit already.
  for (std::u16string_view prefix : {u"I64", u"I32", u"ll", u"hh", u"l", u"h", u"w", u"I"}) {
    // Each longer prefix is listed before the shorter one it starts with ("I64" before "I", "ll"
    // before "l"), so the first match takes the whole prefix.
    if (text.substr(i, prefix.size()) == prefix) {
      i += prefix.size();
      break;
    }
  }
  // This also rejects an empty remainder, so text[i] below is always in range.
  if (i + 1 != text.size()) return false;
  const char16_t conversion = text[i];
  if (std::u16string_view(u"diuxXosS").find(conversion) == std::u16string_view::npos) return false;
  form->conversion = static_cast<char>(conversion);
  return true;
}

std::u16string PadText(std::u16string text, const InsertForm& form) {
  // Precision cuts text to that many UTF-16 units, one fewer when the cut would split a surrogate
  // pair.
  if (form.precision >= 0 && text.size() > static_cast<size_t>(form.precision)) {
    size_t keep = static_cast<size_t>(form.precision);
    // Never keep half of a surrogate pair.
    if (keep > 0 && text[keep - 1] >= 0xD800 && text[keep - 1] <= 0xDBFF) --keep;
    text.resize(keep);
  }
  // Width pads with spaces, on the right with the '-' flag and on the left otherwise; the '0' flag
  // has no effect on text.
  if (form.width >= 0 && text.size() < static_cast<size_t>(form.width)) {
    const std::u16string padding(static_cast<size_t>(form.width) - text.size(), u' ');
    text = form.flags.find('-') != std::string::npos ? text + padding : padding + text;
  }
  return text;
}

std::u16string FormatNumber(int64_t value, const InsertForm& form) {
  const bool isSigned = form.conversion == 'd' || form.conversion == 'i';
  // Flags that C leaves undefined for the conversion are dropped, not passed to printf.
  std::string format = "%";
  for (char flag : form.flags) {
    if ((flag == '+' || flag == ' ') && !isSigned) continue;
    if (flag == '#' && (isSigned || form.conversion == 'u')) continue;
    format.push_back(flag);
  }
  if (form.width >= 0) format += std::to_string(form.width);
  if (form.precision >= 0) format += "." + std::to_string(form.precision);
  format += "ll";
  // The "ll" length matches the long long values passed below; 'i' is written as 'd'.
  format += form.conversion == 'i' ? 'd' : form.conversion;
  // Three-digit width and precision cap a conversion's output below the buffer size.
  char buffer[1100];  // width and precision stay below 1000
  int length;
  if (isSigned) {
    length = std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<long long>(value));
  } else {
    // A negative 32-bit value reads as the DWORD it would have been passed as.
    const bool fits32 = value >= INT32_MIN && value <= INT32_MAX;
    // Example: -1 with 'x' prints ffffffff, while a value outside the 32-bit range prints all 64
    // bits.
    const unsigned long long bits =
        fits32 ? static_cast<uint32_t>(value) : static_cast<unsigned long long>(value);
    length = std::snprintf(buffer, sizeof buffer, format.c_str(), bits);
  }
  // An encoding error gives empty text; a longer result is clamped to what the buffer holds.
  if (length < 0) return {};
  return std::u16string(buffer, buffer + std::min<size_t>(length, sizeof buffer - 1));
}

// The text of one insert; false when the form cannot be read.
bool FormatInsert(const StringTable::FormatArg& arg, std::u16string_view specText,
                  std::u16string* out) {
  InsertForm form;
  // An empty form keeps the default 's'. A number asked for as text is printed in decimal first
  // and then cut and padded like text; a text argument is treated as text whatever conversion the
  // form names.
  if (!specText.empty() && !ParseInsertForm(specText, &form)) return false;
  const bool numeric = form.conversion != 's' && form.conversion != 'S';
  if (arg.IsNumber() && numeric) {
    *out = FormatNumber(arg.Number(), form);
  } else if (arg.IsNumber()) {
    *out = PadText(FormatNumber(arg.Number(), InsertForm{{}, -1, -1, 'd'}), form);
  } else {
    *out = PadText(arg.Text(), form);
  }
  return true;
}

}  // namespace

std::u16string StringTable::Get(int id) {
  const auto* entry = std::lower_bound(std::begin(kEntries), std::end(kEntries), id,
                                       [](const Entry& e, int value) { return e.id < value; });
  // An unknown id gives an empty string, and FormatId then formats that empty pattern to empty.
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
    // A lone '%' at the very end is copied as is.
    if (c != u'%' || i + 1 == pattern.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const char16_t next = pattern[i + 1];
    // %0 ends the output at that point, dropping the rest of the pattern.
    if (next == u'0') break;
    if (!IsDigit(next)) {
      // %n, %r and %t give control characters; any other character is copied alone, so "%%" gives
      // "%".
      out.push_back(next == u'n' ? u'\n' : next == u'r' ? u'\r' : next == u't' ? u'\t' : next);
      i += 2;
      continue;
    }

    size_t end = i + 2;
    // One or two digits pick a 1-based argument: "%12" is the twelfth, and "%123" is the twelfth
    // followed by a literal "3". The first digit is never 0 here, so index is at least 1.
    size_t index = next - u'0';
    if (end < pattern.size() && IsDigit(pattern[end])) index = index * 10 + (pattern[end++] - u'0');
    std::u16string_view form;
    bool readable = true;
    // With no closing "!", end stays before it, so the insert and then the "!" are copied
    // literally; "!!" is unreadable and copied whole.
    if (end < pattern.size() && pattern[end] == u'!') {
      const size_t close = pattern.find(u'!', end + 1);
      if (close == std::u16string_view::npos) {
        readable = false;
      } else {
        form = pattern.substr(end + 1, close - end - 1);
        end = close + 1;
        readable = !form.empty();
      }
    }
    std::u16string insert;
    // An index from 1 to the argument count makes index - 1 a valid position; otherwise, or when
    // the form does not parse, the insert's text is kept verbatim. Example: entry 198 with one
    // number argument 5 reads "%1!d!" and gives "Premium credits: 5".
    if (readable && index <= args.size() && FormatInsert(args.begin()[index - 1], form, &insert)) {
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
