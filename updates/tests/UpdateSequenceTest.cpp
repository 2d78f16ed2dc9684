// The service's answers that the sequence must not trust: counts that are not numbers, far
// too many updates, and "downloaded" paths that lead nowhere.
#include "updates/UpdateSequence.h"

#include "core/Strings.h"
#include "platform/tests/support/IsolatedEnvironment.h"
#include "updates/tests/support/UpdateFixture.h"

namespace {

// Builds a service answer from name/value pairs. Adopt takes over the reference returned by Create
// instead of adding another.
RefPtr<CKeloResponse> Answer(std::initializer_list<std::pair<std::u16string, std::u16string>> pairs) {
  auto response = RefPtr<CKeloResponse>::Adopt(CKeloResponse::Create());
  for (const auto& [name, value] : pairs) response->AddResponsePair(name.c_str(), value.c_str());
  return response;
}

class UpdateSequenceTest : public ::testing::Test {
 protected:
  // The installer writes into the environment's "app" and "user" folders. The constructor starts
  // an interactive check and expects the first Next, made with no answer, to yield QueryUpdates.
  // Every test therefore begins with a query already sent.
  UpdateSequenceTest() : sequence_(&ui_, CUpdateInstaller(env_.Path("app"), env_.Path("user")), 173) {
    sequence_.SetAnswerFunction([](UpdateAnswer) {});
    sequence_.Start(CUpdateSequence::Mode::kInteractive);
    RefPtr<CKeloRequest> query;
    EXPECT_EQ(sequence_.Next(nullptr, &query), S_OK);
    std::u16string command;
    if (query) query->GetCommand(&command);
    EXPECT_EQ(command, u"QueryUpdates");
  }

  IsolatedEnvironment env_;
  UpdateTestHost ui_;
  CUpdateSequence sequence_;
};

TEST_F(UpdateSequenceTest, CountsThatAreNotCountsFailTheCheck) {
  // An empty count, a word, a negative number and a number followed by letters must each fail the
  // check.
  for (const char16_t* count : {u"", u"many", u"-1", u"3x"}) {
    // Each count restarts the sequence in silent mode and lets Next produce a fresh query. The bad
    // count then arrives as the answer to that query, not to the one sent by the fixture.
    sequence_.Start(CUpdateSequence::Mode::kSilent);
    RefPtr<CKeloRequest> request;
    sequence_.Next(nullptr, &request);
    EXPECT_TRUE(FAILED(sequence_.Next(Answer({{u"result", u"1"}, {u"updates", count}}).get(), &request)))
        << Strings::ToUtf8(count);
    // A failed step must also leave no request to send.
    EXPECT_EQ(request.get(), nullptr);
    EXPECT_EQ(sequence_.GetOutcome(), CUpdateSequence::Outcome::kFailed);
  }
}

TEST_F(UpdateSequenceTest, ServerErrorFailsWithItsResult) {
  RefPtr<CKeloRequest> request;
  // A negative result ends the check as failed, and GetLastResult keeps the service's own number.
  sequence_.Next(Answer({{u"result", u"-2003"}}).get(), &request);
  EXPECT_EQ(sequence_.GetOutcome(), CUpdateSequence::Outcome::kFailed);
  EXPECT_EQ(sequence_.GetLastResult(), -2003);
}

TEST_F(UpdateSequenceTest, AMillionUpdatesFetchOnlyTheFirstFew) {
  RefPtr<CKeloRequest> request;
  auto answer = Answer({{u"result", u"1"}, {u"updates", u"1000000"}});
  // The answer claims a million updates and names twice kMaxUpdates of them. The loop below
  // answers every download request until the sequence stops asking, and the count must stop at
  // kMaxUpdates.
  for (int i = 0; i < 2 * CUpdateSequence::kMaxUpdates; ++i) {
    const std::u16string name = u"update" + Strings::FromInt(i);
    answer->AddResponsePair(name.c_str(), (u"m" + Strings::FromInt(i) + u".xml").c_str());
  }
  ASSERT_EQ(sequence_.Next(answer.get(), &request), S_OK);
  int fetched = 0;
  while (request) {
    ++fetched;
    const std::string path = env_.Path("pack" + std::to_string(fetched));
    // Message packs have no files, so each download only yields one message shown through ui_. The
    // message count must therefore equal the number of packs fetched.
    WriteFileText(path, PackXml("M" + std::to_string(fetched), "message", {}));
    auto downloaded = Answer({{u"result", u"1"}, {u"downloaded", Strings::FromUtf8(path)}});
    RefPtr<CKeloRequest> next;
    ASSERT_EQ(sequence_.Next(downloaded.get(), &next), S_OK);
    // A null next request ends the loop.
    request = next;
  }
  EXPECT_EQ(fetched, CUpdateSequence::kMaxUpdates);
  EXPECT_EQ(sequence_.GetOutcome(), CUpdateSequence::Outcome::kFinished);
  EXPECT_EQ(ui_.Messages().size(), static_cast<size_t>(CUpdateSequence::kMaxUpdates));
}

TEST_F(UpdateSequenceTest, DownloadedPathThatIsNotThereFailsTheCheck) {
  RefPtr<CKeloRequest> request;
  ASSERT_EQ(
      sequence_.Next(Answer({{u"result", u"1"}, {u"updates", u"1"}, {u"update0", u"s.xml"}}).get(), &request),
      S_OK);
  ASSERT_NE(request.get(), nullptr);
  RefPtr<CKeloRequest> next;
  // The "downloaded" path names a file that was never written. The step must fail with
  // file-not-found and show an error message.
  EXPECT_EQ(
      sequence_.Next(Answer({{u"result", u"1"}, {u"downloaded", Strings::FromUtf8(env_.Path("gone"))}}).get(),
                     &next),
      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(sequence_.GetOutcome(), CUpdateSequence::Outcome::kFailed);
  ASSERT_FALSE(ui_.Messages().empty());
  EXPECT_EQ(ui_.Messages().back().kind, UpdateMessageKind::kError);
}

}  // namespace
