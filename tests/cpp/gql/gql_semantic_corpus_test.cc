// Runs the semantic corpus of tests/gql/semantic/*.txt (format in
// tests/gql/README.md): each read query is parsed, analysed, and its outcome
// compared with the case's; an accepted query's final columns, scope
// aliases, referenced parameters and first CALL's imports are compared when
// the case lists them. Every case also goes through execute_gql_statement
// and explain_gql_statement, which must give the same refusal, or for an
// accepted query the interim error of the missing stage.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "gql_test_engine.h"
#include "gql/session/gql_driver.h"
#include "gql/syntax/gql_parse.h"
#include "gql/bind/gql_semantic.h"
#include "gql_corpus_text.h"

namespace gql_semantic_corpus_test {

bool later_stage_refusal(const velstrand::EngineError& e) {
  using velstrand::EngineErrorKind;
  using velstrand::GqlSemanticCode;
  return e.is(EngineErrorKind::InvalidOperation) ||
         (e.is(EngineErrorKind::GqlSemantic) && e.semantic_code() == GqlSemanticCode::InvalidReturnExpression);
}

using namespace velstrand;
using namespace velstrand::gql;

using Case = gql_corpus_test::DetailCase;
using gql_corpus_test::corpus_outcome;

std::vector<Case> load_cases() {
  return gql_corpus_test::load_detail_cases(VS_GQL_CORPUS_DIR "/semantic",
                                            {"columns", "aliases", "params", "imports", "lowered"});
}

std::string join(const std::vector<std::string>& v) { return fmt::format("{}", fmt::join(v, ",")); }

std::map<std::string, std::string> details_of(const GqlAnalyzedQuery& q) {
  std::map<std::string, std::string> out;
  std::vector<std::string> columns;
  for (const GqlAnalyzedClause& c : q.analysis.clauses) {
    if (const auto* p = std::get_if<GqlAnalyzedProjection>(&c.v); p != nullptr && p->is_return) {
      columns.clear();
      for (const GqlColumnMeta& m : p->column_meta) {
        columns.push_back(fmt::format("{}:{}", m.name, gql_binding_kind_name(m.kind)));
      }
    }
    if (const auto* call = std::get_if<GqlAnalyzedClause::Call>(&c.v); call != nullptr && !out.contains("imports")) {
      out["imports"] = join(call->body->imports);
    }
  }
  out["columns"] = join(columns);
  out["aliases"] = join(q.aliases);
  out["params"] = join(q.referenced_params);
  return out;
}

TEST(GqlSemanticCorpus, EveryCaseHasItsOutcome) {
  std::vector<Case> cases = load_cases();
  ASSERT_GT(cases.size(), 50u);
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}: {}", c.file, c.line, c.text));
    GqlParamMap params;
    for (const std::string& p : c.params) params.emplace(p, PropValue::int64(1));
    Result<GqlStatement> parsed = parse_gql(c.text, GqlParseLimits{});
    if (!parsed || parsed->kind != GqlStatementKind::Query) {
      ADD_FAILURE() << "not a read query: " << (parsed ? "" : parsed.error().to_string());
      continue;
    }
    bool with_span = gql_corpus_test::outcome_has_span(c.expect);
    Result<GqlAnalyzedQuery> analysed = analyze_gql_read_query(std::get<GqlQuery>(parsed->body), params);
    std::string got = analysed ? std::string("ok") : corpus_outcome(analysed.error(), with_span);
    EXPECT_EQ(got, c.expect);
    if (analysed) {
      std::map<std::string, std::string> details = details_of(*analysed);
      for (const auto& [key, want] : c.details) {
        if (key != "lowered") {
          EXPECT_EQ(details[key], want) << key;
        }
      }
    }
    auto via_driver = [&](const EngineError& e, std::string_view stage) {
      if (c.expect != "ok") return corpus_outcome(e, with_span);
      // An accepted query that lowering refuses.
      if (auto it = c.details.find("lowered"); it != c.details.end()) {
        return corpus_outcome(e, false) == it->second ? std::string("ok") : corpus_outcome(e, false);
      }
      // An accepted read reaches the stages after lowering, whose own
      // refusals (the RETURN tail, repeated column names, the graph-row
      // request's checks) are not these cases' business.
      (void)stage;
      return later_stage_refusal(e) ? std::string("ok") : e.to_string();
    };
    // An accepted statement runs on an empty database; the scan policy is
    // not what these cases are about.
    GqlOptions run_options;
    run_options.allow_full_scan = c.expect == "ok";
    Result<GqlResult> executed = execute_gql_statement(gql_test_engine(), *parsed, params, run_options);
    EXPECT_EQ(executed ? std::string("ok") : via_driver(executed.error(), "execution"), c.expect) << "execute";
    Result<GqlStatementPlan> explained = explain_gql_statement(gql_test_engine(), *parsed, params, run_options);
    EXPECT_EQ(explained ? std::string("ok") : via_driver(explained.error(), "explain"), c.expect) << "explain";
  }
}

}  // namespace gql_semantic_corpus_test
