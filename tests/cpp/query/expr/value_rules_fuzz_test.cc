// Every operator and scalar function over random values, malformed ones
// included (NaN, infinities, deep and mixed lists and maps, elements, bad
// UTF-8): each call gives a value or an InvalidOperation, never anything
// else, and the values' order and key conversions agree with equality.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "query/expr/binary_ops.h"
#include "query/expr/element_access.h"
#include "query/expr/scalar_functions.h"
#include "query/expr/sort_atom.h"

namespace velstrand::query {
namespace value_rules_fuzz_test {

using V = RowValue;

// Depths 0 to 2 may draw all twelve cases, deeper calls only the first nine, which are scalars and
// elements. That ends the recursion, with at most two children per container.
V random_value(std::mt19937_64& rng, int depth) {
  // The literal 9007199254740993.0 is stored as 9007199254740992, because 2^53 + 1 has no double.
  const double specials[] = {0.0, -0.0, 1.0, 0.5, -2.5, 9007199254740993.0, 1e308,
                             std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
  const int64_t ints[] = {0, 1, -1, 2, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
  const uint64_t uints[] = {0, 1, 2, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()};
  // The texts mix multi-byte characters, a lone byte that is not valid UTF-8, and number-like
  // strings, among them 1e999, which is too large for a double.
  const char* texts[] = {"", "a", "ab", "\xc3\xa9", "\xce\xa3", " x ", "\xff", "12", "-3", "1e999", "nan"};
  switch (rng() % (depth > 2 ? 9 : 12)) {
    case 0: return V::null();
    case 1: return V::boolean(rng() % 2);
    case 2: return V::int64(ints[rng() % std::size(ints)]);
    case 3: return V::uint64(uints[rng() % std::size(uints)]);
    case 4: return V::float64(specials[rng() % std::size(specials)]);
    case 5:
    case 6: return V::string(texts[rng() % std::size(texts)]);
    // Zero to two copies of one random byte.
    case 7: return V::bytes(Bytes(rng() % 3, static_cast<uint8_t>(rng())));
    case 8: return rng() % 2 ? V::node(rng() % 4) : V::edge(rng() % 4);
    case 9: {
      RowPathValue p;
      p.node_ids = {rng() % 3};
      return V::path(std::move(p));
    }
    case 10: {
      V::List l;
      for (size_t i = rng() % 3; i > 0; --i) l.push_back(random_value(rng, depth + 1));
      return V::list(std::move(l));
    }
    default: {
      V::Map m;
      // Keys come from a, b and c, so two draws may give the same key and leave a map with one
      // entry.
      for (size_t i = rng() % 3; i > 0; --i) m.emplace(std::string(1, static_cast<char>('a' + rng() % 3)), random_value(rng, depth + 1));
      return V::map(std::move(m));
    }
  }
}

template <typename T>
bool value_or_invalid_operation(const Result<T>& r) {
  // A success of any value passes; this checks the class of an error, not the correctness of a
  // result.
  return r || r.error().is(EngineErrorKind::InvalidOperation);
}

TEST(ValueRulesFuzz, OperatorsAndFunctionsNeverFailOtherwise) {
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 20000; ++round) {
    const V a = random_value(rng, 0);
    const V b = random_value(rng, 0);
    const auto op = static_cast<GraphBinaryOp>(rng() % 16);
    // An exception escaping from one of the calls ends the test here, since errors have to come
    // back as results.
    ASSERT_NO_THROW({
      EXPECT_TRUE(value_or_invalid_operation(apply_binary_operator(op, a, b)));
      EXPECT_TRUE(value_or_invalid_operation(apply_unary_operator(rng() % 2 ? GraphUnaryOp::Not : GraphUnaryOp::Neg, a)));
      const auto f = static_cast<FunctionId>(rng() % 23);
      std::vector<V> args{a};
      if (rng() % 2) args.push_back(b);
      if (rng() % 4 == 0) args.push_back(random_value(rng, 0));
      EXPECT_TRUE(value_or_invalid_operation(eval_scalar_function(f, args)));
      EXPECT_TRUE(value_or_invalid_operation(apply_entity_function(f, a)));
      (void)row_value_order_atom(a);
    });
    // Equal values have identical key atoms; ordered numbers agree with Lt.
    auto eq = values_equal(a, b);
    auto ka = row_value_key_atom(a);
    auto kb = row_value_key_atom(b);
    // Values without a key atom, such as NaN or an infinity, drop out here.
    if (eq && ka && kb) {
      // Works both ways: equal values need identical atoms, and unequal values must not share one.
      // With 1 and 1.0 both sides are true.
      EXPECT_EQ(*eq, sort_atoms_identical(*ka, *kb)) << round;
    }
    auto lt = apply_binary_operator(GraphBinaryOp::Lt, a, b);
    // Sort atoms also rank values of different kinds, for example bool before number, so only
    // pairs of numbers are held against the operator.
    if (lt && lt->kind() == RowValueKind::Bool && a.is_number() && b.is_number()) {
      EXPECT_EQ(lt->as_bool(), compare_sort_atoms(*ka, *kb) < 0) << round;
    }
  }
}

}  // namespace value_rules_fuzz_test
}  // namespace velstrand::query
