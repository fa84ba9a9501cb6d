// Runs the lowering corpus of tests/gql/lowering/*.txt (format in
// tests/gql/README.md): each read query is parsed, analysed, held against
// its parameter budgets and lowered; the debug text of the lowered record
// (gql_lowered_read_debug_text) or the refusal is compared with the case's.
// Every case also goes through both drivers, which give the same refusal,
// or for a query that lowers the interim error of the missing stage.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "gql_test_engine.h"
#include "gql/syntax/gql_deep_stack.h"
#include "gql/session/gql_driver.h"
#include "gql/bind/gql_param_limits.h"
#include "gql/syntax/gql_parse.h"
#include "gql/bind/gql_semantic.h"
#include "gql/lower/read/gql_filter_operands.h"
#include "gql/lower/read/gql_lower_read.h"
#include "gql_corpus_text.h"

namespace gql_lowering_corpus_test {

// True for the errors that the driver check below reads as coming from a stage after lowering:
// InvalidOperation, or a semantic error with the code InvalidReturnExpression. The semantic code
// is read only once the kind has matched.
bool later_stage_refusal(const velstrand::EngineError& e) {
  using velstrand::EngineErrorKind;
  using velstrand::GqlSemanticCode;
  return e.is(EngineErrorKind::InvalidOperation) ||
         (e.is(EngineErrorKind::GqlSemantic) && e.semantic_code() == GqlSemanticCode::InvalidReturnExpression);
}

using namespace velstrand;
using namespace velstrand::gql;

// The text, its line and file and the expected outcome come from the base. What is added here is
// filled by load_cases from the "@" lines and from the block after "=> lowered".
struct Case : gql_corpus_test::CorpusCaseText {
  std::vector<std::pair<std::string, std::string>> params;  // name, GQL literal text
  std::vector<std::pair<std::string, std::string>> options;
  std::string lowered;  // the expected debug text of "=> lowered"
};

// Splits at whitespace, then each word at its first '='; a word without one gets the value "true".
// So "allow_full_scan max_rows=5" gives (allow_full_scan, true) and (max_rows, 5).
std::vector<std::pair<std::string, std::string>> split_pairs(const std::string& list) {
  std::vector<std::pair<std::string, std::string>> out;
  std::istringstream in(list);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    out.emplace_back(word.substr(0, eq), eq == std::string::npos ? "true" : word.substr(eq + 1));
  }
  return out;
}

// Gathers a case in c line by line and stores it when its "=> " line is read, so parameters,
// options and text must stand above that line.
std::vector<Case> load_cases() {
  std::vector<Case> cases;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(VS_GQL_CORPUS_DIR "/lowering")) {
    if (entry.path().extension() == ".txt") files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting keeps the order of cases the same from run
  // to run.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    std::ifstream in(path);
    std::string line;
    Case c;
    int n = 0;
    bool in_block = false;
    while (std::getline(in, line)) {
      ++n;
      // Inside an expected block each line is taken as it stands, even one starting with '#' or
      // '@'. Only an empty line ends the block, so the debug text of a case cannot contain one.
      if (in_block) {
        if (line.empty()) {
          in_block = false;
        } else {
          cases.back().lowered += line + "\n";
        }
        continue;
      }
      if (line.empty() || line[0] == '#') continue;
      if (line.rfind("@ param ", 0) == 0) {
        // The prefix is 8 characters long, and the name ends at the first '='. "@ param x=[1, 2]"
        // gives x and "[1, 2]"; a later '=' stays in the value.
        auto eq = line.find('=');
        c.params.emplace_back(line.substr(8, eq - 8), line.substr(eq + 1));
      } else if (line.rfind("@ options=", 0) == 0) {
        // Assigned, not appended: a second options line in the same case replaces the first.
        c.options = split_pairs(line.substr(10));
      } else if (line.rfind("=> ", 0) == 0) {
        c.expect = line.substr(3);
        c.file = path.filename().string();
        cases.push_back(c);
        c = Case{};
        // Read from the stored copy, because c has just been reset for the next case.
        in_block = cases.back().expect == "lowered";
      } else {
        std::string piece = line[0] == '"' ? gql_corpus_test::decode_quoted(line) : line;
        // Must run before the text grows: an empty text marks the first line of the query, whose
        // number the trace reports.
        if (c.text.empty()) c.line = n;
        c.text += c.text.empty() ? piece : "\n" + piece;
      }
    }
  }
  return cases;
}

// A literal of the corpus: a GQL constant, where a leading minus negates a
// number (GQL itself leaves -1 to evaluation).
PropValue constant(const GqlExpr& e) {
  // The operand is evaluated first and then negated, so -1 becomes int64(1) and then int64(-1). An
  // operand that is not an Int is read as a float.
  if (const auto* u = std::get_if<GqlExpr::Unary>(&e.node); u != nullptr && u->op == GqlUnaryOp::Neg) {
    PropValue v = constant(*u->operand);
    return v.tag() == PropTag::Int ? PropValue::int64(-v.as_int()) : PropValue::float64(-v.as_float());
  }
  // Lists are taken apart here so that a negative item, as in [1, -2], also passes through the
  // branch above.
  if (const auto* l = std::get_if<GqlExpr::List>(&e.node)) {
    PropArray items;
    for (const GqlExpr& item : l->items) items.push_back(constant(item));
    return PropValue::array(std::move(items));
  }
  auto v = eval_gql_constant(e, GqlParamMap{});
  // Both the evaluation and the value inside it must be present. A failure is recorded and null
  // stands in, so the remaining cases still run.
  EXPECT_TRUE(v && *v) << gql_expr_debug_text(e);
  return v && *v ? **v : PropValue::null();
}

// Wraps the literal in a small query so that the ordinary parser reads it, then evaluates the
// first RETURN item.
PropValue parse_value(const std::string& text) {
  auto s = parse_gql("MATCH (n) RETURN " + text, GqlParseLimits{});
  EXPECT_TRUE(s) << text;
  if (!s) return PropValue::null();
  const auto& q = std::get<GqlQuery>(s->body);
  return constant(std::get<GqlProjectionItems::Items>(q.final_return.items.v).items.at(0).expr);
}

// Turns "true" into 1 and reads other values as decimal numbers; text without leading digits, such
// as "false", gives 0. An unknown name fails the test, so a misspelt option cannot quietly leave a
// default in force.
GqlOptions options_of(const Case& c) {
  GqlOptions o;
  for (const auto& [name, value] : c.options) {
    uint64_t n = value == "true" ? 1 : std::strtoull(value.c_str(), nullptr, 10);
    if (name == "allow_full_scan") o.allow_full_scan = n != 0;
    else if (name == "include_plan") o.include_plan = n != 0;
    else if (name == "max_rows") o.max_rows = n;
    else if (name == "max_intermediate_bindings") o.max_intermediate_bindings = n;
    else if (name == "max_subquery_depth") o.max_subquery_depth = n;
    else if (name == "max_union_branches") o.max_union_branches = n;
    else if (name == "max_param_bytes") o.max_param_bytes = n;
    else if (name == "max_literal_items") o.max_literal_items = n;
    else if (name == "max_ast_depth") o.max_ast_depth = n;
    else ADD_FAILURE() << "unknown option " << name;
  }
  return o;
}

std::string outcome(const EngineError& e) { return gql_corpus_test::corpus_outcome(e, false); }

Result<GqlLoweredRead> lower(const GqlStatement& s, const GqlParamMap& params, const GqlOptions& o) {
  return run_gql_walk(s.height, [&]() -> Result<GqlLoweredRead> {
    // Analysis comes first because the limit check needs its referenced parameters and spans; the
    // check must precede lowering, which takes the analysed query over.
    GqlAnalyzedQuery a = VS_TRY(analyze_gql_read_query(std::get<GqlQuery>(s.body), params));
    VS_TRY(check_gql_param_limits(a.referenced_params, a.param_spans, params, o));
    return lower_gql_read_query(std::move(a), params, o);
  });
}

TEST(GqlLoweringCorpus, EveryCaseHasItsLoweredRecord) {
  std::vector<Case> cases = load_cases();
  // Keeps an empty or nearly empty corpus directory from passing without testing anything.
  ASSERT_GT(cases.size(), 20u);
  bool print = std::getenv("VS_GQL_LOWERING_PRINT") != nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}: {}", c.file, c.line, c.text));
    GqlParamMap params;
    for (const auto& [name, text] : c.params) params.insert_or_assign(name, parse_value(text));
    GqlOptions o = options_of(c);
    Result<GqlStatement> parsed = parse_gql(c.text, gql_parse_limits(o));
    ASSERT_TRUE(parsed) << parsed.error().to_string();
    Result<GqlLoweredRead> lowered = lower(*parsed, params, o);
    std::string got = lowered ? "lowered" : outcome(lowered.error());
    EXPECT_EQ(got, c.expect);
    if (lowered && c.expect == "lowered") {
      std::string text = gql_lowered_read_debug_text(*lowered);
      EXPECT_EQ(text, c.lowered);
      if (print && text != c.lowered) std::cout << "@@ " << c.file << ":" << c.line << "\n" << text << "@@\n";
    }
    // For a case expected to be refused, the driver's error must give the same outcome as lowering
    // did. For one expected to lower, a later stage's refusal counts as lowered, and other errors
    // appear in full and so fail the comparison.
    auto via_driver = [&](const EngineError& e, std::string_view stage) {
      if (c.expect != "lowered") return outcome(e);
      // An accepted read reaches the stages after lowering, whose own
      // refusals (the RETURN tail, repeated column names, the graph-row
      // request's checks) are not these cases' business.
      (void)stage;
      return later_stage_refusal(e) ? std::string("lowered") : e.to_string();
    };
    // An accepted statement runs on an empty database; the scan policy is
    // not what these cases are about.
    GqlOptions run_options = o;
    // Refused cases keep their own options, since the scan policy could be part of what they test.
    if (c.expect == "lowered") run_options.allow_full_scan = true;
    Result<GqlResult> executed = execute_gql_statement(gql_test_engine(), *parsed, params, run_options);
    EXPECT_EQ(executed ? std::string("lowered") : via_driver(executed.error(), "execution"), c.expect) << "execute";
    Result<GqlStatementPlan> explained = explain_gql_statement(gql_test_engine(), *parsed, params, run_options);
    EXPECT_EQ(explained ? std::string("lowered") : via_driver(explained.error(), "explain"), c.expect) << "explain";
  }
}

}  // namespace gql_lowering_corpus_test
