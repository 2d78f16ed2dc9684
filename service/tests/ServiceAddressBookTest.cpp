// Address-book sync: "itemkey.KEY" pairs for what changed since a stamp, deletions as
// "deleted=1", values escaped so that "&" and "=" inside them survive.
#include "service/tests/support/ServiceHarness.h"

#include "service/QueryString.h"

namespace {
// The contact fields inside one "itemkey.KEY" value, unescaped as the client does.
std::map<std::string, std::string> ContactFields(const std::string& value) {
  // A failed parse is reported as a test failure, but the loop below still runs over whatever
  // Pairs() holds, so a bad value also shows up as missing fields in the later checks.
  CQueryString query;
  EXPECT_TRUE(query.Parse(value)) << value;
  std::map<std::string, std::string> fields;
  // A field name that appears twice keeps its last value, because later pairs overwrite earlier
  // ones in the map.
  for (const auto& [name, fieldValue] : query.Pairs()) fields[name] = fieldValue;
  return fields;
}

// Collects every "itemkey.KEY" pair of an answer under KEY alone, dropping other pairs such as
// result and syncstamp; if a KEY repeats, its last value wins.
std::map<std::string, std::string> Items(const ServiceAnswer& answer) {
  std::map<std::string, std::string> items;
  for (const auto& [name, value] : answer.pairs) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test; 8 is the
    // length of "itemkey.", so "itemkey.42" is stored under "42".
    if (name.rfind("itemkey.", 0) == 0) items[name.substr(8)] = value;
  }
  return items;
}

// Each test runs once per StoreKind given at instantiation; alice is created verified and bob as a
// second account, both with the password "pw" that Sync and Add send.
class ServiceAddressBook : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override {
    // Skipping comes before AddUser and Start, so a store that cannot be used never gets users or
    // a running service.
    if (!service_.SkipReason().empty()) GTEST_SKIP() << service_.SkipReason();
    service_.AddUser("alice", "pw", "5550100", {"--verified"});
    service_.AddUser("bob", "pw", "5550200");
    service_.Start();
  }
  // An empty stamp leaves out item-modified-after, which is how the tests ask for a full sync; any
  // other string, even one the service never gave, is sent as is.
  ServiceAnswer Sync(const std::string& user, const std::string& stamp) {
    Args args = {{"item-type", "ctct"}};
    if (!stamp.empty()) args.emplace_back("item-modified-after", stamp);
    args.emplace_back("username", user);
    args.emplace_back("password", "pw");
    return service_.Call("GetUserItems", args);
  }
  // Adds a contact through AddContact with send-as-vcard off, checks that it succeeded and that
  // its key is not empty, and returns that key; the user defaults to alice.
  std::string Add(const std::string& name, const std::string& number, const std::string& user = "alice") {
    const ServiceAnswer answer = service_.Call(
        "AddContact", ItemArgs({{"name", name}, {"number", number}, {"send-as-vcard", "0"}}, user, "pw"));
    EXPECT_EQ(answer.Result(), 1) << answer.body;
    const std::string key = answer["itemkey"];
    EXPECT_FALSE(key.empty());
    // The address book learns the new contact from the same answer.
    EXPECT_EQ(ContactFields(answer["itemkey." + key])["name"], name);
    return key;
  }
  ServiceHarness service_{GetParam()};
};

TEST_P(ServiceAddressBook, ChangesSinceAStampIncludeUpdatesAndDeletions) {
  // Holds "&", "=", "%", "+" and quotes, each of which would split or change a pair if the value
  // were not escaped.
  const std::string odd = "Smith & Sons = 100% + \"more\"";
  const std::string keyA = Add(odd, "555 9999");
  const std::string keyB = Add("Bob", "5550200");
  ASSERT_NE(keyA, keyB);
  ASSERT_EQ(keyA.size(), keyB.size()) << "keys of one length never prefix each other";

  const ServiceAnswer full = Sync("alice", "");
  ASSERT_EQ(full.Result(), 1);
  auto items = Items(full);
  ASSERT_EQ(items.size(), 2u) << full.body;
  auto a = ContactFields(items[keyA]);
  EXPECT_EQ(a["name"], odd);
  EXPECT_EQ(a["number"], "555 9999");
  // The registered flag follows whether the number belongs to an account: 555 9999 matches none,
  // while bob's contact below uses bob's own number 5550200 and reads "1".
  EXPECT_EQ(a["kelo-registered"], "0");
  EXPECT_EQ(a["send-text-cost-paid"], "1");
  auto b = ContactFields(items[keyB]);
  EXPECT_EQ(b["kelo-registered"], "1") << "bob has an account";
  EXPECT_EQ(b["send-text-cost-paid"], "0");
  // The stamp from this full sync is the base for every incremental sync that follows.
  const std::string stamp = full["syncstamp"];
  ASSERT_FALSE(stamp.empty());

  // Nothing changed: nothing but the stamp.
  const ServiceAnswer quiet = Sync("alice", stamp);
  EXPECT_TRUE(Items(quiet).empty()) << quiet.body;
  // With no change since the stamp, the answer gives the same stamp back.
  EXPECT_EQ(quiet["syncstamp"], stamp);

  // Only the number is sent, so the name check after the next sync proves that fields left out of
  // an update are kept.
  ASSERT_EQ(
      service_.Call("UpdateContact", ItemArgs({{"itemkey", keyA}, {"number", "555 1111"}}, "alice", "pw"))
          .Result(),
      1);
  ASSERT_EQ(service_.Call("DeleteUserItems", ItemArgs({{"itemkey", keyB}}, "alice", "pw")).Result(), 1);
  const ServiceAnswer changes = Sync("alice", stamp);
  items = Items(changes);
  ASSERT_EQ(items.size(), 2u) << changes.body;
  a = ContactFields(items[keyA]);
  EXPECT_EQ(a["name"], odd) << "fields not sent are kept";
  EXPECT_EQ(a["number"], "555 1111");
  // A deleted contact comes back in the incremental sync as the bare value "deleted=1" instead of
  // its fields.
  EXPECT_EQ(items[keyB], "deleted=1");
  // Stamps are compared as integers; stoll throws if syncstamp is not numeric, which fails the
  // test.
  EXPECT_GT(std::stoll(changes["syncstamp"]), std::stoll(stamp));

  // A full sync leaves deleted contacts out.
  items = Items(Sync("alice", ""));
  EXPECT_EQ(items.size(), 1u);
  EXPECT_TRUE(items.count(keyA));
  // A stamp this service never gave is a request for everything.
  EXPECT_EQ(Items(Sync("alice", "yesterday")).size(), 1u);
}

TEST_P(ServiceAddressBook, OneUserCannotTouchAnothersContacts) {
  const std::string key = Add("Secret", "555 4242");
  // bob's full sync sees none of alice's contacts.
  EXPECT_TRUE(Items(Sync("bob", "")).empty());
  struct Case {
    const char* command;
    Args args;
    int result;
  } cases[] = {
      {"UpdateContact", {{"itemkey", key}, {"name", "Stolen"}}, -6002},
      {"DeleteUserItems", {{"itemkey", key}}, -6002},
      {"UpdateContact", {{"name", "no key"}}, -1002},
      {"UpdateContact", {{"itemkey", ""}, {"name", "empty key"}}, -6002},
  };
  // bob using alice's key gets the same code as an empty key, while a missing itemkey gets the
  // missing-field code also seen for an empty AddContact.
  for (const auto& c : cases) {
    EXPECT_EQ(service_.Call(c.command, ItemArgs(c.args, "bob", "pw")).Result(), c.result) << c.command;
  }
  const auto items = Items(Sync("alice", ""));
  ASSERT_EQ(items.size(), 1u);
  // at() would throw if the key were gone; the size check above confirms that alice's contact
  // survived every one of bob's attempts.
  EXPECT_EQ(ContactFields(items.at(key))["name"], "Secret");
  // Deleting twice: the second answer still tells the address book to drop it.
  ASSERT_EQ(service_.Call("DeleteUserItems", ItemArgs({{"itemkey", key}}, "alice", "pw")).Result(), 1);
  // The second delete of the same key returns -6002, yet its answer still carries itemkey.KEY =
  // "deleted=1".
  const ServiceAnswer again = service_.Call("DeleteUserItems", ItemArgs({{"itemkey", key}}, "alice", "pw"));
  EXPECT_EQ(again.Result(), -6002);
  EXPECT_EQ(again["itemkey." + key], "deleted=1");
}

TEST_P(ServiceAddressBook, ContactWithoutNameOrNumberIsRefused) {
  // Only the case where both fields are empty is covered; the next line checks that nothing was
  // stored.
  EXPECT_EQ(service_.Call("AddContact", ItemArgs({{"name", ""}, {"number", ""}}, "alice", "pw")).Result(),
            -1002);
  EXPECT_TRUE(Items(Sync("alice", "")).empty());
}

TEST_P(ServiceAddressBook, StoredMessagesKeepTheirText) {
  const ServiceAnswer added =
      service_.Call("AddMessage", ItemArgs({{"message", "draft\nline two"}}, "alice", "pw"));
  ASSERT_EQ(added.Result(), 1);
  const std::string key = added["itemkey"];
  ASSERT_EQ(service_.Call("UpdateMessage", ItemArgs({{"itemkey", key}, {"message", "final"}}, "alice", "pw"))
                .Result(),
            1);
  const ServiceAnswer texts =
      service_.Call("GetUserItems", {{"item-type", "text"}, {"username", "alice"}, {"password", "pw"}});
  // Stored messages are listed under item-type "text", and their values are parsed the same way as
  // contact values.
  EXPECT_EQ(ContactFields(Items(texts)[key])["message"], "final");
  EXPECT_TRUE(service_.Outbox().empty()) << "storing sends nothing";
}

// Each test runs twice, once per store; StoreName gives the instances their names.
INSTANTIATE_TEST_SUITE_P(Stores, ServiceAddressBook,
                         ::testing::Values(StoreKind::kSqlite, StoreKind::kPostgres), StoreName);

}  // namespace
