/*
 * Runs one update check as a state machine that a driver advances by calling Next with the answer
 * to the request it sent last. Each step either builds the next request and sets awaitingAnswer_,
 * or reads that answer and moves step_ on. The path goes from the QueryUpdates answer to one
 * DownloadFile per listed pack. It then walks the packs in order until one needs the user or
 * files, and either downloads and moves that pack's files or hands its web addresses to the shell.
 * Answer resumes a sequence parked in kWaitingForAnswer, and Fail, Finish and Cancel end it.
 * downloads_ holds the downloaded files not yet moved, so RemoveDownloads on failure, cancel,
 * restart or destruction deletes those.
 */
#include "updates/UpdateSequence.h"

#include "core/KeloFieldNames.h"
#include "core/StringTable.h"
#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "core/UserSettings.h"
#include "platform/kernel/LastError.h"
#include "platform/shell/ShellExecute.h"
#include "updates/UpdateRecords.h"

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

namespace {

// String-table ids for status and message texts; Status and Message look them up only when the
// sequence is interactive.
constexpr int kTextUpdateError = 191;
constexpr int kTextUpdateComplete = 192;
constexpr int kTextServerError = 188;
constexpr int kTextUpToDate = 189;
constexpr int kTextInstalled = 187;
constexpr int kTextDownloadsOpened = 190;
constexpr int kTextDownloadingPacks = 174;
constexpr int kTextDownloadingFiles = 175;
constexpr int kTextInstalling = 176;
constexpr intptr_t kShellSucceeded = 32;  // ShellExecute's results above this are success

// A program pack where the program folder belongs to the system's package manager.
constexpr std::u16string_view kPackageManagerHint =
    u"This installation of Kelo Swoop is managed by your system's package manager. "
    u"Update Kelo Swoop through the package manager to get this version.";

bool IsWebAddress(std::u16string_view source) {
  for (std::u16string_view scheme : {std::u16string_view(u"http://"), std::u16string_view(u"https://")}) {
    if (source.size() > scheme.size() && Strings::EqualsNoCase(source.substr(0, scheme.size()), scheme))
      return true;
  }
  return false;
}

// A decimal count of digits only; any count above the cap reads as the cap plus one.
bool ReadCount(std::u16string_view text, int32_t* count) {
  // An empty value, as when the answer has no "updates" field, is not a count.
  if (text.empty()) return false;
  int64_t value = 0;
  for (char16_t c : text) {
    if (c < u'0' || c > u'9') return false;
    // Clamping at every digit keeps value at most 65 * 10 + 9 before the min, so a long digit
    // string cannot overflow; "100" goes 1, 10, then min(100, 65) = 65, which CheckUpdates then
    // cuts to 64.
    value = std::min<int64_t>(value * 10 + (c - u'0'), CUpdateSequence::kMaxUpdates + 1);
  }
  *count = static_cast<int32_t>(value);
  return true;
}

// True only when stat succeeds and the path names a regular file, so a missing path or a directory
// is rejected.
bool IsRegularFile(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

// The installer is moved in; ui_ is held unowned and may be null, in which case every display call
// below is skipped.
CUpdateSequence::CUpdateSequence(IUpdateUI* ui, CUpdateInstaller installer, int askTextId)
    : ui_(ui), installer_(std::move(installer)), askTextId_(askTextId) {}

// Deletes downloaded files still waiting to be moved, so an abandoned sequence leaves none behind.
CUpdateSequence::~CUpdateSequence() { RemoveDownloads(); }

// Resets the per-check state; leftover downloads of an earlier run are deleted before downloads_
// is cleared. ui_, the installer and the answer function are kept.
void CUpdateSequence::Start(Mode mode) {
  RemoveDownloads();
  mode_ = mode;
  outcome_ = Outcome::kRunning;
  step_ = kAskService;
  awaitingAnswer_ = false;
  lastResult_ = kResultSuccess;
  error_ = S_OK;
  names_.clear();
  index_ = 0;
  packs_.clear();
  current_ = CUpdatePack();
  actedOn_ = false;
}

// Single entry point for the driver: dispatches on step_ and passes the response through. *request
// is cleared first, so a step that finishes, fails or parks for a question hands back null.
// S_FALSE means finished, failed or waiting for Answer; an unknown step_, which SetStep can set,
// fails with E_UNEXPECTED.
HRESULT CUpdateSequence::Next(CKeloResponse* response, RefPtr<CKeloRequest>* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!request) return hr = E_POINTER;
  *request = nullptr;
  if (outcome_ != Outcome::kRunning) return hr = S_FALSE;
  switch (step_) {
    case kAskService:
      return hr = CheckUpdates(response, request);
    case kGetPacks:
      return hr = GetUpdatePacks(response, request);
    case kProcessPacks:
      return hr = ProcessUpdatePacks(request);
    case kDownloadFiles:
      return hr = DownloadUpdates(response, request);
    case kExternalDownload:
      return hr = ExternalDownloadUpdates();
    case kInstall:
      return hr = InstallUpdates();
    default:
      return hr = Fail(E_UNEXPECTED, kResultSuccess);
  }
}

// Called twice: with no request out it sends QueryUpdates with the installed list and, when
// non-empty, the rejected list; the next call reads the answer. With "updates" = 3 and update1
// empty, names_ ends up with the names of update0 and update2 only.
HRESULT CUpdateSequence::CheckUpdates(CKeloResponse* response, RefPtr<CKeloRequest>* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (!awaitingAnswer_) {
    Status(askTextId_);
    *request = RefPtr<CKeloRequest>::Adopt(CKeloRequest::Create());
    if (!*request) return hr = Fail(E_OUTOFMEMORY, kResultSuccess);
    (*request)->SetCommand(u"QueryUpdates");
    (*request)->SetArgument(u"installed", CUpdateRecords::InstalledArgument());
    const std::u16string rejected = CUpdateRecords::RejectedArgument();
    if (!rejected.empty()) (*request)->SetArgument(u"rejected", rejected);
    awaitingAnswer_ = true;
    return hr;
  }
  awaitingAnswer_ = false;
  int32_t result = kResultMissing;
  // A null response, a failed GetResult or any result other than success fails the check; the
  // server's result is kept for GetLastResult unless there was no response.
  if (!response || FAILED(response->GetResult(&result)) || result != kResultSuccess) {
    return hr = Fail(E_FAIL, response ? result : kResultMissing);
  }
  std::u16string text;
  response->GetResponseValue(u"updates", &text);
  int32_t count = 0;
  if (!ReadCount(text, &count)) {
    TraceMessage(1, "CUpdateSequence::CheckUpdates: \"updates\" is not a count: %S", text);
    return hr = Fail(HRESULT_FROM_WIN32(ERROR_INVALID_DATA), kResultMissing);
  }
  if (count > kMaxUpdates) {
    TraceMessage(2, "CUpdateSequence::CheckUpdates: %d updates listed, fetching the first %d", count,
                 kMaxUpdates);
    count = kMaxUpdates;
  }
  names_.clear();
  for (int32_t i = 0; i < count; ++i) {
    std::u16string name;
    response->GetResponseValue(u"update" + Strings::FromInt(i), &name);
    if (!name.empty()) names_.push_back(std::move(name));
  }
  // An empty list, including a count of 0, ends with the up-to-date message and sends nothing
  // more.
  if (names_.empty()) {
    Finish(kTextUpToDate);
    return hr;
  }
  step_ = kGetPacks;
  index_ = 0;
  // Calling straight into the next step lets this same Next return the first DownloadFile request
  // instead of handing back null and needing an extra call.
  return hr = GetUpdatePacks(nullptr, request);
}

// Alternates between requesting the pack named by names_[index_] and, on the following call,
// loading the downloaded pack; index_ advances only after a pack loads, so packs_ keeps the order
// of names_.
HRESULT CUpdateSequence::GetUpdatePacks(CKeloResponse* response, RefPtr<CKeloRequest>* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (awaitingAnswer_) {
    awaitingAnswer_ = false;
    std::string path;
    if (FAILED(hr = DownloadedPath(response, &path))) return hr;
    CUpdatePack pack;
    const HRESULT loaded = pack.Load(path);
    // The pack file is deleted whether or not it loaded; it never enters downloads_, so the
    // cleanup in Fail would not reach it.
    unlink(path.c_str());
    if (FAILED(loaded)) {
      TraceMessage(1, "CUpdateSequence::GetUpdatePacks: %S is not an update pack", names_[index_]);
      return hr = Fail(loaded, kResultSuccess);
    }
    packs_.push_back(std::move(pack));
    ++index_;
  }
  if (index_ < names_.size()) {
    Status(kTextDownloadingPacks);
    if (FAILED(hr = DownloadRequest(names_[index_], request))) return hr;
    return hr;
  }
  step_ = kProcessPacks;
  return hr = ProcessUpdatePacks(request);
}

// Takes packs in order and handles inline those needing no download: settled serials are skipped,
// message packs are shown and recorded as installed, unknown actions are passed over, and a
// program pack ('B') for a read-only program folder becomes a message with the package-manager
// hint. The first other pack becomes current_ and the loop returns, leaving any packs behind it in
// packs_. Message packs and the hint call ui_ directly, so they show even in silent mode.
HRESULT CUpdateSequence::ProcessUpdatePacks(RefPtr<CKeloRequest>* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  while (!packs_.empty()) {
    current_ = std::move(packs_.front());
    packs_.pop_front();
    const auto action = current_.GetAction();
    if (CUpdateRecords::IsSettled(current_.Serial())) {
      TraceMessage(2, "CUpdateSequence::ProcessUpdatePacks: %S was installed or refused before",
                   current_.Serial());
      continue;
    }
    if (action == CUpdatePack::Action::kMessage) {
      actedOn_ = true;
      if (ui_)
        ui_->ShowUpdateMessage(UpdateMessageKind::kInformation, current_.Title(), current_.Description());
      CUpdateRecords::RecordInstalled(current_.Serial());
      continue;
    }
    if (action == CUpdatePack::Action::kOther) continue;
    if (action == CUpdatePack::Action::kInstall && current_.Kind() == u'B' &&
        installer_.GetProgramFolderAccess() == CUpdateInstaller::ProgramFolderAccess::kReadOnly) {
      // The package manager owns the program files: tell the user instead of installing.
      actedOn_ = true;
      if (ui_) {
        ui_->ShowUpdateMessage(UpdateMessageKind::kInformation, current_.Title(),
                               current_.Description() + u"\n\n" + std::u16string(kPackageManagerHint));
      }
      continue;
    }
    actedOn_ = true;
    // AskForUpdates returns false only for a signature pack ('S') when the user setting installs
    // those without a question; that pack goes straight on to its files.
    if (AskForUpdates(current_)) return hr;
    return hr = ContinueWithPack(request);
  }
  // Packs seen before, or of no action we know, leave the user where a check with none does.
  if (actedOn_) {
    // Something was shown or asked, so the check ends without the up-to-date message.
    outcome_ = Outcome::kFinished;
  } else {
    Finish(kTextUpToDate);
  }
  return hr;
}

// Parks the sequence in kWaitingForAnswer and hands the question to the UI along with the answer
// function. Without a UI the answer function is called at once with Later, so the check ends with
// nothing recorded.
bool CUpdateSequence::AskForUpdates(const CUpdatePack& pack) {
  if (pack.Kind() == u'S' && CUserSettings().GetInstallSigFiles()) return false;
  outcome_ = Outcome::kWaitingForAnswer;
  UpdateQuestion question{pack.Title(), pack.Description(), pack.Question()};
  if (ui_ && answerFunction_) {
    ui_->AskUpdateQuestion(question, answerFunction_);
  } else if (answerFunction_) {
    answerFunction_(UpdateAnswer::kLater);
  }
  return true;
}

// Proceed only sets step_, and the driver's next Next call downloads the files (install packs) or
// opens the addresses (other actions). No records the serial as rejected so IsSettled skips it in
// later checks. Later ends the check unrecorded, so the pack is offered again.
HRESULT CUpdateSequence::Answer(UpdateAnswer answer) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (outcome_ != Outcome::kWaitingForAnswer) return hr = S_FALSE;
  outcome_ = Outcome::kRunning;
  switch (answer) {
    case UpdateAnswer::kProceed:
      step_ = current_.GetAction() == CUpdatePack::Action::kInstall ? kDownloadFiles : kExternalDownload;
      break;
    case UpdateAnswer::kNo:
      CUpdateRecords::RecordRejected(current_.Serial());
      outcome_ = Outcome::kFinished;
      break;
    case UpdateAnswer::kLater:
      outcome_ = Outcome::kFinished;
      break;
  }
  return hr;
}

// Path for a pack that needs no question: download packs open their addresses, others start
// requesting files; downloads_ is emptied so its size counts only this pack's files.
HRESULT CUpdateSequence::ContinueWithPack(RefPtr<CKeloRequest>* request) {
  downloads_.clear();
  if (current_.GetAction() == CUpdatePack::Action::kDownload) {
    step_ = kExternalDownload;
    return ExternalDownloadUpdates();
  }
  step_ = kDownloadFiles;
  return DownloadUpdates(nullptr, request);
}

// downloads_.size() doubles as the index of the next file to request: with three files, requests
// go out for files[0], [1] and [2], and the call that receives the third path installs in that
// same call. A pack with no files goes straight to installing.
HRESULT CUpdateSequence::DownloadUpdates(CKeloResponse* response, RefPtr<CKeloRequest>* request) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (awaitingAnswer_) {
    awaitingAnswer_ = false;
    std::string path;
    if (FAILED(hr = DownloadedPath(response, &path))) return hr;
    downloads_.push_back(std::move(path));
  }
  const auto& files = current_.Files();
  if (downloads_.size() < files.size()) {
    Status(kTextDownloadingFiles);
    return hr = DownloadRequest(files[downloads_.size()].source, request);
  }
  step_ = kInstall;
  return hr = InstallUpdates();
}

// Moves each download to its destination in the order of Files(). If move i fails, Fail deletes
// only downloads i and later, files already moved stay in place, and the serial is not recorded,
// so the pack is offered again.
HRESULT CUpdateSequence::InstallUpdates() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  Status(kTextInstalling);
  const auto& files = current_.Files();
  for (size_t i = 0; i < files.size() && i < downloads_.size(); ++i) {
    std::string destination;
    // Resolved only for the trace; when destination stays empty the trace shows the pack's own
    // path, and Install receives the unresolved path.
    installer_.ResolveDestination(files[i].destination, files[i].inProgramFolder, &destination);
    TraceMessage(2, "CKeloWorkItemUpdate::InstallUpdates: moving file");
    TraceMessage(2, "%S --> %S", Strings::FromUtf8(downloads_[i]),
                 destination.empty() ? files[i].destination : Strings::FromUtf8(destination));
    const HRESULT moved = installer_.Install(downloads_[i], files[i].destination, files[i].inProgramFolder);
    if (FAILED(moved)) {
      TraceMessage(1, "CKeloWorkItemUpdate::InstallUpdates: move failed");
      TraceLogWrite("CKeloWorkItemUpdate::InstallUpdates: move failed %8.8x: %S", moved,
                    files[i].destination);
      return hr = Fail(moved, kResultSuccess);
    }
    downloads_[i].clear();  // moved: no longer ours to remove
  }
  CUpdateRecords::RecordInstalled(current_.Serial());
  downloads_.clear();
  Finish(kTextInstalled);
  return hr;
}

// Hands each web address of the pack to the shell; other sources are skipped with a trace, and a
// shell result of 32 or less is only traced. The serial is recorded as installed either way, so
// the pack is not offered again.
HRESULT CUpdateSequence::ExternalDownloadUpdates() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  for (const auto& file : current_.Files()) {
    if (!IsWebAddress(file.source)) {
      TraceMessage(1, "CKeloWorkItemUpdate::ExternalDownloadUpdates: non-http exec requested");
      continue;
    }
    if (platform::Shell::Execute(file.source) <= kShellSucceeded) {
      TraceMessage(1, "CKeloWorkItemUpdate::ExternalDownloadUpdates: the address could not be opened");
    }
  }
  CUpdateRecords::RecordInstalled(current_.Serial());
  Finish(kTextDownloadsOpened);
  return hr;
}

// Marks an answer as expected, so the next Next call for the same step reads the downloaded path.
HRESULT CUpdateSequence::DownloadRequest(const std::u16string& file, RefPtr<CKeloRequest>* request) {
  *request = RefPtr<CKeloRequest>::Adopt(CKeloRequest::Create());
  if (!*request) return Fail(E_OUTOFMEMORY, kResultSuccess);
  (*request)->SetCommand(u"DownloadFile");
  (*request)->SetArgument(u"file", file);
  awaitingAnswer_ = true;
  return S_OK;
}

// Maps a failed download to a result for GetLastResult: no response keeps kResultMissing, a server
// error keeps the server's result, and success without a "downloaded" value becomes
// kResultMissing.
HRESULT CUpdateSequence::DownloadedPath(CKeloResponse* response, std::string* path) {
  int32_t result = kResultMissing;
  std::u16string downloaded;
  if (response) {
    response->GetResult(&result);
    response->GetResponseValue(u"downloaded", &downloaded);
  }
  if (result != kResultSuccess || downloaded.empty()) {
    return Fail(E_FAIL, result == kResultSuccess ? kResultMissing : result);
  }
  *path = Strings::ToUtf8(downloaded);
  if (!IsRegularFile(*path)) {
    TraceMessage(1, "CUpdateSequence::DownloadedPath: no downloaded file at %S", downloaded);
    return Fail(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), kResultSuccess);
  }
  return S_OK;
}

// step_ is left as is; IsRunning turns false and Next returns S_FALSE until Start.
void CUpdateSequence::Cancel() {
  RemoveDownloads();
  awaitingAnswer_ = false;
  outcome_ = Outcome::kFinished;
}

// Silent checks show no status; BecomeInteractive turns this on mid-check.
void CUpdateSequence::Status(int textId) {
  if (mode_ == Mode::kInteractive && ui_) ui_->ShowUpdateStatus(StringTable::Get(textId));
}

void CUpdateSequence::Message(UpdateMessageKind kind, int titleId, int textId) {
  if (mode_ == Mode::kInteractive && ui_)
    ui_->ShowUpdateMessage(kind, StringTable::Get(titleId), StringTable::Get(textId));
}

void CUpdateSequence::Finish(int textId) {
  outcome_ = Outcome::kFinished;
  Message(UpdateMessageKind::kInformation, kTextUpdateComplete, textId);
}

// Ends in kFailed, deletes downloads not yet moved and, when interactive, shows the generic
// server-error message. Returns error so callers can write return hr = Fail(...).
HRESULT CUpdateSequence::Fail(HRESULT error, int32_t result) {
  RemoveDownloads();
  awaitingAnswer_ = false;
  outcome_ = Outcome::kFailed;
  error_ = error;
  lastResult_ = result;
  Message(UpdateMessageKind::kError, kTextUpdateError, kTextServerError);
  return error;
}

// Empty entries are files InstallUpdates already moved, so they are not deleted.
void CUpdateSequence::RemoveDownloads() {
  for (const auto& path : downloads_) {
    if (!path.empty()) unlink(path.c_str());
  }
  downloads_.clear();
}
