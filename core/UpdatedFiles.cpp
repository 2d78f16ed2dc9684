/*
 * Resolves a data file's name to the per-user updated copy when that is a regular file. A
 * directory of that name, or any failing stat, falls back to the shipped path.
 */
#include "core/UpdatedFiles.h"

#include "platform/folders/KnownFolders.h"

#include <sys/stat.h>

std::string CUpdatedFiles::UserFolder() { return platform::KnownFolders::KeloUserFolder() + "/updates"; }

std::string CUpdatedFiles::Locate(std::string_view shippedFolder, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  const std::string updated = UserFolder() + "/" + std::string(name);
  struct stat info;
  if (stat(updated.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return updated;
  return std::string(shippedFolder) + "/" + std::string(name);
}
