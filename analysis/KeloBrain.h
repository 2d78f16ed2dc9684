#pragma once
// The page stream processor: takes a page in the pieces the browser delivers, cuts the
// body into content and separator chunks, finds phone numbers and dates in the text, lets
// the scrapers gather what belongs to each, and gives the page back byte for byte with a
// "send to phone" link behind each target. A window of recent chunks is held back so that
// a target and its context are complete before the text around them leaves.
//
// Serves one page at a time: Init, SendStartOfStream, Input and Output in any mix,
// SendEndOfStream, Output until IsEndOfStream. The browser's thread and the filter's
// watchdog thread both call in; every public operation takes the one lock, and a wait for
// more bytes lets go of it so that Input can bring them.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "analysis/LinkWriter.h"
#include "analysis/PageText.h"
#include "analysis/ScrapeRunner.h"
#include "analysis/SkimmerConfig.h"
#include "analysis/SkimmerTarget.h"
#include "analysis/TargetFinder.h"
#include "platform/WinTypes.h"

class CKeloBrain {
 public:
  // How long GetAvailableCount waits for more bytes before it forces their release.
  static constexpr std::chrono::milliseconds kWaitForBytes{100};

  CKeloBrain();
  ~CKeloBrain();
  CKeloBrain(const CKeloBrain&) = delete;
  CKeloBrain& operator=(const CKeloBrain&) = delete;

  // The page address; set before Init.
  void SetURL(std::u16string_view url);
  std::u16string GetURL() const;
  // A configuration file to use in place of the one the settings name (empty: the setting).
  void SetConfigFile(const std::string& path);

  HRESULT Init();
  HRESULT SendStartOfStream();
  HRESULT Input(const void* bytes, size_t size);
  HRESULT SendEndOfStream();
  // Bytes that Output can deliver now; with a minimum, waits once for more to be released
  // (until Input brings bytes or the wait runs out) and then forces the release of that much.
  HRESULT GetAvailableCount(int64_t minimum, int64_t* count);
  int64_t GetAvailableCount(int64_t minimum);
  HRESULT Output(void* buffer, size_t size, size_t* written);
  // Bytes taken in that have not gone out yet: what the processor holds of the page.
  int64_t GetBytesAhead();
  // Releases, links or not, what is held beyond the given amount when nothing else can go
  // out, so that a page that never lets go (text without tags) cannot pile up.
  void ReleaseHeldBeyond(int64_t held);
  // What of a page the processor keeps once its output has passed: only what the analysis
  // still reads (Window), or every chunk and target, for a tool that lists them at the end.
  enum class Keep { Window, WholePage };
  void SetKeep(Keep keep);
  // The form without a buffer is not offered.
  HRESULT Output();
  bool IsEndOfStream();
  bool IsProcessable();
  void SetProcessable(bool processable);
  void Clear();

  // What the page looked like to the processor (for tests and the tools).
  uint64_t GetBytesReceived();
  uint64_t GetBytesOutput();
  std::u16string GetTitle();
  // Every target found so far, in order, discarded ones included.
  std::vector<const CSkimmerTarget*> GetTargetsForTesting();
  CSkimmerConfig& GetConfigForTesting() { return config_; }
  // The chunks and text as they stand; read without the lock, so only between calls.
  const CPageText& GetPageForTesting() const { return page_; }
  // A longer wait lets a test tell a wait that Input ends from one that runs out; the hook
  // runs, under the lock, as a wait begins.
  void SetWaitForTesting(std::chrono::milliseconds wait, std::function<void()> hook);

 private:
  // Normal after new bytes; ReleaseOneMore once a wait for more has run its course.
  enum class Mode { Normal, ReleaseOneMore };

  // A first piece too short to tell an 8-bit page from a UTF-16 one waits in opening_.
  HRESULT ParseOpening();
  HRESULT ParseBytes(const void* bytes, size_t size);
  HRESULT ParseBuffer(std::unique_ptr<CKeloBuffer> piece);
  HRESULT Process(Mode mode);
  // The lock's holder's forms of the public operations.
  void ClearLocked();
  // Frees the chunks, targets and pieces that the output has passed and nothing reads again.
  void ForgetPassed();
  int64_t AvailableLocked(int64_t minimum, std::unique_lock<std::mutex>& lock, HRESULT* hr);
  // Counts an arrival of bytes or of the end of the stream and wakes whoever waits for it
  // (once the lock is free).
  void SignalArrival();
  // Waits, without the lock, until Input or the end of the stream brings news or the wait
  // runs out.
  void WaitForInput(std::unique_lock<std::mutex>& lock);

  mutable std::mutex lock_;
  // Signalled whenever bytes or the end of the stream arrive.
  std::condition_variable arrived_;
  // Counts the arrivals, so that a waiter can tell one happened, and the waiters, so that an
  // arrival with nobody waiting (nearly every one) signals no one.
  uint64_t arrivals_ = 0;
  int32_t waiters_ = 0;
  std::chrono::milliseconds wait_ = kWaitForBytes;
  std::function<void()> waitHook_;
  CSkimmerConfig config_;
  std::string configFile_;
  std::u16string url_;
  CPageText page_;
  CTargetFinder finder_{page_};
  CLinkWriter writer_{page_, finder_};
  CScrapeRunner scraper_{page_, writer_};
  // A page's first bytes, held until there are enough to tell whether it is UTF-16.
  std::string opening_;
  Keep keep_ = Keep::Window;
  int64_t cachedCount_ = -1;
  uint64_t bytesReceived_ = 0;
};
