#pragma once
// The program's user-visible texts by number, and the insert formatting that those texts
// are written for ("Premium credits: %1!d!").
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

class StringTable {
 public:
  // The destination text that stands for the user's own phone: shown, stored in bags and
  // compared as a value, so every place must use this one id.
  static constexpr int kMyself = 185;

  // One insert argument: an integer or a text.
  class FormatArg {
   public:
    template <std::integral T>
    FormatArg(T value) : isNumber_(true), number_(static_cast<int64_t>(value)) {}
    // A null text inserts nothing.
    FormatArg(const char16_t* text) : text_(text ? text : u"") {}
    FormatArg(std::u16string_view text) : text_(text) {}
    FormatArg(const std::u16string& text) : text_(text) {}

    bool IsNumber() const { return isNumber_; }
    int64_t Number() const { return number_; }
    const std::u16string& Text() const { return text_; }

   private:
    bool isNumber_ = false;
    int64_t number_ = 0;
    std::u16string text_;
  };

  // The text of a string id; empty for an id the table does not hold.
  static std::u16string Get(int id);

  // Expands the inserts of a pattern:
  //   %1 .. %99       that argument as text (a number in decimal)
  //   %1!form! ..     that argument through a printf conversion: d i u x X o s S, with
  //                   flags, width and precision ("%1!04x!", "%2!-10s!")
  //   %% %! %. %space the character itself      %n line feed   %r carriage return
  //   %t tab          %0 ends the text          % and any other character: that character
  // An insert whose argument is missing, or whose form cannot be read, stays as it stands.
  // A text argument under a numeric conversion is inserted as text.
  static std::u16string Format(std::u16string_view pattern,
                               std::initializer_list<FormatArg> args = {});

  // Format(Get(id), args).
  static std::u16string FormatId(int id, std::initializer_list<FormatArg> args = {});
};
