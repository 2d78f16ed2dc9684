// What one client may cost the service: slow or endless request heads, oversized heads and
// many connections from one address must neither stop other clients' answers nor hold
// memory; each is answered 408, 414, 431 or 503 and closed.
#include "service/tests/support/RawConnection.h"
#include "service/tests/support/ServiceHarness.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {
using namespace std::chrono_literals;

const std::string kPing = "GET /api/http/Ping/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";

int PingStatus(int port, const char* from = "127.0.0.1") {
  RawConnection ping(port, from);
  if (!ping.Send(kPing + "\r\n")) return -1;
  return ping.ReadStatus();
}

// Sends each connection one more header line every interval, the way a slow-head attack
// keeps a per-read timeout from ever firing; stops when told or after a bounded time.
class Trickler {
 public:
  Trickler(std::vector<std::unique_ptr<RawConnection>>& connections, std::chrono::milliseconds interval)
      : thread_([&connections, interval, this] {
          for (int round = 0; round < 120 && !stop_; ++round) {
            for (auto& connection : connections)
              connection->Send("X-Slow-" + std::to_string(round) + ": 1\r\n");
            std::this_thread::sleep_for(interval);
          }
        }) {}
  ~Trickler() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(ServiceLimits, SlowHeadsDoNotStopOtherClientsAnswers) {
  ServiceHarness service;
  service.AddUser("alice", "pw", "5550100");
  // A long head time keeps the slow clients open for the whole test.
  service.Start({"--head-timeout", "120", "--threads", "2"});
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(std::make_unique<RawConnection>(service.Port()));
    ASSERT_TRUE(slow.back()->Connected());
    ASSERT_TRUE(slow.back()->Send(kPing));
  }
  Trickler trickle(slow, 1000ms);

  const ServiceAnswer answer = service.Call("LoginUser", {{"username", "alice"}, {"password", "pw"}});
  EXPECT_EQ(answer.Result(), 1) << answer.status << " " << answer.body;
  EXPECT_EQ(PingStatus(service.Port()), 200);
  for (auto& connection : slow) EXPECT_FALSE(connection->Closed()) << "the slow clients stay within bounds";
}

TEST(ServiceLimits, HeadThatDoesNotArriveInTimeIsAnswered408) {
  struct Case {
    const char* what;
    bool completeRequestFirst;  // the slow head is the second request of a kept-alive connection
    bool trickle;               // keeps sending, so only a deadline on the whole head ends it
  } cases[] = {
      {"head never finished", false, false},
      {"head trickled a line at a time", false, true},
      {"second request trickled", true, true},
  };
  ServiceHarness service;
  service.Start({"--head-timeout", "2"});
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<RawConnection>> slow;
    slow.push_back(std::make_unique<RawConnection>(service.Port()));
    RawConnection& connection = *slow.back();
    if (c.completeRequestFirst) {
      ASSERT_TRUE(connection.Send(kPing + "\r\n"));
      ASSERT_EQ(connection.ReadStatus(), 200) << c.what;
    }
    ASSERT_TRUE(connection.Send(kPing));
    std::optional<Trickler> trickle;
    if (c.trickle) trickle.emplace(slow, 200ms);
    const std::string received = connection.ReadUntilClosed();
    EXPECT_TRUE(connection.Closed()) << c.what;
    const size_t last = received.rfind("HTTP/1.1 ");
    EXPECT_EQ(last == std::string::npos ? received : received.substr(last, 12), "HTTP/1.1 408") << c.what;
  }
  EXPECT_EQ(PingStatus(service.Port()), 200);
}

TEST(ServiceLimits, OversizedHeadsAreRefused) {
  std::string manyHeaders;
  for (int i = 0; i < 150; ++i) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"too many headers", kPing + manyHeaders + "\r\n", 431},
      {"one huge header", kPing + "X-Big: " + std::string(40000, 'b') + "\r\n\r\n", 431},
      {"address too long", "GET /api/http/Ping/?x=" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n",
       414},
  };
  ServiceHarness service;
  service.Start();
  for (const auto& c : cases) {
    RawConnection connection(service.Port());
    connection.Send(c.request);  // may fail once the service has answered and closed
    EXPECT_EQ(connection.ReadStatus(), c.status) << c.what;
    connection.ReadUntilClosed();
    EXPECT_TRUE(connection.Closed()) << c.what;
  }
  EXPECT_EQ(PingStatus(service.Port()), 200);
}

TEST(ServiceLimits, EndlessHeadersAreRefusedBeforeTheHeadEnds) {
  ServiceHarness service;
  service.Start({"--head-timeout", "120"});
  RawConnection connection(service.Port());
  ASSERT_TRUE(connection.Send(kPing));
  // 200,000 headers and never the blank line that ends the head: only a bound on its size
  // answers this, and it must come while the client is still sending.
  std::atomic<bool> refused{false};
  std::thread sender([&] {
    for (int block = 0; block < 200 && !refused; ++block) {
      std::string lines;
      for (int i = 0; i < 1000; ++i) lines += "X-" + std::to_string(block * 1000 + i) + ": v\r\n";
      if (!connection.Send(lines)) return;
    }
  });
  const int status = connection.ReadStatus();
  refused = true;
  sender.join();
  EXPECT_EQ(status, 431) << connection.Received();
  EXPECT_EQ(PingStatus(service.Port()), 200);
}

TEST(ServiceLimits, ConnectionsPerAddressBeyondTheBoundAre503) {
  ServiceHarness service;
  service.Start({"--connections-per-address", "3", "--head-timeout", "120"});
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawConnection>(service.Port()));
    ASSERT_TRUE(held.back()->Send(kPing));  // a head begun and not finished
  }
  RawConnection extra(service.Port());
  ASSERT_TRUE(extra.Send(kPing + "\r\n"));
  EXPECT_EQ(extra.ReadStatus(), 503) << extra.Received();
  EXPECT_NE(extra.Received().find("Retry-After"), std::string::npos) << extra.Received();
  EXPECT_EQ(PingStatus(service.Port(), "127.0.0.2"), 200) << "the bound is per address";

  // A place given back serves the address again.
  held.front()->Close();
  EXPECT_TRUE(WaitUntil([&] { return PingStatus(service.Port()) == 200; }, RawConnection::kAnswerLimit));
}
}  // namespace
