#pragma once
// printf-style formatting for the trace outlets, type-safe: every argument is captured
// with its type, so a format that does not match its arguments prints something odd but
// never reads the wrong thing. "%S" takes a wide (UTF-16) string, "%s" a narrow one.
#include <cstdint>
#include <string>
#include <string_view>

class TraceArg {
 public:
  enum class Kind { Signed, Unsigned, Real, Narrow, Wide, Pointer };

  TraceArg(int v) : kind_(Kind::Signed), i_(v) {}
  TraceArg(long v) : kind_(Kind::Signed), i_(v) {}
  TraceArg(long long v) : kind_(Kind::Signed), i_(v) {}
  TraceArg(unsigned v) : kind_(Kind::Unsigned), u_(v) {}
  TraceArg(unsigned long v) : kind_(Kind::Unsigned), u_(v) {}
  TraceArg(unsigned long long v) : kind_(Kind::Unsigned), u_(v) {}
  TraceArg(double v) : kind_(Kind::Real), d_(v) {}
  TraceArg(const char* s) : kind_(Kind::Narrow), narrow_(s ? s : "(null)") {}
  TraceArg(const std::string& s) : kind_(Kind::Narrow), narrow_(s) {}
  TraceArg(const char16_t* s) : kind_(Kind::Wide), wide_(s ? std::u16string_view(s) : u"(null)") {}
  TraceArg(const std::u16string& s) : kind_(Kind::Wide), wide_(s) {}
  TraceArg(std::u16string_view s) : kind_(Kind::Wide), wide_(s) {}
  TraceArg(const void* p) : kind_(Kind::Pointer), p_(p) {}

  Kind kind() const { return kind_; }
  long long AsSigned() const;
  unsigned long long AsUnsigned() const;
  double AsReal() const;
  std::string AsText() const;  // strings as UTF-8, numbers in decimal
  const void* AsPointer() const { return kind_ == Kind::Pointer ? p_ : nullptr; }

 private:
  Kind kind_;
  union {
    long long i_;
    unsigned long long u_;
    double d_;
    const void* p_;
  };
  std::string_view narrow_;
  std::u16string_view wide_;
};

class TraceFormat {
 public:
  // Formats like printf: flags, width and precision of d i u x X o c s S p f e g and "%%".
  // A conversion without an argument left prints "(missing)".
  static std::string Format(const char* format, const TraceArg* args, size_t count);

  template <typename... Args>
  static std::string Format(const char* format, const Args&... args) {
    const TraceArg list[] = {TraceArg(args)..., TraceArg(0)};
    return Format(format, list, sizeof...(Args));
  }
};
