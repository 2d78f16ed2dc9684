#pragma once
// The command line of kelo-service: "serve", the "user" administration commands and
// "outbox" and "export". Run returns the process exit code; messages go to the given streams.
#include <iosfwd>
#include <string>
#include <vector>

class CServiceProgram {
 public:
  CServiceProgram(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  int Run(const std::vector<std::string>& args);

 private:
  int Serve(const std::vector<std::string>& args);
  int User(const std::vector<std::string>& args);
  int Outbox(const std::vector<std::string>& args);
  int Export(const std::vector<std::string>& args);
  int Usage();

  std::ostream& out_;
  std::ostream& err_;
  std::string dbPath_;
  bool durable_ = false;
};
