// Deeply nested statements are refused or parsed, never a crash: each text
// is parsed (and its tree copied, scanned, analysed by both drivers and
// dropped) in a child process, whose exit status must be a normal 0 or 1
// whatever the depth and the limit.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "gql_test_engine.h"
#include "gql/session/gql_driver.h"
#include "gql/syntax/gql_parse.h"

namespace gql_depth_test {

using namespace velstrand;
using namespace velstrand::gql;

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

std::string wrap(size_t n, std::string_view open, std::string_view inner, std::string_view close) {
  return repeat(open, n) + std::string(inner) + repeat(close, n);
}

// EXISTS bodies whose WHERE is a property chain on the next body.
std::string exists_chain(size_t levels, size_t chain) {
  std::string s = "x";
  for (size_t i = 0; i < levels; ++i) {
    s = "EXISTS { MATCH (n) WHERE " + s + " RETURN n }" + repeat(".a", chain);
  }
  return "MATCH (n) WHERE " + s + " RETURN n";
}

struct Shape {
  const char* name;
  std::function<std::string(size_t)> text;
};

const Shape kShapes[] = {
    {"parentheses", [](size_t n) { return "MATCH (n) RETURN " + wrap(n, "(", "1", ")"); }},
    {"lists", [](size_t n) { return "MATCH (n) RETURN " + wrap(n, "[", "1", "]"); }},
    {"maps", [](size_t n) { return "MATCH (n) RETURN " + wrap(n, "{a: ", "1", "}"); }},
    {"not", [](size_t n) { return "MATCH (n) RETURN " + repeat("NOT ", n) + "x"; }},
    {"minus", [](size_t n) { return "MATCH (n) RETURN " + repeat("- ", n) + "1"; }},
    {"case", [](size_t n) { return "MATCH (n) RETURN " + wrap(n, "CASE WHEN ", "1", " THEN 1 END"); }},
    {"calls", [](size_t n) { return "MATCH (n) RETURN " + wrap(n, "size(", "1", ")"); }},
    {"properties", [](size_t n) { return "MATCH (n) RETURN n" + repeat(".a", n); }},
    {"sums", [](size_t n) { return "MATCH (n) RETURN 1" + repeat(" + 1", n); }},
    {"is null", [](size_t n) { return "MATCH (n) RETURN x" + repeat(" IS NULL", n); }},
    {"call bodies",
     [](size_t n) { return "MATCH (n) " + wrap(n, "CALL { MATCH (m) ", "", " RETURN m }") + " RETURN n"; }},
    {"exists bodies",
     [](size_t n) { return "MATCH (n) WHERE " + wrap(n, "EXISTS { MATCH (m) WHERE ", "true", " RETURN m }") + " RETURN n"; }},
    {"exists and properties", [](size_t n) { return exists_chain(std::min<size_t>(n, 2000), 1000); }},
    {"pattern maps", [](size_t n) { return "MATCH (n " + wrap(n, "{a: ", "1", "}") + ") RETURN n"; }},
    {"mutation set values", [](size_t n) { return "MATCH (n) SET n.x = n.y" + repeat(" + 1", n); }},
    {"mutation create maps",
     [](size_t n) { return "CREATE (n:L {elementKey: 1, x: " + wrap(n, "[", "1", "]") + "})"; }},
    {"mutation return items", [](size_t n) { return "MATCH (n) SET n.x = 1 RETURN " + wrap(n, "(", "n.x", ")"); }},
};

struct DriverJob {
  const GqlStatement* statement;
  bool returned = false;
};

bool drivers_return_on_small_stack(const GqlStatement& s) {
  DriverJob job{&s};
  auto run = [](void* p) -> void* {
    auto* j = static_cast<DriverJob*>(p);
    GqlParamMap params;
    (void)execute_gql_statement(gql_test_engine(), *j->statement, params, GqlOptions{});
    (void)explain_gql_statement(gql_test_engine(), *j->statement, params, GqlOptions{});
    j->returned = true;
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, size_t{512} << 10);
  pthread_t thread;
  if (pthread_create(&thread, &attr, run, &job) != 0) return false;
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  return job.returned;
}

// 0: parsed; 1: refused with GqlParse; 2: another outcome.
int parse_in_child(const std::string& text, const GqlParseLimits& limits) {
  pid_t pid = fork();
  if (pid == 0) {
    auto r = parse_gql(text, limits);
    int code = 2;
    if (r) {
      GqlStatement copy = *r;
      (void)gql_debug_text(copy);
      code = collect_gql_query_params(text, limits) ? 0 : 2;
      // The drivers walk the whole tree, here from a thread with a small
      // stack (a deep tree must move to a large one): an answer or an
      // error, never a crash.
      if (!drivers_return_on_small_stack(copy)) code = 2;
    } else if (r.error().is(EngineErrorKind::GqlParse)) {
      code = 1;
    }
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(GqlDepth, DeepNestingIsRefusedOrParsedNeverACrash) {
  const uint64_t limits[] = {1, 1024, UINT64_MAX};
  const size_t depths[] = {100000, 1025, 1023};
  for (const Shape& shape : kShapes) {
    for (uint64_t limit : limits) {
      for (size_t depth : depths) {
        SCOPED_TRACE(fmt::format("{} nested {} deep, max_ast_depth {}", shape.name, depth, limit));
        GqlParseLimits l{.max_query_bytes = UINT64_MAX, .max_ast_depth = limit, .max_literal_items = 10};
        int code = parse_in_child(shape.text(depth), l);
        EXPECT_TRUE(code == 0 || code == 1) << code;
        if (depth == 100000) {
          EXPECT_EQ(code, 1);
        }
      }
    }
  }
}

TEST(GqlDepth, TheCeilingHoldsWhateverTheLimitSays) {
  GqlParseLimits huge{.max_ast_depth = UINT64_MAX};
  auto deep = parse_gql("MATCH (n) RETURN " + wrap(100000, "(", "1", ")"), huge);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "AST depth exceeds max_ast_depth of 1024");
  EXPECT_EQ(deep.error().span().offset, 17u + 1024u);  // the 1025th '('
  EXPECT_TRUE(parse_gql("MATCH (n) RETURN " + wrap(1023, "(", "1", ")"), huge).has_value());
  // CALL bodies count against the same statement-wide counter.
  std::string calls = "MATCH (n) " + wrap(600, "CALL { MATCH (m) ", "", " RETURN m }") + " RETURN n";
  EXPECT_TRUE(parse_gql(calls, GqlParseLimits{.max_ast_depth = 600}).has_value());
  auto refused = parse_gql(calls, GqlParseLimits{.max_ast_depth = 599});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "AST depth exceeds max_ast_depth of 599");
  // An expression inside a body is one level deeper than the body.
  std::string in_body = "MATCH (n) CALL { MATCH (m) RETURN (1) } RETURN n";
  EXPECT_TRUE(parse_gql(in_body, GqlParseLimits{.max_ast_depth = 2}).has_value());
  EXPECT_FALSE(parse_gql(in_body, GqlParseLimits{.max_ast_depth = 1}).has_value());
}

}  // namespace gql_depth_test
