// Sign-in over the wire: the fields the client requires, the refusals, and the query forms
// the client produces (escaped passwords, "+" as a plus sign, any order, "random").
#include "service/tests/support/ServiceHarness.h"

namespace {
// alice's password contains "+", a blank and "%", so every escaping rule of the query matters when
// she signs in; carol exists only to be refused as a disabled account.
class ServiceLogin : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // Skipping comes before AddUser, so an unusable store never gets users.
    if (!service_.SkipReason().empty()) GTEST_SKIP() << service_.SkipReason();
    service_.AddUser("alice", "a+b c%", "+1 555 0100",
                     {"--verified", "--free", "12", "--paid", "4", "--firstname", "Alice", "--email",
                      "alice@example.org", "--language", "en"});
    service_.AddUser("carol", "pw", "5550300", {"--disabled"});
    service_.Start();
  }
  // Builds the sign-in arguments the client sends, asking for credits, info, status and prefs
  // together.
  Args Login(const std::string& user, const std::string& password) {
    return {{"username", user},
            {"password", password},
            {"login-requested-info", "credits,info,status,prefs"},
            {"item-type", "ctct"}};
  }
  ServiceHarness service_{GetParam()};
};

TEST_P(ServiceLogin, AnswerCarriesEveryFieldTheClientRequires) {
  const ServiceAnswer answer = service_.Call("LoginUser", Login("alice", "a+b c%"));
  ASSERT_EQ(answer.status, 200);
  ASSERT_EQ(answer.Result(), 1) << answer.body;
  // rfind from position 0 only matches at the start, so the body must begin with "result=1\n".
  EXPECT_EQ(answer.body.rfind("result=1\n", 0), 0u) << "the result comes first";
  // Lines end in a bare "\n" with no "\r", and the body ends with a newline.
  EXPECT_EQ(answer.body.find('\r'), std::string::npos);
  EXPECT_EQ(answer.body.back(), '\n');
  const std::pair<const char*, const char*> expected[] = {
      {"userstatus-verified", "1"},
      {"userstatus-welcomed", "0"},
      {"credits-free", "12"},
      {"credits-paid", "4"},
      {"credits-free-relevant", "1"},
      {"credits-paid-relevant", "1"},
      {"send-no-reminders", "0"},
      {"userinfo-firstname", "Alice"},
      {"userinfo-email", "alice@example.org"},
      {"userinfo-phonenumber", "+1 555 0100"},
      {"userinfo-language", "en"},
      {"send-text-cost-paid", "0"},
      {"send-text-length-max", "159"},
      {"send-text-length-splitheader", "5"},
  };
  // These fields must have exactly these values; the loop below only checks that its fields are
  // present and not empty.
  for (const auto& [name, value] : expected) EXPECT_EQ(answer[name], value) << name;
  for (const char* name : {"userkey", "send-text-cost-free", "send-ctct-cost-free", "send-ctct-cost-paid",
                           "send-text-length-firstheader", "send-text-length-lastheader"}) {
    EXPECT_FALSE(answer[name].empty()) << name;
  }
  // The first sign-in welcomes the user; later ones say so.
  EXPECT_EQ(service_.Call("LoginUser", Login("alice", "a+b c%"))["userstatus-welcomed"], "1");
}

// A wrong password, an unknown user and an empty name all get the same code, so the answer does
// not tell them apart; a missing password or no arguments at all get the missing-field code.
TEST_P(ServiceLogin, RefusalsAnswerTheirCodes) {
  struct Case {
    const char* what;
    Args args;
    int result;
  } cases[] = {
      {"wrong password", Login("alice", "a+b c"), -2003}, {"unknown user", Login("mallory", "a+b c%"), -2003},
      {"empty user name", Login("", "x"), -2003},         {"disabled account", Login("carol", "pw"), -5005},
      {"no password", {{"username", "alice"}}, -1002},    {"no arguments", {}, -1002},
  };
  for (const auto& c : cases) {
    const ServiceAnswer answer = service_.Call("LoginUser", c.args);
    EXPECT_EQ(answer.status, 200) << c.what;
    EXPECT_EQ(answer.Result(), c.result) << c.what << ": " << answer.body;
    // No refusal may carry a userkey, whatever its code.
    EXPECT_FALSE(answer.Has("userkey")) << c.what;
  }
}

TEST_P(ServiceLogin, QueryFormsOfTheClientAreRead) {
  // The password "a+b c%" as the client sends it: escaped, then every character escaped again.
  const std::string tail = "&login-requested-info=credits%2cinfo%2cstatus%2cprefs&item-type=ctct";
  struct Case {
    const char* what;
    std::string query;
    int result;
  } cases[] = {
      {"fully escaped password", "username=alice&password=%61%2b%62%20%63%25" + tail + "&random=QWER", 1},
      {"upper-case escapes", "username=alice&password=%61%2B%62%20%63%25", 1},
      {"a raw plus is a plus", "username=alice&password=a+b%20c%25", 1},
      {"a plus never stands for a blank", "username=alice&password=a%2bb+c%25", -2003},
      {"any order, beta and random ignored", "random=ZZZZ&beta=1&password=a%2bb%20c%25&username=alice", 1},
      {"empty pieces skipped", "&&username=alice&&password=a%2bb%20c%25&", 1},
      {"malformed escape", "username=alice&password=a%2", -1003},
      {"escape with non-hex digits", "username=al%zzice&password=x", -1003},
  };
  for (const auto& c : cases) {
    // GetPath sends the query exactly as written, so each of these byte forms reaches the server
    // unchanged.
    const ServiceAnswer answer = service_.GetPath("/api/http/LoginUser/?" + c.query);
    EXPECT_EQ(answer.status, 200) << c.what;
    EXPECT_EQ(answer.Result(), c.result) << c.what << ": " << answer.body;
  }
}

TEST_P(ServiceLogin, UnknownCommandsAndOddPathsNeverFailTheServer) {
  struct Case {
    const char* path;
    int status;
    int result;
  } cases[] = {
      {"/api/http/NoSuchCommand/?username=alice", 200, -1001},
      {"/api/http/Ping/", 200, 1},
      {"/api/http/Ping", 200, 1},
      {"/api/http/SendMessage/?message=hi", 200, -1002},
      {"/api/http/GetUserItems/", 200, -1002},
      {"/api/http/LoginUser/?username=%00alice&password=%00", 200, -2003},
      {"/api/http/Count/?username=alice&password=a%2bb%20c%25", 200, -1002},
  };
  // Each odd path is still answered with HTTP 200 and a result code: an unknown command, Ping with
  // or without its slash, missing credentials, %00 in the name, and Count without a counter.
  for (const auto& c : cases) {
    const ServiceAnswer answer = service_.GetPath(c.path);
    EXPECT_EQ(answer.status, c.status) << c.path;
    EXPECT_EQ(answer.Result(), c.result) << c.path << ": " << answer.body;
  }
  EXPECT_EQ(
      service_.Call("Count", {{"username", "alice"}, {"password", "a+b c%"}, {"counter", "swoop-install"}})
          .Result(),
      1);
  // A counter name containing "../" is refused, while a plain name is counted.
  EXPECT_EQ(
      service_.Call("Count", {{"username", "alice"}, {"password", "a+b c%"}, {"counter", "../x"}}).Result(),
      -1003);
  // A request far beyond any real one is refused by HTTP, and the server keeps serving.
  const ServiceAnswer huge = service_.GetPath("/api/http/Ping/?x=" + std::string(100000, 'a'));
  EXPECT_NE(huge.status, 200);
  EXPECT_EQ(service_.GetPath("/api/http/Ping/").Result(), 1);
  EXPECT_TRUE(service_.Server().IsRunning());
}

TEST_P(ServiceLogin, SetUserPrefsIsReportedAtTheNextSignIn) {
  Args prefs = {{"send-no-reminders", "1"},
                {"function", "SetUserPrefs"},
                {"username", "alice"},
                {"password", "a+b c%"}};
  // The extra "function" pair is accepted alongside the preference.
  EXPECT_EQ(service_.Call("SetUserPrefs", prefs).Result(), 1);
  EXPECT_EQ(service_.Call("LoginUser", Login("alice", "a+b c%"))["send-no-reminders"], "1");
  // prefs[0] is send-no-reminders; a value other than "0" or "1" is refused, and the stored "1"
  // stays.
  prefs[0].second = "maybe";
  EXPECT_EQ(service_.Call("SetUserPrefs", prefs).Result(), -1003);
  EXPECT_EQ(service_.Call("LoginUser", Login("alice", "a+b c%"))["send-no-reminders"], "1");
}

TEST_P(ServiceLogin, FirstStartPageRedirectsToARealPage) {
  auto client = service_.NewClient();
  auto redirect = client->Get("/redir?dest=swoop-intro");
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 302);
  // The redirect's Location is fetched with the same client and must be a page that exists and
  // contains the expected text; an unknown dest gets 404.
  const std::string location = redirect->get_header_value("Location");
  auto page = client->Get(location.c_str());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Kelo Swoop"), std::string::npos);
  auto unknown = client->Get("/redir?dest=nowhere");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

// Each sign-in test runs against both stores.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceLogin, ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres),
                         StoreName);

}  // namespace
