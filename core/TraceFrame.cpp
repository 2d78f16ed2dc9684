#include "core/TraceFrame.h"

#include "core/TraceLog.h"

namespace {

// The position of the bracket that opens the group closing just before `end`, or npos.
size_t OpeningOf(std::string_view text, size_t end, char open, char close) {
  int depth = 0;
  for (size_t i = end; i-- > 0;) {
    if (text[i] == close) {
      ++depth;
    } else if (text[i] == open && --depth == 0) {
      return i;
    }
  }
  return std::string_view::npos;
}

// Drops every "<...>" group; an operator's own name ("operator<") stays as it is.
std::string WithoutTemplateArguments(std::string_view name) {
  const size_t op = name.find("operator");
  const std::string_view head = name.substr(0, op);
  std::string out;
  int depth = 0;
  for (char c : head) {
    if (c == '<') {
      ++depth;
    } else if (c == '>' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      out.push_back(c);
    }
  }
  if (op != std::string_view::npos) out.append(name.substr(op));
  return out;
}

}  // namespace

std::string CTraceFrame::MethodName(std::string_view signature) {
  // g++ adds the template arguments after the signature; a lambda's name follows its
  // enclosing function's.
  if (const size_t with = signature.find(" [with "); with != std::string_view::npos) {
    signature = signature.substr(0, with);
  }
  if (const size_t lambda = signature.find("::<lambda"); lambda != std::string_view::npos) {
    signature = signature.substr(0, lambda);
  }
  // The parameter list is the last bracketed group; what follows it are qualifiers.
  const size_t close = signature.rfind(')');
  if (close != std::string_view::npos) {
    const size_t open = OpeningOf(signature, close + 1, '(', ')');
    if (open != std::string_view::npos) signature = signature.substr(0, open);
  }
  // The name is the last word outside template brackets; an operator keeps its words.
  size_t start = 0;
  int depth = 0;
  for (size_t i = signature.size(); i-- > 0;) {
    const char c = signature[i];
    if (c == '>') {
      ++depth;
    } else if (c == '<' && depth > 0) {
      --depth;
    } else if (c == ' ' && depth == 0) {
      const std::string_view before = signature.substr(0, i);
      if (before.size() >= 8 && before.substr(before.size() - 8) == "operator") continue;
      start = i + 1;
      break;
    }
  }
  std::string_view name = signature.substr(start);
  while (!name.empty() && (name.front() == '*' || name.front() == '&')) name.remove_prefix(1);
  std::string result = WithoutTemplateArguments(name);
  constexpr std::string_view kAnonymous = "{anonymous}::";
  for (size_t at; (at = result.find(kAnonymous)) != std::string::npos;) result.erase(at, kAnonymous.size());
  return result;
}

CTraceFrame::CTraceFrame(const HRESULT* result, const void* object, Quiet quiet, std::source_location where)
    : where_(where), result_(result), object_(object), quiet_(quiet == Quiet::Yes) {
  if (!quiet_ && TraceChannel::HasSink()) TraceObjectMessage(6, object_, "%s: entry", Name().c_str());
}

std::string CTraceFrame::Name() const { return MethodName(where_.function_name()); }

CTraceFrame::~CTraceFrame() {
  if (!TraceChannel::HasSink()) return;
  if (!result_) {
    if (!quiet_) TraceObjectMessage(6, object_, "%s: exit", Name().c_str());
    return;
  }
  const HRESULT hr = *result_;
  if (hr < 0) {
    TraceObjectMessage(1, object_, "%s: exit FAILURE %8.8x", Name().c_str(), static_cast<uint32_t>(hr));
  } else if (hr == S_FALSE) {
    TraceObjectMessage(6, object_, "%s: exit S_FALSE", Name().c_str());
  } else if (quiet_) {
    return;
  } else if (hr == S_OK) {
    TraceObjectMessage(6, object_, "%s: exit S_OK", Name().c_str());
  } else {
    TraceObjectMessage(6, object_, "%s: exit success %8.8x", Name().c_str(), static_cast<uint32_t>(hr));
  }
}
