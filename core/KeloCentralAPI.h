#pragma once
// Local request URLs of the "kelo" scheme: the page filter encodes a text or field bag into a
// URL and opens it; the resident program decodes the URL it was started with. Payloads are
// Base64 without padding over the UTF-8 bytes of the text; a URL too long to pass inline
// travels in a temporary file named by a "kelo://file?" URL. The object holds no state.
#include <memory>
#include <string>
#include <string_view>

#include "core/KeloData.h"
#include "platform/WinTypes.h"

class CKeloCentralAPI {
 public:
  // What DecodeRequestType reports. No prefix yields kRequestExit: a link on a web page must
  // not be able to shut the program down.
  static constexpr int kRequestUnknown = 0;
  static constexpr int kRequestShow = 1;
  static constexpr int kRequestSend = 2;
  static constexpr int kRequestText = 4;
  static constexpr int kRequestFile = 5;
  static constexpr int kRequestExit = 6;

  // A send request's bag text is shrunk towards this many characters before encoding.
  static constexpr size_t kMaxSendText = 350;
  // An inline URL of more characters than this goes through a request file.
  static constexpr size_t kMaxInlineUrl = 500;
  // A request file larger than this is refused unread.
  static constexpr size_t kMaxRequestFileBytes = 1 << 20;

  HRESULT EncodeShowRequest(std::u16string* out);
  HRESULT EncodeExitRequest(std::u16string* out);
  HRESULT EncodeText(const char16_t* text, std::u16string* out);
  HRESULT DecodeText(const char16_t* payload, std::u16string* out);

  // "kelo://text?" with the text, or the file form when that is too long.
  HRESULT EncodeSendTextRequest(const char16_t* text, std::u16string* out);
  // "kelo://send?" with the bag's text form, or the file form; the bag may be shrunk in place.
  HRESULT EncodeSendRequest(CKeloFields* bag, std::u16string* out);
  // The same address appended to *out in UTF-8: page links are written as bytes.
  HRESULT EncodeSendRequestUtf8(CKeloFields* bag, std::string* out);
  // The same, with the bag's text form made in scratch: a caller encoding many bags keeps
  // one buffer for them all.
  HRESULT EncodeSendRequestUtf8(CKeloFields* bag, std::string* out, std::string* scratch);
  // Writes the URL to a new "kelo-request-" file in the temporary folder and returns
  // "kelo://file?" naming it. E_INVALIDARG for anything but a request URL as encoded here.
  HRESULT EncodeFileRequest(const char16_t* innerUrl, std::u16string* out);

  // S_OK with kRequestUnknown for a URL that no prefix matches; E_POINTER for null.
  HRESULT DecodeRequestType(const char16_t* url, int* type);
  // The decoders take the payload after the first "?" (E_INVALIDARG without one).
  HRESULT DecodeSendTextRequest(const char16_t* url, std::u16string* text);
  // The new bag is handed over only when its text restores.
  HRESULT DecodeSendRequest(const char16_t* url, std::unique_ptr<CKeloFields>* bag);
  // Reads and deletes the request file. Only a file this class could have made is touched:
  // a regular file of this user named as the encoder names them, directly in the temporary
  // folder (E_ACCESSDENIED otherwise), that holds a request URL as the encoder writes it
  // (ERROR_INVALID_DATA otherwise). Anything else is left alone, so a link cannot make us
  // delete a user's file.
  HRESULT DecodeFileRequest(const char16_t* url, std::u16string* innerUrl);

  // Opens the URL through the shell; the failure's Win32 error as an HRESULT.
  HRESULT DoRequest(const char16_t* url);

 private:
  // The bag's text form, shrunk towards kMaxSendText characters.
  HRESULT PersistForSending(CKeloFields* bag, std::string* bytes);
  HRESULT FinishInline(std::u16string url, std::u16string* out);
};
