#pragma once
// Feeds a page to the tokenizer whole or cut into pieces. Every piece is its own heap
// block of exactly its size, so AddressSanitizer reports any read past a piece.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/KeloBrokenHTML.h"

namespace analysis_test {

enum class Cut { Whole, EveryCharacter, EveryByte };
enum class Width { Narrow, Wide };

inline const char* Name(Cut cut) {
  return cut == Cut::Whole ? "whole" : cut == Cut::EveryCharacter ? "every character" : "every byte";
}
inline const char* Name(Width width) { return width == Width::Narrow ? "8-bit" : "UTF-16"; }

// The page's bytes: 8-bit as given (UTF-8 stays UTF-8), wide as UTF-16 little-endian of
// the Latin-1/ASCII characters given (each byte one character).
inline std::string Bytes(const std::string& page, Width width) {
  if (width == Width::Narrow) return page;
  std::string out;
  for (unsigned char c : page) {
    out.push_back(static_cast<char>(c));
    out.push_back('\0');
  }
  return out;
}

inline void Feed(CKeloBrokenHTML* html, const std::string& bytes, size_t pieceSize) {
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    const size_t size = std::min(pieceSize, bytes.size() - at);
    ASSERT_EQ(html->AddBytes(bytes.data() + at, size), S_OK);
  }
}

inline std::unique_ptr<CKeloBrokenHTML> Load(const std::string& page, Width width, Cut cut) {
  auto html = std::make_unique<CKeloBrokenHTML>();
  const std::string bytes = Bytes(page, width);
  const size_t perChar = width == Width::Wide ? 2 : 1;
  Feed(html.get(), bytes,
       cut == Cut::Whole       ? std::max<size_t>(bytes.size(), 1)
       : cut == Cut::EveryByte ? 1
                               : perChar);
  return html;
}

// A character index for a position; -1 at the end of the stream.
inline int64_t Index(const CKeloBrokenHTML& html, StreamPos pos) {
  return html.AtEnd(pos) ? -1 : html.Distance(html.Begin(), pos);
}
inline StreamPos Pos(const CKeloBrokenHTML& html, int64_t index) { return html.Advance(html.Begin(), index); }

constexpr Cut kCuts[] = {Cut::Whole, Cut::EveryCharacter};
constexpr Width kWidths[] = {Width::Narrow, Width::Wide};

}  // namespace analysis_test
