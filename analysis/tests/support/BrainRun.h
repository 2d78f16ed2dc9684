#pragma once
// Streams a page through the page stream processor the way the browser filter does, in
// pieces of a given size, taking out what is available after each piece.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PagePieces.h"
#include "analysis/KeloBrain.h"
#include "analysis/PageChunk.h"
#include "analysis/PageText.h"
#include "core/Strings.h"

namespace analysis_test {

struct BrainResult {
  std::string output;
  // The matched text of every linked target, in page order.
  std::vector<std::string> linked;
  std::vector<std::string> names;
  std::vector<std::string> values;
  // The chunks the page was cut into: "[tag]" for a separator, "{text}" for content.
  std::string chunks;
};

inline std::string DescribeChunks(const CPageText& page) {
  std::string out;
  for (int32_t i = page.GetFirstHeldChunk(); i < page.GetChunkCount(); ++i) {
    const PageChunk* chunk = page.GetChunk(i);
    // Bounds are kept twice, as positions and as character indexes: they must agree.
    EXPECT_EQ(page.ToChar(chunk->start), chunk->startChar) << "chunk " << i;
    EXPECT_EQ(page.ToChar(chunk->end), chunk->endChar) << "chunk " << i;
    if (chunk->kind == PageChunk::kSeparator) {
      out += "[" + Strings::ToUtf8(chunk->Tag()) + "]";
    } else {
      out += "{" + Strings::ToUtf8(page.GetHTML().GetText(chunk->start, chunk->end)) + "}";
    }
  }
  return out;
}

inline BrainResult RunBrain(const std::string& bytes, size_t pieceSize, const std::string& config,
                            const std::u16string& url = u"http://www.example.com/page.html",
                            size_t outputSize = 4096) {
  BrainResult result;
  CKeloBrain brain;
  brain.SetURL(url);
  brain.SetConfigFile(config);
  EXPECT_EQ(brain.Init(), S_OK);
  EXPECT_EQ(brain.SendStartOfStream(), S_OK);
  std::vector<char> buffer(outputSize);
  auto drain = [&] {
    for (int guard = 0; guard < 1000000 && brain.GetAvailableCount(0) > 0; ++guard) {
      size_t written = 0;
      EXPECT_EQ(brain.Output(buffer.data(), buffer.size(), &written), S_OK);
      if (written == 0) break;
      result.output.append(buffer.data(), written);
    }
  };
  for (size_t at = 0; at < bytes.size(); at += pieceSize) {
    EXPECT_EQ(brain.Input(bytes.data() + at, std::min(pieceSize, bytes.size() - at)), S_OK);
    drain();
  }
  EXPECT_EQ(brain.SendEndOfStream(), S_OK);
  drain();
  EXPECT_TRUE(brain.IsEndOfStream());
  result.chunks = DescribeChunks(brain.GetPageForTesting());
  for (const CSkimmerTarget* t : brain.GetTargetsForTesting()) {
    if (t->discarded || !t->HasLink()) continue;
    CSkimmerTarget copy(*t);
    result.linked.push_back(Strings::ToUtf8(t->text));
    result.names.push_back(Strings::ToUtf8(Strings::View(copy.GetValue(u"name"))));
    result.values.push_back(Strings::ToUtf8(t->value));
  }
  return result;
}

// The page text of an output with every inserted link taken out, as UTF-8.
inline std::string StripLinks(const std::string& output, Width width) {
  std::u16string text;
  if (width == Width::Wide) {
    for (size_t i = 0; i + 1 < output.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(output[i]) |
                                           (static_cast<unsigned char>(output[i + 1]) << 8)));
    }
  } else {
    text = Strings::FromUtf8(output);
  }
  const std::u16string open = u"<a href=\"kelo://";
  const std::u16string close = u"\" border=0></a>";
  size_t at = 0;
  while ((at = text.find(open, at)) != std::u16string::npos) {
    const size_t end = text.find(close, at);
    if (end == std::u16string::npos) break;
    text.erase(at, end + close.size() - at);
  }
  return Strings::ToUtf8(text);
}

inline std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : "|") + item;
  return out;
}

}  // namespace analysis_test
