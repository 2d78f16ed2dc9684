// Update packs: which packs are offered for the installed versions and rejections, the
// files served, and that no name reaches a file outside the packs folder.
#include "service/tests/support/ServiceHarness.h"

#include <filesystem>

namespace {
// Every pack is the same XML apart from its serial, and each lists sig/skimmerconfig.xml as its
// one file. That lets a downloaded body be compared exactly with Pack of the same serial.
std::string Pack(const std::string& serial) {
  return "<kelo-update-pack><serial>" + serial +
         "</serial><action>install</action><title>t</title>"
         "<file><source>sig/skimmerconfig.xml</source><destination "
         "dir=\"app\">skimmerconfig.xml</destination>"
         "</file></kelo-update-pack>";
}

class ServiceUpdates : public ::testing::Test {
 protected:
  // The folder holds three packs, a non-XML file, the sig subfolder and link.xml, a symlink to
  // secret.txt, which sits outside the folder. The refusal test depends on both of the last two.
  void SetUp() override {
    packs_ = service_.Env().Path("packs");
    std::filesystem::create_directories(packs_ + "/sig");
    WriteFileText(packs_ + "/b-030200.xml", Pack("B030200"));
    WriteFileText(packs_ + "/b-030000.xml", Pack("B030000"));
    WriteFileText(packs_ + "/s-000002.xml", Pack("S000002"));
    WriteFileText(packs_ + "/notes.txt", "not a pack");
    WriteFileText(packs_ + "/sig/skimmerconfig.xml", "<skimmer-config/>");
    WriteFileText(service_.Env().Path("secret.txt"), "secret");
    std::filesystem::create_symlink(service_.Env().Path("secret.txt"), packs_ + "/link.xml");
    service_.AddUser("alice", "pw", "5550100");
    service_.Start({"--packs", packs_});
  }
  std::string packs_;
  ServiceHarness service_;
};

// The expectations show what is offered: packs with a higher serial than the installed one of the
// same letter, less any rejected serial, listed by file name in sorted order. With nothing
// installed, all three packs appear, but neither notes.txt nor link.xml does.
TEST_F(ServiceUpdates, OffersPacksNewerThanInstalledAndNotRejected) {
  struct Case {
    const char* what;
    Args args;
    std::vector<std::string> expected;
  } cases[] = {
      {"both kinds behind", {{"installed", "B030100,S000001"}}, {"b-030200.xml", "s-000002.xml"}},
      {"rejected x filters nothing",
       {{"installed", "B030100,S000001"}, {"rejected", "x"}},
       {"b-030200.xml", "s-000002.xml"}},
      {"rejected serial filtered",
       {{"installed", "B030100,S000001"}, {"rejected", "S000002"}},
       {"b-030200.xml"}},
      {"list of serials", {{"installed", "B030100,S000001"}, {"rejected", "S000002,B030200"}}, {}},
      {"up to date", {{"installed", "B030200,S000002"}}, {}},
      {"nothing installed", {}, {"b-030000.xml", "b-030200.xml", "s-000002.xml"}},
  };
  for (const auto& c : cases) {
    Args args = {{"username", "alice"}};
    // The username comes first and the case's own arguments follow it. No password is sent.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ServiceAnswer answer = service_.Call("QueryUpdates", args);
    ASSERT_EQ(answer.Result(), 1) << c.what;
    ASSERT_EQ(answer["updates"], std::to_string(c.expected.size())) << c.what << ": " << answer.body;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(answer["update" + std::to_string(i)], c.expected[i]) << c.what;
    }
  }
}

TEST_F(ServiceUpdates, DownloadsPacksAndTheirFiles) {
  auto client = service_.NewClient();
  auto pack = client->Get("/api/http/DownloadFile/?file=b-030200.xml&username=alice&random=ABCD");
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->status, 200);
  EXPECT_EQ(pack->body, Pack("B030200"));
  // The encoded %2f reaches the file inside the sig subfolder.
  auto file = client->Get("/api/http/DownloadFile/?file=sig%2fskimmerconfig.xml&username=alice");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "<skimmer-config/>");
}

TEST_F(ServiceUpdates, NamesOutsideThePacksFolderAreRefused) {
  // The names try raw and encoded dots and slashes, a backslash path, an absolute path, a symlink
  // leading outside, a folder, an empty name and a missing file. None may give status 200, and no
  // body may carry the secret or a line starting "root:".
  const char* names[] = {
      "../secret.txt",
      "..%2fsecret.txt",
      "%2e%2e%2fsecret.txt",
      "sig/../../secret.txt",
      "%2fetc%2fpasswd",
      "link.xml",
      "sig",
      "",
      "missing.xml",
      "sig%5c..%5c..%5csecret.txt",
  };
  auto client = service_.NewClient();
  for (const char* name : names) {
    const std::string path = std::string("/api/http/DownloadFile/?file=") + name + "&username=alice";
    auto answer = client->Get(path.c_str());
    ASSERT_TRUE(answer) << name;
    EXPECT_NE(answer->status, 200) << name;
    EXPECT_EQ(answer->body.find("secret"), std::string::npos) << name;
    EXPECT_EQ(answer->body.find("root:"), std::string::npos) << name;
  }
  auto noName = client->Get("/api/http/DownloadFile/?username=alice");
  ASSERT_TRUE(noName);
  EXPECT_NE(noName->status, 200);
  // With no file argument at all, the answer is -1002, the same code an empty message gets in the
  // send tests.
  EXPECT_EQ(ParseAnswer(noName->status, noName->body).Result(), -1002);
}
}  // namespace
