#include "core/KeloCentralAPI.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/Strings.h"
#include "platform/folders/KnownFolders.h"
#include "platform/registry/RegistryKey.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

namespace fs = std::filesystem;

namespace {

std::string U8(std::u16string_view text) { return Strings::ToUtf8(text); }

class KeloCentralAPITest : public ::testing::Test {
 protected:
  // Uses the canonical form so that comparisons with paths produced by the API still hold when the
  // temp folder is reached through a symbolic link.
  std::string Temp() const { return fs::canonical(platform::KnownFolders::Temp()).string(); }
  // Wraps any path in a file request by hand, so tests can point the decoder at files the encoder
  // never wrote.
  std::u16string FileUrlFor(const std::string& path) {
    std::u16string payload;
    EXPECT_EQ(api_.EncodeText(Strings::FromUtf8(path).c_str(), &payload), S_OK);
    return u"kelo://file?" + payload;
  }
  // The path that a "kelo://file?" URL names.
  std::string PathOf(const std::u16string& url) {
    std::u16string path;
    // The Base64 payload is everything after the first '?'. With no '?', find returns npos and
    // npos + 1 wraps to 0, so the whole URL is decoded.
    EXPECT_EQ(api_.DecodeText(url.substr(url.find(u'?') + 1).c_str(), &path), S_OK);
    return U8(path);
  }
  // The bytes the encoder writes for a URL: UTF-16LE without terminator.
  static std::string FileBytes(std::u16string_view url) {
    std::string bytes;
    Strings::AppendUtf16Le(url, &bytes);
    return bytes;
  }
  // Lists leftover files under both name prefixes the decoder accepts, kelo-request- and the older
  // klo. Tests use it to show that nothing was written or left behind.
  std::vector<std::string> RequestFiles() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Temp())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("kelo-request-", 0) == 0 || name.rfind("klo", 0) == 0) names.push_back(name);
    }
    return names;
  }

  IsolatedEnvironment env_;
  CKeloCentralAPI api_;
};

// The lengths 0 to 5 cover every remainder modulo 3. One byte gives two digits, two bytes give
// three and three bytes give four, and no '=' is ever added.
TEST_F(KeloCentralAPITest, EncodeTextIsUnpaddedBase64OfUtf8) {
  const struct Case {
    std::u16string text;
    const char16_t* encoded;
  } cases[] = {
      {u"", u""},
      {u"f", u"Zg"},
      {u"fo", u"Zm8"},
      {u"foo", u"Zm9v"},
      {u"foob", u"Zm9vYg"},
      {u"Grüße", u"R3LDvMOfZQ"},
      {u"\U0001F4F1", u"8J+TsQ"},                      // a pair of surrogates is one character
      {u"\u00FB\u00BF\u00BE", u"w7vCv8K+"},            // "+" and "/" are not escaped
      {std::u16string(1, char16_t(0xD800)), u"77+9"},  // an unpaired surrogate is replaced
  };
  for (const Case& c : cases) {
    // Seeded with stale text, so an encoder that appended instead of replacing the output would
    // show up.
    std::u16string out = u"stale";
    EXPECT_EQ(api_.EncodeText(c.text.c_str(), &out), S_OK) << U8(c.text);
    EXPECT_EQ(out, c.encoded) << U8(c.text);
  }
}

// Decoding skips every character outside the Base64 alphabet and drops a trailing group too short
// for a whole byte. It ends the text at the first zero byte, and it reads byte sequences that are
// not UTF-8 as Latin-1 rather than failing. Every case therefore returns S_OK.
TEST_F(KeloCentralAPITest, DecodeTextIsLenientAndStopsAtNul) {
  const struct Case {
    const char16_t* payload;
    std::u16string text;
  } cases[] = {
      {u"", u""},
      {u"Zm9vYg", u"foob"},
      {u"Zm9vYg==", u"foob"},       // padding is skipped
      {u"Zm9v\r\nYg", u"foob"},     // so are line breaks
      {u"Zm9v!Y\u00E9g", u"foob"},  // and every other foreign character
      {u"Z", u""},                  // one character holds no whole byte
      {u"Zm9vY", u"foo"},
      {u"AGZvbw", u""},  // the text ends at the first NUL byte
      {u"Zm8AYmFy", u"fo"},
      {u"w6k", u"\u00E9"},
      {u"8J+TsQ", u"\U0001F4F1"},
      {u"/w", u"\u00FF"},  // bytes that are not UTF-8 are read as Latin-1
      {u"wyg", u"\u00C3("},
      {u"w7vCv8K+", u"\u00FB\u00BF\u00BE"},
  };
  for (const Case& c : cases) {
    std::u16string out = u"stale";
    EXPECT_EQ(api_.DecodeText(c.payload, &out), S_OK) << U8(c.payload);
    EXPECT_EQ(out, c.text) << U8(c.payload);
  }
}

// Only the exact lowercase prefixes are recognised, with or without a slash before '?'. Any other
// URL still returns S_OK with kRequestUnknown, so the caller must check the type rather than the
// result code.
TEST_F(KeloCentralAPITest, RequestTypeComesOnlyFromExactPrefixes) {
  const struct Case {
    const char16_t* url;
    int type;
  } cases[] = {
      {u"kelo://show?", CKeloCentralAPI::kRequestShow},
      {u"kelo://show/?", CKeloCentralAPI::kRequestShow},
      {u"kelo://send?abc", CKeloCentralAPI::kRequestSend},
      {u"kelo://send/?abc", CKeloCentralAPI::kRequestSend},
      {u"kelo://text?", CKeloCentralAPI::kRequestText},
      {u"kelo://text/?Zm9v", CKeloCentralAPI::kRequestText},
      {u"kelo://file?abc", CKeloCentralAPI::kRequestFile},
      {u"kelo://file/?abc", CKeloCentralAPI::kRequestFile},
      // A page link must not shut the program down.
      {u"kelo://exit?", CKeloCentralAPI::kRequestUnknown},
      {u"kelo://exit/?", CKeloCentralAPI::kRequestUnknown},
      {u"KELO://show?", CKeloCentralAPI::kRequestUnknown},
      {u"kelo://Show?", CKeloCentralAPI::kRequestUnknown},
      {u"kelo://show", CKeloCentralAPI::kRequestUnknown},
      {u"kelo://shows?", CKeloCentralAPI::kRequestUnknown},
      {u" kelo://show?", CKeloCentralAPI::kRequestUnknown},
      {u"kelo:/show?", CKeloCentralAPI::kRequestUnknown},
      {u"http://kelo/show?", CKeloCentralAPI::kRequestUnknown},
      {u"", CKeloCentralAPI::kRequestUnknown},
  };
  for (const Case& c : cases) {
    int type = -1;
    EXPECT_EQ(api_.DecodeRequestType(c.url, &type), S_OK) << U8(c.url);
    EXPECT_EQ(type, c.type) << U8(c.url);
  }
}

// Every pointer argument is checked before any work is done, and each null is refused with
// E_POINTER.
TEST_F(KeloCentralAPITest, NullArgumentsAndUrlsWithoutQuestionMarkAreRefused) {
  std::u16string text;
  std::unique_ptr<CKeloFields> bag;
  CKeloFields fields;
  int type = 0;
  EXPECT_EQ(api_.EncodeShowRequest(nullptr), E_POINTER);
  EXPECT_EQ(api_.EncodeExitRequest(nullptr), E_POINTER);
  EXPECT_EQ(api_.EncodeText(nullptr, &text), E_POINTER);
  EXPECT_EQ(api_.DecodeText(nullptr, &text), E_POINTER);
  EXPECT_EQ(api_.EncodeSendTextRequest(nullptr, &text), E_POINTER);
  EXPECT_EQ(api_.EncodeSendRequest(nullptr, &text), E_POINTER);
  EXPECT_EQ(api_.EncodeSendRequest(&fields, nullptr), E_POINTER);
  EXPECT_EQ(api_.EncodeFileRequest(nullptr, &text), E_POINTER);
  EXPECT_EQ(api_.DecodeRequestType(nullptr, &type), E_POINTER);
  EXPECT_EQ(api_.DecodeRequestType(u"kelo://show?", nullptr), E_POINTER);
  EXPECT_EQ(api_.DecodeSendTextRequest(nullptr, &text), E_POINTER);
  EXPECT_EQ(api_.DecodeSendRequest(nullptr, &bag), E_POINTER);
  EXPECT_EQ(api_.DecodeFileRequest(nullptr, &text), E_POINTER);
  EXPECT_EQ(api_.DoRequest(nullptr), E_POINTER);

  // None of these URLs has a '?', so each decoder refuses it as an invalid argument. The outputs
  // are reset as well: the text is emptied and the bag is released.
  for (const char16_t* url : {u"", u"kelo://text", u"kelo://send/Zm9v", u"kelo://file"}) {
    text = u"stale";
    EXPECT_EQ(api_.DecodeSendTextRequest(url, &text), E_INVALIDARG) << U8(url);
    EXPECT_EQ(text, u"") << U8(url);
    bag = std::make_unique<CKeloFields>();
    EXPECT_EQ(api_.DecodeSendRequest(url, &bag), E_INVALIDARG) << U8(url);
    EXPECT_EQ(bag, nullptr) << U8(url);
    EXPECT_EQ(api_.DecodeFileRequest(url, &text), E_INVALIDARG) << U8(url);
  }
}

TEST_F(KeloCentralAPITest, ShowAndExitRequestsHaveEmptyPayloads) {
  std::u16string url;
  ASSERT_EQ(api_.EncodeShowRequest(&url), S_OK);
  EXPECT_EQ(url, u"kelo://show?");
  ASSERT_EQ(api_.EncodeExitRequest(&url), S_OK);
  EXPECT_EQ(url, u"kelo://exit?");
}

// The cases include characters that Base64 turns into '+' and '/', a surrogate pair and a
// 300-character text. That text makes 400 digits and a URL of 412 characters, still inline, so no
// request file is made.
TEST_F(KeloCentralAPITest, TextRequestsRoundTrip) {
  const std::u16string texts[] = {
      u"",
      u"Call me at 555-0100?",
      u"Zeile 1\nZeile 2\r\n\ttab % + / = & #",
      u"Grüße aus Köln \U0001F4F1 \u65E5\u672C",
      std::u16string(300, u'x'),
  };
  for (const std::u16string& text : texts) {
    std::u16string url;
    ASSERT_EQ(api_.EncodeSendTextRequest(text.c_str(), &url), S_OK) << U8(text);
    EXPECT_EQ(url.rfind(u"kelo://text?", 0), 0u) << U8(url);
    int type = 0;
    EXPECT_EQ(api_.DecodeRequestType(url.c_str(), &type), S_OK);
    EXPECT_EQ(type, CKeloCentralAPI::kRequestText) << U8(url);
    std::u16string decoded;
    ASSERT_EQ(api_.DecodeSendTextRequest(url.c_str(), &decoded), S_OK) << U8(url);
    EXPECT_EQ(decoded, text);
  }
  EXPECT_TRUE(RequestFiles().empty());
}

// Twelve characters of prefix and unpadded Base64 make 499, 500 and 502 reachable lengths
// (488 payload characters hold 366 bytes; 489 hold no whole number of bytes).
TEST_F(KeloCentralAPITest, InlineUrlsEndAtFiveHundredCharacters) {
  const struct Case {
    size_t textLength;
    size_t inlineLength;
    bool viaFile;
  } cases[] = {
      {365, 499, false},
      {366, 500, false},
      {367, 502, true},
      {2000, 2679, true},
  };
  // Worked example: 365 bytes are 121 groups of three plus two bytes. That gives 484 + 3 = 487
  // digits, or 499 characters with the 12-character prefix. 367 bytes give 490 digits and 502
  // characters, just over the limit, so they go through a file.
  for (const Case& c : cases) {
    const std::u16string text(c.textLength, u'a');
    std::u16string url;
    ASSERT_EQ(api_.EncodeSendTextRequest(text.c_str(), &url), S_OK) << c.textLength;
    std::u16string inlineUrl;
    // Builds the inline form separately, which shows what the encoder would have sent had no file
    // been needed.
    ASSERT_EQ(api_.EncodeText(text.c_str(), &inlineUrl), S_OK);
    inlineUrl = u"kelo://text?" + inlineUrl;
    ASSERT_EQ(inlineUrl.size(), c.inlineLength);
    if (!c.viaFile) {
      EXPECT_EQ(url, inlineUrl) << c.textLength;
      continue;
    }
    ASSERT_EQ(url.rfind(u"kelo://file?", 0), 0u) << c.textLength;
    // The file holds the inline URL as UTF-16LE, with neither byte-order mark nor terminator.
    const std::string path = PathOf(url);
    // The file lies directly in the temp folder under the kelo-request- prefix, and only its owner
    // may read and write it.
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(Temp()));
    EXPECT_EQ(fs::path(path).filename().string().rfind("kelo-request-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = ReadFileText(path);
    // Two bytes per character: the 2000-character text's 2679-character URL makes a file of 5358
    // bytes.
    ASSERT_EQ(bytes.size(), 2 * c.inlineLength);
    EXPECT_EQ(bytes.substr(0, 6), std::string("k\0e\0l\0", 6));

    std::u16string inner;
    ASSERT_EQ(api_.DecodeFileRequest(url.c_str(), &inner), S_OK);
    EXPECT_EQ(inner, inlineUrl);
    EXPECT_FALSE(FileExists(path)) << "a request file is read once";
    std::u16string decoded;
    ASSERT_EQ(api_.DecodeSendTextRequest(inner.c_str(), &decoded), S_OK);
    EXPECT_EQ(decoded, text);
  }
}

// Each candidate carries a distinct letter, so the test can see which one survives the shrink.
TEST_F(KeloCentralAPITest, SendRequestShrinksTheBagUntilItsTextFits) {
  // Each "name" line is 108 characters: four candidates make 432 + 26, one shrink 337.
  CKeloFields bag;
  for (int i = 0; i < 4; ++i) bag.Add(u"name", std::u16string(100, char16_t(u'A' + i)), i);
  bag.Add(u"number", u"123", 0);
  bag.Add(u"number", u"456", 1);

  std::u16string url;
  // 458 characters exceed the limit. One shrink removes the last value of every field, taking the
  // names from 4 to 3 and the numbers from 2 to 1, which leaves 3 × 108 + 13 = 337 characters.
  ASSERT_EQ(api_.EncodeSendRequest(&bag, &url), S_OK);
  EXPECT_EQ(url.rfind(u"kelo://send?", 0), 0u);
  EXPECT_EQ(bag.GetValueCount(u"name"), 3) << "shrunk once, and only once";
  EXPECT_EQ(bag.GetValueCount(u"number"), 1);
  EXPECT_EQ(std::u16string(bag.GetValue(u"name")), std::u16string(100, u'A')) << "the best candidate stays";

  std::unique_ptr<CKeloFields> decoded;
  ASSERT_EQ(api_.DecodeSendRequest(url.c_str(), &decoded), S_OK);
  ASSERT_NE(decoded, nullptr);
  std::u16string sent, received;
  bag.Persist(&sent);
  decoded->Persist(&received);
  EXPECT_EQ(received, sent);
  // The encoder shrinks the caller's bag in place, so the bag that was sent and the decoded bag
  // persist to the same text.
  EXPECT_LE(sent.size(), CKeloCentralAPI::kMaxSendText);
}

// The limit counts 16-bit characters of the text, not its UTF-8 bytes nor its lines.
TEST_F(KeloCentralAPITest, SendRequestShrinksByTheLengthInCharacters) {
  const struct Case {
    const char* what;
    // Two candidates, each "name:0:" or "name:1:", the value and a line feed: 350
    // characters for a value of 167.
    std::u16string value;
    int namesLeft;
  } cases[] = {
      {"at the limit in characters, beyond it in bytes",
       std::u16string(88, u'\u20AC') + std::u16string(79, u'x'), 2},
      {"one character beyond the limit", std::u16string(168, u'x'), 1},
      {"escapes count three characters each", std::u16string(56, u' '), 1},
      {"at the limit through escapes", std::u16string(55, u' ') + u"yz", 2},
      {"a pair counts two characters", std::u16string(83, u'x') + u"\U0001F4F1" + std::u16string(82, u'x'), 2},
      {"a pair beyond the limit", std::u16string(83, u'x') + u"\U0001F4F1" + std::u16string(83, u'x'), 1},
  };
  // Worked lengths: 168 x make 2 × (7 + 168 + 1) = 352 characters, over 350. 56 spaces count 168
  // characters, and 55 spaces plus two letters count 167, exactly 350 in all.
  for (const Case& c : cases) {
    // Each encoder gets a fresh bag, so each must reach the same shrinking decision on its own.
    for (const bool wide : {false, true}) {
      CKeloFields bag;
      bag.Add(u"name", c.value, 0);
      bag.Add(u"name", c.value, 1);
      if (wide) {
        std::u16string url;
        ASSERT_EQ(api_.EncodeSendRequest(&bag, &url), S_OK) << c.what;
      } else {
        std::string bytes;
        ASSERT_EQ(api_.EncodeSendRequestUtf8(&bag, &bytes), S_OK) << c.what;
      }
      // Two names left means no shrink took place. One name left means the text passed the limit
      // and the second candidate was dropped.
      EXPECT_EQ(bag.GetValueCount(u"name"), c.namesLeft) << c.what << (wide ? " (wide)" : " (bytes)");
    }
  }
}

TEST_F(KeloCentralAPITest, SendRequestThatCannotShrinkGoesUnshortened) {
  const struct Case {
    size_t valueLength;
    bool viaFile;
  } cases[] = {
      {345, false},  // text above 350 characters, URL still inline
      {900, true},
  };
  for (const Case& c : cases) {
    CKeloFields bag;
    // A single message of 345 makes 10 + 345 + 1 = 356 characters, over the limit but with nothing
    // to remove, and its URL still fits inline. The 900-character value together with the note
    // pushes the URL into a file.
    bag.Add(u"message", std::u16string(c.valueLength, u'm'), 0);
    if (c.viaFile) bag.Add(u"note", u"line one\nline two: 50% off?", 0);
    std::u16string before;
    bag.Persist(&before);
    ASSERT_GT(before.size(), CKeloCentralAPI::kMaxSendText);

    std::u16string url;
    ASSERT_EQ(api_.EncodeSendRequest(&bag, &url), S_OK) << c.valueLength;
    EXPECT_EQ(url.rfind(c.viaFile ? u"kelo://file?" : u"kelo://send?", 0), 0u) << c.valueLength;
    if (c.viaFile) {
      std::u16string inner;
      ASSERT_EQ(api_.DecodeFileRequest(url.c_str(), &inner), S_OK);
      url = inner;
    }
    std::unique_ptr<CKeloFields> decoded;
    ASSERT_EQ(api_.DecodeSendRequest(url.c_str(), &decoded), S_OK) << c.valueLength;
    std::u16string after;
    decoded->Persist(&after);
    EXPECT_EQ(after, before) << c.valueLength;
  }
  // The decode above consumed the only request file written, so none is left.
  EXPECT_TRUE(RequestFiles().empty());
}

// Page links take the address as bytes: the same address, in UTF-8, after what was there.
TEST_F(KeloCentralAPITest, SendRequestAsBytesIsTheSameAddressInUtf8) {
  const struct Case {
    const char* what;
    std::u16string value;
    int candidates;
    bool viaFile;
  } cases[] = {
      {"plain", u"Smith & Sons", 1, false},
      {"beyond ASCII", u"Zo\u00EB \u6771\u4EAC \U0001F600", 1, false},
      {"shrunk", std::u16string(100, u'n'), 4, false},
      {"through a file", std::u16string(900, u'm'), 1, true},
  };
  for (const Case& c : cases) {
    CKeloFields bag;
    // The index digit appended to each value keeps the candidates distinct, which makes shrinking
    // observable.
    for (int i = 0; i < c.candidates; ++i) bag.Add(u"name", c.value + char16_t(u'0' + i), i);
    // The copy goes to the byte encoder, so both encoders start from the same bag and each shrinks
    // it on its own.
    CKeloFields copy(bag);
    std::u16string wide;
    ASSERT_EQ(api_.EncodeSendRequest(&bag, &wide), S_OK) << c.what;
    // The byte encoder appends after the existing content, and the check below proves that this
    // prefix was kept.
    std::string bytes = "<a href=\"";
    ASSERT_EQ(api_.EncodeSendRequestUtf8(&copy, &bytes), S_OK) << c.what;
    ASSERT_EQ(bytes.rfind("<a href=\"", 0), 0u) << c.what;
    // Skips the nine bytes of the anchor prefix to recover the URL itself.
    const std::u16string url = Strings::FromUtf8(bytes.substr(9));
    std::u16string sent, shrunk;
    bag.Persist(&sent);
    copy.Persist(&shrunk);
    EXPECT_EQ(shrunk, sent) << c.what << ": shrunk alike";
    if (!c.viaFile) {
      EXPECT_EQ(url, wide) << c.what;
      continue;
    }
    // Each request file has a name of its own: compare what they hold.
    std::u16string inner;
    ASSERT_EQ(url.rfind(u"kelo://file?", 0), 0u) << c.what;
    ASSERT_EQ(api_.DecodeFileRequest(url.c_str(), &inner), S_OK) << c.what;
    std::unique_ptr<CKeloFields> decoded;
    ASSERT_EQ(api_.DecodeSendRequest(inner.c_str(), &decoded), S_OK) << c.what;
    std::u16string received;
    decoded->Persist(&received);
    EXPECT_EQ(received, sent) << c.what;
  }
  std::string unused;
  EXPECT_EQ(api_.EncodeSendRequestUtf8(nullptr, &unused), E_POINTER);
  CKeloFields bag;
  EXPECT_EQ(api_.EncodeSendRequestUtf8(&bag, nullptr), E_POINTER);
}

// Page links encode bag after bag through one scratch buffer: a long bag followed by a
// short one must not leave its bytes behind. Each payload is the Base64 of the bag's text
// as the text encoder makes it, for every length of the last block of digits.
TEST_F(KeloCentralAPITest, SendRequestsSharingAScratchBufferAreEachTheirOwn) {
  std::vector<std::u16string> values = {std::u16string(120, u'l'), u"Zo\u00EB \u6771"};
  // Lengths 0 to 13 cover each remainder modulo 3 several times, so every length of the final
  // Base64 group meets a buffer that an earlier, longer bag has filled.
  for (size_t length = 0; length < 14; ++length) values.push_back(std::u16string(length, u'a' + length));
  // Filled with 400 stale bytes, so any leftover from a longer earlier encoding would show up in
  // the output.
  std::string scratch(400, 'x');
  for (const std::u16string& value : values) {
    CKeloFields bag;
    bag.Add(u"n", value);
    std::u16string text;
    ASSERT_EQ(bag.Persist(&text), S_OK);
    std::u16string payload;
    ASSERT_EQ(api_.EncodeText(text.c_str(), &payload), S_OK);
    std::string shared = "<a href=\"";
    ASSERT_EQ(api_.EncodeSendRequestUtf8(&bag, &shared, &scratch), S_OK);
    EXPECT_EQ(Strings::FromUtf8(shared), u"<a href=\"kelo://send?" + payload) << value.size();
  }
  CKeloFields bag;
  std::string out;
  // The scratch buffer is a required argument, and null is refused.
  EXPECT_EQ(api_.EncodeSendRequestUtf8(&bag, &out, nullptr), E_POINTER);
}

TEST_F(KeloCentralAPITest, FileRequestInsideAFileRequestIsFollowedTwice) {
  std::u16string textUrl, inner, outer;
  ASSERT_EQ(api_.EncodeSendTextRequest(u"nested", &textUrl), S_OK);
  ASSERT_EQ(api_.EncodeFileRequest(textUrl.c_str(), &inner), S_OK);
  ASSERT_EQ(api_.EncodeFileRequest(inner.c_str(), &outer), S_OK);
  // Each EncodeFileRequest writes a file of its own, even when the URL it wraps is already a file
  // request.
  EXPECT_EQ(RequestFiles().size(), 2u);

  std::u16string step;
  ASSERT_EQ(api_.DecodeFileRequest(outer.c_str(), &step), S_OK);
  EXPECT_EQ(step, inner);
  int type = 0;
  // The first read yields a file URL again, so a caller must check the type and follow it a second
  // time.
  api_.DecodeRequestType(step.c_str(), &type);
  ASSERT_EQ(type, CKeloCentralAPI::kRequestFile);
  ASSERT_EQ(api_.DecodeFileRequest(step.c_str(), &step), S_OK);
  EXPECT_EQ(step, textUrl);
  EXPECT_TRUE(RequestFiles().empty());
  // Read once: the same URL again finds nothing.
  EXPECT_EQ(api_.DecodeFileRequest(outer.c_str(), &step), E_FAIL);
}

TEST_F(KeloCentralAPITest, RequestFileWrittenFromARelativeTempFolderNamesAnAbsolutePath) {
  const std::string cwd = fs::current_path().string();
  // Sets TMPDIR to a name relative to the working directory. The URL must still name an absolute
  // path, so that a reader in another working directory finds the file.
  fs::current_path(fs::path(Temp()).parent_path());
  setenv("TMPDIR", fs::path(Temp()).filename().c_str(), 1);
  std::u16string url;
  const HRESULT hr = api_.EncodeFileRequest(u"kelo://show?", &url);
  // The working directory is restored before the assertion, because a failing ASSERT returns at
  // once and would leave it changed for later tests.
  fs::current_path(cwd);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(PathOf(url).front(), '/') << PathOf(url);
}

// Only a file that EncodeFileRequest could have made may be read and deleted; a link on a
// web page must not reach any other file of the user.
TEST_F(KeloCentralAPITest, RequestFilesThatWeDidNotMakeAreRefusedAndLeftAlone) {
  const std::string temp = Temp();
  const std::string documents = env_.Path("user/Documents");
  const std::string precious = documents + "/kelo-request-Prec01";
  // Each holds a valid request, so that only its place or kind refuses it.
  const std::string request = FileBytes(u"kelo://show?");
  WriteFileText(precious, request);
  fs::create_directories(temp + "/kelo-request-Dir001");
  fs::create_directories(temp + "/sub");
  WriteFileText(temp + "/sub/kelo-request-Nest01", request);
  WriteFileText(temp + "/notes.txt", request);
  WriteFileText(temp + "/klo-precious.txt", request);
  // This name has seven characters after the prefix, one more than the six that the accepted names
  // in these tests carry.
  WriteFileText(temp + "/kelo-request-toolong", request);
  // The links point at precious, both at the file itself and through its folder. Following them
  // would let a request name reach the user's document.
  fs::create_symlink(precious, temp + "/kelo-request-Link01");
  fs::create_symlink(documents, temp + "/kelo-request-Fold01");
  // A hard link reaches precious's contents under a second name in the temp folder, so only its
  // link count sets it apart.
  fs::create_hard_link(precious, temp + "/kelo-request-Hard01");
  // Reading a FIFO could block, so it must be refused because of its kind.
  ASSERT_EQ(mkfifo((temp + "/kelo-request-Fifo01").c_str(), 0600), 0);
  // Two bytes over kMaxRequestFileBytes, so only its size refuses it, and it does so with its own
  // error code.
  WriteFileText(temp + "/kelo-request-Huge01", std::string(CKeloCentralAPI::kMaxRequestFileBytes + 2, 'x'));

  const struct Case {
    std::string path;
    HRESULT expected;
    std::string keeps;  // what must still exist afterwards
  } cases[] = {
      {precious, E_ACCESSDENIED, precious},
      {temp + "/../user/Documents/kelo-request-Prec01", E_ACCESSDENIED, precious},
      {temp + "/notes.txt", E_ACCESSDENIED, temp + "/notes.txt"},
      {temp + "/klo-precious.txt", E_ACCESSDENIED, temp + "/klo-precious.txt"},
      {temp + "/kelo-request-toolong", E_ACCESSDENIED, temp + "/kelo-request-toolong"},
      {temp + "/sub/kelo-request-Nest01", E_ACCESSDENIED, temp + "/sub/kelo-request-Nest01"},
      {temp + "/kelo-request-Link01", E_ACCESSDENIED, temp + "/kelo-request-Link01"},
      {temp + "/kelo-request-Fold01/kelo-request-Prec01", E_ACCESSDENIED, precious},
      {temp + "/kelo-request-Hard01", E_ACCESSDENIED, temp + "/kelo-request-Hard01"},
      {temp + "/kelo-request-Dir001", E_ACCESSDENIED, temp + "/kelo-request-Dir001"},
      {temp + "/kelo-request-Fifo01", E_ACCESSDENIED, temp + "/kelo-request-Fifo01"},
      {temp + "/kelo-request-Huge01", HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE), temp + "/kelo-request-Huge01"},
      {"kelo-request-Prec01", E_ACCESSDENIED, precious},
      {"", E_ACCESSDENIED, precious},
      {temp + "/kelo-request-Miss01", E_FAIL, temp},
  };
  // Each refused read must also clear the output and leave its target in place. symlink_status
  // checks the link itself, not the file it points to.
  for (const Case& c : cases) {
    std::u16string inner = u"stale";
    EXPECT_EQ(api_.DecodeFileRequest(FileUrlFor(c.path).c_str(), &inner), c.expected) << c.path;
    EXPECT_EQ(inner, u"") << c.path;
    EXPECT_TRUE(fs::exists(fs::symlink_status(c.keeps))) << c.path;
  }
  // Precious keeps its bytes, and the link stays a link rather than being replaced.
  EXPECT_EQ(ReadFileText(precious), request);
  EXPECT_TRUE(fs::is_symlink(temp + "/kelo-request-Link01"));
}

// A file of the user's that merely has a request file's name is read but never deleted:
// only a request, as the encoder writes it, is consumed. Old-style names are read too.
TEST_F(KeloCentralAPITest, OnlyFilesHoldingARequestAreConsumed) {
  std::u16string text;
  // Builds a text request by hand so it can be stored under both old and new file names.
  ASSERT_EQ(api_.EncodeText(u"from an older version", &text), S_OK);
  const std::u16string textUrl = u"kelo://text?" + text;
  const struct Case {
    const char* name;
    std::string bytes;
    HRESULT expected;
    std::u16string inner;  // the request read, when consumed
  } cases[] = {
      {"kelo-request-Text01", FileBytes(textUrl), S_OK, textUrl},
      {"kloAb12Cd", FileBytes(textUrl), S_OK, textUrl},
      {"kloShow01", FileBytes(u"kelo://show?"), S_OK, u"kelo://show?"},
      {"kloFile01", FileBytes(u"kelo://file?L3RtcC9rbG8"), S_OK, u"kelo://file?L3RtcC9rbG8"},
      {"kloNotes1", "shopping list: milk, eggs", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u""},
      {"kloUtf16a", FileBytes(u"just some text"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u""},
      {"kloEmpty1", "", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u""},
      {"kloOddLen", FileBytes(u"kelo://show?") + "x", HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u""},
      {"kloNulIn1", FileBytes(u"kelo://show?") + std::string(2, '\0') + "x", HRESULT_FROM_WIN32(ERROR_INVALID_DATA),
       u""},
      {"kloSpace1", FileBytes(u"kelo://text?Zm9v YmFy"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u""},
      {"kloPad001", FileBytes(u"kelo://text?Zg=="), HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u""},
      {"kloBom001", "\xFF\xFE" + FileBytes(u"kelo://show?"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u""},
      {"kloExit01", FileBytes(u"kelo://exit?"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u""},
      {"kloSlash1", FileBytes(u"kelo://text/?Zm9v"), HRESULT_FROM_WIN32(ERROR_INVALID_DATA), u""},
  };
  // Accepted files include one that holds a file URL. The rejected files hold a space, padding, a
  // byte-order mark, an odd byte count, an embedded NUL, the exit request or the slash form of
  // text, none of which the encoder writes. The slash form passes DecodeRequestType but is refused
  // here.
  for (const Case& c : cases) {
    const std::string path = Temp() + "/" + c.name;
    WriteFileText(path, c.bytes);
    std::u16string inner = u"stale";
    EXPECT_EQ(api_.DecodeFileRequest(FileUrlFor(path).c_str(), &inner), c.expected) << c.name;
    EXPECT_EQ(inner, c.inner) << c.name;
    if (SUCCEEDED(c.expected)) {
      EXPECT_FALSE(FileExists(path)) << c.name << ": a request is read once";
    } else {
      EXPECT_EQ(ReadFileText(path), c.bytes) << c.name << ": must be left as it was";
    }
  }
}

// The encoder writes only what the reader would take back, so nothing is left behind.
TEST_F(KeloCentralAPITest, EncodeFileRequestRefusesWhatIsNoRequest) {
  // Each of these would be refused when read back: an empty string, a non-URL, the exit request, a
  // space in the payload and an uppercase scheme.
  for (const char16_t* url : {u"", u"hello", u"kelo://exit?", u"kelo://text?a b", u"KELO://show?"}) {
    std::u16string out = u"unchanged";
    EXPECT_EQ(api_.EncodeFileRequest(url, &out), E_INVALIDARG) << U8(url);
    // On refusal the output stays as it was, whereas the decoders reset theirs.
    EXPECT_EQ(out, u"unchanged");
  }
  EXPECT_TRUE(RequestFiles().empty());
}

TEST_F(KeloCentralAPITest, RequestFileOfAnotherUserIsRefused) {
  // Only root can change a file's owner, so the test runs only as root.
  if (geteuid() != 0) GTEST_SKIP() << "needs to hand a file to another account";
  const std::string path = Temp() + "/kelo-request-Frgn01";
  WriteFileText(path, FileBytes(u"kelo://show?"));
  // Hands the file to a user and group id other than the one running the test.
  ASSERT_EQ(chown(path.c_str(), 4242, 4242), 0);
  std::u16string inner;
  EXPECT_EQ(api_.DecodeFileRequest(FileUrlFor(path).c_str(), &inner), E_ACCESSDENIED);
  EXPECT_TRUE(FileExists(path));
}

TEST_F(KeloCentralAPITest, UnreadableRequestFileFailsAndStays) {
  // Root ignores permission bits, so mode 0 would not stop the read.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  const std::string path = Temp() + "/kelo-request-Lock01";
  WriteFileText(path, FileBytes(u"kelo://show?"));
  chmod(path.c_str(), 0);
  std::u16string inner;
  // An unreadable file fails plainly, and it isn't deleted.
  EXPECT_EQ(api_.DecodeFileRequest(FileUrlFor(path).c_str(), &inner), E_FAIL);
  EXPECT_TRUE(FileExists(path));
}

TEST_F(KeloCentralAPITest, DamagedRequestsFailOrDecodeToHarmlessText) {
  // Damaged Base64 names no request file.
  std::u16string inner;
  // %%% holds no Base64 digits, so it decodes to an empty path, which is refused like the empty
  // case above.
  EXPECT_EQ(api_.DecodeFileRequest(u"kelo://file?%%%", &inner), E_ACCESSDENIED);
  EXPECT_EQ(api_.DecodeFileRequest(u"kelo://file?L3RtcC9rbG8", &inner),
            E_ACCESSDENIED);  // "/tmp/klo" elsewhere

  // Send payloads of junk and a very long payload restore without harm.
  const std::u16string junk[] = {
      u"kelo://send?////++++",
      u"kelo://send?===",
      u"kelo://send?" + std::u16string(200000, u'Q'),
      u"kelo://send?" + std::u16string(1, char16_t(0xDC00)) + u"Zm9v",
  };
  // The lenient reader turns each junk payload into some text. Restoring a bag or a text from it
  // must succeed, including the 200000-character payload and a lone low surrogate.
  for (const std::u16string& url : junk) {
    std::unique_ptr<CKeloFields> bag;
    EXPECT_EQ(api_.DecodeSendRequest(url.c_str(), &bag), S_OK) << url.size();
    ASSERT_NE(bag, nullptr);
    std::u16string text;
    EXPECT_EQ(api_.DecodeSendTextRequest(url.c_str(), &text), S_OK) << url.size();
  }
}

// DoRequest runs what the settings store registers for the scheme, or the desktop's opener.
class KeloCentralAPIShellTest : public KeloCentralAPITest {
 protected:
  void SetUp() override {
    // Clears KELO_URL_OPENER so that an opener left in the environment cannot take the request.
    unsetenv("KELO_URL_OPENER");
    script_ = env_.Path("bin/record-url");
    fs::create_directories(env_.Path("bin"));
    // The script writes its first argument to a .part file and then renames it, so the waiting
    // test never reads a half-written URL.
    WriteFileText(script_, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + Output() + ".part\"\nmv \"" + Output() +
                               ".part\" \"" + Output() + "\"\n");
    chmod(script_.c_str(), 0755);
  }
  void TearDown() override { unsetenv("KELO_URL_OPENER"); }
  // Writes the command as the default value of kelo\shell\open\command under the classes root,
  // which is where DoRequest looks up the scheme's handler.
  void Register(const std::string& command) {
    platform::RegistryKey key;
    ASSERT_EQ(platform::RegistryKey::Create(platform::Hive::ClassesRoot, u"kelo\\shell\\open\\command", &key),
              ERROR_SUCCESS);
    ASSERT_EQ(key.SetValue(u"", platform::RegValue::String(Strings::FromUtf8(command))), ERROR_SUCCESS);
  }
  std::string Output() const { return env_.Path("opened-url"); }
  std::u16string OpenedUrl() {
    // Waits up to ten seconds, because the handler runs as a separate process and finishes on its
    // own schedule.
    EXPECT_TRUE(WaitUntil([&] { return FileExists(Output()); }, std::chrono::seconds(10)));
    return Strings::FromUtf8(ReadFileText(Output()));
  }
  std::string script_;
};

TEST_F(KeloCentralAPIShellTest, RequestReachesTheRegisteredHandlerAndDecodes) {
  // %1 is quoted so that the URL arrives as a single argument.
  Register("\"" + script_ + "\" \"%1\"");
  // 600 characters force a file request. The quotes and $(x) live inside the file and must reach
  // the decoder unchanged.
  const std::u16string text = std::u16string(600, u'z') + u" 'quoted' \"double\" $(x)";
  std::u16string url;
  ASSERT_EQ(api_.EncodeSendTextRequest(text.c_str(), &url), S_OK);
  ASSERT_EQ(url.rfind(u"kelo://file?", 0), 0u);

  ASSERT_EQ(api_.DoRequest(url.c_str()), S_OK);
  const std::u16string opened = OpenedUrl();
  // The handler receives the exact file URL, and decoding it here consumes the file that the
  // encoder wrote.
  ASSERT_EQ(opened, url);
  std::u16string inner, decoded;
  ASSERT_EQ(api_.DecodeFileRequest(opened.c_str(), &inner), S_OK);
  ASSERT_EQ(api_.DecodeSendTextRequest(inner.c_str(), &decoded), S_OK);
  EXPECT_EQ(decoded, text);
}

TEST_F(KeloCentralAPIShellTest, UnregisteredSchemeGoesToTheUrlOpener) {
  // With no handler registered, the opener named by KELO_URL_OPENER receives the URL.
  setenv("KELO_URL_OPENER", script_.c_str(), 1);
  ASSERT_EQ(api_.DoRequest(u"kelo://show?"), S_OK);
  EXPECT_EQ(OpenedUrl(), u"kelo://show?");
}

TEST_F(KeloCentralAPIShellTest, FailuresBecomeTheirWin32Error) {
  // The registered command names a program that doesn't exist, so launching it fails with file not
  // found.
  Register("/nonexistent/KeloCentral -req %1");
  EXPECT_EQ(api_.DoRequest(u"kelo://show?"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  // With the key deleted and no display or browser variables set, no opener is left to run.
  platform::RegistryKey::DeleteTree(platform::Hive::ClassesRoot, u"kelo");
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  unsetenv("BROWSER");
  EXPECT_EQ(api_.DoRequest(u"kelo://show?"), HRESULT_FROM_WIN32(1155));  // no association
  // Neither attempt reached the recording script.
  EXPECT_FALSE(FileExists(Output()));
}

}  // namespace
