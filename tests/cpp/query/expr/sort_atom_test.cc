/*
 * Checks how row values turn into sort atoms and how those atoms compare, first pair by pair and
 * then for whole ORDER BY rows. Small builders make row values, which go through
 * row_value_order_atom, row_value_key_atom or build_canonical_value, and the resulting atoms are
 * compared or tested for identity. Order atoms refuse lists and maps while key atoms accept them,
 * so the pairwise table converts with the key form. Further tests pin the refusal texts and codes,
 * the nesting cap, behaviour at extreme depth and the independence of clones. The last part sorts
 * random rows twice, once by atoms and once by a plain model, and expects the same permutation.
 */
#include "query/expr/sort_atom.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace velstrand::query {
namespace sort_atom_test {

using V = RowValue;

// Nothing here checks the shape of the path: callers pass one node more than edges, as in path({9,
// 9}, {9}) for one hop.
V path(std::vector<NodeId> nodes, std::vector<EdgeId> edges) {
  RowPathValue p;
  p.node_ids = std::move(nodes);
  p.edge_ids = std::move(edges);
  return V::path(std::move(p));
}
V list(std::vector<V> items) { return V::list(std::move(items)); }
V map(std::vector<std::pair<std::string, V>> entries) {
  V::Map m;
  // The entries arrive by value, so each row value can be moved out while its key is copied.
  for (auto& [k, v] : entries) m.emplace(k, std::move(v));
  return V::map(std::move(m));
}
V str(std::string s) { return V::string(std::move(s)); }
V bytes(std::string s) { return V::bytes(Bytes(s.begin(), s.end())); }

// Uses the key form because the table also holds lists and maps, which the order form refuses. The
// value() call expects success, so only convertible values belong here.
CursorSortAtom key_atom(const V& v) { return row_value_key_atom(v).value(); }

TEST(SortAtomOrder, CaseTable) {
  struct Case {
    const char* what;
    V a;
    V b;
    int expected;
  };
  // One above the largest int64, so this number exists only as UInt or Float.
  const uint64_t two63 = uint64_t{1} << 63;
  // The number rows catch comparisons that go through double. 2^53 + 1 has no double of its own
  // and would round to 9007199254740992, giving 0 instead of 1; the largest int64 would likewise
  // round up to 2^63 and seem equal to it. The rows between kinds use a large value of the lower
  // kind, such as 1e300 against an empty string, so that the kind and not the content must decide.
  Case cases[] = {
      {"1 = 1u", V::int64(1), V::uint64(1), 0},
      {"1 = 1.0", V::int64(1), V::float64(1.0), 0},
      {"-0.0 = 0", V::float64(-0.0), V::int64(0), 0},
      {"-1 < -0.5", V::int64(-1), V::float64(-0.5), -1},
      {"-0.5 < 0", V::float64(-0.5), V::uint64(0), -1},
      {"exact above 2^53", V::int64((int64_t{1} << 53) + 1), V::float64(9007199254740992.0), 1},
      {"i64 max < 2^63u", V::int64(std::numeric_limits<int64_t>::max()), V::uint64(two63), -1},
      {"i64 min < -2^62", V::int64(std::numeric_limits<int64_t>::min()), V::float64(-4.6e18), -1},
      {"tiny float > 0", V::float64(5e-324), V::int64(0), 1},
      {"false < true", V::boolean(false), V::boolean(true), -1},
      {"bool < number", V::boolean(true), V::int64(-5), -1},
      {"number < string", V::float64(1e300), str(""), -1},
      {"string < bytes of same bytes", str("a"), bytes("a"), -1},
      {"strings by bytes", str("ab"), str("b"), -1},
      {"prefix first", str("a"), str("ab"), -1},
      {"code point order", str("\xc3\xa9"), str("z"), 1},
      {"bytes < node", bytes("zz"), V::node(1), -1},
      {"node < edge", V::node(99), V::edge(1), -1},
      {"nodes by id", V::node(2), V::node(10), -1},
      {"hydrated fields ignored", V::node(NodeEntry{3, GraphNodeValue{.key = "x"}}), V::node(3), 0},
      {"edge < path", V::edge(99), path({1}, {}), -1},
      {"paths by hops first", path({9, 9}, {9}), path({1, 1, 1}, {1, 1}), -1},
      {"then node ids", path({1, 2}, {5}), path({1, 3}, {4}), -1},
      {"then edge ids", path({1, 2}, {5}), path({1, 2}, {4}), 1},
      {"path < list", path({1}, {}), list({}), -1},
      {"list < map", list({V::int64(1)}), map({}), -1},
      {"null last", V::null(), V::boolean(false), 1},
      {"null after map", V::null(), map({{"a", V::int64(1)}}), 1},
      {"null = null", V::null(), V::null(), 0},
      {"lists element-wise", list({V::int64(1), V::int64(2)}), list({V::int64(1), V::int64(3)}), -1},
      {"lists: shorter first", list({V::int64(1)}), list({V::int64(1), V::int64(0)}), -1},
      {"lists: null element last", list({V::int64(1), V::null()}), list({V::int64(1), V::int64(2)}), 1},
      {"lists: numbers across kinds", list({V::uint64(1), V::null()}), list({V::float64(1.0), V::null()}), 0},
      {"maps by key", map({{"a", V::int64(9)}}), map({{"b", V::int64(0)}}), -1},
      {"maps by value", map({{"a", V::int64(1)}}), map({{"a", V::int64(2)}}), -1},
      {"maps: fewer entries first", map({{"a", V::int64(1)}}), map({{"a", V::int64(1)}, {"b", V::null()}}), -1},
      {"nested", list({list({V::int64(1)}), str("x")}), list({list({V::int64(1)}), str("y")}), -1},
  };
  for (const Case& c : cases) {
    const CursorSortAtom a = key_atom(c.a);
    const CursorSortAtom b = key_atom(c.b);
    // The result is compared with exactly -1, 0 or 1, so a comparator that returned some other
    // negative or positive number would fail here.
    EXPECT_EQ(compare_sort_atoms(a, b), c.expected) << c.what;
    // Swapping the operands must flip the sign. Without this symmetry a sort using the comparator
    // would have undefined behaviour.
    EXPECT_EQ(compare_sort_atoms(b, a), -c.expected) << c.what;
    // Everything but lists and maps is an order value with the same atom.
    if (c.a.kind() != RowValueKind::List && c.a.kind() != RowValueKind::Map) {
      // Order atoms and key atoms have to be interchangeable for these kinds. This test asks for
      // identity, which is more than comparing as equal.
      EXPECT_TRUE(sort_atoms_identical(row_value_order_atom(c.a).value(), a)) << c.what;
    }
  }
}

TEST(SortAtomOrder, NumberKeysAreOneAtomPerValue) {
  const auto one = row_value_order_atom(V::int64(1)).value();
  EXPECT_EQ(one.as_number(), row_value_order_atom(V::uint64(1)).value().as_number());
  EXPECT_EQ(one.as_number(), row_value_order_atom(V::float64(1.0)).value().as_number());
  // The expected key of zero is a 1 in the first place and zeros in the rest. Negative zero has a
  // different bit pattern as a double, so it must be folded into this same key or equal numbers
  // would get two keys.
  NumericRangeSortKey zero{};
  zero[0] = 1;
  EXPECT_EQ(row_value_order_atom(V::float64(-0.0)).value().as_number(), zero);
  EXPECT_EQ(row_value_order_atom(V::int64(0)).value().as_number(), zero);
}

TEST(SortAtomOrder, RefusalsNameTheirContext) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string order = "invalid operation: graph row non-finite floats are not valid in order contexts";
  EXPECT_EQ(row_value_order_atom(V::float64(nan)).error().to_string(), order);
  EXPECT_EQ(row_value_order_atom(V::float64(-inf)).error().to_string(), order);
  // The NaN sits in a map inside a list, so the check has to reach nested values. Key atoms report
  // it with the same order-context message as a bare float does.
  EXPECT_EQ(row_value_key_atom(list({V::int64(1), map({{"a", V::float64(nan)}})})).error().to_string(), order);
  // An empty list is refused too: the kind decides, not the contents.
  EXPECT_EQ(row_value_order_atom(list({})).error().to_string(),
            "invalid operation: graph row list and map values are not orderable");
  EXPECT_EQ(row_value_order_atom(map({})).error().to_string(),
            "invalid operation: graph row list and map values are not orderable");
  // The same bad float gives another message when it comes through the canonical value path, and
  // the code checked below is Other instead of NotOrderable.
  EXPECT_EQ(build_canonical_value(list({V::float64(inf)})).error().to_string(),
            "invalid operation: graph pipeline non-finite floats are not valid in canonical keys");
  // Ordering refusals carry their code, by which a read reports them.
  EXPECT_TRUE(row_value_order_atom(V::float64(nan)).error().refuses(RefusalCode::NotOrderable));
  EXPECT_TRUE(row_value_order_atom(map({})).error().refuses(RefusalCode::NotOrderable));
  EXPECT_EQ(build_canonical_value(list({V::float64(inf)})).error().refusal(), RefusalCode::Other);
  // The same list is a key atom and a canonical value.
  EXPECT_EQ(key_atom(list({V::int64(1)})).kind(), SortAtomKind::List);
  // UInt 1 and Float 1.0 must become one canonical value even inside a list, since a key that kept
  // the numeric kind would tell equal rows apart.
  EXPECT_TRUE(sort_atoms_identical(build_canonical_value(list({V::uint64(1)})).value(),
                                   build_canonical_value(list({V::float64(1.0)})).value()));
}

// Wraps the integer 1 in the given number of lists, working from the inside out: 0 gives the bare
// integer, 2 gives [[1]].
V nested_list(size_t levels) {
  V v = V::int64(1);
  for (size_t i = 0; i < levels; ++i) {
    V::List l;
    // Pushing a moved value matters for the deep test. A braced initializer list would copy its
    // element, so every step would copy the whole nest built so far.
    l.push_back(std::move(v));
    v = V::list(std::move(l));
  }
  return v;
}

TEST(SortAtomOrder, NestingCap) {
  // The cap itself is still accepted and one level more is refused, so these lines fix the
  // boundary on both sides for both conversions.
  EXPECT_TRUE(row_value_key_atom(nested_list(kMaxRequestNesting)));
  EXPECT_TRUE(build_canonical_value(nested_list(kMaxRequestNesting)));
  const std::string refused = "invalid operation: graph row value nests deeper than 64 levels";
  EXPECT_EQ(row_value_key_atom(nested_list(kMaxRequestNesting + 1)).error().to_string(), refused);
  EXPECT_EQ(build_canonical_value(nested_list(kMaxRequestNesting + 1)).error().to_string(), refused);
  // The same nest that passes as a plain value is refused as a map entry, so the entry counts as a
  // level of its own.
  EXPECT_EQ(map_entry_key_atom("k", nested_list(kMaxRequestNesting)).error().to_string(), refused);
}

// Deep values are built, copied, compared, refused and dropped without
// recursion: run in a child, which must exit normally.
TEST(SortAtomOrder, HundredThousandLevelsNeverOverflowTheStack) {
  // A stack overflow kills the whole process, so the work runs in a child and the parent only
  // reads how it ended.
  pid_t pid = fork();
  if (pid == 0) {
    // Turns a hang into a death by signal, which the parent reports as a failure after two minutes
    // at most.
    alarm(120);
    constexpr size_t kLevels = 100000;
    V deep = nested_list(kLevels);
    V copy = deep;
    // All three conversions must refuse, the first two for depth and the last because a list is
    // not orderable. Refusing must not walk down all 100000 levels by recursion either.
    bool ok = !row_value_key_atom(copy) && !build_canonical_value(deep) && !row_value_order_atom(deep);
    // Atoms and graph values as deep, through lists, maps and node props.
    CursorSortAtom a = CursorSortAtom::null();
    // Even steps wrap the atom in a list and odd steps in a map, so traversal has to alternate
    // between the two containers all the way down to the null atom.
    for (size_t i = 0; i < kLevels; ++i) {
      if (i % 2) {
        SortAtomMap m;
        m.emplace_back("k", std::move(a));
        a = CursorSortAtom::map(std::move(m));
      } else {
        SortAtomList l;
        l.push_back(std::move(a));
        a = CursorSortAtom::list(std::move(l));
      }
    }
    CursorSortAtom b = a;
    ok = ok && compare_sort_atoms(a, b) == 0 && sort_atoms_identical(b, a);
    GraphValue g = GraphValue::int64(1);
    // Each round adds two containers, a list and a node whose property p holds it, so the graph
    // value also nests through node properties.
    for (size_t i = 0; i < kLevels; ++i) {
      GraphNodeValue n;
      n.props.emplace();
      GraphValue::List l;
      l.push_back(std::move(g));
      n.props->emplace("p", GraphValue::list(std::move(l)));
      g = GraphValue::node(std::move(n));
    }
    // A copy goes into the holder and g keeps its own nest, so copying a deep graph value is
    // exercised as well as moving one.
    GraphValue g2 = g;
    GraphNodeValue holder;
    holder.props.emplace();
    holder.props->emplace("p", std::move(g2));
    V with_nodes = V::node(NodeEntry{1, std::move(holder)});
    V with_nodes_copy = with_nodes;
    // Status 3 means a wrong result, as opposed to a death by signal. Using _exit keeps the child
    // from running the exit handlers and flushing the output buffers it inherited from the parent.
    _exit(ok ? 0 : 3);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // This must come before the status check, because WEXITSTATUS has a meaning only for a child
  // that exited normally.
  ASSERT_TRUE(WIFEXITED(status)) << "child died with signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SortAtomOrder, CopiesAreDeep) {
  GraphNodeValue n;
  n.id = 4;
  n.props.emplace();
  n.props->emplace("a", GraphValue::list({GraphValue::string("x")}));
  V original = list({V::node(NodeEntry{4, n}), map({{"k", str("v")}})});
  V copy = clone_row_value(original);
  // Index 9 picks the node alternative of the row value's variant, so reordering the alternatives
  // breaks this line. The list lies behind the node's properties, where a clone that shared the
  // node would empty the original's list too.
  std::get<GraphValue::List>(std::get<9>(copy.as_list()[0].v).node->props->find("a")->second.v).clear();
  copy.as_list()[1].as_map().clear();
  const auto& kept = std::get<9>(original.as_list()[0].v).node->props->find("a")->second;
  EXPECT_EQ(std::get<GraphValue::List>(kept.v).size(), 1u);
  EXPECT_EQ(original.as_list()[1].as_map().size(), 1u);
}

// --- ORDER BY against a brute-force sort ---

// The model of one ORDER BY value: null, an integer (written as Int, UInt or
// Float at random) or a text.
struct ModelValue {
  // Only the field that fits the kind is read, n for numbers and s for texts; the random rows fill
  // both regardless.
  int kind;  // 0 null, 1 number, 2 text
  int64_t n;
  std::string s;
};

// Equal model numbers may come out as different numeric kinds, so the sort has to treat them as
// ties. Negative numbers have no UInt form and fall back to Int; the model's small integers
// convert to double exactly.
V to_row_value(const ModelValue& m, std::mt19937& rng) {
  if (m.kind == 0) return V::null();
  if (m.kind == 2) return str(m.s);
  switch (rng() % 3) {
    case 0: return V::int64(m.n);
    case 1:
      if (m.n >= 0) return V::uint64(static_cast<uint64_t>(m.n));
      return V::int64(m.n);
    default: return V::float64(static_cast<double>(m.n));
  }
}

struct ModelRow {
  std::vector<ModelValue> items;
  uint64_t id;  // the logical row key: one node id
};

// Nulls last in both directions, numbers before texts, descending reverses;
// ties by id ascending.
bool model_less(const ModelRow& a, const ModelRow& b, const std::vector<bool>& desc) {
  for (size_t i = 0; i < desc.size(); ++i) {
    const ModelValue& x = a.items[i];
    const ModelValue& y = b.items[i];
    // Nulls are settled before the direction is applied, which is what keeps them last under Desc.
    // With x = 5 and y = null the result is true in both directions; two nulls move on to the next
    // item.
    if (x.kind == 0 || y.kind == 0) {
      if (x.kind != y.kind) return y.kind == 0;
      continue;
    }
    int r = 0;
    if (x.kind != y.kind) {
      r = x.kind < y.kind ? -1 : 1;
    } else if (x.kind == 1) {
      r = x.n < y.n ? -1 : (x.n > y.n ? 1 : 0);
    } else {
      r = x.s < y.s ? -1 : (x.s > y.s ? 1 : 0);
    }
    if (desc[i]) r = -r;
    if (r != 0) return r < 0;
  }
  // Rows with equal items and equal ids are less in neither direction, as a strict weak ordering
  // requires.
  return a.id < b.id;
}

TEST(OrderByRows, MatchesBruteForceSort) {
  // A fixed seed makes a failing round repeat on the next run.
  std::mt19937 rng(58);
  for (int round = 0; round < 40; ++round) {
    // Gives 0, 1 or 2 ORDER BY items. With 0 items the row key alone decides the order.
    const size_t n_items = rng() % 3;
    std::vector<bool> desc(n_items);
    for (size_t i = 0; i < n_items; ++i) desc[i] = rng() % 2;
    std::vector<ModelRow> model;
    const size_t n_rows = 1 + rng() % 60;
    for (size_t r = 0; r < n_rows; ++r) {
      ModelRow row;
      row.id = rng() % 1000000;  // may repeat: equal keys compare equal
      for (size_t i = 0; i < n_items; ++i) {
        // About a fifth of the items are null, a fifth are texts and the rest are numbers.
        const int kind = static_cast<int>(rng() % 5 == 0 ? 0 : (rng() % 4 == 0 ? 2 : 1));
        // Numbers run from -3 to 3 and texts are a, b or c, so ties are common and later items and
        // ids get to decide. The cast comes before the subtraction because the generator's result
        // is unsigned and would wrap below zero.
        row.items.push_back({kind, static_cast<int64_t>(rng() % 7) - 3, std::string(1, static_cast<char>('a' + rng() % 3))});
      }
      model.push_back(std::move(row));
    }
    struct Row {
      std::vector<CursorSortAtom> order;
      std::vector<CursorSortAtom> key;
      size_t model_index;
    };
    std::vector<Row> rows;
    for (size_t r = 0; r < model.size(); ++r) {
      Row row{{}, {CursorSortAtom::node_id(model[r].id)}, r};
      for (const auto& item : model[r].items) row.order.push_back(row_value_order_atom(to_row_value(item, rng)).value());
      rows.push_back(std::move(row));
    }
    std::vector<GraphOrderDirection> directions(n_items);
    for (size_t i = 0; i < n_items; ++i) directions[i] = desc[i] ? GraphOrderDirection::Desc : GraphOrderDirection::Asc;
    // Both sorts have to be stable. Two rows can agree on every item and id, and only keeping
    // their input order makes the two lists of indexes comparable.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
      return compare_order_keys(a.order, a.key, b.order, b.key, directions) < 0;
    });
    std::vector<size_t> expected(model.size());
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::stable_sort(expected.begin(), expected.end(),
                     [&](size_t a, size_t b) { return model_less(model[a], model[b], desc); });
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].model_index, expected[i]) << "round " << round << " position " << i;
    }
  }
}

TEST(OrderByRows, TiesBreakAscendingByKeyAndKeysWithNulls) {
  const auto five = row_value_order_atom(V::int64(5)).value();
  std::vector<CursorSortAtom> a_order{five}, b_order{five};
  std::vector<CursorSortAtom> a_key{CursorSortAtom::node_id(1)}, b_key{CursorSortAtom::node_id(2)};
  const GraphOrderDirection desc[] = {GraphOrderDirection::Desc};
  // The order items tie, and the key 1 still comes before 2 although the direction is Desc:
  // directions apply to the order items and not to the key.
  EXPECT_EQ(compare_order_keys(a_order, a_key, b_order, b_key, desc), -1);
  // A null key atom (an optional slot left unmatched) sorts after a bound id.
  std::vector<CursorSortAtom> null_key{CursorSortAtom::null()};
  EXPECT_EQ(compare_order_keys(a_order, null_key, b_order, b_key, desc), 1);
  // Shorter key first; equal keys compare equal.
  std::vector<CursorSortAtom> long_key{CursorSortAtom::node_id(1), CursorSortAtom::edge_id(0)};
  // a_key is a prefix of long_key, so length decides after the common node id.
  EXPECT_EQ(compare_order_keys(a_order, a_key, b_order, long_key, desc), -1);
  EXPECT_EQ(compare_order_keys(a_order, a_key, a_order, a_key, desc), 0);
}

}  // namespace sort_atom_test
}  // namespace velstrand::query
