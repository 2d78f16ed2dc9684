/*
 * Formats a printf-style trace text from captured TraceArg values. Format copies plain characters,
 * rebuilds each directive's flags, width and precision, and takes the next argument in order. It
 * converts that argument through the As* accessor matching the conversion, then hands snprintf a
 * length modifier that fits the returned type. Conversions it does not know are copied as written
 * and take no argument.
 */
#include "core/TraceFormat.h"

#include "core/Strings.h"

#include <cstdio>
#include <cstring>

// A Real is truncated toward zero; texts and pointers give 0.
long long TraceArg::AsSigned() const {
  switch (kind_) {
    case Kind::Signed: return i_;
    case Kind::Unsigned: return static_cast<long long>(u_);
    case Kind::Real: return static_cast<long long>(d_);
    default: return 0;
  }
}

unsigned long long TraceArg::AsUnsigned() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<unsigned long long>(i_);
    case Kind::Unsigned: return u_;
    case Kind::Real: return static_cast<unsigned long long>(d_);
    // Only this accessor yields a pointer's address, so "%x" on a pointer prints it in
    // hexadecimal.
    case Kind::Pointer: return reinterpret_cast<uintptr_t>(p_);
    default: return 0;
  }
}

double TraceArg::AsReal() const {
  switch (kind_) {
    case Kind::Real: return d_;
    case Kind::Signed: return static_cast<double>(i_);
    case Kind::Unsigned: return static_cast<double>(u_);
    default: return 0;
  }
}

std::string TraceArg::AsText() const {
  switch (kind_) {
    case Kind::Narrow: return std::string(narrow_);
    case Kind::Wide: return Strings::ToUtf8(wide_);
    case Kind::Signed: return std::to_string(i_);
    case Kind::Unsigned: return std::to_string(u_);
    case Kind::Real: return std::to_string(d_);
    case Kind::Pointer: {
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%p", p_);
      return buffer;
    }
  }
  return {};
}

std::string TraceFormat::Format(const char* format, const TraceArg* args, size_t count) {
  std::string out;
  if (!format) return out;
  size_t next = 0;
  char buffer[128];
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out.push_back('%');
      ++p;
      continue;
    }
    // The directive between "%" and the conversion: flags, width, precision, length.
    std::string directive = "%";
    while (*p && std::strchr("-+ #0", *p)) directive.push_back(*p++);
    while (*p >= '0' && *p <= '9') directive.push_back(*p++);
    if (*p == '.') {
      directive.push_back(*p++);
      while (*p >= '0' && *p <= '9') directive.push_back(*p++);
    }
    while (*p && std::strchr("hlLqjzt", *p)) ++p;
    const char conversion = *p;
    if (!conversion) {
      // A directive cut off by the end of the pattern is copied unchanged: "rate %-5" ends with
      // "%-5".
      out.append(start);
      break;
    }
    ++p;
    // Copies, for example, "%y" as it stands, and leaves the argument for the next conversion.
    if (!std::strchr("diuxXocsSpfeEgG", conversion)) {
      out.append(start, p);
      continue;
    }
    if (next >= count) {
      out.append("(missing)");
      continue;
    }
    const TraceArg& arg = args[next++];
    switch (conversion) {
      case 'd':
      case 'i':
        std::snprintf(buffer, sizeof buffer, (directive + "lld").c_str(), arg.AsSigned());
        out.append(buffer);
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        std::snprintf(buffer, sizeof buffer, (directive + "ll" + conversion).c_str(), arg.AsUnsigned());
        out.append(buffer);
        break;
      case 'c':
        // The value is cut to 16 bits and encoded as UTF-8, and the directive's width is not
        // applied; a surrogate comes out as U+FFFD.
        out.append(Strings::ToUtf8(std::u16string(1, static_cast<char16_t>(arg.AsUnsigned()))));
        break;
      case 'p':
        std::snprintf(buffer, sizeof buffer, "%p", arg.AsPointer());
        out.append(buffer);
        break;
      case 'f':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
        std::snprintf(buffer, sizeof buffer, (directive + conversion).c_str(), arg.AsReal());
        out.append(buffer);
        break;
      default: {  // s and S: width and precision apply to the UTF-8 text
        const std::string text = arg.AsText();
        // The first call measures and the second writes into a buffer one larger for the NUL,
        // which is then dropped, so texts are not cut at the 128-byte buffer; width and precision
        // count UTF-8 bytes.
        const int n = std::snprintf(nullptr, 0, (directive + "s").c_str(), text.c_str());
        std::string formatted(size_t(n > 0 ? n : 0) + 1, '\0');
        std::snprintf(formatted.data(), formatted.size(), (directive + "s").c_str(), text.c_str());
        formatted.pop_back();
        out.append(formatted);
      }
    }
  }
  return out;
}
