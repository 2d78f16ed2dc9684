#pragma once
// A real kelo-service on a free loopback port with its own database, for the queue's
// end-to-end tests. Missing binary: Available() is false and the tests skip.
#include "platform/tests/support/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

class ServiceProcess {
 public:
  explicit ServiceProcess(std::string db) : db_(std::move(db)) {}
  ~ServiceProcess() {
    if (server_ && server_->IsRunning()) {
      server_->Kill(SIGCONT);
      server_->Kill(SIGTERM);
      if (!server_->Wait(std::chrono::seconds(10))) server_->Kill(SIGKILL);
      server_->Wait(std::chrono::seconds(10));
    }
  }

  static std::string Program() { return std::string(KELO_BIN_DIR) + "/kelo-service"; }
  static bool Available() { return access(Program().c_str(), X_OK) == 0; }

  int Admin(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), {"--db", db_});
    return ChildProcess::Run(Program(), args, std::chrono::seconds(30), output);
  }

  // Starts serving; false (with the output) when it did not come up.
  // extraArgs follow "serve" ("--packs", DIR).
  bool Start(std::string* output, const std::vector<std::string>& extraArgs = {}) {
    std::vector<std::string> args{"--db", db_, "serve", "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    server_ = std::make_unique<ChildProcess>(Program(), args);
    server_->Start();
    const std::string marker = "listening on ";
    WaitUntil([&] { return server_->Output().find(marker) != std::string::npos || !server_->IsRunning(); },
              std::chrono::seconds(20));
    *output = server_->Output();
    const size_t at = output->find(marker);
    if (at == std::string::npos) return false;
    endpoint_ = output->substr(at + marker.size());
    endpoint_ = endpoint_.substr(0, endpoint_.find_first_of(" \r\n"));
    return endpoint_.rfind("http://127.0.0.1:", 0) == 0;
  }

  // The endpoint URL, ending in "/api/http/".
  const std::string& Endpoint() const { return endpoint_; }
  ChildProcess& Server() { return *server_; }

 private:
  std::string db_;
  std::string endpoint_;
  std::unique_ptr<ChildProcess> server_;
};
