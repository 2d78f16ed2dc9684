// The update check as a work item: carried by a real work queue to a real kelo-service,
// with its texts, its question answered through the queue, and its part of the log.
#include "updates/KeloWorkItemUpdate.h"

#include "core/StringTable.h"
#include "queue/tests/support/WorkQueueTestHost.h"
#include "updates/tests/support/UpdateFixture.h"

namespace {

class UpdateWorkItemTest : public UpdateFixture {
 protected:
  // Starts the service and a queue whose update items show through ui.
  void StartQueue(UpdateTestHost* ui) {
    // StartService skips the test when the service is not built. Returning on a skip or a fatal
    // failure keeps the queue from starting with no service behind it.
    StartService();
    if (IsSkipped() || HasFatalFailure()) return;
    host_.UseServer(Strings::FromUtf8(service_.Endpoint()));
    // Each update item the queue creates shows what it does through ui.
    host_.createUpdateItem = [this, ui](CKeloWorkItem** item) {
      *item = new CKeloWorkItemUpdate(&host_, ui);
      return S_OK;
    };
    ASSERT_EQ(host_.StartQueue(), S_OK);
  }
  // Queues an interactive check and runs the queue until it has ended; the item's id.
  int32_t RunCheck() {
    std::unique_ptr<CKeloWorkItem> item;
    EXPECT_EQ(host_.Queue()->CreateWorkItem(CKeloWorkItem::Type::kUpdate, &item), S_OK);
    // Returns -1 when the queue created no item, so the caller gets an id that matches nothing.
    if (!item) return -1;
    // The mode is set on the item before the queue takes it over.
    static_cast<CKeloWorkItemUpdate*>(item.get())->CheckForUpdates(CUpdateSequence::Mode::kInteractive);
    // The id is read before std::move, because item is empty afterwards.
    const int32_t id = item->GetId();
    host_.Queue()->AddWorkItem(std::move(item));
    // PumpUntil drives the queue until the item reaches a final status.
    EXPECT_TRUE(host_.PumpUntil([&] { return CKeloWorkItem::IsFinalStatus(host_.StatusOf(id)); }));
    return id;
  }

  WorkQueueTestHost host_;
};

TEST_F(UpdateWorkItemTest, InstallsASignaturePackAndEndsDone) {
  UpdateTestHost ui;
  StartQueue(&ui);
  if (IsSkipped()) return;
  AddFile("sig", "<?xml version=\"1.0\"?><kelo-centralconfig><version>010101</version></kelo-centralconfig>");
  // The pack installs the file "sig" as centralconfig.xml in the program folder. Its serial must
  // then be the only installed update.
  AddPack("s.xml", PackXml("S999999", "install", {{"sig", "centralconfig.xml"}}));
  const int32_t id = RunCheck();
  EXPECT_EQ(host_.StatusOf(id), CKeloWorkItem::kDone);
  EXPECT_EQ(CUserSettings().GetInstalledUpdates(), u"S999999");
  const auto statuses = ui.Statuses();
  ASSERT_FALSE(statuses.empty());
  // The first status shown must be string 147, and string 176 must appear somewhere among the
  // statuses.
  EXPECT_EQ(statuses.front(), StringTable::Get(147));
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), StringTable::Get(176)), statuses.end());
  ASSERT_EQ(ui.Messages().size(), 1u);
  EXPECT_EQ(ui.Messages()[0].text, StringTable::Get(187));
  std::u16string details;
  host_.Item(id)->GetDetailsText(&details);
  // The item's details text is "update!".
  EXPECT_EQ(details, u"update!");
}

TEST_F(UpdateWorkItemTest, QuestionIsAnsweredThroughTheQueue) {
  struct Case {
    UpdateAnswer answer;
    bool installed;
    std::u16string rejected;
  } cases[] = {
      {UpdateAnswer::kLater, false, u""},
      {UpdateAnswer::kNo, false, u"B999999"},
      {UpdateAnswer::kProceed, true, u""},
  };
  // ui only serves to start the queue. Each case swaps createUpdateItem for a host giving that
  // case's answer, so question counts belong to a single case.
  UpdateTestHost ui(UpdateAnswer::kLater);
  StartQueue(&ui);
  if (IsSkipped()) return;
  AddFile("program.bin", "new program");
  AddPack("b.xml", PackXml("B999999", "install", {{"program.bin", "program.bin"}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    // Rejected updates are cleared before each case, so a No from one case cannot change the next.
    // Later records nothing and No records B999999 as rejected. Only Proceed copies program.bin
    // into the app folder, and all three end kDone.
    CUserSettings().SetRejectedUpdates(u"");
    UpdateTestHost answering(c.answer);
    host_.createUpdateItem = [&](CKeloWorkItem** item) {
      *item = new CKeloWorkItemUpdate(&host_, &answering);
      return S_OK;
    };
    const int32_t id = RunCheck();
    EXPECT_EQ(host_.StatusOf(id), CKeloWorkItem::kDone);
    EXPECT_EQ(answering.Questions().size(), 1u);
    EXPECT_EQ(FileExists(app_ + "/program.bin"), c.installed);
    EXPECT_EQ(CUserSettings().GetRejectedUpdates(), c.rejected);
  }
}

TEST_F(UpdateWorkItemTest, ServerErrorEndsInErrorWithTheMessage) {
  UpdateTestHost ui;
  StartQueue(&ui);
  if (IsSkipped()) return;
  // The pack names a source, "missing", that was never added to the packs folder. The item must
  // end in kError, titled with string 191 and showing string 188.
  AddPack("s.xml", PackXml("S999999", "install", {{"missing", "centralconfig.xml"}}));
  const int32_t id = RunCheck();
  EXPECT_EQ(host_.StatusOf(id), CKeloWorkItem::kError);
  ASSERT_FALSE(ui.Messages().empty());
  EXPECT_EQ(ui.Messages().back().title, StringTable::Get(191));
  EXPECT_EQ(ui.Messages().back().text, StringTable::Get(188));
}

TEST(UpdateWorkItem, PersistsItsStepAndIsNotResumedAfterARestart) {
  IsolatedEnvironment env;
  UpdateTestHost ui;
  // No queue host is given; the test uses the item on its own.
  CKeloWorkItemUpdate item(nullptr, &ui);
  item.CheckForUpdates(CUpdateSequence::Mode::kSilent);
  item.SetStatus(CKeloWorkItem::kWorking);
  KeloXML::Node root;
  ASSERT_EQ(KeloXML::CreateXMLDocument(&root, u"workitem"), S_OK);
  ASSERT_EQ(item.Persist(root), S_OK);
  // A silent check that is working persists step 1 and type 4.
  EXPECT_NE(root.Xml().find(u"<step>1</step>"), std::u16string::npos);
  EXPECT_NE(root.Xml().find(u"<type>4</type>"), std::u16string::npos);

  CKeloWorkItemUpdate restored(nullptr, &ui);
  // Restoring that node gives a cancelled item with no next request, so a check that was under way
  // is not resumed.
  ASSERT_EQ(restored.Restore(root), S_OK);
  EXPECT_EQ(restored.GetStatus(), CKeloWorkItem::kCancelled);
  CKeloRequest* request = nullptr;
  EXPECT_EQ(restored.GetNextRequest(&request), S_OK);
  EXPECT_EQ(request, nullptr);

  KeloXML::Node bad;
  KeloXML::CreateXMLDocument(&bad, u"workitem");
  // A step of 9 is refused with E_INVALIDARG.
  KeloXML::AppendXMLNode(bad, u"step", u"9");
  EXPECT_EQ(restored.Restore(bad), E_INVALIDARG);

  CKeloWorkItem* clone = nullptr;
  ASSERT_EQ(item.Clone(&clone), S_OK);
  // The caller owns the clone. It is an update item with status kNew rather than the original's
  // kWorking, and it cannot be edited.
  std::unique_ptr<CKeloWorkItem> owned(clone);
  EXPECT_EQ(owned->GetType(), CKeloWorkItem::Type::kUpdate);
  EXPECT_EQ(owned->GetStatus(), CKeloWorkItem::kNew);
  EXPECT_FALSE(owned->IsEditable());
}

}  // namespace
