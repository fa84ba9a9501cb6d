// The text conventions the GQL corpus files share (tests/gql/README.md).
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "gql/syntax/gql_lexer.h"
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

// A case of the corpora that give parameters and details:
// `@ params=a,b` before the statement, `KEY: value` lines after the outcome
// for each key in the list the loader is given.
struct DetailCase : CorpusCaseText {
  std::vector<std::string> params;
  std::map<std::string, std::string> details;
};

inline std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  std::string name;
  while (std::getline(in, name, ',')) out.push_back(name);
  return out;
}

// The cases of every *.txt file of `dir`.
inline std::vector<DetailCase> load_detail_cases(const std::string& dir, const std::vector<std::string>& keys) {
  std::vector<DetailCase> cases;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    std::string line;
    DetailCase c;
    int n = 0;
    auto is_detail = [&](const std::string& l) {
      for (const std::string& k : keys) {
        if (l.starts_with(k + ": ") || l == k + ":") return true;
      }
      return false;
    };
    while (std::getline(in, line)) {
      ++n;
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("@ params=", 0) == 0) {
        c.params = split_names(line.substr(9));
      } else if (line.rfind("=> ", 0) == 0) {
        c.expect = line.substr(3);
        c.file = entry.path().filename().string();
        cases.push_back(c);
        c = DetailCase{};
      } else if (!cases.empty() && c.text.empty() && is_detail(line)) {
        auto colon = line.find(':');
        std::string value = colon + 1 < line.size() ? line.substr(colon + 2) : std::string();
        cases.back().details[line.substr(0, colon)] = value;
      } else {
        std::string piece = line[0] == '"' ? decode_quoted(line) : line;
        if (c.text.empty()) c.line = n;
        c.text += c.text.empty() ? piece : "\n" + piece;
      }
    }
  }
  return cases;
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

// Whether an outcome line gives the [offset+length] of its span.
inline bool outcome_has_span(const std::string& expect) {
  std::istringstream words(expect);
  std::string kind, position, third;
  words >> kind >> position >> third;
  return !third.empty() && third[0] == '[';
}

}  // namespace gql_corpus_test
