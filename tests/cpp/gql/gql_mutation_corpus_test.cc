// Runs the mutation corpus of tests/gql/mutation/*.txt (format in
// tests/gql/README.md): each mutation is parsed and prepared into its plan,
// and the outcome compared with the case's; an accepted mutation's plan
// sections (gql_mutation_plan_debug_text) are compared where the case lists
// them. Every case also goes through execute_gql_statement and
// explain_gql_statement, which must give the same refusal; a plan that
// lowers runs (whatever its data makes of it) and explains.
//
// VS_GQL_CORPUS_PRINT=1 prints each case's actual sections, for writing
// new cases (they are then checked by reading, not copied blindly).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "gql_test_engine.h"
#include "gql/session/gql_driver.h"
#include "gql/lower/write/gql_mutation_plan.h"
#include "gql/syntax/gql_parse.h"
#include "gql_corpus_text.h"

namespace gql_mutation_corpus_test {

using namespace velstrand;
using namespace velstrand::gql;
using gql_corpus_test::corpus_outcome;

const std::vector<std::string> kSections = {"aliases", "bindings", "ops", "slots", "graph",
                                            "hidden", "read", "warnings", "return", "params"};

std::map<std::string, std::string> sections_of(const GqlMutationPlan& plan) {
  std::map<std::string, std::string> out;
  std::istringstream in(gql_mutation_plan_debug_text(plan));
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    out[line.substr(0, colon)] = colon + 1 < line.size() ? line.substr(colon + 2) : std::string();
  }
  return out;
}

TEST(GqlMutationCorpus, EveryCaseHasItsPlanOrRefusal) {
  std::vector<gql_corpus_test::DetailCase> cases =
      gql_corpus_test::load_detail_cases(VS_GQL_CORPUS_DIR "/mutation", kSections);
  ASSERT_GT(cases.size(), 40u);
  bool print = std::getenv("VS_GQL_CORPUS_PRINT") != nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}:{}: {}", c.file, c.line, c.text));
    GqlParamMap params;
    for (const std::string& p : c.params) params.emplace(p, PropValue::int64(1));
    Result<GqlStatement> parsed = parse_gql(c.text, GqlParseLimits{});
    if (!parsed || parsed->kind != GqlStatementKind::Mutation) {
      ADD_FAILURE() << "not a mutation: " << (parsed ? "" : parsed.error().to_string());
      continue;
    }
    bool with_span = gql_corpus_test::outcome_has_span(c.expect);
    GqlOptions options;
    Result<GqlMutationPlan> plan =
        prepare_gql_mutation(std::get<GqlMutationStatement>(parsed->body), params, options);
    std::string got = plan ? std::string("ok") : corpus_outcome(plan.error(), with_span);
    EXPECT_EQ(got, c.expect);
    if (plan) {
      std::map<std::string, std::string> sections = sections_of(*plan);
      for (const auto& [key, want] : c.details) EXPECT_EQ(sections[key], want) << key;
      if (print) {
        std::cout << c.file << ":" << c.line << "\n" << gql_mutation_plan_debug_text(*plan) << "\n";
      }
    } else if (print) {
      std::cout << c.file << ":" << c.line << "\n=> " << got << "\n";
    }
    Result<GqlResult> executed = execute_gql_statement(gql_test_engine(), *parsed, params, options);
    if (c.expect != "ok") {
      ASSERT_FALSE(executed);
      EXPECT_EQ(corpus_outcome(executed.error(), with_span), c.expect) << "execute";
    }
    // An accepted plan explains; its read prefix may need a full scan.
    GqlOptions scan = options;
    scan.allow_full_scan = c.expect == "ok";
    Result<GqlStatementPlan> explained = explain_gql_statement(gql_test_engine(), *parsed, params, scan);
    if (c.expect == "ok") {
      EXPECT_TRUE(explained) << explained.error().to_string();
    } else {
      ASSERT_FALSE(explained);
      EXPECT_EQ(corpus_outcome(explained.error(), with_span), c.expect) << "explain";
    }
  }
}

}  // namespace gql_mutation_corpus_test
