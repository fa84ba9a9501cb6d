// A cursor's way back: the fingerprints a page stores, the checks of the
// next request against them and its position, and damage that reaches the
// field and atom readers behind a valid checksum.
#include <gtest/gtest.h>

#include <random>

#include "query/exec/page/cursor_position.h"
#include "query/exec/page/graph_row_cursor.h"
#include "query/expr/cursor_text.h"
#include "query/expr/random_sort_atom.h"
#include "query/plan/graph_fingerprint.h"

namespace velstrand::query {
namespace graph_row_resume_test {

using E = GraphExpr;
using A = CursorSortAtom;

// Plays two pages of one small request without running a query. resume() builds by hand the cursor
// a first page would leave, encodes it into the follow-up request, then decodes it, resolves the
// epoch, compares fingerprints and checks the position, stopping at the first refusal.
// text_with_lists() instead cuts an encoded cursor open, replaces its tail and seals it with a
// fresh checksum, so that damage gets past the checksum to the readers behind it. The last test
// does the same with random edits from a fixed seed.
GraphRowQuery request() {
  GraphRowQuery q;
  GraphNodePattern n;
  n.alias = "n";
  n.label_filter = NodeLabelFilter{{"Person"}, NodeLabelFilterMode::Any};
  q.nodes.push_back(n);
  q.where_ = E::binary(E::property("n", "age"), GraphBinaryOp::Gt, E::param("min"));
  q.order_by = {{E::property("n", "name"), GraphOrderDirection::Asc}};
  q.return_items = GraphReturn::of_items({{E::binding("n"), std::nullopt, {}}});
  q.params = {{"min", PropValue::int64(30)}};
  q.page.limit = 2;
  return q;
}

// Stays the same for both pages, so when the RETURN case sets an alias, the mismatch comes from
// the return items and not from these names.
const std::vector<std::string> kColumns{"n"};

// Epoch and skip come from the resolved page state, not from the query, because a request may name
// no epoch of its own.
GraphRowFingerprints fingerprints_of(const GraphRowQuery& q, const GraphRowPageState& state) {
  return fingerprint_graph_row_query(q, {std::nullopt, {}, nullptr, kColumns}, state.effective_at_epoch,
                                     state.original_skip)
      .value();
}

// Page 1 of `first` at the clock, then the check of `next` against the
// cursor page 1 emits: "ok" or the refusal.
std::string resume(const GraphRowQuery& first, GraphRowQuery next) {
  // request() sets no at_epoch, so page 1 takes the clock, 1234. The epoch cases below are written
  // against that number.
  const GraphRowPageState one = resolve_effective_at_epoch(std::nullopt, first.page.skip, first.at_epoch, 1234).value();
  GraphRowCursor c;
  c.fingerprints = fingerprints_of(first, one);
  c.effective_at_epoch = one.effective_at_epoch;
  c.original_skip = one.original_skip;
  c.page_sequence = 1;
  c.rows_emitted_after_skip = first.page.limit;
  // One atom for the single ORDER BY item, n.name, and below it one for the single binding, n. A
  // request with more of either needs more atoms here.
  c.sort_key = {A::string("bob")};
  c.logical_row_key = {A::node_id(7)};
  // The cursor is put in after the case has changed the request, so no change can touch the cursor
  // itself.
  next.page.cursor = encode_graph_row_cursor(c, first.options.max_cursor_bytes).value();
  auto decoded = decode_graph_row_cursor(next.page, next.options);
  if (!decoded) return decoded.error().to_string();
  // The clock has moved from 1234 to 99999, so an unchanged request resumes only if the epoch is
  // taken from the cursor. The decoded cursor is moved into the state and is read from there
  // afterwards.
  auto state = resolve_effective_at_epoch(std::move(*decoded), next.page.skip, next.at_epoch, 99999);
  if (!state) return state.error().to_string();
  // Fingerprints are compared before the position. Ordering by node id would also clash with the
  // string atom "bob", but the case for it expects the order fingerprint message.
  if (auto r = check_cursor_fingerprints(fingerprints_of(next, *state), *state->cursor); !r) {
    return r.error().to_string();
  }
  // Written by hand to mirror the request's only binding. A case that adds a binding to the
  // pattern would need its slot here too.
  GraphBindingSchema schema;
  (void)add_binding_slot(schema, "n", GraphBindingKind::Node, false).value();
  auto r = validate_cursor_position(std::nullopt, order_result_kinds(next.order_by, schema).value(), schema,
                                    *state->cursor);
  return r ? "ok" : r.error().to_string();
}

TEST(GraphRowResume, TheNextPageMatchesOnlyItsOwnRequest) {
  struct Case {
    const char* what;
    // Applied to the second request only; page 1 always comes from an untouched request().
    std::function<void(GraphRowQuery&)> change;
    const char* expected;
  };
  // The first three cases must resume, and the others must be refused with exactly this message,
  // which also pins down the step that refuses. An at_epoch of 1 already fails when the epoch is
  // resolved. Changing min from 30 to 31 leaves the WHERE expression as it was, since that holds
  // only the parameter's name, so the params fingerprint is the one to differ.
  const Case cases[] = {
      {"same request, later clock", [](GraphRowQuery&) {}, "ok"},
      {"page limit, options, compact_rows",
       [](GraphRowQuery& q) {
         q.page.limit = 5;
         q.options.include_plan = true;
         q.options.max_frontier = 9;
         q.output.compact_rows = true;
       },
       "ok"},
      {"explicit at_epoch of the cursor", [](GraphRowQuery& q) { q.at_epoch = 1234; }, "ok"},
      {"other at_epoch", [](GraphRowQuery& q) { q.at_epoch = 1; },
       "invalid cursor: explicit at_epoch 1 does not match cursor epoch 1234"},
      {"WHERE", [](GraphRowQuery& q) { q.where_ = E::boolean(true); }, "invalid cursor: query fingerprint mismatch"},
      {"pattern", [](GraphRowQuery& q) { q.nodes[0].label_filter->labels = {"Robot"}; },
       "invalid cursor: query fingerprint mismatch"},
      {"ORDER BY", [](GraphRowQuery& q) { q.order_by[0].direction = GraphOrderDirection::Desc; },
       "invalid cursor: order fingerprint mismatch"},
      {"RETURN", [](GraphRowQuery& q) { q.return_items.items[0].alias = "m"; },
       "invalid cursor: output fingerprint mismatch"},
      {"output mode", [](GraphRowQuery& q) { q.output.mode = GraphOutputMode::Elements; },
       "invalid cursor: output fingerprint mismatch"},
      {"parameter value", [](GraphRowQuery& q) { q.params["min"] = PropValue::int64(31); },
       "invalid cursor: params fingerprint mismatch"},
      {"ORDER BY of another kind, same fingerprints otherwise",
       [](GraphRowQuery& q) { q.order_by[0].expr = E::node_field("n", GraphNodeField::Id); },
       "invalid cursor: order fingerprint mismatch"},
  };
  for (const Case& c : cases) {
    GraphRowQuery next = request();
    c.change(next);
    EXPECT_EQ(resume(request(), std::move(next)), c.expected) << c.what;
  }
}

// A payload of the cursor's fixed fields with these atom-list bytes.
std::string text_with_lists(const Bytes& lists) {
  // A default cursor has no atoms, so its payload ends in two empty lists of four bytes each and
  // then the eight checksum bytes.
  GraphRowCursor c;
  // substr(8) takes off the text prefix, which is put back at the end, so the 8 must stay equal to
  // the prefix length. The view points into a temporary string that lives until the end of this
  // statement.
  Bytes payload = decode_base64url_cursor(std::string_view(encode_graph_row_cursor(c, 1 << 20).value()).substr(8)).value();
  payload.resize(payload.size() - 8 - 8);  // checksum and the two empty lists
  payload.insert(payload.end(), lists.begin(), lists.end());
  // Must come after the lists are in place, or every case would stop at the checksum and not reach
  // the list readers.
  append_cursor_checksum(payload);
  return std::string(kGraphRowCursorPrefix) + encode_base64url(payload);
}

// Success gives the word "decoded", so good and bad payloads fit in one table of expected texts.
std::string decode_error(const std::string& text) {
  GraphPageRequest page;
  page.cursor = text;
  auto r = decode_graph_row_cursor(page, {});
  return r ? "decoded" : r.error().to_string();
}

TEST(GraphRowResume, DamageBehindAValidChecksumIsAnInvalidCursor) {
  Bytes deep;
  // One hundred repeats go well past the 64 levels named in the expected message.
  for (int i = 0; i < 100; ++i) deep.insert(deep.end(), {0, 0, 0, 1, 8});
  deep.insert(deep.end(), {0, 0, 0, 0});
  // The four zero bytes are an empty first list, which puts the deep nest in the second one.
  Bytes deep_lists{0, 0, 0, 0};
  deep_lists.insert(deep_lists.end(), deep.begin(), deep.end());
  // The first row is the control: two empty lists decode, so the rebuilt payload is itself
  // acceptable and the later refusals come from the bytes given. The last row supplies only one of
  // the two lists, so the payload ends early.
  const std::pair<Bytes, const char*> cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "decoded"},
      {{0, 0, 0, 9, 0, 0, 0, 0}, "invalid cursor: cursor sort atom count exceeds remaining payload"},
      {{0xff, 0xff, 0xff, 0xff}, "invalid cursor: cursor sort atom count exceeds remaining payload"},
      {{0, 0, 0, 1, 9, 0x7f, 0xff, 0xff, 0xff, 0, 0, 0, 0},
       "invalid cursor: cursor map sort atom count exceeds remaining payload"},
      {{0, 0, 0, 1, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0},
       "invalid cursor: cursor u64 vector length exceeds remaining payload"},
      {deep_lists, "invalid cursor: cursor sort atoms nest deeper than 64 levels"},
      {{0, 0, 0, 0}, "invalid cursor: truncated cursor payload"},
  };
  for (const auto& [lists, expected] : cases) EXPECT_EQ(decode_error(text_with_lists(lists)), expected) << expected;

  // A checksum byte changed, in a text that is still valid base64url.
  Bytes payload = decode_base64url_cursor(std::string_view(text_with_lists({0, 0, 0, 0, 0, 0, 0, 0})).substr(8)).value();
  // The checksum sits at the end, so this flips one bit of it. It is not recomputed afterwards,
  // unlike in text_with_lists().
  payload.back() ^= 1;
  EXPECT_EQ(decode_error(std::string(kGraphRowCursorPrefix) + encode_base64url(payload)),
            "invalid cursor: cursor checksum mismatch");
}

TEST(GraphRowResume, MutatedPayloadsDecodeToTheirOneTextOrFailCleanly) {
  std::mt19937 rng(59);
  GraphBindingSchema schema;
  (void)add_binding_slot(schema, "n", GraphBindingKind::Node, true).value();
  (void)add_binding_slot(schema, "s", GraphBindingKind::Scalar, false).value();
  const std::vector<GraphOrderItem> order{{E::property("n", "k"), GraphOrderDirection::Asc}};
  size_t decoded = 0;
  for (int round = 0; round < 4000; ++round) {
    GraphRowCursor c;
    c.rows_emitted_after_skip = rng() % 4;
    // Zero to two atoms in each list, so many cursors do not fit the one ORDER BY item and two
    // slots declared above.
    for (size_t i = rng() % 3; i > 0; --i) c.sort_key.push_back(random_sort_atom(rng));
    for (size_t i = rng() % 3; i > 0; --i) c.logical_row_key.push_back(random_sort_atom(rng));
    const std::string text = encode_graph_row_cursor(c, 1 << 20).value();
    Bytes payload = decode_base64url_cursor(std::string_view(text).substr(8)).value();
    // Takes off the old checksum, so the edits below fall on the lists and not on it.
    payload.resize(payload.size() - 8);
    // Flip, insert or drop a few bytes past the fixed header.
    for (size_t m = 1 + rng() % 3; m > 0 && payload.size() > 109; --m) {
      // Picks an index from 109 to the last byte. The loop tests the size again before each edit
      // because an erase can shrink the payload to 109, where this remainder would divide by zero.
      const size_t at = 109 + rng() % (payload.size() - 109);
      switch (rng() % 3) {
        // The mask is 1 to 255, never 0, so a flip does change the byte.
        case 0: payload[at] ^= static_cast<uint8_t>(1 + rng() % 255); break;
        case 1: payload.insert(payload.begin() + static_cast<long>(at), static_cast<uint8_t>(rng() % 12)); break;
        default: payload.erase(payload.begin() + static_cast<long>(at)); break;
      }
    }
    append_cursor_checksum(payload);
    GraphPageRequest page;
    page.cursor = std::string(kGraphRowCursorPrefix) + encode_base64url(payload);
    auto r = decode_graph_row_cursor(page, {});
    if (!r) {
      // Refusal is a fine outcome for a damaged payload, but only with this error kind.
      EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidCursor)) << r.error().to_string();
      continue;
    }
    // Counted so that the test cannot pass with every round refused; the check after the loop
    // wants more than 100 of the 4000.
    ++decoded;
    // Every byte string has one text: what decodes encodes back to it.
    EXPECT_EQ(encode_graph_row_cursor(**r, 1 << 20).value(), *page.cursor);
    // A cursor that decodes may still not fit this order and schema, so both outcomes are
    // accepted, though again only with the one error kind.
    auto pos = validate_cursor_position(3, order_result_kinds(order, schema).value(), schema, **r);
    EXPECT_TRUE(pos || pos.error().is(EngineErrorKind::InvalidCursor));
  }
  EXPECT_GT(decoded, 100u);  // the loop reaches the readers past the fields
}

}  // namespace graph_row_resume_test
}  // namespace velstrand::query
