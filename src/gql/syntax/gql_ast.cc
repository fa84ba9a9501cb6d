// Deep copies, the comparison of expressions as written, and the debug text
// of the syntax tree. The records copy deeply by their own copy constructors
// (Box copies its pointee); the named copies below give each vector storage
// of exactly its length.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_expr_children.h"
#include "util/enum_text.h"

namespace velstrand::gql {

namespace {

// Reserving up front means the loop allocates at most once and no spare capacity from growth is
// left behind. It governs only the outer vector: vectors inside each element are copied by that
// element's own copy constructor.
template <typename T>
std::vector<T> exact_copy(const std::vector<T>& in) {
  std::vector<T> out;
  out.reserve(in.size());
  for (const T& v : in) out.push_back(v);
  return out;
}

}  // namespace

std::string_view gql_statement_kind_name(GqlStatementKind kind) {
  static constexpr std::array<std::string_view, 4> kNames = {"query", "mutation", "schema", "index"};
  return enum_text(kind, kNames, "index");
}

// A single record needs no exact_copy, so the copy constructor does the whole job; the caller gets
// a tree that can be changed or freed without touching `e`.
GqlExpr clone_gql_expr(const GqlExpr& e) { return e; }
std::vector<GqlClause> clone_gql_clauses(const std::vector<GqlClause>& c) { return exact_copy(c); }
std::vector<GqlQueryPart> clone_gql_query_parts(const std::vector<GqlQueryPart>& p) {
  return exact_copy(p);
}
std::vector<GqlMapEntry> clone_gql_map_entries(const std::vector<GqlMapEntry>& e) {
  return exact_copy(e);
}
GqlNodePattern clone_gql_node_pattern(const GqlNodePattern& n) { return n; }
std::vector<GqlPatternStep> clone_gql_pattern_steps(const std::vector<GqlPatternStep>& s) {
  return exact_copy(s);
}
std::vector<GqlPathPattern> clone_gql_path_patterns(const std::vector<GqlPathPattern>& p) {
  return exact_copy(p);
}
GqlProjection clone_gql_projection(const GqlProjection& p) { return p; }
std::vector<GqlIdent> clone_gql_idents(const std::vector<GqlIdent>& i) { return exact_copy(i); }

namespace {

// The parts of `a` and `b` beside their sub-expressions, which
// same_gql_expr compares in turn.
bool same_gql_head(const GqlExpr& a, const GqlExpr& b) {
  // Must come first: the visitor below takes `b`'s alternative by `a`'s type, and std::get would
  // throw if the two held different kinds.
  if (a.node.index() != b.node.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.node);
        if constexpr (std::is_same_v<T, GqlExpr::Literal>) {
          // Variant equality looks at the alternative before the value, so the integer 1 and the
          // double 1.0 are different literals, and a NaN is not equal even to itself.
          return x.value == y.value;
        } else if constexpr (std::is_same_v<T, GqlExpr::Parameter> || std::is_same_v<T, GqlExpr::Variable>) {
          return x.name == y.name;
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          // Only the key is compared here; the base is left to the caller, so n.age and m.age pass
          // this test and are told apart later by their variables.
          return x.key == y.key;
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary> || std::is_same_v<T, GqlExpr::Binary>) {
          return x.op == y.op;
        } else if constexpr (std::is_same_v<T, GqlExpr::IsNull>) {
          return x.negated == y.negated;
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          // The resolved function id decides, not the name as spelled: two calls with different
          // `name` texts are the same when the id, the argument count and the arguments agree. The
          // span is not looked at.
          return x.function == y.function && x.args.size() == y.args.size();
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          return x.kind == y.kind && x.distinct == y.distinct && bool(x.arg) == bool(y.arg);
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          // Two exists expressions are not compared by body but reported as different. Any
          // expression whose compared children include one therefore differs even from its own
          // clone, and callers must read false as "not known to be the same".
          return false;
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          // The shape has to match as well as the children. A case with operand x and one branch
          // (a, b), and a case without operand with one branch (x, a) and else b, both have three
          // sub-expressions; only the presence of operand and else tells them apart.
          return bool(x.operand) == bool(y.operand) && x.branches.size() == y.branches.size() &&
                 bool(x.else_expr) == bool(y.else_expr);
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          return x.items.size() == y.items.size();
        } else {
          // The last kind, a map: keys are compared in order and the values left to the caller.
          // {a: 1, b: 2} and {b: 2, a: 1} are therefore different. The four-iterator form of
          // std::equal also gives false for maps of unequal length.
          return std::equal(x.map.entries.begin(), x.map.entries.end(), y.map.entries.begin(), y.map.entries.end(),
                            [](const GqlMapEntry& l, const GqlMapEntry& r) { return l.key == r.key; });
        }
      },
      a.node);
}

// The pointers lead into `e` itself, so they hold only while `e` lives and is not changed. The
// callback reports success for every child, which is why the walk's result can be dropped.
std::vector<const GqlExpr*> children_of(const GqlExpr& e) {
  std::vector<const GqlExpr*> out;
  (void)gql_expr_walk::for_each_child(e, [&](const GqlExpr& c) -> Result<void> {
    out.push_back(&c);
    return {};
  });
  return out;
}

}  // namespace

// Compares the heads, then the children pairwise, recursing into each pair and stopping at the
// first difference. For a + 1 and a + 2 the operators match, then the variables, and the literals
// 1 and 2 end it with false. No algebra is applied: a + b is not the same as b + a. Stack use
// grows with the nesting of the expressions.
bool same_gql_expr(const GqlExpr& a, const GqlExpr& b) {
  if (!same_gql_head(a, b)) return false;
  const std::vector<const GqlExpr*> left = children_of(a);
  const std::vector<const GqlExpr*> right = children_of(b);
  return std::equal(left.begin(), left.end(), right.begin(), right.end(),
                    [](const GqlExpr* l, const GqlExpr* r) { return same_gql_expr(*l, *r); });
}

// ---- debug text ----

namespace {

// Indexed directly by the numeric value of Binary::op with no bounds check, so the order must
// follow the enumerators and a new operator needs its text at the same position. Value 0 gives
// "or", value 7 gives "<>".
constexpr std::string_view kBinaryNames[] = {
    "or", "and", "+", "-", "*", "/", "=", "<>", "<", "<=", ">", ">=",
    "in", "starts-with", "ends-with", "contains",
};
// Indexed by the value of Aggregate::kind, under the same rule as kBinaryNames.
constexpr std::string_view kAggregateNames[] = {"count", "sum", "avg", "min", "max", "collect"};

// Writes a tree as nested parenthesised text by appending to one string, depth first. Overloads of
// `node` and `body` are picked by the alternative a variant holds. Spacing is by convention: a
// writer of a list or an optional part puts a space before each piece, while `expr`, `path` and
// the like write none around themselves. With no alias on the item, MATCH (n:Person) WHERE n.age >
// 5 RETURN n becomes (query (match (path (node n :Person)) (where (> (. n age) 5))) (return (item
// n))).
class DebugWriter {
 public:
  std::string out;

  void expr(const GqlExpr& e) {
    // An alternative of GqlExpr that no `node` overload accepts stops the build here, so a new
    // kind of expression cannot be left out of the text silently.
    std::visit([&](const auto& n) { node(n); }, e.node);
  }

  void statement(const GqlStatement& s) {
    std::visit([&](const auto& b) { body(b); }, s.body);
  }

  // Writes its own parentheses, so inside an exists or a call the text is doubly nested: (exists
  // (subquery ...)).
  void subquery(const GqlSubquery& q) {
    out += "(subquery";
    clauses(q.clauses);
    unions(q.unions);
    out += ')';
  }

 private:
  // `open`, what `inner` writes, and the closing parenthesis.
  template <typename F>
  void group(std::string_view open, F&& inner) {
    // `open` carries the parenthesis and any spaces. It ends in a space when `inner` starts with
    // bare text, as in " (where ", and without one when `inner` puts a space before each piece, as
    // `clauses` does after " (prefix".
    out += open;
    inner();
    out += ')';
  }

  // Each item of `list` after a space.
  template <typename List, typename F>
  void spaced(const List& list, F&& write) {
    for (const auto& item : list) {
      out += ' ';
      write(item);
    }
  }

  void node(const GqlExpr::Literal& l) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, GqlNull>) out += "null";
          else if constexpr (std::is_same_v<V, bool>) out += v ? "true" : "false";
          else if constexpr (std::is_same_v<V, int64_t>) fmt::format_to(std::back_inserter(out), "{}", v);
          else if constexpr (std::is_same_v<V, double>) fmt::format_to(std::back_inserter(out), "{}f", v);
          else fmt::format_to(std::back_inserter(out), "'{}'", v);
        },
        l.value);
  }
  void node(const GqlExpr::Parameter& p) { out += "$" + p.name; }
  void node(const GqlExpr::Variable& v) { out += v.name; }
  // The base is an expression of its own, so chains nest to the left: n.a.b is written (. (. n a)
  // b).
  void node(const GqlExpr::Property& p) {
    out += "(. ";
    expr(*p.base);
    out += " " + p.key + ")";
  }
  void node(const GqlExpr::Unary& u) {
    out += u.op == GqlUnaryOp::Not ? "(not " : "(neg ";
    expr(*u.operand);
    out += ')';
  }
  void node(const GqlExpr::Binary& b) {
    out += "(";
    out += kBinaryNames[static_cast<size_t>(b.op)];
    out += ' ';
    expr(*b.left);
    out += ' ';
    expr(*b.right);
    out += ')';
  }
  void node(const GqlExpr::IsNull& n) {
    out += n.negated ? "(is-not-null " : "(is-null ";
    expr(*n.operand);
    out += ')';
  }
  void node(const GqlExpr::FunctionCall& f) {
    // The name is written as the node holds it, whereas same_gql_expr goes by the function id, so
    // two calls that compare as the same can still print differently.
    out += "(call " + f.name;
    spaced(f.args, [&](const GqlExpr& a) { expr(a); });
    out += ')';
  }
  void node(const GqlExpr::Aggregate& a) {
    out += "(";
    out += kAggregateNames[static_cast<size_t>(a.kind)];
    if (a.distinct) out += " distinct";
    out += ' ';
    // A missing argument stands for the star form: count(*) is written (count *), and
    // count(DISTINCT x) is written (count distinct x).
    if (a.arg) expr(*a.arg);
    else out += '*';
    out += ')';
  }
  void node(const GqlExpr::Exists& e) {
    group("(exists ", [&] { subquery(*e.body); });
  }
  // CASE x WHEN 1 THEN 'a' ELSE 'b' END is written (case x (when 1 'a') (else 'b')). Without an
  // operand the first branch follows "(case" directly.
  void node(const GqlExpr::Case& c) {
    out += "(case";
    if (c.operand) {
      out += ' ';
      expr(*c.operand);
    }
    for (const GqlCaseBranch& b : c.branches) {
      out += " (when ";
      expr(b.when);
      out += ' ';
      expr(b.then);
      out += ')';
    }
    if (c.else_expr) group(" (else ", [&] { expr(*c.else_expr); });
    out += ')';
  }
  void node(const GqlExpr::List& l) {
    out += '[';
    for (size_t i = 0; i < l.items.size(); ++i) {
      // The space goes before every item but the first, so the brackets stay tight: [1 2], and []
      // when empty.
      if (i) out += ' ';
      expr(l.items[i]);
    }
    out += ']';
  }
  void node(const GqlExpr::Map& m) { map(m.map.entries); }

  // Shared by map literals, the properties of nodes and relationships, and schema values. Entries
  // keep their order in the vector and are parted by a space, not a comma: {a: 1 b: 2}.
  void map(const std::vector<GqlMapEntry>& entries) {
    out += '{';
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) out += ' ';
      out += entries[i].key + ": ";
      expr(entries[i].value);
    }
    out += '}';
  }

  void node_pattern(const GqlNodePattern& n) {
    out += "(node";
    if (n.variable) out += " " + *n.variable;
    for (const GqlIdent& l : n.labels) out += " :" + l.name;
    // Absent and empty properties stay distinct: without them a bare node is (node), with an empty
    // map it is (node {}).
    if (n.properties) {
      out += ' ';
      map(*n.properties);
    }
    out += ')';
  }

  // Nodes and relationships are written flat, in path order. (a)-[r:KNOWS*1..3]->(b) becomes (path
  // (node a) (out r :KNOWS *1..3) (node b)).
  void path(const GqlPathPattern& p) {
    out += "(path";
    if (p.variable) out += " " + *p.variable + " =";
    out += ' ';
    node_pattern(p.start);
    for (const GqlPatternStep& s : p.steps) {
      const GqlRelationshipPattern& r = s.relationship;
      out += r.direction == GqlDirection::Outgoing   ? " (out"
             : r.direction == GqlDirection::Incoming ? " (in"
                                                     : " (undirected";
      if (r.variable) out += " " + *r.variable;
      // The colon is written once, ahead of the first type, and the rest are joined by bars: types
      // A and B give " :A|B".
      for (size_t i = 0; i < r.types.size(); ++i) out += (i ? "|" : " :") + r.types[i].name;
      if (r.hops) fmt::format_to(std::back_inserter(out), " *{}..{}", r.hops->min, r.hops->max);
      if (r.properties) {
        out += ' ';
        map(*r.properties);
      }
      out += ") ";
      node_pattern(s.node);
    }
    out += ')';
  }

  void match(const GqlMatchClause& m) {
    out += m.optional ? "(optional-match" : "(match";
    spaced(m.patterns, [&](const GqlPathPattern& p) { path(p); });
    if (m.where) group(" (where ", [&] { expr(*m.where); });
    out += ')';
  }

  // Adds to a group the caller has opened and will close; each piece starts with its own space.
  // RETURN *, n.x AS y gives " * (item (. n x) as y)".
  void items(const GqlProjectionItems& items) {
    auto item_list = [&](const std::vector<GqlProjectionItem>& list) {
      for (const GqlProjectionItem& i : list) {
        out += " (item ";
        expr(i.expr);
        if (i.alias) out += " as " + *i.alias;
        out += ')';
      }
    };
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, GqlProjectionItems::Star>) {
            out += " *";
          } else if constexpr (std::is_same_v<V, GqlProjectionItems::StarAndItems>) {
            out += " *";
            item_list(v.items);
          } else {
            item_list(v.items);
          }
        },
        items.v);
  }

  // Shared by `projection` and the return of a mutation, so both print these parts alike. Absent
  // parts write nothing, and ascending order has no mark: ORDER BY n.age DESC SKIP 5 LIMIT 10
  // gives " (order-by (. n age) desc) (skip 5) (limit 10)".
  void row_ops(const std::vector<GqlOrderItem>& order_by, const std::optional<GqlExpr>& skip,
               const std::optional<GqlExpr>& limit) {
    if (!order_by.empty()) {
      out += " (order-by";
      for (const GqlOrderItem& o : order_by) {
        out += ' ';
        expr(o.expr);
        if (o.descending) out += " desc";
      }
      out += ')';
    }
    if (skip) group(" (skip ", [&] { expr(*skip); });
    if (limit) group(" (limit ", [&] { expr(*limit); });
  }

  void projection(const GqlProjection& p) {
    out += p.is_return ? "(return" : "(with";
    if (p.distinct) out += " distinct";
    items(p.items);
    row_ops(p.order_by, p.skip, p.limit);
    // The filter is written last, after skip and limit, whichever of them are present.
    if (p.where) group(" (where ", [&] { expr(*p.where); });
    out += ')';
  }

  // Serves whole queries, subqueries, union parts and the read prefix of a mutation. Each clause
  // is preceded by a space, so callers open their group without a trailing one.
  void clauses(const std::vector<GqlClause>& list) {
    for (const GqlClause& c : list) {
      out += ' ';
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, GqlClause::Match>) {
              // One Match clause can hold several match records. They are written side by side
              // with one space between, so the text does not show whether they shared a clause.
              for (size_t i = 0; i < v.clauses.size(); ++i) {
                if (i) out += ' ';
                match(v.clauses[i]);
              }
            } else if constexpr (std::is_same_v<V, GqlShortestPathClause>) {
              // The two flags build one word: with both set the text begins
              // "(optional-all-shortest ", with neither "(shortest ".
              out += v.optional ? "(optional-" : "(";
              out += v.all ? "all-shortest " : "shortest ";
              out += v.alias + " ";
              path(v.pattern);
              out += ')';
            } else if constexpr (std::is_same_v<V, GqlClause::Call>) {
              group("(call ", [&] { subquery(*v.subquery); });
            } else {
              projection(v);
            }
          },
          c.v);
    }
  }

  // The first branch of a union is the clauses written just before this call; only the later ones
  // are in `parts`. Two branches thus read (query <first> (union <second>)), with the first branch
  // in no group of its own.
  void unions(const std::vector<GqlQueryPart>& parts) {
    for (const GqlQueryPart& p : parts) {
      out += p.all ? " (union-all" : " (union";
      clauses(p.clauses);
      out += ')';
    }
  }

  // SET n.age = 5 is written (set (= n.age 5)). The target is printed as alias and key, not as (.
  // n age), because it is held as two names and not as an expression.
  void set_clause(const GqlSetClause& s) {
    out += "(set";
    for (const GqlSetItem& i : s.items) {
      out += ' ';
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, GqlSetItem::Property>) {
              out += "(= " + v.alias + "." + v.key + " ";
              expr(v.value);
            } else if constexpr (std::is_same_v<V, GqlSetItem::Metadata>) {
              out += "(= " + v.function + "(" + v.alias + ") ";
              expr(v.value);
            } else if constexpr (std::is_same_v<V, GqlSetItem::MergeMap>) {
              out += "(+= " + v.alias + " ";
              expr(v.value);
            } else {
              out += "(label " + v.alias + " " + v.label;
            }
            // Closes the group that whichever branch above opened; a new branch must leave its
            // parenthesis open too.
            out += ')';
          },
          i.v);
    }
    out += ')';
  }

  void body(const GqlQuery& q) {
    out += "(query";
    clauses(q.clauses);
    unions(q.unions);
    out += ')';
  }

  // Order in the text is fixed: the prefix if there is one, the writes in vector order, then the
  // return.
  void body(const GqlMutationStatement& m) {
    out += "(mutation";
    if (m.read_prefix) group(" (prefix", [&] { clauses(m.read_prefix->clauses); });
    for (const GqlWriteClause& w : m.writes) {
      out += ' ';
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, GqlWriteClause::Create>) {
              out += "(create";
              spaced(v.patterns, [&](const GqlPathPattern& p) { path(p); });
              out += ')';
            } else if constexpr (std::is_same_v<V, GqlWriteClause::Merge>) {
              out += "(merge ";
              path(v.pattern);
              // Either action may be absent, and then nothing is written for it. A merge that only
              // sets on creation reads (merge (path (node n)) (on-create (set (= n.x 1)))).
              if (v.on_create) group(" (on-create ", [&] { set_clause(*v.on_create); });
              if (v.on_match) group(" (on-match ", [&] { set_clause(*v.on_match); });
              out += ')';
            } else if constexpr (std::is_same_v<V, GqlWriteClause::Set>) {
              set_clause(v.set);
            } else if constexpr (std::is_same_v<V, GqlWriteClause::Remove>) {
              out += "(remove";
              for (const GqlRemoveItem& i : v.items) {
                if (const auto* p = std::get_if<GqlRemoveItem::Property>(&i.v)) {
                  out += " " + p->alias + "." + p->key;
                } else {
                  // Whatever is not a property is taken to be a label; std::get would throw for a
                  // third alternative, so one added to GqlRemoveItem needs its own branch here.
                  const auto& l = std::get<GqlRemoveItem::Label>(i.v);
                  out += " " + l.alias + ":" + l.label;
                }
              }
              out += ')';
            } else {
              out += v.detach ? "(detach-delete" : "(delete";
              spaced(v.targets, [&](const GqlExpr& t) { expr(t); });
              out += ')';
            }
          },
          w.v);
    }
    // The group is put together here from the same `items` and `row_ops` that `projection` uses,
    // so changes to those two show in both texts.
    if (m.returning) {
      out += " (return";
      if (m.returning->distinct) out += " distinct";
      items(m.returning->items);
      row_ops(m.returning->order_by, m.returning->skip, m.returning->limit);
      out += ')';
    }
    out += ')';
  }

  // A parameter is written as its name after a dollar sign, the same form as a parameter in an
  // expression; its value is not part of the tree.
  void map_or_param(const GqlMapOrParameter& v) {
    if (const auto* m = std::get_if<GqlMapLiteral>(&v.v)) map(m->entries);
    else out += "$" + std::get<GqlMapOrParameter::Parameter>(v.v).name;
  }

  void schema_items(const std::vector<GqlSchemaItem>& items,
                    const std::optional<GqlMapOrParameter>& options) {
    for (const GqlSchemaItem& i : items) {
      out += i.kind == GqlSchemaItemKind::Node ? " (node " : " (edge ";
      out += i.label.name + " ";
      map_or_param(i.value);
      out += ')';
    }
    if (options) group(" (options ", [&] { map_or_param(*options); });
  }

  static std::string_view action_name(GqlSchemaAction a) {
    // Every action other than Add and Set is written as drop, so a new action needs its own case.
    return a == GqlSchemaAction::Add ? "add" : a == GqlSchemaAction::Set ? "set" : "drop";
  }

  void body(const GqlSchemaStatement& s) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, GqlSchemaStatement::Alter>) {
            out += "(alter-graph-type ";
            out += action_name(v.action);
            // Items and drop items are separate lists, both written in turn; an empty one adds
            // nothing. Dropping the node label Person reads (alter-graph-type drop (node Person)).
            schema_items(v.items, v.options);
            for (const GqlSchemaDropItem& d : v.drop_items) {
              out += d.kind == GqlSchemaItemKind::Node ? " (node " : " (edge ";
              out += d.label.name + ")";
            }
          } else if constexpr (std::is_same_v<V, GqlSchemaStatement::DropGraphType>) {
            out += "(drop-graph-type";
          } else if constexpr (std::is_same_v<V, GqlSchemaStatement::Check>) {
            out += "(check-graph-type ";
            out += action_name(v.action);
            schema_items(v.items, v.options);
          } else {
            constexpr std::string_view kTargets[] = {"current-graph-type", "node-schemas",
                                                     "edge-schemas", "node-schema", "edge-schema"};
            out += "(show ";
            // The value of the target's kind is the index, so kTargets must keep the enumerators'
            // order. Only the two kinds that name a single schema get a label after them, as in
            // (show node-schema Person).
            out += kTargets[static_cast<size_t>(v.target.kind)];
            if (v.target.kind == GqlSchemaShowTarget::Kind::NodeSchema ||
                v.target.kind == GqlSchemaShowTarget::Kind::EdgeSchema) {
              out += " " + v.target.label.name;
            }
          }
          // One closing parenthesis for all the branches, each of which leaves its group open.
          out += ')';
        },
        s.v);
  }

  // Starts with a space and opens no outer group, so create and drop can share it. An equality
  // index on n.age for nodes labelled Person reads (create-index (node n:Person) n.age equality).
  void definition(const GqlIndexDefinition& d, GqlIndexKind kind) {
    constexpr std::string_view kMeta[] = {"id", "elementkey", "weight", "createdat",
                                          "updatedat", "validfrom", "validto"};
    out += d.target.kind == GqlIndexTargetKind::Node ? " (node " : " (edge ";
    out += d.target.variable.name + ":" + d.target.label.name + ")";
    for (const GqlIndexField& f : d.fields) {
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, GqlIndexField::Property>) {
              out += " " + v.variable.name + "." + v.key.name;
            } else if constexpr (std::is_same_v<V, GqlIndexField::Metadata>) {
              out += " ";
              // Indexed by the value of the metadata function without a bounds check; kMeta has to
              // follow the enumerators' order.
              out += kMeta[static_cast<size_t>(v.function)];
              out += "(" + v.variable.name + ")";
            } else {
              out += v.endpoint == GqlEndpoint::Start ? " id(startnode(" : " id(endnode(";
              // Two parentheses close here, one for the endpoint and one for id: "
              // id(startnode(e))".
              out += v.variable.name + "))";
            }
          },
          f.v);
    }
    out += kind == GqlIndexKind::Equality ? " equality" : " range";
  }

  void body(const GqlIndexStatement& s) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, GqlIndexStatement::Create>) {
            out += "(create-index";
            definition(v.definition, v.kind);
          } else if constexpr (std::is_same_v<V, GqlIndexStatement::Drop>) {
            out += "(drop-index";
            definition(v.definition, v.kind);
          } else {
            constexpr std::string_view kFilters[] = {"all", "node", "edge"};
            out += "(show-indexes ";
            // The filter's value picks the word, so kFilters depends on the enumerators' order as
            // well.
            out += kFilters[static_cast<size_t>(v.filter)];
          }
          out += ')';
        },
        s.v);
  }
};

}  // namespace

std::string gql_debug_text(const GqlStatement& s) {
  DebugWriter w;
  w.statement(s);
  // `w.out` is a member and not a local variable, so without std::move the return would copy the
  // whole text.
  return std::move(w.out);
}

std::string gql_expr_debug_text(const GqlExpr& e) {
  DebugWriter w;
  w.expr(e);
  return std::move(w.out);
}

// Builds a call with no arguments, which the caller may add. The name is an owned copy of the one
// function_info gives for `f`, so name and id agree: the debug text prints the one and
// same_gql_expr compares the other.
GqlExpr::FunctionCall gql_function_call(query::FunctionId f, SourceSpan span) {
  return GqlExpr::FunctionCall{std::string(query::function_info(f).name), span, {}, f};
}

}  // namespace velstrand::gql
