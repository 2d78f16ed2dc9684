/*
 * Takes a page's bytes as they arrive, turns them into chunks of text, searches and scrapes them,
 * and hands the bytes back out through a writer; every public method holds lock_, and the methods
 * named Locked, like the private helpers, expect it held. Input gathers a short opening in
 * opening_ until enough bytes have come, then passes each piece to page_, and Process runs the
 * page's chunking, the finder's search, the release of chunks and the scraper, in that order. On
 * the output side AvailableLocked computes and caches in cachedCount_ how many bytes may go out,
 * waiting a while for input when fewer than asked for are ready. Output writes them and drops what
 * lies behind. SetURL and SetConfigFile come before Init, and SendStartOfStream resets the state
 * for a new stream.
 */
#include "analysis/KeloBrain.h"

#include <algorithm>
#include <new>

#include "analysis/TextUnicode.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"

CKeloBrain::CKeloBrain() = default;
CKeloBrain::~CKeloBrain() = default;

void CKeloBrain::SetURL(std::u16string_view url) {
  std::lock_guard<std::mutex> guard(lock_);
  url_ = std::u16string(url);
}

std::u16string CKeloBrain::GetURL() const {
  std::lock_guard<std::mutex> guard(lock_);
  return url_;
}

void CKeloBrain::SetConfigFile(const std::string& path) {
  std::lock_guard<std::mutex> guard(lock_);
  configFile_ = path;
}

void CKeloBrain::SetKeep(Keep keep) {
  std::lock_guard<std::mutex> guard(lock_);
  keep_ = keep;
}

void CKeloBrain::SetWaitForTesting(std::chrono::milliseconds wait, std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(lock_);
  wait_ = wait;
  waitHook_ = std::move(hook);
}

HRESULT CKeloBrain::Init() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::mutex> guard(lock_);
  // The configuration is read for url_, so SetURL must come before Init; RestoreFrom is used only
  // when a config file was set.
  hr = configFile_.empty() ? config_.Restore(url_.c_str()) : config_.RestoreFrom(configFile_, url_.c_str());
  writer_.ForgetLinkParts();
  finder_.Prepare(config_, url_);
  return hr;
}

void CKeloBrain::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  ClearLocked();
}

void CKeloBrain::ClearLocked() {
  page_.Clear();
  finder_.Clear();
  writer_.ForgetLinkBytes();
}

HRESULT CKeloBrain::SendStartOfStream() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::mutex> guard(lock_);
  // Each part is reset, the held opening and the cached count dropped and the byte count zeroed,
  // so nothing from the last stream leaks into the next.
  page_.Restart();
  finder_.Restart();
  writer_.Restart();
  scraper_.Restart();
  opening_.clear();
  cachedCount_ = -1;
  bytesReceived_ = 0;
  return hr;
}

HRESULT CKeloBrain::Input(const void* bytes, size_t size) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  std::lock_guard<std::mutex> guard(lock_);
  if (!bytes && size > 0) return hr = E_POINTER;
  if (size == 0) return hr;
  // Nothing has gone into the page yet and all the bytes so far, these included, are fewer than
  // TextUnicode::kFewestBytes: with 3 held and 2 arriving, the 5 wait on in opening_ if that is
  // below the minimum.
  const bool tooShort =
      page_.GetHTML().GetPieceCount() == 0 && opening_.size() + size < TextUnicode::kFewestBytes;
  if (tooShort || !opening_.empty()) {
    // Whether the page is UTF-16 is read from its first piece: one of a single byte
    // would make an 8-bit page of a UTF-16 one.
    try {
      opening_.append(static_cast<const char*>(bytes), size);
    } catch (const std::bad_alloc&) {
      TraceAllocationFailed();
      return hr = E_OUTOFMEMORY;
    }
    // Counted as received when held, though they reach the page only later.
    bytesReceived_ += size;
    hr = tooShort ? S_OK : ParseOpening();
  } else {
    hr = ParseBytes(bytes, size);
    // Counted only once the piece went in.
    if (SUCCEEDED(hr)) bytesReceived_ += size;
  }
  SignalArrival();
  return hr;
}

void CKeloBrain::SignalArrival() {
  // arrivals_ changes with every signal, so a waiter tells new input from a spurious wake; with no
  // waiter the notify is skipped.
  ++arrivals_;
  if (waiters_ > 0) arrived_.notify_all();
}

HRESULT CKeloBrain::ParseOpening() {
  if (opening_.empty()) return S_OK;
  std::string opening;
  // Swapped out first so that opening_ is empty while ParseBytes runs.
  opening.swap(opening_);
  const HRESULT hr = ParseBytes(opening.data(), opening.size());
  // Kept for another try unless the bytes went in and only their processing failed.
  if (FAILED(hr) && page_.GetHTML().GetPieceCount() == 0) opening.swap(opening_);
  return hr;
}

HRESULT CKeloBrain::ParseBytes(const void* bytes, size_t size) {
  std::unique_ptr<CKeloBuffer> piece;
  const HRESULT hr = CKeloBuffer::Create(bytes, size, &piece);
  if (FAILED(hr)) return hr;
  return ParseBuffer(std::move(piece));
}

HRESULT CKeloBrain::ParseBuffer(std::unique_ptr<CKeloBuffer> piece) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  // A new piece can change what may go out, so the cached count is dropped.
  cachedCount_ = -1;
  hr = page_.AddPiece(std::move(piece));
  if (FAILED(hr)) return hr;
  return hr = Process(Mode::Normal);
}

HRESULT CKeloBrain::SendEndOfStream() {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  std::lock_guard<std::mutex> guard(lock_);
  // A second end of stream does nothing.
  if (page_.IsEndOfStream()) return hr;
  // A page shorter than the opening minimum still reaches the page before its end is set.
  hr = ParseOpening();
  if (FAILED(hr)) return hr;
  cachedCount_ = -1;
  page_.SetEndOfStream();
  hr = Process(Mode::Normal);
  SignalArrival();
  return hr;
}

bool CKeloBrain::IsProcessable() {
  std::lock_guard<std::mutex> guard(lock_);
  return !page_.IsDisabled();
}

void CKeloBrain::SetProcessable(bool processable) {
  std::lock_guard<std::mutex> guard(lock_);
  page_.SetDisabled(!processable);
  writer_.ForgetLinkBytes();
  cachedCount_ = -1;
}

uint64_t CKeloBrain::GetBytesReceived() {
  std::lock_guard<std::mutex> guard(lock_);
  return bytesReceived_;
}

uint64_t CKeloBrain::GetBytesOutput() {
  std::lock_guard<std::mutex> guard(lock_);
  return writer_.GetBytesOutput();
}

std::u16string CKeloBrain::GetTitle() {
  std::lock_guard<std::mutex> guard(lock_);
  return page_.GetTitle();
}

std::vector<const CSkimmerTarget*> CKeloBrain::GetTargetsForTesting() {
  std::lock_guard<std::mutex> guard(lock_);
  return finder_.ListAll();
}

HRESULT CKeloBrain::Process(Mode mode) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  TraceMessage(4, "Process mode %d", static_cast<int>(mode));
  writer_.ForgetLinkBytes();
  try {
    hr = page_.BuildChunks();
    if (SUCCEEDED(hr)) hr = finder_.SearchNewChunks();
    if (SUCCEEDED(hr)) {
      // Chunks are released only after a successful search, and the scraper then works on what was
      // released.
      page_.ReleaseChunks(mode == Mode::ReleaseOneMore ? CPageText::Release::OneMore
                                                       : CPageText::Release::Window);
    }
    if (SUCCEEDED(hr)) hr = scraper_.ScrapeReleasedChunks(url_);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    hr = E_OUTOFMEMORY;
  }
  return hr;
}

// ---- Output

int64_t CKeloBrain::GetAvailableCount(int64_t minimum) {
  int64_t count = 0;
  // The HRESULT is dropped: a failure reads as a count of 0.
  GetAvailableCount(minimum, &count);
  return count;
}

HRESULT CKeloBrain::GetAvailableCount(int64_t minimum, int64_t* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!out) return hr = E_POINTER;
  *out = 0;
  std::unique_lock<std::mutex> lock(lock_);
  *out = AvailableLocked(minimum, lock, &hr);
  return hr;
}

int64_t CKeloBrain::AvailableLocked(int64_t minimum, std::unique_lock<std::mutex>& lock, HRESULT* hr) {
  // A cached count is returned whatever minimum is asked; new input, Output and SetProcessable set
  // it back to -1.
  if (cachedCount_ >= 0) return cachedCount_;
  if (minimum < 0) minimum = 0;
  int64_t count = writer_.ComputeAvailable(minimum);
  // With a minimum of 0 this never holds, so only a positive minimum can wait.
  if (count < minimum) {
    TraceMessage(3, "CKeloBrain::GetAvailableCount: not enough available, waiting for more...");
    // lock_ is released during the wait, which lasts at most wait_.
    WaitForInput(lock);
    // Bytes promised to the browser cannot wait for the rest of the opening.
    *hr = ParseOpening();
    if (FAILED(*hr)) return 0;
    Process(Mode::ReleaseOneMore);
    const int64_t again = writer_.ComputeAvailable(0);
    // Example: minimum 100, 40 bytes ready at first; 250 ready after the wait gives 100, while 60
    // after it forces 100 bytes out.
    if (again < minimum) {
      // The browser was promised this much: release it, links or not.
      writer_.ForceRelease(minimum);
      count = writer_.ComputeAvailable(minimum);
    } else {
      count = std::min(minimum, again);
    }
  }
  cachedCount_ = count;
  // Asked after every piece: the message is not even formatted without a sink.
  if (TraceChannel::HasSink())
    TraceMessage(3, "CKeloBrain::GetAvailableCount: returning %d bytes (min req %d, input %d, output %d)",
                 count, minimum, bytesReceived_, writer_.GetBytesOutput());
  return count;
}

void CKeloBrain::WaitForInput(std::unique_lock<std::mutex>& lock) {
  const uint64_t seen = arrivals_;
  if (waitHook_) waitHook_();
  ++waiters_;
  // The hook runs with lock_ held; the wait ends early only if SignalArrival ran meanwhile.
  arrived_.wait_for(lock, wait_, [&] { return arrivals_ != seen; });
  --waiters_;
}

HRESULT CKeloBrain::Output() { return E_NOTIMPL; }

HRESULT CKeloBrain::Output(void* buffer, size_t size, size_t* written) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this, CTraceFrame::Quiet::Yes);
  if (!written) return hr = E_POINTER;
  *written = 0;
  if (!buffer && size > 0) return hr = E_POINTER;
  std::unique_lock<std::mutex> lock(lock_);
  HRESULT ignored = S_OK;
  // A minimum of 0 never waits, so this is what is ready now.
  const int64_t budget = AvailableLocked(0, lock, &ignored);
  // Reset before writing, since the output changes what remains available.
  cachedCount_ = -1;
  const size_t done = writer_.Output(static_cast<uint8_t*>(buffer), size, budget);
  *written = done;
  ForgetPassed();
  TraceMessage(4, "CKeloBrain::Output returned %d bytes", static_cast<int64_t>(done));
  const int64_t unfilled = budget - static_cast<int64_t>(done);
  if (unfilled > 0 && done < size) {
    TraceMessage(3, "CKeloBrain::Output: returned fewer than reported by %d bytes", unfilled);
  }
  return hr;
}

void CKeloBrain::ForgetPassed() {
  if (keep_ == Keep::Window) {
    // Chunks before the earlier of the finder's first chunk in use and the scraper's first
    // unscraped one are dropped; with any other Keep, chunks and targets stay.
    page_.ForgetChunksBefore(std::min(finder_.FirstChunkInUse(), scraper_.FirstUnscraped()),
                             writer_.GetOutByte());
    finder_.ForgetTargetsBefore(page_.GetFirstHeldChunk(), writer_.GetLastOutputTarget());
  }
  // Done for every Keep: page output before the writer's position is forgotten.
  page_.ForgetOutputBefore(writer_.GetOutByte());
}

int64_t CKeloBrain::GetBytesAhead() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int64_t>(bytesReceived_) - writer_.GetOutByte();
}

void CKeloBrain::ReleaseHeldBeyond(int64_t held) {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t ahead = static_cast<int64_t>(bytesReceived_) - writer_.GetOutByte();
  // Example: 5000 bytes received, the writer at byte 3000 and held 1500 gives ahead 2000, so 500
  // bytes are forced out; nothing is forced while the writer has bytes available.
  if (ahead <= held || writer_.ComputeAvailable(0) > 0) return;
  TraceMessage(3, "CKeloBrain::ReleaseHeldBeyond: releasing %d of %d bytes held", ahead - held, ahead);
  writer_.ForceRelease(ahead - held);
  cachedCount_ = -1;
}

bool CKeloBrain::IsEndOfStream() {
  std::unique_lock<std::mutex> lock(lock_);
  HRESULT ignored = S_OK;
  // With a minimum of 0 this never waits: the stream has ended only once no byte remains to go
  // out.
  return page_.IsEndOfStream() && AvailableLocked(0, lock, &ignored) == 0;
}
