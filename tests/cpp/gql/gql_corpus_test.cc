// Runs the statement corpus of tests/gql/*.txt through parse_gql: each case
// is a statement with its limits and the expected outcome (the statement
// kind and optionally its tree, or the error's kind, position, feature and
// message). The Python tests run the same corpus through execute_gql and
// explain_gql. The file format is described at the top of parse_cases.txt.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gql/syntax/gql_parse.h"
#include "gql_corpus_text.h"

namespace gql_corpus_test {

using namespace velstrand;
using namespace velstrand::gql;

struct Case : CorpusCaseText {
  GqlParseLimits limits;
  std::string tree;
};

void set_limit(GqlParseLimits& l, const std::string& assignment) {
  auto eq = assignment.find('=');
  std::string key = assignment.substr(0, eq);
  uint64_t v = std::stoull(assignment.substr(eq + 1));
  if (key == "max_ast_depth") l.max_ast_depth = v;
  else if (key == "max_literal_items") l.max_literal_items = v;
  else if (key == "max_query_bytes") l.max_query_bytes = v;
  else throw std::runtime_error("unknown limit " + key);
}

std::vector<Case> load_cases() {
  std::vector<Case> cases;
  for (const auto& entry : std::filesystem::directory_iterator(VS_GQL_CORPUS_DIR)) {
    if (entry.path().extension() != ".txt") continue;
    std::ifstream in(entry.path());
    std::string line;
    Case c;
    bool has_text = false;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("@ ", 0) == 0) {
        std::istringstream words(line.substr(2));
        std::string w;
        while (words >> w) set_limit(c.limits, w);
      } else if (line.rfind("=> ", 0) == 0) {
        c.expect = line.substr(3);
        c.file = entry.path().filename().string();
        cases.push_back(c);
        c = Case{};
        has_text = false;
      } else if (line.rfind("tree: ", 0) == 0) {
        cases.back().tree = line.substr(6);
      } else {
        std::string piece = line[0] == '"' ? decode_quoted(line) : line;
        if (!has_text) c.line = n;
        c.text += has_text ? "\n" + piece : piece;
        has_text = true;
      }
    }
  }
  return cases;
}

// The outcome in the corpus's words.
std::string outcome(const Result<GqlStatement>& r, bool with_span) {
  if (r) return fmt::format("ok {}", gql_statement_kind_name(r->kind));
  const EngineError& e = r.error();
  std::string span = with_span ? fmt::format(" [{}+{}]", e.span().offset, e.span().length) : "";
  if (e.is(EngineErrorKind::GqlParse)) {
    return fmt::format("parse {}:{}{} {}", e.span().line, e.span().column, span, e.message());
  }
  if (e.is(EngineErrorKind::GqlUnsupported)) {
    return fmt::format("unsupported {}:{}{} {} | {}", e.span().line, e.span().column, span,
                       e.feature(), e.message());
  }
  return e.to_string();
}

TEST(GqlCorpus, EveryCaseHasItsOutcome) {
  std::vector<Case> cases = load_cases();
  ASSERT_GT(cases.size(), 100u);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}: {}", c.file, c.line, c.text));
    Result<GqlStatement> r = parse_gql(c.text, c.limits);
    std::istringstream words(c.expect);
    std::string kind, position, third;
    words >> kind >> position >> third;
    bool with_span = !third.empty() && third[0] == '[';
    EXPECT_EQ(outcome(r, with_span), c.expect);
    if (!c.tree.empty() && r) {
      EXPECT_EQ(gql_debug_text(*r), c.tree);
    }
  }
}

}  // namespace gql_corpus_test
