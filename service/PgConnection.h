#pragma once
// One libpq connection with the statements it has prepared. Strings travel as raw bytes
// (BYTEA), so whatever a client sent is stored exactly, as in the SQLite store; numbers
// travel as text.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct pg_conn;
struct pg_result;

// One value bound to a statement.
struct PgParam {
  PgParam(int64_t number) : text(std::to_string(number)) {}              // NOLINT: numbers bind as they are
  PgParam(int number) : text(std::to_string(number)) {}                  // NOLINT
  PgParam(std::string bytes) : text(std::move(bytes)), isBytes(true) {}  // NOLINT
  PgParam(const char* bytes) : text(bytes), isBytes(true) {}             // NOLINT
  static PgParam Null() {
    PgParam param(std::string{});
    param.isNull = true;
    return param;
  }
  // Array literals, so one prepared statement takes any number of rows ($1::bigint[]).
  static PgParam Numbers(const std::vector<int64_t>& numbers);
  static PgParam ByteStrings(const std::vector<std::string>& strings);  // for $1::bytea[]
  std::string text;
  bool isBytes = false;
  bool isNull = false;
};

class CPgResult {
 public:
  explicit CPgResult(pg_result* result) : result_(result) {}
  CPgResult(CPgResult&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  CPgResult(const CPgResult&) = delete;
  CPgResult& operator=(const CPgResult&) = delete;
  ~CPgResult();

  bool Ok() const;  // the statement ran (with or without rows)
  int Rows() const;
  int64_t Affected() const;
  bool IsNull(int row, int column) const;
  int64_t Int(int row, int column) const;
  // A BYTEA column, decoded from its hex form.
  std::string Bytes(int row, int column) const;
  std::string Text(int row, int column) const;  // a column that is text on the server

 private:
  pg_result* result_;
};

class CPgConnection {
 public:
  // Keywords placed ahead of the operator's string, so the operator's own values win.
  static std::unique_ptr<CPgConnection> Connect(const std::string& conninfo, std::string* error);
  ~CPgConnection();

  // A statement with parameters, prepared once per connection when sql is a literal
  // (keyed by its address); Run is for statements that are built at run time.
  CPgResult Exec(const char* sql, std::initializer_list<PgParam> params = {});
  CPgResult Exec(const char* sql, const std::vector<PgParam>& params);
  CPgResult Run(const std::string& sql, const std::vector<PgParam>& params = {});
  // Several statements without parameters, such as a schema step.
  CPgResult Script(const std::string& sql);
  bool Broken() const;
  // SQLSTATE of the latest failed statement ("" after success), and its message.
  const std::string& LastState() const { return lastState_; }
  const std::string& LastError() const { return lastError_; }

 private:
  explicit CPgConnection(pg_conn* connection) : connection_(connection) {}
  CPgResult Finish(pg_result* result);

  pg_conn* connection_;
  std::unordered_map<const char*, std::string> prepared_;
  std::string lastState_;
  std::string lastError_;
};
