/*
 * Runs kelo-api as a child process against a local HTTP server that answers LoginUser, and checks
 * its output, exit code and the parameters it sent. A password of "b c" gets result=1 and exit
 * code 0, while any other password gets a negative result and exit code 1. Bad arguments give 2.
 */
#include "core/UserSettings.h"
#include "platform/tests/support/ChildProcess.h"
#include "platform/tests/support/IsolatedEnvironment.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(KeloApi, PrintsWhatTheServiceAnsweredAndExitsByTheResult) {
  IsolatedEnvironment env;
  httplib::Server server;
  std::string seenUser;
  server.Get("/api/http/LoginUser/", [&](const httplib::Request& req, httplib::Response& res) {
    seenUser = req.get_param_value("username");
    // The space in "b c" checks that a value containing a space reaches the server whole.
    const bool ok = req.get_param_value("password") == "b c";
    res.set_content(ok ? "result=1\nuserkey=u1\n" : "result=-2003\n", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port) + "/api/http/";
  const std::string kKeloApi = std::string(KELO_BIN_DIR) + "/kelo-api";

  std::string out;
  EXPECT_EQ(ChildProcess::Run(kKeloApi, {"--server", endpoint, "LoginUser", "username=ann", "password=b c"}, 60s, &out), 0);
  EXPECT_EQ(out, "result=1\nuserkey=u1\n");
  EXPECT_EQ(seenUser, "ann");
  EXPECT_EQ(ChildProcess::Run(kKeloApi, {"--server", endpoint, "LoginUser", "password=x"}, 60s, &out), 1);
  EXPECT_EQ(out, "result=-2003\n");
  // Without --server: the configured endpoint.
  CUserSettings().SetServer(std::u16string(endpoint.begin(), endpoint.end()));
  EXPECT_EQ(ChildProcess::Run(kKeloApi, {"LoginUser", "password=b c"}, 60s, &out), 0);
  // Exit code 2 for an argument that is not name=value, and on the next line for no arguments at
  // all.
  EXPECT_EQ(ChildProcess::Run(kKeloApi, {"LoginUser", "not-a-pair"}, 60s, &out), 2);
  EXPECT_EQ(ChildProcess::Run(kKeloApi, {}, 60s, &out), 2);
  server.stop();
  thread.join();
}

}  // namespace
