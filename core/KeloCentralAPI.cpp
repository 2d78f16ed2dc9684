#include "core/KeloCentralAPI.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "core/Strings.h"
#include "core/TraceFrame.h"
#include "core/TraceLog.h"
#include "platform/folders/KnownFolders.h"
#include "platform/kernel/LastError.h"
#include "platform/shell/ShellExecute.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <new>

namespace {

constexpr std::u16string_view kShowPrefix = u"kelo://show?";
constexpr std::u16string_view kExitPrefix = u"kelo://exit?";
constexpr std::u16string_view kTextPrefix = u"kelo://text?";
constexpr std::u16string_view kSendPrefix = u"kelo://send?";
constexpr std::u16string_view kFilePrefix = u"kelo://file?";
constexpr size_t kReadChunk = 16382;
// Request files carry a name no file of the user's own is likely to have. An older version
// named them "klo" and six characters: such a file is still read, but only when it holds a
// request.
constexpr std::string_view kRequestFilePrefix = "kelo-request-";
constexpr std::string_view kOldRequestFilePrefix = "klo";
constexpr size_t kUniqueNameLength = 6;  // the characters mkstemp picks
// What a request file may hold: one of these, then nothing but Base64 digits.
constexpr std::u16string_view kFileContentPrefixes[] = {kShowPrefix, kTextPrefix, kSendPrefix, kFilePrefix};

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every pair of Base64 digits for 12 bits, so that three bytes take two look-ups.
struct DigitPairs {
  char pair[4096][2] = {};
  constexpr DigitPairs() {
    for (int v = 0; v < 4096; ++v) {
      pair[v][0] = kAlphabet[v >> 6];
      pair[v][1] = kAlphabet[v & 0x3F];
    }
  }
};
constexpr DigitPairs kDigitPairs;

// Appends the Base64 form of the bytes to a string of 8- or 16-bit units, sized once and
// written in place: page links encode one of these per target.
template <typename String>
void AppendBase64(std::string_view bytes, String* out) {
  using Unit = typename String::value_type;
  const size_t at = out->size();
  out->resize(at + (bytes.size() * 4 + 2) / 3);
  Unit* to = out->data() + at;
  const auto* from = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* const end = from + bytes.size();
  if constexpr (sizeof(Unit) == 1) {
    // Six bytes at a time, read in one load while eight remain: four look-ups, one store.
    for (; end - from >= 8; from += 6, to += 8) {
      uint64_t word;
      std::memcpy(&word, from, sizeof word);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      const uint64_t v = word >> 16;
      char digits[8];
      std::memcpy(digits, kDigitPairs.pair[(v >> 36) & 0xFFF], 2);
      std::memcpy(digits + 2, kDigitPairs.pair[(v >> 24) & 0xFFF], 2);
      std::memcpy(digits + 4, kDigitPairs.pair[(v >> 12) & 0xFFF], 2);
      std::memcpy(digits + 6, kDigitPairs.pair[v & 0xFFF], 2);
      std::memcpy(to, digits, sizeof digits);
    }
  }
  for (; end - from >= 3; from += 3, to += 4) {
    const uint32_t v = (uint32_t(from[0]) << 16) | (uint32_t(from[1]) << 8) | from[2];
    const char* high = kDigitPairs.pair[v >> 12];
    const char* low = kDigitPairs.pair[v & 0xFFF];
    if constexpr (sizeof(Unit) == 1) {
      // Bytes: each pair goes in as it stands in the table.
      std::memcpy(to, high, 2);
      std::memcpy(to + 2, low, 2);
    } else {
      to[0] = Unit(high[0]);
      to[1] = Unit(high[1]);
      to[2] = Unit(low[0]);
      to[3] = Unit(low[1]);
    }
  }
  const ptrdiff_t rest = end - from;
  if (rest == 1) {
    const uint32_t v = uint32_t(from[0]) << 16;
    *to++ = Unit(kAlphabet[(v >> 18) & 0x3F]);
    *to++ = Unit(kAlphabet[(v >> 12) & 0x3F]);
  } else if (rest == 2) {
    const uint32_t v = (uint32_t(from[0]) << 16) | (uint32_t(from[1]) << 8);
    *to++ = Unit(kAlphabet[(v >> 18) & 0x3F]);
    *to++ = Unit(kAlphabet[(v >> 12) & 0x3F]);
    *to++ = Unit(kAlphabet[(v >> 6) & 0x3F]);
  }
}

std::u16string Base64(std::string_view bytes) {
  std::u16string out;
  AppendBase64(bytes, &out);
  return out;
}

int Base64Value(char16_t c) {
  if (c >= u'A' && c <= u'Z') return c - u'A';
  if (c >= u'a' && c <= u'z') return c - u'a' + 26;
  if (c >= u'0' && c <= u'9') return c - u'0' + 52;
  if (c == u'+') return 62;
  if (c == u'/') return 63;
  return -1;
}

// Characters outside the alphabet ("=" and line breaks too) are skipped; a last group of
// two or three characters yields the whole bytes its bits hold.
std::string UnBase64(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  uint32_t group = 0;
  int count = 0;
  for (char16_t c : text) {
    const int v = Base64Value(c);
    if (v < 0) continue;
    group = (group << 6) | uint32_t(v);
    if (++count == 4) {
      bytes += char(group >> 16);
      bytes += char(group >> 8);
      bytes += char(group);
      group = 0;
      count = 0;
    }
  }
  if (count == 2) {
    bytes += char(group >> 4);
  } else if (count == 3) {
    bytes += char(group >> 10);
    bytes += char(group >> 2);
  }
  return bytes;
}

// The payload starts after the first "?", whatever precedes it. A copy, so that the caller
// may decode into the very string that holds the URL.
bool PayloadOf(const char16_t* url, std::u16string* payload) {
  const std::u16string_view view = Strings::View(url);
  const size_t mark = view.find(u'?');
  if (mark == std::u16string_view::npos) return false;
  *payload = view.substr(mark + 1);
  return true;
}

// The canonical temporary folder, so that the path written into a request URL means the
// same in the process that reads it, whatever its working folder.
bool TempFolder(std::string* folder) {
  char resolved[PATH_MAX];
  if (realpath(platform::KnownFolders::Temp().c_str(), resolved) == nullptr) return false;
  *folder = resolved;
  return true;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool IsRequestFileName(std::string_view name) {
  for (const std::string_view prefix : {kRequestFilePrefix, kOldRequestFilePrefix}) {
    if (name.size() != prefix.size() + kUniqueNameLength || name.substr(0, prefix.size()) != prefix) continue;
    const std::string_view unique = name.substr(prefix.size());
    if (std::all_of(unique.begin(), unique.end(), [](char c) { return std::isalnum(uint8_t(c)) != 0; }))
      return true;
  }
  return false;
}

// A request URL in the form the encoder writes: a known prefix and Base64 digits.
bool IsEncodedRequest(std::u16string_view url) {
  for (const std::u16string_view prefix : kFileContentPrefixes) {
    if (url.substr(0, prefix.size()) != prefix) continue;
    const std::u16string_view payload = url.substr(prefix.size());
    return std::all_of(payload.begin(), payload.end(), [](char16_t c) { return Base64Value(c) >= 0; });
  }
  return false;
}

// The request URL that a file's bytes hold: UTF-16LE, whole characters, no terminator.
bool RequestOfFileBytes(const std::string& bytes, std::u16string* url) {
  if (bytes.size() % 2 != 0) return false;
  std::u16string text;
  text.reserve(bytes.size() / 2);
  for (size_t i = 0; i < bytes.size(); i += 2)
    text += char16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8));
  if (!IsEncodedRequest(text)) return false;
  *url = std::move(text);
  return true;
}

// Reads the request file named by path and deletes it, when it is one that EncodeFileRequest
// could have made and it holds a request; anything else stays as it is. Opening relative to
// the folder's handle, without following links, keeps a link or a swapped folder from
// steering us to another file between check and use.
HRESULT ConsumeRequestFile(const std::string& path, std::u16string* url) {
  const size_t slash = path.rfind('/');
  if (path.empty() || path[0] != '/' || slash == std::string::npos) return E_ACCESSDENIED;
  const std::string name = path.substr(slash + 1);
  if (!IsRequestFileName(name)) return E_ACCESSDENIED;

  std::string temp;
  if (!TempFolder(&temp)) return E_FAIL;
  char resolved[PATH_MAX];
  const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
  if (realpath(folder.c_str(), resolved) == nullptr || temp != resolved) return E_ACCESSDENIED;

  const FileDescriptor dir(open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return E_FAIL;
  struct stat before {};
  if (fstatat(dir.get(), name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
    platform::SetLastErrorFromErrno();
    return E_FAIL;  // missing: nothing to refuse, nothing to delete
  }
  // Our files are regular, private to this user and have no second name.
  if (!S_ISREG(before.st_mode) || before.st_uid != geteuid() || before.st_nlink != 1) return E_ACCESSDENIED;

  const FileDescriptor file(
      openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0) {
    const int err = errno;
    platform::SetLastError(platform::Win32FromErrno(err));
    return err == ELOOP ? E_ACCESSDENIED : E_FAIL;
  }
  struct stat opened {};
  if (fstat(file.get(), &opened) != 0 || !SameFile(before, opened) || !S_ISREG(opened.st_mode)) {
    return E_ACCESSDENIED;
  }
  if (size_t(opened.st_size) > CKeloCentralAPI::kMaxRequestFileBytes)
    return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);

  std::string content;
  char chunk[kReadChunk];
  for (;;) {
    const ssize_t n = read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      platform::SetLastErrorFromErrno();
      return E_FAIL;
    }
    if (n == 0) break;
    content.append(chunk, size_t(n));
    // The file may have grown since it was measured.
    if (content.size() > CKeloCentralAPI::kMaxRequestFileBytes)
      return HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE);
  }

  if (!RequestOfFileBytes(content, url)) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

  struct stat now {};
  if (fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, opened)) {
    unlinkat(dir.get(), name.c_str(), 0);
  }
  return S_OK;
}

}  // namespace

HRESULT CKeloCentralAPI::EncodeShowRequest(std::u16string* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (out == nullptr) return hr = E_POINTER;
  *out = kShowPrefix;
  return hr;
}

HRESULT CKeloCentralAPI::EncodeExitRequest(std::u16string* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (out == nullptr) return hr = E_POINTER;
  *out = kExitPrefix;
  return hr;
}

HRESULT CKeloCentralAPI::EncodeText(const char16_t* text, std::u16string* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (text == nullptr || out == nullptr) return hr = E_POINTER;
  try {
    *out = Base64(Strings::ToUtf8(Strings::View(text)));
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CKeloCentralAPI::DecodeText(const char16_t* payload, std::u16string* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (payload == nullptr || out == nullptr) return hr = E_POINTER;
  try {
    std::string bytes = UnBase64(Strings::View(payload));
    // The decoded text ends at its first NUL byte.
    const size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
    *out = Strings::FromUtf8(bytes);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CKeloCentralAPI::EncodeSendTextRequest(const char16_t* text, std::u16string* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (text == nullptr || out == nullptr) return hr = E_POINTER;
  std::u16string payload;
  hr = EncodeText(text, &payload);
  if (FAILED(hr)) return hr;
  try {
    return hr = FinishInline(std::u16string(kTextPrefix) + payload, out);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
}

HRESULT CKeloCentralAPI::PersistForSending(CKeloFields* bag, std::string* bytes) {
  size_t units = 0;
  HRESULT hr = bag->PersistUtf8(bytes, &units);
  if (FAILED(hr)) return hr;
  // Dropping the less likely candidates of each field keeps page links short; a bag with
  // nothing left to drop goes as it is.
  while (units > kMaxSendText) {
    if (FAILED(bag->Shrink())) break;
    hr = bag->PersistUtf8(bytes, &units);
    if (FAILED(hr)) return hr;
  }
  return hr;
}

HRESULT CKeloCentralAPI::EncodeSendRequest(CKeloFields* bag, std::u16string* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (bag == nullptr || out == nullptr) return hr = E_POINTER;
  try {
    // Made as page links make it (they take it as bytes), then widened.
    std::string url;
    hr = EncodeSendRequestUtf8(bag, &url);
    if (SUCCEEDED(hr)) *out = Strings::FromUtf8(url);
    return hr;
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
}

HRESULT CKeloCentralAPI::EncodeSendRequestUtf8(CKeloFields* bag, std::string* out) {
  std::string bytes;
  return EncodeSendRequestUtf8(bag, out, &bytes);
}

HRESULT CKeloCentralAPI::EncodeSendRequestUtf8(CKeloFields* bag, std::string* out, std::string* scratch) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (bag == nullptr || out == nullptr || scratch == nullptr) return hr = E_POINTER;
  std::string& bytes = *scratch;
  hr = PersistForSending(bag, &bytes);
  if (FAILED(hr)) return hr;
  try {
    const size_t length = kSendPrefix.size() + (bytes.size() * 4 + 2) / 3;
    if (length > kMaxInlineUrl) {
      // Rare: the request file's address, made as the 16-bit form makes it.
      std::u16string url(kSendPrefix);
      AppendBase64(bytes, &url);
      std::u16string file;
      hr = FinishInline(std::move(url), &file);
      if (SUCCEEDED(hr)) Strings::AppendUtf8(file, out);
      return hr;
    }
    // Every character of the address is ASCII: the prefix and the Base64 go in as they are.
    for (const char16_t c : kSendPrefix) out->push_back(static_cast<char>(c));
    AppendBase64(bytes, out);
    return hr;
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
}

HRESULT CKeloCentralAPI::FinishInline(std::u16string url, std::u16string* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (url.size() <= kMaxInlineUrl) {
    *out = std::move(url);
    return hr;
  }
  return hr = EncodeFileRequest(url.c_str(), out);
}

HRESULT CKeloCentralAPI::EncodeFileRequest(const char16_t* innerUrl, std::u16string* out) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (innerUrl == nullptr || out == nullptr) return hr = E_POINTER;
  // Anything else would never be read back, and stay behind in the temporary folder.
  if (!IsEncodedRequest(Strings::View(innerUrl))) return hr = E_INVALIDARG;
  try {
    std::string temp;
    if (!TempFolder(&temp)) return hr = E_FAIL;
    const std::string path = platform::KnownFolders::CreateTempFile(temp, std::string(kRequestFilePrefix));
    if (path.empty()) return hr = E_FAIL;
    std::string content;
    Strings::AppendUtf16Le(Strings::View(innerUrl), &content);
    bool written = false;
    {
      const FileDescriptor file(open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
      written = file.get() >= 0 && WriteAll(file.get(), content);
    }
    if (!written) {
      // A half-written request would be read as a damaged one; better none at all.
      unlink(path.c_str());
      return hr = E_FAIL;
    }
    std::u16string payload;
    hr = EncodeText(Strings::FromUtf8(path).c_str(), &payload);
    if (FAILED(hr)) {
      unlink(path.c_str());
      return hr;
    }
    *out = std::u16string(kFilePrefix) + payload;
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CKeloCentralAPI::DecodeRequestType(const char16_t* url, int* type) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (url == nullptr || type == nullptr) return hr = E_POINTER;
  static constexpr struct {
    std::u16string_view prefix;
    int type;
  } kPrefixes[] = {
      {u"kelo://send?", kRequestSend},  {u"kelo://send/?", kRequestSend}, {u"kelo://show?", kRequestShow},
      {u"kelo://show/?", kRequestShow}, {u"kelo://text?", kRequestText},  {u"kelo://text/?", kRequestText},
      {u"kelo://file?", kRequestFile},  {u"kelo://file/?", kRequestFile},
  };
  const std::u16string_view view = Strings::View(url);
  *type = kRequestUnknown;
  for (const auto& p : kPrefixes) {
    if (view.substr(0, p.prefix.size()) == p.prefix) *type = p.type;
  }
  return hr;
}

HRESULT CKeloCentralAPI::DecodeSendTextRequest(const char16_t* url, std::u16string* text) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (url == nullptr || text == nullptr) return hr = E_POINTER;
  try {
    std::u16string payload;
    const bool found = PayloadOf(url, &payload);
    text->clear();
    if (!found) return hr = E_INVALIDARG;
    return hr = DecodeText(payload.c_str(), text);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
}

HRESULT CKeloCentralAPI::DecodeSendRequest(const char16_t* url, std::unique_ptr<CKeloFields>* bag) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (url == nullptr || bag == nullptr) return hr = E_POINTER;
  bag->reset();
  try {
    std::u16string payload;
    if (!PayloadOf(url, &payload)) return hr = E_INVALIDARG;
    std::u16string text;
    hr = DecodeText(payload.c_str(), &text);
    if (FAILED(hr)) return hr;
    auto restored = std::make_unique<CKeloFields>();
    hr = restored->Restore(std::u16string_view(text));
    if (FAILED(hr)) return hr;
    *bag = std::move(restored);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CKeloCentralAPI::DecodeFileRequest(const char16_t* url, std::u16string* innerUrl) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (url == nullptr || innerUrl == nullptr) return hr = E_POINTER;
  try {
    std::u16string payload;
    const bool found = PayloadOf(url, &payload);
    innerUrl->clear();
    if (!found) return hr = E_INVALIDARG;
    std::u16string path;
    hr = DecodeText(payload.c_str(), &path);
    if (FAILED(hr)) return hr;
    hr = ConsumeRequestFile(Strings::ToUtf8(path), innerUrl);
  } catch (const std::bad_alloc&) {
    TraceAllocationFailed();
    return hr = E_OUTOFMEMORY;
  }
  return hr;
}

HRESULT CKeloCentralAPI::DoRequest(const char16_t* url) {
  HRESULT hr = S_OK;
  CTraceFrame frame(&hr, this);
  if (url == nullptr) return hr = E_POINTER;
  // A failure that left no error number is still a failure, never S_OK.
  if (platform::Shell::Execute(Strings::View(url)) <= 32) hr = platform::HResultFromLastError();
  return hr;
}
