#pragma once
// One update pack: the XML description the service hands out for each update name, read
// whole and checked before anything of it is acted on.
#include "platform/WinTypes.h"

#include <string>
#include <vector>

class CUpdatePack {
 public:
  enum class Action { kInstall, kDownload, kMessage, kOther };
  struct File {
    std::u16string source;         // a file name at the service, or an address for "download"
    std::u16string destination;    // relative to the folder it lands in
    bool inProgramFolder = false;  // dir="app"
  };
  // More files than any real pack lists; a pack naming more is refused as damaged.
  static constexpr size_t kMaxFiles = 256;

  // Reads the pack. ERROR_INVALID_DATA (as an HRESULT) for a file that is not a pack: not
  // XML, no serial, no action, or an install or download that names no usable file.
  HRESULT Load(const std::string& path);

  const std::u16string& Serial() const { return serial_; }
  // "S" for signatures, "B" for the program: the serial's first character.
  char16_t Kind() const { return serial_.empty() ? u'\0' : serial_[0]; }
  Action GetAction() const { return action_; }
  const std::u16string& Title() const { return title_; }
  const std::u16string& Description() const { return description_; }
  const std::u16string& Question() const { return question_; }
  const std::vector<File>& Files() const { return files_; }

 private:
  std::u16string serial_;
  Action action_ = Action::kOther;
  std::u16string title_;
  std::u16string description_;
  std::u16string question_;
  std::vector<File> files_;
};
