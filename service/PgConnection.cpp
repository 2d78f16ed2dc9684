/*
 * Wraps libpq: PgParam values become parallel arrays of pointers, lengths, formats and type OIDs
 * in BoundParams, with strings bound as binary bytea and numbers as untyped text. Exec prepares
 * each distinct sql pointer once under a generated name and reuses it, while Run and Script send
 * the text each time. Every result passes through Finish, which records the SQLSTATE and message
 * of a failure on the connection. CPgResult owns a pg_result and reads its columns, decoding bytea
 * from its hex text output.
 */
#include "service/PgConnection.h"

#include <libpq-fe.h>

#include <cstdlib>

namespace {
const Oid kByteaOid = 17;
// libpq takes option values as strings, so the seconds and milliseconds are given as text.
const char* const kConnectTimeoutSeconds = "3";
// A server that vanishes without closing the socket is noticed after this, not hours later.
const char* const kTcpUserTimeoutMs = "10000";

// Any character that is not a hex digit decodes as 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

struct BoundParams {
  explicit BoundParams(const std::vector<PgParam>& params) {
    for (const auto& param : params) {
      // values point into the params' own strings, so a BoundParams must not outlive its vector; a
      // null pointer is how libpq receives SQL NULL.
      values.push_back(param.isNull ? nullptr : param.text.c_str());
      lengths.push_back(static_cast<int>(param.text.size()));
      // Binary format sends exactly text.size() bytes, so NUL bytes survive; text format ignores
      // the length, and type 0 lets the server infer the type.
      formats.push_back(param.isBytes ? 1 : 0);
      types.push_back(param.isBytes ? kByteaOid : 0);
    }
  }
  int Count() const { return static_cast<int>(values.size()); }
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
  std::vector<Oid> types;
};
}  // namespace

PgParam PgParam::Numbers(const std::vector<int64_t>& numbers) {
  // Built from a number so isBytes stays false and the literal travels as text for the server to
  // parse: {3, 5, 8} gives "{3,5,8}", an empty vector "{}".
  PgParam param(int64_t{0});
  param.text = "{";
  for (size_t i = 0; i < numbers.size(); ++i) param.text += (i ? "," : "") + std::to_string(numbers[i]);
  param.text += "}";
  return param;
}

PgParam PgParam::ByteStrings(const std::vector<std::string>& strings) {
  // Each element quoted as "\\x<hex>": the array parser takes one backslash, bytea reads the hex.
  static const char kHex[] = "0123456789abcdef";
  PgParam param(int64_t{0});
  param.text = "{";
  for (size_t i = 0; i < strings.size(); ++i) {
    // The strings "A" and "" give {"\\x41","\\x"}, the second an empty bytea.
    param.text += i ? ",\"\\\\x" : "\"\\\\x";
    for (unsigned char c : strings[i]) {
      param.text += kHex[c >> 4];
      param.text += kHex[c & 15];
    }
    param.text += '"';
  }
  param.text += "}";
  return param;
}

// A moved-from result holds nullptr, which PQclear accepts.
CPgResult::~CPgResult() { PQclear(result_); }

bool CPgResult::Ok() const {
  const ExecStatusType status = PQresultStatus(result_);
  // A null result has status PGRES_FATAL_ERROR, so Ok is false.
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// 0 for a failed statement, so callers can loop over rows without testing Ok first.
int CPgResult::Rows() const { return Ok() ? PQntuples(result_) : 0; }

int64_t CPgResult::Affected() const {
  const char* count = PQcmdTuples(result_);
  // Commands without a row count give an empty string, read as 0; "3" after updating three rows
  // gives 3.
  return count && *count ? std::strtoll(count, nullptr, 10) : 0;
}

bool CPgResult::IsNull(int row, int column) const { return PQgetisnull(result_, row, column) != 0; }

int64_t CPgResult::Int(int row, int column) const {
  // Results are text; a NULL column reads as an empty string and so as 0.
  return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

std::string CPgResult::Bytes(int row, int column) const {
  const char* hex = PQgetvalue(result_, row, column);
  const int length = PQgetlength(result_, row, column);
  std::string bytes;
  // Text results show bytea as a backslash, x, then two hex digits per byte; anything else gives
  // empty bytes. E.g. \x41ff (length 6) gives 0x41 0xff.
  if (length < 2 || hex[0] != '\\' || hex[1] != 'x') return bytes;
  bytes.reserve((length - 2) / 2);
  // i + 1 < length leaves out a trailing odd digit instead of reading past the value.
  for (int i = 2; i + 1 < length; i += 2) {
    bytes += static_cast<char>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
  }
  return bytes;
}

std::string CPgResult::Text(int row, int column) const {
  return std::string(PQgetvalue(result_, row, column), PQgetlength(result_, row, column));
}

std::unique_ptr<CPgConnection> CPgConnection::Connect(const std::string& conninfo, std::string* error) {
  // The third argument to PQconnectdbParams turns on expand_dbname, so the operator's string in
  // the dbname slot is parsed as a whole connection string.
  const char* keywords[] = {"connect_timeout", "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {kConnectTimeoutSeconds, kTcpUserTimeoutMs, conninfo.c_str(), nullptr};
  PGconn* connection = PQconnectdbParams(keywords, values, 1);
  // A null connection means libpq could not allocate one; the message is trimmed of trailing
  // newlines and spaces for a one-line log.
  if (!connection || PQstatus(connection) != CONNECTION_OK) {
    *error = connection ? PQerrorMessage(connection) : "out of memory";
    while (!error->empty() && (error->back() == '\n' || error->back() == ' ')) error->pop_back();
    // PQfinish accepts null and frees the connection object of a failed attempt.
    PQfinish(connection);
    return nullptr;
  }
  // Notices (such as "relation exists, skipping") are for people at a console, not the log.
  PQsetNoticeProcessor(
      connection, [](void*, const char*) {}, nullptr);
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<CPgConnection>(new CPgConnection(connection));
}

CPgConnection::~CPgConnection() { PQfinish(connection_); }

bool CPgConnection::Broken() const { return PQstatus(connection_) != CONNECTION_OK; }

// CPgResult owns raw from here on, even when it is null.
CPgResult CPgConnection::Finish(pg_result* raw) {
  CPgResult result(raw);
  if (result.Ok()) {
    // Cleared on success, so LastState always describes the latest statement only.
    lastState_.clear();
    lastError_.clear();
  } else {
    const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
    lastState_ = state ? state : "08006";  // no answer at all: the connection failed
    // The connection's message is used, so a null result still gets a text.
    lastError_ = PQerrorMessage(connection_);
  }
  return result;
}

CPgResult CPgConnection::Exec(const char* sql, std::initializer_list<PgParam> params) {
  return Exec(sql, std::vector<PgParam>(params));
}

CPgResult CPgConnection::Exec(const char* sql, const std::vector<PgParam>& params) {
  const BoundParams bound(params);
  auto found = prepared_.find(sql);
  if (found == prepared_.end()) {
    // Names run s0, s1, … in order of successful prepares on this connection.
    const std::string name = "s" + std::to_string(prepared_.size());
    // Parameter types go with the prepare, so a later Exec with the same sql must bind parameters
    // of the same kinds.
    CPgResult prepared = Finish(PQprepare(connection_, name.c_str(), sql, bound.Count(), bound.types.data()));
    // A failed prepare is returned and not recorded, so the next call prepares again.
    if (!prepared.Ok()) return prepared;
    found = prepared_.emplace(sql, name).first;
  }
  return Finish(PQexecPrepared(connection_, found->second.c_str(), bound.Count(), bound.values.data(),
                               bound.lengths.data(), bound.formats.data(), 0));
}

CPgResult CPgConnection::Run(const std::string& sql, const std::vector<PgParam>& params) {
  const BoundParams bound(params);
  return Finish(PQexecParams(connection_, sql.c_str(), bound.Count(), bound.types.data(), bound.values.data(),
                             bound.lengths.data(), bound.formats.data(), 0));
}

// PQexec without parameters accepts several statements separated by semicolons.
CPgResult CPgConnection::Script(const std::string& sql) { return Finish(PQexec(connection_, sql.c_str())); }
