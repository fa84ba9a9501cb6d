// The text conventions the GQL corpus files share (tests/gql/README.md).
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gql/gql_lexer.h"
#include "util/engine_error.h"

namespace gql_corpus_test {

// Where a case stands, its statement and its outcome line (after "=> ").
struct CorpusCaseText {
  std::string file;
  int line = 0;
  std::string text;
  std::string expect;
};

// Decodes a "..." line: \n \r \t \\ \" and \uXXXX.
inline std::string decode_quoted(std::string_view s) {
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        velstrand::gql::append_utf8(out, static_cast<uint32_t>(std::stoul(std::string(s.substr(i + 1, 4)), nullptr, 16)));
        i += 4;
        break;
      }
      default: out += c;
    }
  }
  return out;
}

// An error as the outcome line of the semantic and lowering corpora names
// it: "semantic LINE:COLUMN [OFFSET+LENGTH] CODE MESSAGE", "parameter ...",
// "unsupported ... FEATURE | MESSAGE" or "invalid MESSAGE"; the span part
// with `with_span`.
inline std::string corpus_outcome(const velstrand::EngineError& e, bool with_span) {
  using velstrand::EngineErrorKind;
  std::string pos = fmt::format("{}:{}", e.span().line, e.span().column);
  if (with_span) pos += fmt::format(" [{}+{}]", e.span().offset, e.span().length);
  switch (e.kind()) {
    case EngineErrorKind::GqlSemantic:
      return fmt::format("semantic {} {} {}", pos, velstrand::gql_semantic_code_name(e.semantic_code()), e.message());
    case EngineErrorKind::GqlParameter:
      return fmt::format("parameter {} {} ({}) {}", pos, e.param_name(), e.expected(), e.message());
    case EngineErrorKind::GqlUnsupported:
      return fmt::format("unsupported {} {} | {}", pos, e.feature(), e.message());
    case EngineErrorKind::InvalidOperation:
      return fmt::format("invalid {}", e.message());
    default:
      return e.to_string();
  }
}

}  // namespace gql_corpus_test
