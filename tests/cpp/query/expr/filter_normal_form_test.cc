// The normal form of filter trees on both sides: trees that differ only in
// the order, nesting or repetition of their children normalize to one
// identical tree; unsatisfiable conjunctions fold to AlwaysFalse; refusals
// come in their documented order; depth is capped for trees of any depth;
// and node label filters resolve with their one-label id and warning.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/view/label_catalog.h"
#include "query/expr/filter_builders.h"
#include "query/expr/filter_common.h"
#include "query/expr/filter_expr.h"
#include "query/expr/node_label_filter.h"
#include "util/byte_order.h"

namespace velstrand::query {
namespace filter_normal_form_test {

using K = FilterKind;
using namespace filter_builders;

// Two digits a byte, high half first: 0x3a gives 3a. The fixed width keeps different keys from
// reading alike.
std::string hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {digits[c >> 4], digits[c & 15]};
  return s;
}

// The tag is needed because the canonical key is the same for numerically equal values: integer 1
// and float 1.0 differ in the tag alone.
std::string value_text(const PropValue& v) {
  return std::to_string(static_cast<int>(v.tag())) + ":" + hex(canonical_value_key(v));
}

template <typename T>
std::string opt_text(const std::optional<T>& v) {
  // A lone dash stands for an absent bound and cannot be mistaken for a number, negative ones
  // included.
  return v ? std::to_string(*v) : "-";
}

std::string bound_text(const std::optional<ValueBound>& b) {
  // A round bracket marks an exclusive bound and a square one an inclusive bound, so ranges that
  // differ just in that give different text.
  return b ? fmt::format("{}{}", b->exclusive ? "(" : "[", value_text(b->value)) : "-";
}

// Every field of every node, so that two dumps agree only for identical
// trees (the value's variant included, which predicate keys leave out).
std::string dump(const FilterExpr& f) {
  std::string s = fmt::format("{{{} '{}'", static_cast<int>(f.kind), f.key);
  for (const std::string& k : f.keys) s += " k:" + k;
  if (f.kind == K::PropertyEquals) s += " v:" + value_text(f.value);
  for (const PropValue& v : f.values) s += " v:" + value_text(v);
  // The keys are dumped beside the values, so a tree with right values but wrong or missing search
  // keys does not pass as identical.
  for (const Bytes& k : f.value_keys) s += " vk:" + hex(k);
  s += fmt::format(" {} {} {} {} {} {} {} {} {} {}{}", bound_text(f.lower), bound_text(f.upper), opt_text(f.id_lower),
                   opt_text(f.id_upper), opt_text(f.ms_lower), opt_text(f.ms_upper), std::to_string(f.epoch_ms),
                   opt_text(f.weight_lower), opt_text(f.weight_upper), f.lower_inclusive ? "i" : "e",
                   f.upper_inclusive ? "i" : "e");
  // Recurses once per level, so it must be given shallow trees. Its callers pass trees that came
  // out of normalization or simplification, which are within the depth cap.
  for (const FilterExpr& c : f.children) s += fmt::format(" {}", dump(c));
  return s + "}";
}

// The dump of the normalized tree, or the error message.
std::string normal(const FilterExpr& f, FilterSide side) {
  // A dump starts with a brace and a refusal with the word error, so callers can tell them apart
  // by the start of the string.
  auto r = normalize_filter(f, side);
  return r ? dump(*r) : "error: " + r.error().message();
}

TEST(FilterNormalForm, PermutedFlattenedAndRepeatedChildrenGiveOneTree) {
  const FilterExpr a = eq("a", 1);
  const FilterExpr b = leaf(K::PropertyExists, "b");
  const FilterExpr c = range("c", inc(1), exc(9));
  const FilterExpr d = in("d", {PropValue::int64(3), PropValue::string("s"), PropValue::int64(1)});
  // The same three values as in d, in another order and with 3 repeated.
  const FilterExpr d_again = in("d", {PropValue::int64(1), PropValue::int64(3), PropValue::string("s"),
                                      PropValue::int64(3)});
  // No value equals both 1 and 2, so this folds to AlwaysFalse, and its negation to AlwaysTrue.
  // The cases use it to put constants among real children.
  const FilterExpr contradiction = op(K::And, {eq("z", 1), eq("z", 2)});
  struct Case {
    const char* name;
    FilterSide side;
    FilterExpr left, right;
  };
  // Both sides of a case must dump alike. In the nested And, the right side flattens to c, b, a,
  // a, c, and sorting and dropping repeats leaves the same three children as on the left. An
  // Exists beside an equality on the same property goes because the equality already needs the
  // property.
  const Case cases[] = {
      {"and permuted", FilterSide::Node, op(K::And, {a, b, c, d}), op(K::And, {d, c, b, a})},
      {"and nested and repeated", FilterSide::Node, op(K::And, {a, b, c}),
       op(K::And, {op(K::And, {c, op(K::And, {b, a})}), a, c})},
      {"or nested and repeated", FilterSide::Node, op(K::Or, {a, b, d}),
       op(K::Or, {d, op(K::Or, {op(K::Or, {b}), a, d}), b})},
      {"in values permuted", FilterSide::Node, d, d_again},
      {"key lists", FilterSide::Node, op(K::Or, {keys({"b", "a"}), leaf(K::KeyEquals, "k")}),
       op(K::Or, {leaf(K::KeyEquals, "k"), keys({"a", "b", "a"}), leaf(K::KeyEquals, "k")})},
      {"double negation", FilterSide::Node, negate(negate(op(K::And, {a, c}))), op(K::And, {c, a})},
      {"false children of an or go", FilterSide::Node, op(K::Or, {a, contradiction, op(K::And, {contradiction})}), a},
      {"true children of an and go", FilterSide::Node, op(K::And, {negate(contradiction), a, negate(contradiction)}),
       a},
      {"exists beside an equality goes", FilterSide::Node, op(K::And, {leaf(K::PropertyExists, "a"), a}), a},
      {"edge and", FilterSide::Edge, op(K::And, {valid_at(3), weight(1.0f, std::nullopt), a}),
       op(K::And, {a, op(K::And, {weight(1.0f, std::nullopt), valid_at(3)}), valid_at(3), a})},
      {"edge empty in", FilterSide::Edge, op(K::Or, {in("x", {}), leaf(K::PropertyExists, "x")}),
       leaf(K::PropertyExists, "x")},
      {"edge or of ands", FilterSide::Edge, op(K::Or, {op(K::And, {a, valid_at(1)}), b}),
       op(K::Or, {b, op(K::And, {valid_at(1), a}), op(K::Or, {b})})},
  };
  for (const Case& t : cases) {
    const std::string left = normal(t.left, t.side);
    // Searching backwards from position 0 tests whether the text starts with error. Without this
    // check, two trees refused with the same message would count as equal.
    EXPECT_EQ(left.rfind("error", 0), std::string::npos) << t.name << ": " << left;
    EXPECT_EQ(left, normal(t.right, t.side)) << t.name;
  }
}

// Many children in many orders, with duplicates, give one tree.
TEST(FilterNormalForm, ShuffledWideTreesAgree) {
  std::vector<FilterExpr> kids;
  for (int i = 0; i < 200; ++i) {
    const std::string name = fmt::format("p{}", i);
    // The number in the name gives each child its own property, so no two children contradict or
    // cover one another and all 200 must survive. The Or tests two different properties for the
    // same reason.
    switch (i % 4) {
      case 0: kids.push_back(eq(name, i)); break;
      case 1: kids.push_back(range(name + "r", inc(i), std::nullopt)); break;
      case 2: kids.push_back(leaf(K::PropertyMissing, name + "m")); break;
      default: kids.push_back(op(K::Or, {eq(name + "o", i), leaf(K::PropertyExists, name)})); break;
    }
  }
  const std::string first = normal(op(K::And, kids), FilterSide::Node);
  ASSERT_EQ(first.rfind("error", 0), std::string::npos) << first;
  // A fixed seed makes the generator give the same numbers on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(58);
  for (int round = 0; round < 5; ++round) {
    std::vector<FilterExpr> shuffled = kids;
    // Adds 40 repeats for 240 children in all. The split below leaves 120 at the top and puts 120
    // into an inner And, so a repeat may end up on another level than its twin and is found only
    // after flattening.
    shuffled.insert(shuffled.end(), kids.begin(), kids.begin() + 40);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    // Half of them one And deeper.
    std::vector<FilterExpr> inner(shuffled.begin() + shuffled.size() / 2, shuffled.end());
    // The second half must have been copied into inner before this cuts it off.
    shuffled.resize(shuffled.size() / 2);
    shuffled.push_back(op(K::And, std::move(inner)));
    EXPECT_EQ(normal(op(K::And, shuffled), FilterSide::Node), first) << round;
  }
}

// The children's order is the bytewise order of their keys, first of equal
// keys kept, for keys that share prefixes, end early, hold zero bytes where
// a shorter key ends, and differ in more than eight positions.
TEST(FilterNormalForm, ChildrenSortByTheirWholeKeys) {
  // The index tells which of several equal keys was kept, which the key alone cannot show.
  struct Item {
    Bytes key;
    size_t index;
  };
  std::mt19937 rng(58);
  for (int round = 0; round < 200; ++round) {
    std::vector<Item> items;
    const size_t n = 1 + rng() % 40;
    // Zero is possible and makes all keys of the round identical, so that a single item, the
    // first, must remain.
    const size_t width = rng() % 24;
    for (size_t i = 0; i < n; ++i) {
      // All keys share these three bytes and go on for up to 23 more, so some pairs first differ
      // far into the key and some keys are prefixes of others.
      Bytes key = {0x07, 0x00, 0x03};
      const size_t len = width == 0 ? 0 : rng() % (width + 1);
      // Bytes come from 0 to 3 and about half of them are zero: a third outright, and a quarter of
      // the rest. That makes duplicates and long shared beginnings frequent, and puts zeros where
      // a shorter key has already ended.
      for (size_t b = 0; b < len; ++b) key.push_back(static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng() % 4));
      items.push_back({std::move(key), i});
    }
    if (round % 2 == 0) {  // some keys already in order, some input fully ascending
      std::sort(items.begin(), items.end(),
                [](const Item& a, const Item& b) { return compare_bytes(a.key, b.key) < 0; });
      // The sort above may swap items with equal keys. Numbering them again makes the index mean
      // the position in this input, which is what the first of equal keys refers to.
      for (size_t i = 0; i < items.size(); ++i) items[i].index = i;
    }
    std::vector<Item> want = items;
    // The reference answer: a stable sort keeps equal keys in input order, and unique then keeps
    // the first of each run.
    std::stable_sort(want.begin(), want.end(),
                     [](const Item& a, const Item& b) { return compare_bytes(a.key, b.key) < 0; });
    want.erase(std::unique(want.begin(), want.end(), [](const Item& a, const Item& b) { return a.key == b.key; }),
               want.end());
    const std::vector<Item> got = sort_dedup_by_key(
        std::move(items), [](Bytes& out, const Item& it) { out.insert(out.end(), it.key.begin(), it.key.end()); });
    // Stops the test on a size mismatch, because the loop indexes both lists.
    ASSERT_EQ(got.size(), want.size()) << round;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].index, want[i].index) << round << " at " << i;
  }
}

TEST(FilterNormalForm, FirstOfNumericallyEqualDuplicatesStays) {
  // Reads the value at the root, so it relies on the And having folded to a single equality.
  auto tag_of = [](const FilterExpr& f) { return normalize_node_filter(f).value().value.tag(); };
  // Integer 1 and float 1.0 are duplicates, and the earlier one stays. Swapping them changes the
  // variant that survives, so order does show in the result here, though not in what the filter
  // matches.
  EXPECT_EQ(tag_of(op(K::And, {eq("x", 1), eq("x", PropValue::float64(1.0))})), PropTag::Int);
  EXPECT_EQ(tag_of(op(K::And, {eq("x", PropValue::float64(1.0)), eq("x", 1)})), PropTag::Float);
  // Float 3.0 repeats integer 3 and goes, then sorting puts 1 before 3. Position 1 therefore holds
  // the 3, and its integer tag shows that the first copy was kept.
  FilterExpr n = normalize_node_filter(in("x", {PropValue::int64(3), PropValue::int64(1), PropValue::float64(3.0)}))
                     .value();
  ASSERT_EQ(n.values.size(), 2u);
  EXPECT_EQ(n.values[1].tag(), PropTag::Int);
  // The keys run parallel to the values: the key at a position belongs to the value at that
  // position.
  ASSERT_EQ(n.value_keys.size(), 2u);
  EXPECT_EQ(n.value_keys[0], canonical_value_key(PropValue::int64(1)));
}

TEST(FilterNormalForm, UnsatisfiableConjunctionsFoldToAlwaysFalse) {
  const PropValue s = PropValue::string("s");
  struct Case {
    const char* name;
    FilterExpr filter;
    bool node_false;  // else it stays a conjunction of its children
    // Kept apart from the node answer because the sides differ in one case: a value list beside
    // Missing folds on the edge side and stays an And on the node side.
    bool edge_false;
  };
  // Numbers on the boundary decide most cases. Ranges from 5 up and up to 5 share the value 5 if
  // both ends are closed and nothing if one is open. Of the list 1, 3 the range above 2 still
  // admits 3, so that And stays; of the list 1, 2 it admits neither, so that one folds. A string
  // equality can never lie within a numeric range.
  const Case cases[] = {
      {"two equalities", op(K::And, {eq("x", 1), eq("x", 2)}), true, true},
      {"equalities one level apart", op(K::And, {eq("x", 1), op(K::And, {eq("y", 1), eq("x", 2)})}), true, true},
      {"disjoint ranges", op(K::And, {range("x", inc(10), std::nullopt), range("x", std::nullopt, exc(5))}), true,
       true},
      {"ranges touching exclusively", op(K::And, {range("x", exc(5), std::nullopt), range("x", std::nullopt, inc(5))}),
       true, true},
      {"ranges touching inclusively", op(K::And, {range("x", inc(5), std::nullopt), range("x", std::nullopt, inc(5))}),
       false, false},
      {"equality outside a range", op(K::And, {eq("x", 5), range("x", exc(5), std::nullopt)}), true, true},
      {"equality on a range's edge", op(K::And, {eq("x", 5), range("x", inc(5), std::nullopt)}), false, false},
      {"string equality beside a range", op(K::And, {eq("x", s), range("x", inc(0), std::nullopt)}), true, true},
      {"in lists that share nothing",
       op(K::And, {in("x", {PropValue::int64(1), PropValue::int64(2)}), in("x", {PropValue::int64(3), s})}), true,
       true},
      {"in lists that share a value",
       op(K::And, {in("x", {PropValue::int64(1), PropValue::int64(2)}), in("x", {PropValue::float64(2.0), s})}),
       false, false},
      {"in list without the equality", op(K::And, {eq("x", 3), in("x", {PropValue::int64(1), PropValue::int64(2)})}),
       true, true},
      {"in list outside a range",
       op(K::And, {in("x", {PropValue::int64(1), PropValue::int64(2)}), range("x", exc(2), std::nullopt)}), true,
       true},
      {"in list partly inside a range",
       op(K::And, {in("x", {PropValue::int64(1), PropValue::int64(3)}), range("x", exc(2), std::nullopt)}), false,
       false},
      {"exists and missing", op(K::And, {leaf(K::PropertyExists), leaf(K::PropertyMissing)}), true, true},
      {"equality beside not exists", op(K::And, {eq("x", 1), negate(leaf(K::PropertyExists))}), true, true},
      {"in beside missing", op(K::And, {in("x", {PropValue::int64(1), PropValue::int64(2)}),
                                        leaf(K::PropertyMissing)}),
       false, true},
      {"id ranges apart", op(K::And, {ids(1, 5), ids(6, std::nullopt)}), true, true},
      {"id ranges meeting on an open end", op(K::And, {ids(std::nullopt, 5, true, false), ids(5, 9)}), true, true},
      {"id ranges meeting on closed ends", op(K::And, {ids(1, 5), ids(5, 9)}), false, false},
      {"an or of contradictions",
       op(K::Or, {op(K::And, {eq("x", 1), eq("x", 2)}), op(K::And, {eq("y", 1), eq("y", 2)})}),
       true, true},
  };
  for (const Case& c : cases) {
    for (FilterSide side : {FilterSide::Node, FilterSide::Edge}) {
      auto r = normalize_filter(c.filter, side);
      // A refusal must end the test here, since the kind is read from the result below.
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      const bool want_false = side == FilterSide::Node ? c.node_false : c.edge_false;
      // A conjunction that can be satisfied stays an And: two ranges meeting at 5 are not
      // rewritten as an equality with 5.
      EXPECT_EQ(r->kind, want_false ? K::AlwaysFalse : K::And)
          << c.name << (side == FilterSide::Node ? " node" : " edge");
    }
  }
}

// Each refusal with its text; where a tree holds several faults, the one
// checked first.
TEST(FilterNormalForm, RefusalsComeInTheirOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // No bounds are set on this and the next two, so each is refused for lacking one; the text names
  // the side and the field.
  FilterExpr updated = leaf(K::UpdatedAtRange, "");
  FilterExpr created = leaf(K::CreatedAtRange, "");
  FilterExpr valid_to = leaf(K::ValidToRange, "");
  FilterExpr bad_key = leaf(K::KeyEquals, "");
  FilterExpr nameless = leaf(K::PropertyExists, "");
  FilterExpr weight_nan_lower = weight(nan, std::nullopt);
  FilterExpr weight_nan_upper = weight(1.0f, nan);
  FilterExpr weight_none = weight(std::nullopt, std::nullopt);
  // The lower end is absent and the upper one is NaN. The expected text is the one about NaN, so a
  // NaN end is not treated as an absent one.
  FilterExpr weight_nan_only_upper = weight(std::nullopt, nan);
  // The negated contradiction folds to AlwaysTrue, which is enough to decide an Or.
  FilterExpr lone_true = negate(op(K::And, {eq("z", 1), eq("z", 2)}));
  struct Case {
    const char* name;
    FilterSide side;
    FilterExpr filter;
    std::string want;  // the message, or "" for an accepted tree
  };
  // Within a leaf the property name is checked before the list or the bounds, and the lower bound
  // before the upper one. Children are taken from left to right until one decides the result:
  // ids(7, 3) holds no id, so an And starting with it is accepted as false and the bad key after
  // it is not reported. With the two swapped, the bad key is refused.
  const Case cases[] = {
      {"id range", FilterSide::Node, ids(std::nullopt, std::nullopt),
       "node id range filters require at least one bound"},
      {"edge id range", FilterSide::Edge, ids(std::nullopt, std::nullopt),
       "edge id range filters require at least one bound"},
      {"created-at", FilterSide::Node, created, "node created-at range filters require at least one bound"},
      {"edge created-at", FilterSide::Edge, created, "edge created-at range filters require at least one bound"},
      {"updated-at", FilterSide::Node, updated, "updated-at range filters require at least one bound"},
      {"edge updated-at", FilterSide::Edge, updated, "edge updated-at range filters require at least one bound"},
      {"edge valid-to", FilterSide::Edge, valid_to, "edge valid-to range filters require at least one bound"},
      {"key equals", FilterSide::Node, bad_key, "node key equals filters require a non-empty key"},
      {"key in empty", FilterSide::Node, keys({}), "node key in filters must contain at least one value"},
      {"key in empty key", FilterSide::Node, keys({"a", ""}), "node key in filters require non-empty keys"},
      {"weight nan lower alone", FilterSide::Node, weight_nan_lower, "node weight range bounds must not be NaN"},
      {"weight nan upper", FilterSide::Edge, weight_nan_upper, "edge weight range bounds must not be NaN"},
      {"weight nan upper alone", FilterSide::Node, weight_nan_only_upper, "node weight range bounds must not be NaN"},
      {"weight no bound", FilterSide::Edge, weight_none, "edge weight range filters require at least one bound"},
      {"in: the name before the list", FilterSide::Node, in("", {}),
       "property in filter property key must be non-empty"},
      {"in empty list", FilterSide::Node, in("x", {}), "property in filters must contain at least one value"},
      {"edge in: the name", FilterSide::Edge, in("", {}), "edge property in filter property key must be non-empty"},
      {"range: the name first", FilterSide::Edge, range("", std::nullopt, std::nullopt),
       "edge property range filter property key must be non-empty"},
      {"range without bounds", FilterSide::Node, range("x", std::nullopt, std::nullopt),
       "range query requires at least one finite numeric bound"},
      {"range: a bad lower bound before a bad upper one", FilterSide::Node,
       range("x", ValueBound{PropValue::string("a"), false}, ValueBound{PropValue::float64(NAN), false}),
       "range bound must be a finite numeric scalar"},
      {"range: infinite bound", FilterSide::Node,
       range("x", std::nullopt, ValueBound{PropValue::float64(INFINITY), false}),
       "non-finite float is not valid for numeric range bounds"},
      {"and: the first fault", FilterSide::Node, op(K::And, {eq("a", 1), bad_key, nameless}),
       "node key equals filters require a non-empty key"},
      {"and: false before a fault", FilterSide::Node, op(K::And, {ids(7, 3), bad_key}), ""},
      {"and: a fault before false", FilterSide::Node, op(K::And, {bad_key, ids(7, 3)}),
       "node key equals filters require a non-empty key"},
      {"or: true before a fault", FilterSide::Edge, op(K::Or, {lone_true, nameless}), ""},
      {"or: a fault before true", FilterSide::Edge, op(K::Or, {nameless, lone_true}),
       "edge property exists filter property key must be non-empty"},
      {"not passes its child's fault", FilterSide::Node, negate(bad_key),
       "node key equals filters require a non-empty key"},
      {"empty and", FilterSide::Node, op(K::And, {}), "and filters must contain at least one child"},
      {"empty edge or", FilterSide::Edge, op(K::Or, {}), "edge or filters must contain at least one child"},
  };
  for (const Case& c : cases) {
    auto r = normalize_filter(c.filter, c.side);
    if (c.want.empty()) {
      // The message is streamed only if the expectation fails, so the error of an accepted tree is
      // not read. The continue below skips the error checks for the same reason.
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidOperation) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// A chain of `levels` Nots over a leaf: depth levels + 1. Built by moves,
// so that building takes no stack per level either.
FilterExpr not_chain(size_t levels) {
  FilterExpr f = leaf(K::PropertyExists);
  for (size_t i = 0; i < levels; ++i) f = negate(std::move(f));
  return f;
}

// Each round wraps the chain so far in a new And, giving levels + 1 levels in all. The chain is
// the last child at each level, which the walk in the test for very deep trees relies on.
FilterExpr and_chain(size_t levels) {
  FilterExpr f = eq("x", 1);
  for (size_t i = 0; i < levels; ++i) {
    // The names repeat after three, but each asks for the value 1, so the levels agree with each
    // other and no contradiction folds the tree.
    FilterExpr g = op(K::And, {eq(fmt::format("y{}", i % 3), 1)});
    // Added by a move after the And is built; in the braced list above, the whole chain would be
    // copied on each round.
    g.children.push_back(std::move(f));
    f = std::move(g);
  }
  return f;
}

TEST(FilterNormalForm, DepthIsCappedAtEveryEntry) {
  for (FilterSide side : {FilterSide::Node, FilterSide::Edge}) {
    const std::string refusal =
        fmt::format("{} filter nests deeper than 64 levels", side == FilterSide::Node ? "node" : "edge");
    // The leaf counts as a level, so one link less than the cap gives a tree of exactly 64 levels,
    // the deepest one accepted.
    EXPECT_TRUE(normalize_filter(not_chain(kMaxFilterDepth - 1), side));
    EXPECT_TRUE(normalize_filter(and_chain(kMaxFilterDepth - 1), side));
    EXPECT_TRUE(check_filter_depth(and_chain(kMaxFilterDepth - 1), side));
    // One more link makes 65 levels. Both chains must be refused, including the Nots, which would
    // otherwise cancel down to almost nothing.
    for (const FilterExpr& deep : {not_chain(kMaxFilterDepth), and_chain(kMaxFilterDepth)}) {
      auto r = normalize_filter(deep, side);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidOperation);
      EXPECT_EQ(r.error().message(), refusal);
      // The separate depth check must give the same text as normalization, so a caller sees one
      // refusal whichever runs first.
      EXPECT_EQ(check_filter_depth(deep, side).error().message(), refusal);
    }
  }
  // An And handed over as children counts its own level.
  std::vector<FilterExpr> kids;
  // 62 Nots and a leaf make 63 levels, and the implied And makes 64, which still passes. One more
  // Not below takes it to 65.
  kids.push_back(not_chain(kMaxFilterDepth - 2));
  EXPECT_TRUE(normalize_node_and(kids));
  kids[0] = not_chain(kMaxFilterDepth - 1);
  EXPECT_EQ(normalize_node_and(kids).error().message(), "node filter nests deeper than 64 levels");
  // A conjunction of "normalized" children from an engine caller.
  std::vector<FilterExpr> edge_kids;
  edge_kids.push_back(valid_at(1));
  // This child is too deep on its own. It is measured all the same and not taken at the caller's
  // word.
  edge_kids.push_back(not_chain(kMaxFilterDepth));
  EXPECT_EQ(simplify_edge_conjunction(std::move(edge_kids)).error().message(),
            "edge filter nests deeper than 64 levels");
}

// A tree far past the cap is refused, walked, copied and destroyed without
// recursion: each would overflow the stack otherwise.
TEST(FilterNormalForm, HundredThousandLevelsAreRefusedCleanly) {
  constexpr size_t kLevels = 100000;
  FilterExpr deep = and_chain(kLevels);
  EXPECT_EQ(normalize_node_filter(deep).error().message(), "node filter nests deeper than 64 levels");
  EXPECT_EQ(normalize_edge_filter(deep).error().message(), "edge filter nests deeper than 64 levels");
  EXPECT_FALSE(check_filter_depth(deep, FilterSide::Node));
  // Keys are collected from the outside in, each where it is first met. The outermost level was
  // built last, with i at 99999, which leaves remainder 0 and so y0; the next ones in leave 2 and
  // 1, and x sits in the innermost leaf.
  EXPECT_EQ(collect_filter_property_keys(deep), (std::vector<std::string>{"y0", "y2", "y1", "x"}));
  EXPECT_FALSE(filter_has_created_at_range(deep));
  std::vector<FilterExpr> one;
  one.push_back(deep);  // a copy
  // The copy is moved in and refused, so it is also destroyed within this statement, at full
  // depth.
  EXPECT_FALSE(simplify_conjunction(std::move(one), FilterSide::Node));
  FilterExpr copy = deep;
  // The target already holds a tree of the same depth, so the assignment has to drop one deep tree
  // as well as copy another.
  copy = deep;  // assigned over a deep tree
  size_t levels = 0;
  // Follows the last child down, where and_chain puts the rest of the chain, and stops at the
  // leaf, which has no children. It counts the Ands, so the total equals the number of links.
  for (const FilterExpr* f = &copy; !f->children.empty(); f = &f->children.back()) ++levels;
  EXPECT_EQ(levels, kLevels);
  FilterExpr nots = not_chain(kLevels);
  EXPECT_FALSE(normalize_node_filter(nots));
  nots = FilterExpr::always_true();  // the deep tree dropped by assignment
  EXPECT_TRUE(nots.children.empty());
}

// The conjunction of children an engine caller hands over as normalized:
// constants folded, an And flattened, request-form leaves analysed alike,
// an unchecked range refused rather than compared.
TEST(FilterNormalForm, ConjunctionsOfCallersChildren) {
  auto conj = [](std::vector<FilterExpr> kids) { return simplify_conjunction(std::move(kids), FilterSide::Edge); };
  // One false child makes the whole conjunction false, whatever stands beside it.
  EXPECT_EQ(conj({valid_at(1), FilterExpr::always_false()}).value().kind, K::AlwaysFalse);
  // The true child goes and the inner And is flattened, leaving the same two children that
  // normalizing the request form gives, even though the order differs.
  EXPECT_EQ(dump(conj({FilterExpr::always_true(), op(K::And, {eq("a", 1), valid_at(1)})}).value()),
            dump(normalize_edge_filter(op(K::And, {valid_at(1), eq("a", 1)})).value()));
  std::vector<PropValue> many, others;
  for (int i = 0; i < 5000; ++i) {
    many.push_back(PropValue::int64(i));
    // The lists run from 0 to 4999 and from 5000 to 9999, so they touch without sharing a value
    // and the conjunction is false.
    others.push_back(PropValue::int64(i + 5000));
  }
  EXPECT_EQ(conj({in("x", many), in("x", others)}).value().kind, K::AlwaysFalse);
  // 4999 is the last value of the list, so the two agree. The result stays an And and is not cut
  // down to the equality.
  EXPECT_EQ(conj({in("x", many), eq("x", 4999)}).value().kind, K::And);
  // A string cannot be compared with numeric bounds. The caller's children are meant to be
  // normalized already, yet this one is refused with the same text that normalization gives.
  auto unchecked = conj({range("x", ValueBound{PropValue::string("a"), false}, std::nullopt)});
  ASSERT_FALSE(unchecked);
  EXPECT_EQ(unchecked.error().message(), "range bound must be a finite numeric scalar");
}

// A long normalized PropertyIn is searched by canonical key; it answers as
// comparing each value would.
TEST(FilterNormalForm, LongInListsAnswerLikeComparingEachValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<PropValue> values;
  // The multiples of 3 from 0 to 117. With the seven mixed values added below, the list has 47
  // entries.
  for (int i = 0; i < 40; ++i) values.push_back(PropValue::int64(i * 3));
  for (PropValue v : {PropValue::float64(0.5), PropValue::string("s"), PropValue::float64(nan),
                      PropValue::array({PropValue::int64(1)}), PropValue::uint64(uint64_t{1} << 63),
                      PropValue::boolean(true), PropValue::null()}) {
    values.push_back(std::move(v));
  }
  const FilterExpr n = normalize_node_filter(in("x", values)).value();
  // The loop is about list search, so the filter must still be a list and not have folded to
  // another kind.
  ASSERT_EQ(n.kind, K::PropertyIn);
  // Includes near misses and equal values in other variants: 9 in three numeric forms, 10 between
  // two multiples, negative zero against the listed 0, an array holding float 1.0 against one
  // holding integer 1, two to the 63rd as unsigned and as float, and 117 and 120, the last
  // multiple listed and the first one past it.
  const PropValue probes[] = {
      PropValue::int64(9), PropValue::float64(9.0), PropValue::uint64(9), PropValue::int64(10),
      PropValue::float64(-0.0), PropValue::float64(0.5), PropValue::float64(nan), PropValue::string("s"), PropValue::string("t"),
      PropValue::array({PropValue::int64(1)}), PropValue::array({PropValue::float64(1.0)}),
      PropValue::uint64(uint64_t{1} << 63), PropValue::float64(9223372036854775808.0), PropValue::boolean(true),
      PropValue::boolean(false), PropValue::null(), PropValue::int64(117), PropValue::int64(120)};
  for (const PropValue& p : probes) {
    NodeRecord record;
    record.props["x"] = p;
    // The expected answer is computed from the original values by pairwise comparison instead of
    // being written out. Any disagreement between canonical keys and prop_values_equal shows up
    // here.
    const bool each =
        std::any_of(values.begin(), values.end(), [&](const PropValue& v) { return prop_values_equal(p, v); });
    EXPECT_EQ(eval_node_filter_on_record(n, record), each) << value_text(p);
  }
  // A record without x does not match, even though the list contains null: an absent property is
  // not a null one.
  EXPECT_FALSE(eval_node_filter_on_record(n, NodeRecord{}));
}

// An engine caller's leaf that carries children does not pass them on.
TEST(FilterNormalForm, LeavesComeOutWithoutChildren) {
  FilterExpr f = leaf(K::PropertyExists);
  // A property test has no use for children. Normalization has to leave them out, or two equal
  // leaves could differ in their trees.
  f.children.push_back(not_chain(3));
  FilterExpr n = normalize_node_filter(f).value();
  EXPECT_EQ(n.kind, K::PropertyExists);
  EXPECT_TRUE(n.children.empty());
}

// Gives each test a catalog that knows two labels, A with id 1 and B with id 2; other names count
// as unknown.
class NodeLabelNormalization : public ::testing::Test {
 protected:
  NodeLabelNormalization() : catalog_(tokens()) {}
  // Static because the constructor calls it to initialize catalog_, before any member exists that
  // it could use.
  static LabelTokens tokens() {
    LabelTokens t;
    for (auto [name, id] : {std::pair{"A", 1u}, std::pair{"B", 2u}}) {
      // The two maps mirror each other, so each name and its id must go into both.
      t.node.by_name.emplace(name, id);
      t.node.by_id.emplace(id, name);
    }
    // Has to stay above the ids handed out above, so it changes if a label is added to the list.
    t.next_node_label_id = 3;
    return t;
  }
  // For filters that must be accepted. Tests of refusals call normalize_node_label_filter
  // directly, because they need the error.
  NormalizedNodeLabels run(std::vector<std::string> labels, NodeLabelFilterMode mode) {
    return normalize_node_label_filter(catalog_, NodeLabelFilter{std::move(labels), mode}).value();
  }
  LabelCatalog catalog_;
};

TEST_F(NodeLabelNormalization, OneLabelUnknownNamesAndNothingToMatch) {
  using RK = ResolvedNodeLabelFilter::Kind;
  // No filter at all means Unfiltered, which differs from a filter with an empty label list: that
  // one is refused at the end of this test.
  const NormalizedNodeLabels none = normalize_node_label_filter(catalog_, std::nullopt).value();
  EXPECT_EQ(none.label_filter.kind, RK::Unfiltered);
  EXPECT_FALSE(none.single_label_id);
  EXPECT_TRUE(none.warnings.empty());

  // In mode All a node would need the unknown label too, so nothing can match, although A exists.
  // This is a warning and not an error.
  const NormalizedNodeLabels all_unknown = run({"A", "Nope"}, NodeLabelFilterMode::All);
  EXPECT_EQ(all_unknown.label_filter.kind, RK::MatchNothing);
  EXPECT_FALSE(all_unknown.single_label_id);
  EXPECT_EQ(all_unknown.warnings, std::vector<PlanWarning>{PlanWarning::UnknownNodeLabel});

  // In mode Any the unknown names drop out. B remains alone, so the filter counts as having one
  // label, id 2. Two names are unknown, but the warning appears once.
  const NormalizedNodeLabels any_unknown = run({"Nope", "B", "Other"}, NodeLabelFilterMode::Any);
  EXPECT_EQ(any_unknown.label_filter.kind, RK::Labels);
  EXPECT_EQ(any_unknown.single_label_id, std::optional<LabelId>(2));
  EXPECT_EQ(any_unknown.warnings, std::vector<PlanWarning>{PlanWarning::UnknownNodeLabel});

  // Both labels are known, so there is no single id to report and nothing to warn about.
  const NormalizedNodeLabels two = run({"B", "A"}, NodeLabelFilterMode::Any);
  EXPECT_FALSE(two.single_label_id);
  EXPECT_TRUE(two.warnings.empty());
  EXPECT_EQ(run({"A"}, NodeLabelFilterMode::All).single_label_id, std::optional<LabelId>(1));

  // Mode Any also ends in MatchNothing when no known name is left; it must not turn into an
  // unfiltered query.
  EXPECT_EQ(run({"Nope"}, NodeLabelFilterMode::Any).label_filter.kind, RK::MatchNothing);
  // A repeated label is refused and not collapsed, unlike repeated children or values in filter
  // trees.
  auto dup = normalize_node_label_filter(catalog_, NodeLabelFilter{{"A", "A"}, NodeLabelFilterMode::Any});
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "node label set contains duplicate label 'A'");
  auto empty = normalize_node_label_filter(catalog_, NodeLabelFilter{{}, NodeLabelFilterMode::Any});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "node label set must contain at least one label");
}

}  // namespace filter_normal_form_test
}  // namespace velstrand::query
