/*
 * Tests for the protocol objects and the message table that the work queue relies on. They check
 * how a request keeps its command and arguments, renders them as XML and parses such text back.
 * They check how a response turns its "result" pair into a number, which strings the result codes
 * map to, and how a window callback hands a response to a window through the message loop. Each
 * test builds its own objects, and only the last test needs the registered window message and a
 * running loop.
 */
#include "protocol/KeloRequest.h"
#include "protocol/KeloResponse.h"
#include "protocol/KeloWindowCallback.h"
#include "protocol/ResultToMessageId.h"

#include "core/KeloMessages.h"
#include "core/StringTable.h"
#include "platform/messages/MessageLoop.h"

#include <gtest/gtest.h>

namespace {

// Adopt takes over the reference that Create returns without adding one, so the RefPtr releases
// the request when the test ends.
RefPtr<CKeloRequest> NewRequest() { return RefPtr<CKeloRequest>::Adopt(CKeloRequest::Create()); }

// A callback that only returns S_OK; the clone test checks only that the same object comes back
// from the clone.
class CountingCallback : public IKeloCallback {
 public:
  HRESULT OnKeloResponse(int32_t, CKeloResponse*) override { return S_OK; }
};

// A new request has the command "none" and no arguments. A lookup by a missing name fails with
// E_FAIL, index 0 of an empty list fails with E_INVALIDARG, and both failures leave the output
// string as it was.
TEST(KeloRequest, AFreshRequestHasCommandNoneAndNoArguments) {
  auto request = NewRequest();
  std::u16string command, value = u"untouched", name;
  int count = -1;
  ASSERT_EQ(request->GetCommand(&command), S_OK);
  EXPECT_EQ(command, u"none");
  ASSERT_EQ(request->GetArgumentCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(request->GetArgument(u"username", &value), E_FAIL);
  EXPECT_EQ(request->GetArgumentByIndex(0, &name, &value), E_INVALIDARG);
  EXPECT_EQ(value, u"untouched");
  EXPECT_EQ(request->GetCommand(nullptr), E_POINTER);
}

// Setting a name again replaces its value in place: "username" stays at index 0 with "ann", and
// the count stays 2.
TEST(KeloRequest, ArgumentsKeepTheirFirstOrderAndTheirLastValue) {
  auto request = NewRequest();
  request->SetCommand(u"LoginUser");
  request->SetArgument(u"username", u"first");
  request->SetArgument(u"password", u"p<&>\"w");
  request->SetArgument(u"username", u"ann");
  int count = 0;
  request->GetArgumentCount(&count);
  ASSERT_EQ(count, 2);
  std::u16string name, value;
  ASSERT_EQ(request->GetArgumentByIndex(0, &name, &value), S_OK);
  EXPECT_EQ(name, u"username");
  EXPECT_EQ(value, u"ann");
  ASSERT_EQ(request->GetArgumentByIndex(1, &name, &value), S_OK);
  EXPECT_EQ(value, u"p<&>\"w");
  EXPECT_EQ(request->GetArgumentByIndex(2, &name, &value), E_INVALIDARG);
  EXPECT_EQ(request->GetArgumentByIndex(-1, &name, &value), E_INVALIDARG);

  std::u16string text;
  // In the rendered text, <, & and > in a value become entities, and the double quote is written
  // as it stands.
  ASSERT_EQ(request->GetRequestText(&text), S_OK);
  EXPECT_EQ(text,
            u"<kelo-request><command>LoginUser</command><arguments><username>ann</username>"
            u"<password>p&lt;&amp;&gt;\"w</password></arguments></kelo-request>");
  // Names are element names: one that XML cannot carry is refused, nothing else changes.
  EXPECT_TRUE(FAILED(request->SetArgument(u"bad name", u"x")));
  // A slash is refused like a blank, and after both refusals the count is still 2.
  EXPECT_TRUE(FAILED(request->SetArgument(u"a/b", u"x")));
  request->GetArgumentCount(&count);
  EXPECT_EQ(count, 2);
}

// Clone copies the command, the arguments, the callback object and its cookie, so the clone
// renders the same text and reports the same callback with 42.
TEST(KeloRequest, CloneCarriesTextCallbackAndCookie) {
  auto request = NewRequest();
  auto callback = RefPtr<IKeloCallback>::Adopt(new CountingCallback);
  // A null callback is refused with E_POINTER before any callback is stored.
  EXPECT_EQ(request->SetCallback(nullptr, 1), E_POINTER);
  ASSERT_EQ(request->SetCallback(callback.get(), 42), S_OK);
  request->SetCommand(u"Count");
  request->SetArgument(u"counter", u"swoop-install");
  CKeloRequest* raw = nullptr;
  ASSERT_EQ(request->Clone(&raw), S_OK);
  auto clone = RefPtr<CKeloRequest>::Adopt(raw);
  std::u16string a, b;
  request->GetRequestText(&a);
  clone->GetRequestText(&b);
  EXPECT_EQ(a, b);
  RefPtr<IKeloCallback> got;
  int32_t cookie = 0;
  ASSERT_EQ(clone->GetCallback(&got, &cookie), S_OK);
  EXPECT_EQ(got.get(), callback.get());
  EXPECT_EQ(cookie, 42);

  // An unclosed document fails with E_FAIL, and the clone keeps the text it had.
  EXPECT_EQ(clone->SetRequestText(u"<kelo-request><command>"), E_FAIL);
  clone->GetRequestText(&b);
  EXPECT_EQ(a, b);  // a text that does not parse changes nothing
  // White space between the elements is accepted, and the arguments are read back by name.
  ASSERT_EQ(clone->SetRequestText(u"<kelo-request>\n <command>SendMessage</command>\n <arguments>\n"
                                  u"  <message>hi</message>\n </arguments>\n</kelo-request>"),
            S_OK);
  std::u16string value;
  ASSERT_EQ(clone->GetArgument(u"message", &value), S_OK);
  EXPECT_EQ(value, u"hi");
}

// Each case fills a fresh response and reads its result. No pair and an empty value both give
// kResultMissing, a trailing "\r" is ignored, a later pair replaces an earlier one, and a value
// with no digits reads as 0, which is not the same as missing.
TEST(KeloResponse, ResultReadsLikePercentDOrIsMissing) {
  const struct {
    std::vector<std::pair<std::u16string, std::u16string>> pairs;
    int32_t result;
  } cases[] = {
      {{}, kResultMissing},
      {{{u"result", u""}}, kResultMissing},
      {{{u"result", u"1"}}, 1},
      {{{u"result", u"-6006\r"}}, -6006},
      {{{u"result", u"-1"}, {u"result", u"1"}}, 1},  // the later pair replaces the earlier
      {{{u"result", u"abc"}}, 0},
  };
  for (const auto& c : cases) {
    auto response = RefPtr<CKeloResponse>::Adopt(CKeloResponse::Create());
    for (const auto& [n, v] : c.pairs) response->AddResponsePair(n.c_str(), v.c_str());
    // Preset to 7 so that a GetResult which never wrote the output would fail the check.
    int32_t result = 7;
    ASSERT_EQ(response->GetResult(&result), S_OK);
    EXPECT_EQ(result, c.result);
  }
  auto response = RefPtr<CKeloResponse>::Adopt(CKeloResponse::Create());
  EXPECT_EQ(response->AddResponsePair(nullptr, u"x"), E_POINTER);
  std::u16string value = u"x";
  // A missing name still succeeds and clears the output, and pair index 0 of an empty response is
  // E_INVALIDARG.
  EXPECT_EQ(response->GetResponseValue(u"missing", &value), S_OK);
  EXPECT_EQ(value, u"");
  std::u16string name;
  EXPECT_EQ(response->GetResponsePair(0, &name, &value), E_INVALIDARG);
}

// Distinct ids can carry the same text: 2012 and 2015 both read "An unexpected error occurred.",
// and -10004 and -10002 share id 2015.
TEST(ResultToMessageId, CodesMapToTheirMessages) {
  const struct {
    int32_t result;
    int id;
    std::u16string text;
  } cases[] = {
      {0, 2000, u"No result"},
      {1, 2001, u"Ok"},
      {-2003, 2010, u"Invalid username or password."},
      {-6001, 2016, u"You do not have enough credits"},
      {-4002, 2017, u"The destination is neither a phone number nor the name of one of your contacts."},
      {-10001, 2014, u"Unable to contact server.  Try again later."},
      {-10004, 2015, u"An unexpected error occurred."},
      {-10002, 2015, u"An unexpected error occurred."},
      {-1004, 2012, u"An unexpected error occurred."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ResultToMessageId(c.result), c.id) << c.result;
    EXPECT_EQ(StringTable::Get(c.id), c.text) << c.result;
  }
}

// A window that records the cookie and the result of the first callback message, then ends the
// loop that the test runs. Any other message is passed on as unhandled.
class CallbackWindow : public platform::Window {
 public:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam, bool& handled) override {
    if (message != KeloMessages::WindowCallback) {
      handled = false;
      return 0;
    }
    // The cookie travels in wParam and the response pointer in lParam.
    cookie = static_cast<int32_t>(wParam);
    // Adopt takes over the reference that came with the posted message, so the response is
    // released when this handler returns.
    RefPtr<CKeloResponse> response = RefPtr<CKeloResponse>::Adopt(reinterpret_cast<CKeloResponse*>(lParam));
    response->GetResult(&result);
    // Ends the Run call in the test, so the checks that follow see the recorded values.
    platform::MessageLoop::PostQuit(0);
    return 0;
  }
  int32_t cookie = 0;
  int32_t result = 0;
};

TEST(KeloWindowCallback, PostsTheResponseToItsWindowOnlyWhenSet) {
  // The callback message has to be registered before any callback posts it.
  KeloMessages::Register();
  auto callback = RefPtr<CKeloWindowCallback>::Adopt(CKeloWindowCallback::Create());
  auto response = RefPtr<CKeloResponse>::Adopt(CKeloResponse::Create());
  response->AddResponsePair(u"result", u"1");
  // Before SetHWND the callback has no window and fails with E_UNEXPECTED.
  EXPECT_EQ(callback->OnKeloResponse(5, response.get()), E_UNEXPECTED);

  CallbackWindow window;
  callback->SetHWND(window.Handle());
  ASSERT_EQ(callback->OnKeloResponse(-1, response.get()), S_OK);
  // Run returns only after CallbackWindow has handled the message and posted the quit.
  platform::MessageLoop::Run();
  EXPECT_EQ(window.cookie, -1);
  EXPECT_EQ(window.result, 1);

  // Posting to a handle with no window behind it makes OnKeloResponse fail with E_FAIL.
  callback->SetHWND(window.Handle() + 1000);  // a window that does not exist
  EXPECT_EQ(callback->OnKeloResponse(1, response.get()), E_FAIL);
}

}  // namespace
