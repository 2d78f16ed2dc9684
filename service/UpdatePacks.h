#pragma once
// The update packs an operator puts in the packs folder: each "*.xml" file is one pack,
// named to the client by its file name, and the files a pack lists lie in the same folder.
#include <optional>
#include <string>
#include <vector>

struct UpdatePack {
  std::string name;    // file name, what the client asks for with DownloadFile
  std::string serial;  // "B030200": kind letter, then the version
};

class CUpdatePacks {
 public:
  explicit CUpdatePacks(std::string folder) : folder_(std::move(folder)) {}

  // Packs newer than the installed versions ("B030100,S000000") and not rejected
  // (a comma-separated list of serials), in name order.
  std::vector<UpdatePack> Query(const std::string& installed, const std::string& rejected) const;
  // The full path of a file inside the folder; none for a name that leaves it (by "..",
  // an absolute path or a link) or that is not a regular file.
  std::optional<std::string> Resolve(const std::string& name) const;

  static bool IsNewer(const std::string& serial, const std::string& installed);

 private:
  std::vector<UpdatePack> List() const;
  std::string folder_;
};
