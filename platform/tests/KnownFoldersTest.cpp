/*
 * Checks that the known-folder lookups follow the XDG variables that IsolatedEnvironment points
 * into its own tree, and that they fall back to user-dirs.dirs and to home-relative defaults when
 * a variable is unset. It also checks that the runtime folder is created with mode 0700, tightened
 * again if loosened, and refused with an empty result when it is a file, is writable by others or
 * belongs to another account. Each test builds a fresh IsolatedEnvironment before reading any
 * folder. Temp-file creation and the program and library folder lookups are covered last.
 */
#include "platform/folders/KnownFolders.h"

#include "platform/tests/support/IsolatedEnvironment.h"
#include "platform/tests/support/OtherUser.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

using platform::KnownFolders;

namespace {

TEST(KnownFolders, EveryFolderFollowsTheXdgVariables) {
  IsolatedEnvironment env;
  EXPECT_EQ(KnownFolders::KeloUserFolder(), env.Path("user/data/Kelo"));
  EXPECT_EQ(KnownFolders::TraceLogFile(), env.Path("user/data/Kelo/kelo.log"));
  EXPECT_EQ(KnownFolders::CommonAppData(), env.Path("machine/appdata"));
  EXPECT_EQ(KnownFolders::CacheDownloads(), env.Path("user/cache/kelo/downloads"));
  EXPECT_EQ(KnownFolders::Temp(), env.Path("tmp"));
  EXPECT_EQ(KnownFolders::Documents(), env.Path("user/Documents"));

  // With XDG_DOCUMENTS_DIR gone, Documents comes from user-dirs.dirs in the config folder, with
  // $HOME expanded, so $HOME/Dokumente becomes user/Dokumente; the leading comment line in that
  // file must not disturb the parse.
  unsetenv("XDG_DOCUMENTS_DIR");
  WriteFileText(env.Path("user/config/user-dirs.dirs"), "# written by the desktop\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(KnownFolders::Documents(), env.Path("user/Dokumente"));
  // Without XDG_DATA_HOME, the user data folder falls back to .local/share below the home, which
  // is user/ here.
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(KnownFolders::UserAppData(), env.Path("user/.local/share"));
}

TEST(KnownFolders, RuntimeFolderIsPrivateOrRefused) {
  IsolatedEnvironment env;
  const std::string runtime = KnownFolders::UserRuntime();
  ASSERT_EQ(runtime, env.Path("user/runtime/kelo"));
  struct stat st {};
  ASSERT_EQ(stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  chmod(runtime.c_str(), 0755);  // loosened by someone: tightened again
  // The same path comes back, so an owned folder with loose bits is repaired rather than refused.
  EXPECT_EQ(KnownFolders::UserRuntime(), runtime);
  ASSERT_EQ(stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Without XDG_RUNTIME_DIR the folder goes below TMPDIR; a file squatting there is refused.
  unsetenv("XDG_RUNTIME_DIR");
  // The fallback name carries the effective uid, so uid 1000 gives tmp/kelo-1000, and each account
  // sharing TMPDIR gets its own name.
  const std::string fallback = env.Path("tmp/kelo-" + std::to_string(geteuid()));
  WriteFileText(fallback, "not a folder");
  // An empty string is the refusal; once the file is removed, the same path is created as the
  // folder.
  EXPECT_EQ(KnownFolders::UserRuntime(), "");
  std::filesystem::remove(fallback);
  EXPECT_EQ(KnownFolders::UserRuntime(), fallback);
}

// Someone who could write in the runtime folder could plant sockets and locks there as
// ours: such a folder is refused, and left as it is, rather than used or repaired.
TEST(KnownFolders, RuntimeFolderOthersControlIsNeverUsed) {
  std::string noOtherUser;
  const bool otherUser = OtherUser::Available(&noOtherUser);
  const struct {
    const char* what;
    bool byOtherUser;
    mode_t mode;
  } cases[] = {
      {"ours, open to all", false, 0777},
      {"ours, writable by the group", false, 0770},
      {"another account's, private", true, 0700},
      {"another account's, open to all", true, 0777},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.byOtherUser && !otherUser) {
      std::cout << "skipped \"" << c.what << "\": " << noOtherUser << "\n";
      continue;
    }
    IsolatedEnvironment env;
    unsetenv("XDG_RUNTIME_DIR");
    const std::string folder = env.Path("tmp/kelo-" + std::to_string(geteuid()));
    // The folder is made with 0700 and then set to the case's mode by chmod, because mkdir's mode
    // is reduced by the umask and could not give 0777.
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
    if (c.byOtherUser) {
      ASSERT_EQ(chown(folder.c_str(), OtherUser::kUid, OtherUser::kUid), 0);
    }
    EXPECT_EQ(KnownFolders::UserRuntime(), "");
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    // Masking with 07777 also compares the setuid, setgid and sticky bits, so any change
    // UserRuntime made to the mode would show.
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    // An empty folder shows that nothing was made inside the refused folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}

TEST(KnownFolders, TempFilesAreNewPrivateAndDistinct) {
  IsolatedEnvironment env;
  const std::string a = KnownFolders::CreateTempFile(KnownFolders::Temp());
  const std::string b = KnownFolders::CreateTempFile(KnownFolders::Temp());
  ASSERT_FALSE(a.empty());
  EXPECT_NE(a, b);
  // rfind with position 0 only matches at the start, so this checks that the name begins with klo.
  EXPECT_EQ(std::filesystem::path(a).filename().string().rfind("klo", 0), 0u);
  struct stat st {};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  // Mode 0600 and size 0 mean a new, empty file that only its owner can read or write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // A folder that does not exist yields the empty string.
  EXPECT_EQ(KnownFolders::CreateTempFile(env.Path("missing/folder")), "");
}

TEST(KnownFolders, ProgramFolderIsTheExecutablesUnlessSetForTesting) {
  // platform_tests is this test executable, so the real program folder must contain it.
  EXPECT_TRUE(std::filesystem::exists(KnownFolders::ProgramFolder() + "/platform_tests"));
  KnownFolders::SetProgramFolderForTesting("/opt/kelo");
  EXPECT_EQ(KnownFolders::ProgramFolder(), "/opt/kelo");
  // An empty string clears the override, so later code sees the real folder again.
  KnownFolders::SetProgramFolderForTesting("");
  // The platform library sits beside the programs.
  EXPECT_TRUE(std::filesystem::exists(KnownFolders::LibraryFolder(reinterpret_cast<const void*>(&KnownFolders::Temp)) +
                                      "/libkeloplatform.so"));
}

}  // namespace
