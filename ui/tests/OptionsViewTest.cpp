// The options sheet in the main window: every control bound to its setting, Cancel
// changing nothing, and what OK applies at once (the start entry, the page filter's switch,
// the reminders preference at a real kelo-service).
#include "core/KeloData.h"
#include "core/KeloFieldNames.h"
#include "core/KeloMessages.h"
#include "core/UserSettings.h"
#include "hub/SchemeRegistration.h"
#include "platform/folders/KnownFolders.h"
#include "platform/kernel/NamedMutex.h"
#include "platform/registry/RegistryKey.h"
#include "queue/KeloWorkItemFields.h"
#include "queue/KeloWorkQueue.h"
#include "ui/OptionsAccount.h"
#include "ui/OptionsContacts.h"
#include "ui/OptionsGeneral.h"
#include "ui/OptionsMessages.h"
#include "ui/OptionsRegional.h"
#include "ui/OptionsView.h"
#include "ui/SendEditChoice.h"
#include "ui/tests/support/ServiceWindowFixture.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <filesystem>
#include <fstream>

namespace {

using platform::Hive;
using platform::RegistryKey;

// RunValue reads this key; its "Kelo" value holds the start command written when starting at
// log-in is ticked.
constexpr char16_t kRunKey[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Each test starts the fixture's dialog itself, signed out through Start or signed in after
// StartServiceAndHub, and then drives the settings sheet through Open and Press.
class OptionsViewTest : public ServiceWindowFixture {
 protected:
  void StartSignedOut() { Start(); }
  void StartSignedIn() {
    StartServiceAndHub();
    // An ASSERT in a helper returns only from the helper, so a skip or a fatal failure in the
    // start stops here, and the callers repeat the same check before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(hub_.Login(u"ann", u"pw", false), S_OK);
    // Login returns before the sign-in has finished; pumping events until the hub reports it
    // signed in keeps the test from racing it.
    ASSERT_TRUE(PumpUntil([&] { return hub_.IsSignedIn(); }));
  }
  COptionsView* Open() {
    // EXPECT is used here because gtest's fatal assertions work only in functions returning void.
    EXPECT_EQ(Dialog()->ShowSettings(), S_OK);
    COptionsView* sheet = Dialog()->SettingsSheet();
    EXPECT_NE(sheet, nullptr);
    return sheet;
  }
  void Press(COptionsView* sheet, QDialogButtonBox::StandardButton which) {
    sheet->Buttons()->button(which)->click();
    // Clicking a button of the box must clear the dialog's sheet pointer at once, before the
    // deferred deletion that the next event pass runs.
    EXPECT_EQ(Dialog()->SettingsSheet(), nullptr);
    QApplication::processEvents();  // the sheet deletes itself
  }
  void WriteConfig(const std::string& regions) {
    // A fresh ofstream truncates any earlier file and closes at the end of the statement, so the
    // configuration is complete on disk before the dialog reads it.
    std::ofstream(env_.Root() + "/centralconfig.xml")
        << "<kelo-centralconfig><version>010203</version>" << regions << "</kelo-centralconfig>";
  }
  static std::u16string RunValue() {
    RegistryKey key;
    std::u16string value;
    // A missing key or value leaves the result empty, so an empty string means no start entry at
    // all.
    if (RegistryKey::Open(Hive::CurrentUser, kRunKey, &key) == ERROR_SUCCESS)
      key.QueryString(u"Kelo", &value);
    return value;
  }
  static bool AutostartEntryExists() {
    return std::filesystem::exists(CSchemeRegistration::AutostartEntryPath());
  }
  // Every setting that the sheet edits, in one text for comparison.
  static std::string AllSettings() {
    CUserSettings s;
    std::string text;
    // The ten flags come first, one character each and in this order, so
    // OkSavesEachCheckBoxToItsOwnSetting can find a box's flag by its case index; the tenth is the
    // saved password.
    for (bool on : {s.GetSkimmerEnabled(), s.GetRemindersEnabled(), s.GetPasteToPhone(), s.GetSysTray(),
                    s.GetRunInBackground(), s.GetRunAtStartup(), s.GetHotTips(), s.GetAskForPremiumSend(),
                    s.GetCheckForUpdates(), s.GetSavePassword()}) {
      text += on ? '1' : '0';
    }
    // The rest is separated by spaces, except the contact and message edit modes, which are
    // joined: modes 3 and 1 give "31".
    text += " " + std::to_string(s.GetUpdateCheckInterval()) + " " +
            std::to_string(s.GetEditContactBeforeSend()) + std::to_string(s.GetEditMessageBeforeSend()) +
            " " + std::to_string(s.GetMinScoreVCard()) + " " + Strings::ToUtf8(s.GetRegions()) + " " +
            std::to_string(s.GetCreditsFree());
    return text;
  }
  static std::vector<QCheckBox*> Boxes(COptionsGeneral* page) {
    // Nine boxes, in the same order as the first nine flags of AllSettings.
    return {page->PageFilterBox(), page->RemindersBox(),       page->PasteToPhoneBox(),
            page->SysTrayBox(),    page->RunInBackgroundBox(), page->RunAtStartupBox(),
            page->HotTipsBox(),    page->AskPremiumBox(),      page->UpdateBox()};
  }
  // The signed-in user's "SetUserPrefs" items in the queue, with their reminders value.
  std::vector<std::u16string> PrefsSent() {
    std::vector<std::u16string> values;
    RefPtr<CKeloWorkQueue> queue = hub_.GetWorkQueue();
    // A null queue yields an empty list.
    for (int i = 0; queue && i < queue->GetWorkItemCount(); ++i) {
      CKeloWorkItem* item = nullptr;
      // Items that cannot be fetched, carry no fields or have no data are skipped rather than
      // failing the scan; only items whose function is SetUserPrefs are counted.
      if (FAILED(queue->GetWorkItem(i, &item))) continue;
      auto* fields = dynamic_cast<CKeloWorkItemFields*>(item);
      std::unique_ptr<CKeloData> data;
      if (!fields || FAILED(fields->GetData(&data)) || !data) continue;
      const char16_t* function = data->GetValue(u"function", 0, nullptr);
      if (!function || std::u16string_view(function) != u"SetUserPrefs") continue;
      const char16_t* value = data->GetValue(u"send-no-reminders", 0, nullptr);
      // An item without the reminders field is recorded as an empty string, so it still counts as
      // one sent item.
      values.emplace_back(value ? value : u"");
    }
    return values;
  }
};

TEST_F(OptionsViewTest, CancelChangesNothing) {
  // Two known regions, while the stored list below also holds the unknown code zz, so toggling
  // touches both kinds of row.
  WriteConfig(R"(<regions><region code="us" name="United States" example="(555) 010-0100"/>
                 <region code="gb" name="United Kingdom" example="020 7946 0000"/></regions>)");
  StartSignedOut();
  CUserSettings().SetRegions(u"us,zz");
  CUserSettings().SetUpdateCheckInterval(604800);
  const std::string before = AllSettings();
  // Both ways of dismissing are tried: the Cancel button first, then the Escape key.
  for (bool escape : {false, true}) {
    COptionsView* sheet = Open();
    // Every control is moved away from its stored value, so any control that wrote through before
    // OK would change the text compared at the end.
    for (QCheckBox* box : Boxes(sheet->General())) box->click();
    sheet->General()->IntervalList()->setCurrentIndex(3);
    sheet->Contacts()->EditChoice()->Button(1)->click();
    sheet->Contacts()->AccuracySlider()->setValue(90);
    sheet->Messages()->EditChoice()->Button(1)->click();
    for (int i = 0; i < sheet->Regional()->RegionList()->count(); ++i) {
      QListWidgetItem* item = sheet->Regional()->RegionList()->item(i);
      // Each row is flipped, ticking what was unticked and the reverse.
      item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
    if (escape) {
      QKeyEvent key(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(sheet, &key);
      // Escape closes the sheet as Cancel does, clearing the pointer at once and deleting the
      // sheet on the next event pass.
      EXPECT_EQ(Dialog()->SettingsSheet(), nullptr);
      QApplication::processEvents();
    } else {
      Press(sheet, QDialogButtonBox::Cancel);
    }
    EXPECT_EQ(AllSettings(), before) << "escape " << escape;
    // Flipping the start-at-log-in box must neither write nor remove either start entry when the
    // sheet is dismissed.
    EXPECT_FALSE(AutostartEntryExists());
    EXPECT_EQ(RunValue(), u"");
  }
}

// The ShowSettings message, the tray menu's Settings action and the window's button must all reach
// one and the same sheet.
TEST_F(OptionsViewTest, EverySettingsCommandOpensTheOneSheet) {
  StartSignedOut();
  struct Case {
    const char* name;
    std::function<void()> open;
  } cases[] = {
      {"ShowSettings message",
       [&] { platform::SendMessage(Dialog()->Handle(), KeloMessages::ShowSettings, 0, 0); }},
      {"tray menu", [&] { Dialog()->TrayIcon()->Action(CSysTrayIcon::kSettings)->trigger(); }},
      {"window button", [&] { Window()->SettingsButton()->click(); }},
  };
  for (const Case& c : cases) {
    c.open();
    COptionsView* sheet = Dialog()->SettingsSheet();
    ASSERT_NE(sheet, nullptr) << c.name;
    EXPECT_TRUE(sheet->isVisible()) << c.name;
    // A second command while it is open raises the same sheet.
    EXPECT_EQ(Dialog()->ShowSettings(), S_FALSE) << c.name;
    EXPECT_EQ(Dialog()->SettingsSheet(), sheet) << c.name;
    Press(sheet, QDialogButtonBox::Cancel);
  }
}

// A control wired to the wrong setting, or saved in the wrong sense, shows here. Signed out
// the reminders box cannot change: the account's preference would undo it at sign-in.
TEST_F(OptionsViewTest, OkSavesEachCheckBoxToItsOwnSetting) {
  StartSignedOut();
  struct Case {
    const char* box;
    bool (CUserSettings::*get)() const;
    // Defaults to a change; the reminders case alone expects its setting to stay as it was.
    bool changes = true;
  } cases[] = {{"pageFilterBox", &CUserSettings::GetSkimmerEnabled},
               {"remindersBox", &CUserSettings::GetRemindersEnabled, false},
               {"pasteToPhoneBox", &CUserSettings::GetPasteToPhone},
               {"sysTrayBox", &CUserSettings::GetSysTray},
               {"runInBackgroundBox", &CUserSettings::GetRunInBackground},
               {"runAtStartupBox", &CUserSettings::GetRunAtStartup},
               {"hotTipsBox", &CUserSettings::GetHotTips},
               {"askPremiumBox", &CUserSettings::GetAskForPremiumSend},
               {"updateBox", &CUserSettings::GetCheckForUpdates}};
  for (const Case& c : cases) {
    CUserSettings settings;
    const std::string before = AllSettings();
    // Read before the sheet opens, so the box can be checked against the stored value.
    const bool was = (settings.*c.get)();
    COptionsView* sheet = Open();
    auto* box = sheet->findChild<QCheckBox*>(QString::fromLatin1(c.box));
    ASSERT_NE(box, nullptr) << c.box;
    EXPECT_EQ(box->isChecked(), was) << c.box;
    box->click();
    Press(sheet, QDialogButtonBox::Ok);
    // The reminders box is disabled while signed out, so clicking it leaves the setting untouched.
    EXPECT_EQ((settings.*c.get)(), c.changes ? !was : was) << c.box;
    // Nothing else moved (the saved password was never on, so the credits are untouched).
    std::string after = AllSettings(), expected = before;
    // The case index is the position of that box's flag in AllSettings; for the sysTrayBox case,
    // index 3, only character 3 may differ, and every other part must match.
    expected[size_t(&c - cases)] = after[size_t(&c - cases)];
    EXPECT_EQ(after, expected) << c.box;
  }
}

// The calendar the reminders come from: shown as stored, saved trimmed by OK, untouched by Cancel.
TEST_F(OptionsViewTest, CalendarFieldNamesTheRemindersCalendar) {
  StartSignedOut();
  CUserSettings().SetRemindersCalendar(u"/home/ann/old.ics");
  COptionsView* sheet = Open();
  QLineEdit* field = sheet->General()->CalendarField();
  EXPECT_EQ(field->text(), QStringLiteral("/home/ann/old.ics"));
  EXPECT_NE(sheet->General()->CalendarBrowseButton(), nullptr);
  // On OK the leading spaces and the trailing newline must be trimmed away.
  field->setText(QStringLiteral("  https://calendar.example/secret/basic.ics \n"));
  Press(sheet, QDialogButtonBox::Ok);
  EXPECT_EQ(CUserSettings().GetRemindersCalendar(), u"https://calendar.example/secret/basic.ics");

  sheet = Open();
  sheet->General()->CalendarField()->setText(QStringLiteral("/tmp/other.ics"));
  Press(sheet, QDialogButtonBox::Cancel);
  // Cancel leaves the value that OK saved above.
  EXPECT_EQ(CUserSettings().GetRemindersCalendar(), u"https://calendar.example/secret/basic.ics");

  sheet = Open();
  sheet->General()->CalendarField()->clear();
  Press(sheet, QDialogButtonBox::Ok);
  EXPECT_EQ(CUserSettings().GetRemindersCalendar(), u"") << "empty means the default calendar";
}

TEST_F(OptionsViewTest, SendEditChoicesAndAccuracyRoundTrip) {
  StartSignedOut();
  struct Case {
    int contactMode, messageMode;
    DWORD score;
  } cases[] = {{3, 1, 60}, {1, 2, 0}, {2, 3, 100}};
  for (const Case& c : cases) {
    CUserSettings().SetEditContactBeforeSend(c.contactMode);
    CUserSettings().SetEditMessageBeforeSend(c.messageMode);
    CUserSettings().SetMinScoreVCard(c.score);
    COptionsView* sheet = Open();
    EXPECT_EQ(sheet->Contacts()->EditChoice()->Mode(), c.contactMode);
    EXPECT_EQ(sheet->Messages()->EditChoice()->Mode(), c.messageMode);
    EXPECT_EQ(sheet->Contacts()->AccuracySlider()->value(), int(c.score));
    // The next case's values, chosen on the sheet.
    const Case& next = cases[(&c - cases + 1) % std::size(cases)];
    sheet->Contacts()->EditChoice()->Button(next.contactMode)->click();
    sheet->Messages()->EditChoice()->Button(next.messageMode)->click();
    sheet->Contacts()->AccuracySlider()->setValue(int(next.score));
    Press(sheet, QDialogButtonBox::Ok);
    EXPECT_EQ(CUserSettings().GetEditContactBeforeSend(), next.contactMode);
    EXPECT_EQ(CUserSettings().GetEditMessageBeforeSend(), next.messageMode);
    // The score is stored as a DWORD, so the slider's int must come back unchanged for 0, 60 and
    // 100.
    EXPECT_EQ(CUserSettings().GetMinScoreVCard(), next.score);
  }
}

TEST_F(OptionsViewTest, StoredIntervalSelectsItsChoiceOrNothing) {
  StartSignedOut();
  struct Case {
    uint64_t stored;
    int index;
  } cases[] = {{86400, 0}, {604800, 1}, {1209600, 2}, {2419200, 3}, {3 * 86400, -1}, {0, -1}};
  for (const Case& c : cases) {
    CUserSettings().SetUpdateCheckInterval(c.stored);
    COptionsView* sheet = Open();
    EXPECT_EQ(sheet->General()->IntervalList()->currentIndex(), c.index) << c.stored;
    // Confirming without a choice keeps the stored value.
    Press(sheet, QDialogButtonBox::Ok);
    // With no entry selected, OK must not replace the stored interval, so even an unmatched value
    // survives.
    EXPECT_EQ(CUserSettings().GetUpdateCheckInterval(), c.stored);
  }
  COptionsView* sheet = Open();
  COptionsGeneral* page = sheet->General();
  page->UpdateBox()->setChecked(true);
  // The interval list is enabled only while the update box is checked.
  EXPECT_TRUE(page->IntervalList()->isEnabled());
  page->UpdateBox()->setChecked(false);
  EXPECT_FALSE(page->IntervalList()->isEnabled());
  page->UpdateBox()->setChecked(true);
  page->IntervalList()->setCurrentIndex(1);
  Press(sheet, QDialogButtonBox::Ok);
  // Entry 1 saves 604800, the same pairing as in the case table above.
  EXPECT_EQ(CUserSettings().GetUpdateCheckInterval(), 604800u);
}

TEST_F(OptionsViewTest, RegionsRoundTripKeepingUnknownCodes) {
  // Five regions in the configuration, but only three reach the list: x,y holds the comma that
  // separates stored codes, and the last has no code.
  WriteConfig(R"(<regions><region code="us" name="United States" example="(555) 010-0100"/>
                 <region code="gb" name="United Kingdom" example="020 7946 0000"/>
                 <region code="de" name="Germany" example="030 123456"/>
                 <region code="x,y" name="Not storable"/><region name="No code"/></regions>)");
  StartSignedOut();
  // Spaces around the stored codes are trimmed; xx matches no configuration entry.
  CUserSettings().SetRegions(u" gb, xx ,us");
  COptionsView* sheet = Open();
  QListWidget* list = sheet->Regional()->RegionList();
  // Configured regions come first in file order, then the stored code that the configuration does
  // not know.
  ASSERT_EQ(list->count(), 4);
  struct Row {
    const char* code;
    bool ticked;
    const char* textHas;
  } rows[] = {{"us", true, "United States"},
              {"gb", true, "020 7946 0000"},
              {"de", false, "Germany"},
              {"xx", true, "Unknown region (xx)"}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(list->item(i)->data(COptionsRegional::kCodeRole).toString().toStdString(), rows[i].code);
    EXPECT_EQ(list->item(i)->checkState() == Qt::Checked, rows[i].ticked) << rows[i].code;
    EXPECT_TRUE(list->item(i)->text().contains(QString::fromLatin1(rows[i].textHas))) << rows[i].code;
  }
  // The note about a missing region list stays hidden while the configuration supplies one.
  EXPECT_TRUE(sheet->Regional()->NoRegionsLabel()->isHidden());
  list->item(1)->setCheckState(Qt::Unchecked);
  list->item(2)->setCheckState(Qt::Checked);
  Press(sheet, QDialogButtonBox::Ok);
  // Saved in list order: gb is dropped by its untick, de is added by its tick, and xx is kept
  // because it stayed ticked.
  EXPECT_EQ(Strings::ToUtf8(CUserSettings().GetRegions()), "us,de,xx");
}

TEST_F(OptionsViewTest, ConfigurationWithoutRegionsKeepsTheStoredOnes) {
  struct Case {
    const char* config;  // null: no file at all
  } cases[] = {{"<hottips/>"}, {"<regions/>"}, {nullptr}};
  for (const Case& c : cases) {
    std::filesystem::remove(env_.Root() + "/centralconfig.xml");
    if (c.config) WriteConfig(c.config);
    // The dialog is started once, in the first case, and kept for the rest.
    if (!Dialog()) StartSignedOut();
    CUserSettings().SetRegions(u"us,fr");
    COptionsView* sheet = Open();
    // Without configured regions the note shows and the list holds just the two stored codes,
    // which OK writes back unchanged.
    EXPECT_FALSE(sheet->Regional()->NoRegionsLabel()->isHidden());
    EXPECT_EQ(sheet->Regional()->RegionList()->count(), 2);
    Press(sheet, QDialogButtonBox::Ok);
    EXPECT_EQ(Strings::ToUtf8(CUserSettings().GetRegions()), "us,fr");
  }
}

TEST_F(OptionsViewTest, StartWhenILogInWritesAndRemovesTheStartEntry) {
  StartSignedOut();
  CUserSettings().SetRunAtStartup(false);
  COptionsView* sheet = Open();
  sheet->General()->RunAtStartupBox()->setChecked(true);
  Press(sheet, QDialogButtonBox::Ok);
  // Ticking the box writes both the registry Run value and the autostart entry file, each naming
  // the program with -hid.
  EXPECT_EQ(RunValue(), Strings::FromUtf8(platform::KnownFolders::ProgramFolder() + "/KeloCentral -hid"));
  ASSERT_TRUE(AutostartEntryExists());
  std::ifstream entry(CSchemeRegistration::AutostartEntryPath());
  const std::string text((std::istreambuf_iterator<char>(entry)), std::istreambuf_iterator<char>());
  // In the file the program path is quoted, so -hid follows the closing quote.
  EXPECT_NE(text.find("KeloCentral\" -hid"), std::string::npos) << text;

  // Confirming again without a change leaves the entry alone.
  std::filesystem::remove(CSchemeRegistration::AutostartEntryPath());
  Press(Open(), QDialogButtonBox::Ok);
  EXPECT_FALSE(AutostartEntryExists());
  CSchemeRegistration::SetStartEntry(platform::KnownFolders::ProgramFolder() + "/KeloCentral", false);

  sheet = Open();
  sheet->General()->RunAtStartupBox()->setChecked(false);
  Press(sheet, QDialogButtonBox::Ok);
  EXPECT_EQ(RunValue(), u"");
  EXPECT_FALSE(AutostartEntryExists());
}

TEST_F(OptionsViewTest, SignedOutTheAccountActionsAreOffButUpdatesCanBeChecked) {
  StartSignedOut();
  COptionsView* sheet = Open();
  EXPECT_FALSE(sheet->Account()->ReloadButton()->isEnabled());
  EXPECT_FALSE(sheet->Account()->SignOutButton()->isEnabled());
  EXPECT_FALSE(sheet->Account()->SavePasswordBox()->isEnabled());
  EXPECT_FALSE(sheet->General()->RemindersBox()->isEnabled());
  // The update check is the hub's, signed in or not.
  CUserSettings().SetLastUpdateCheck(0);
  sheet->General()->CheckNowButton()->click();
  EXPECT_NE(CUserSettings().GetLastUpdateCheck(), 0u);
  // Signed out the page filter's switch stays off whatever the box says.
  sheet->General()->PageFilterBox()->setChecked(true);
  Press(sheet, QDialogButtonBox::Ok);
  EXPECT_FALSE(hub_.IsSkimmerEnabled());
}

TEST_F(OptionsViewTest, SwitchingThePageFilterOffRemovesTheActivatorMutexes) {
  // Enabled before sign-in, so the activator mutex exists once the hub is signed in.
  CUserSettings().SetSkimmerEnabled(true);
  StartSignedIn();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(platform::NamedMutex::Exists(u"Kelo.SkimmerActivator"));
  COptionsView* sheet = Open();
  EXPECT_TRUE(sheet->Account()->ReloadButton()->isEnabled());
  EXPECT_EQ(sheet->Account()->UserLabel()->text().toStdString(), "ann");
  sheet->General()->PageFilterBox()->setChecked(false);
  Press(sheet, QDialogButtonBox::Ok);
  // Switching off must remove the mutex under both its plain name and its Global-prefixed name.
  EXPECT_FALSE(platform::NamedMutex::Exists(u"Kelo.SkimmerActivator"));
  EXPECT_FALSE(platform::NamedMutex::Exists(u"Global\\Kelo.SkimmerActivator"));

  sheet = Open();
  sheet->General()->PageFilterBox()->setChecked(true);
  Press(sheet, QDialogButtonBox::Ok);
  EXPECT_TRUE(platform::NamedMutex::Exists(u"Kelo.SkimmerActivator"));
}

TEST_F(OptionsViewTest, SwitchingRemindersOffTellsTheServiceOnce) {
  StartSignedIn();
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(CUserSettings().GetRemindersEnabled());  // the service's preference at sign-in
  COptionsView* sheet = Open();
  // The click turns the box from on to off; OK then queues one SetUserPrefs item whose
  // send-no-reminders value is 1.
  sheet->General()->RemindersBox()->click();
  Press(sheet, QDialogButtonBox::Ok);
  EXPECT_FALSE(CUserSettings().GetRemindersEnabled());
  EXPECT_EQ(PrefsSent(), std::vector<std::u16string>{u"1"});
  Press(Open(), QDialogButtonBox::Ok);  // unchanged: nothing more
  EXPECT_EQ(PrefsSent(), std::vector<std::u16string>{u"1"});

  // The service kept it: the next sign-in reads reminders as off, whatever is stored here.
  ASSERT_TRUE(PumpUntil([&] {
    RefPtr<CKeloWorkQueue> queue = hub_.GetWorkQueue();
    CKeloWorkItem* item = nullptr;
    return queue && SUCCEEDED(queue->GetWorkItem(queue->GetWorkItemCount() - 1, &item)) && item->IsDone();
  }));
  ASSERT_EQ(hub_.Logout(false), S_OK);
  // Storing reminders as on here shows that the off value read after sign-in comes from the
  // service.
  CUserSettings().SetRemindersEnabled(true);
  ASSERT_EQ(hub_.Login(u"ann", u"pw", false), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return hub_.IsSignedIn(); }));
  EXPECT_FALSE(CUserSettings().GetRemindersEnabled());
}

TEST_F(OptionsViewTest, ReloadStartsTheAddressBookAfresh) {
  StartSignedIn();
  if (IsSkipped() || HasFatalFailure()) return;
  // Returns the local id of the myself entry, or an empty string while the address book lacks it.
  auto myselfId = [&] {
    CKeloData myself;
    if (!hub_.AddressBook().FindByItemKey(u"myself", &myself)) return std::u16string();
    const char16_t* id = myself.GetValue(KeloField::kLocalContactId, 0, nullptr);
    return std::u16string(id ? id : u"");
  };
  ASSERT_TRUE(PumpUntil([&] { return !myselfId().empty(); }));
  const std::u16string before = myselfId();
  COptionsView* sheet = Open();
  sheet->Account()->ReloadButton()->click();
  // Emptied and filled again: the entries come back under new local ids.
  ASSERT_TRUE(PumpUntil([&] { return !myselfId().empty() && myselfId() != before; }));
  Press(sheet, QDialogButtonBox::Cancel);
}

TEST_F(OptionsViewTest, UntickingSavePasswordForgetsItAndTheCredits) {
  StartServiceAndHub();
  if (IsSkipped() || HasFatalFailure()) return;
  // The third argument saves the password, so it can be read back from the settings.
  ASSERT_EQ(hub_.Login(u"ann", u"pw", true), S_OK);
  ASSERT_TRUE(PumpUntil([&] { return hub_.IsSignedIn(); }));
  std::u16string user, password;
  CUserSettings().GetAccount(&user, &password);
  ASSERT_EQ(password, u"pw");
  // Paid credits are set so that the untick's reset to -1 can be seen.
  CUserSettings().SetCreditsPaid(12);
  COptionsView* sheet = Open();
  ASSERT_TRUE(sheet->Account()->SavePasswordBox()->isChecked());
  sheet->Account()->SavePasswordBox()->setChecked(false);
  Press(sheet, QDialogButtonBox::Ok);
  CUserSettings().GetAccount(&user, &password);
  EXPECT_EQ(user, u"ann");
  EXPECT_EQ(password, u"");
  // Forgetting the password also resets both credit counts to -1, while the user name is kept.
  EXPECT_EQ(CUserSettings().GetCreditsPaid(), -1);
  EXPECT_EQ(CUserSettings().GetCreditsFree(), -1);
}

TEST_F(OptionsViewTest, SigningOutFromTheSheetSavesNothing) {
  StartSignedIn();
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string before = AllSettings();
  COptionsView* sheet = Open();
  // A changed hot tips box followed by Sign Out: the sheet closes at once, the change is
  // discarded, and every setting stays as before.
  sheet->General()->HotTipsBox()->click();
  sheet->Account()->SignOutButton()->click();
  EXPECT_EQ(Dialog()->SettingsSheet(), nullptr);
  ASSERT_TRUE(PumpUntil([&] { return !hub_.IsSignedIn(); }));
  EXPECT_EQ(AllSettings(), before);
}

}  // namespace
