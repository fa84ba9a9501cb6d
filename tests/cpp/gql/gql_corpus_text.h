// The text conventions the GQL corpus files share (tests/gql/README.md).
#pragma once

#include <string>
#include <string_view>

#include "gql/gql_lexer.h"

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

}  // namespace gql_corpus_test
