#pragma once
// What the words in front of a number say about it: "Phone", "Tel", "Fax" or "Hotline"
// make a bare run of digits likelier to be a phone number, "Order", "ID", "Invoice" or "#"
// make a well-formed one likelier to be something else. The words come from a target
// configuration's options "label-raise" and "label-lower" (words separated by '|'),
// the change from "label-score".
#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CSkimmerTargetConfig;

class CLabelScore {
 public:
  // How far in front of a number a label is looked for, in characters.
  static constexpr size_t kReach = 32;
  // How many words in front of a number are looked at; the nearest label among them decides.
  static constexpr int kWordsLooked = 3;

  // The options "label-raise", "label-lower" and "label-score", the whole of what a score is made of.
  using Options = std::array<std::u16string, 3>;
  static Options OptionsOf(const CSkimmerTargetConfig& config);
  static std::shared_ptr<const CLabelScore> Make(const Options& options);
  static std::shared_ptr<const CLabelScore> Make(const CSkimmerTargetConfig& config) {
    return Make(OptionsOf(config));
  }
  bool IsEmpty() const { return change_ == 0 || listed_.empty(); }
  // Whether a label could decide a link for a score: lift it to the minimum, drop it below,
  // or keep a scraper from lifting it.
  bool CanChange(int32_t score, int32_t minScore) const {
    return score >= minScore - change_ && score < minScore + change_;
  }
  // The change of score that the text in front of a number (its tail) calls for: the
  // nearest label word decides; 0 when none of the last few words is one.
  int32_t Adjust(std::u16string_view before) const;

 private:
  void Load(const Options& options);
  static std::vector<std::u16string> SplitWords(std::u16string_view list);

  // A bit for each length and first letter of a listed word: most words in front of a number
  // are no label, and are told so without comparing them with the lists.
  static size_t ShapeOf(std::u16string_view word);
  // The change a listed word calls for; 0 for any other word.
  int32_t ChangeOf(std::u16string_view word) const;
  // The change for a listed '#' (lowering by change): raising instead behind a raising word.
  int32_t ChangeOfHash(std::u16string_view before, int32_t change) const;
  std::bitset<512> shapes_;
  // Every listed word with its shape and change, ordered by shape (raising words first within
  // one): a word of a listed shape is compared only with the words of that shape.
  struct Listed {
    size_t shape;
    std::u16string word;
    int32_t change;
  };
  std::vector<Listed> listed_;
  int32_t change_ = 0;
};
