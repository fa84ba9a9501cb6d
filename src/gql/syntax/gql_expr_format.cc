// format_graph_expr, variant by variant, and the literal texts it shares
// with column naming.
#include "gql/syntax/gql_expr_format.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "query/requests/graph_debug_text.h"
#include "util/enum_text.h"

namespace velstrand::gql {

namespace {

std::string_view binary_op_text(GqlBinaryOp op) {
  switch (op) {
    case GqlBinaryOp::Or: return "OR";
    case GqlBinaryOp::And: return "AND";
    case GqlBinaryOp::Add: return "+";
    case GqlBinaryOp::Sub: return "-";
    case GqlBinaryOp::Mul: return "*";
    case GqlBinaryOp::Div: return "/";
    case GqlBinaryOp::Eq: return "=";
    case GqlBinaryOp::NotEq: return "<>";
    case GqlBinaryOp::Lt: return "<";
    case GqlBinaryOp::Le: return "<=";
    case GqlBinaryOp::Gt: return ">";
    case GqlBinaryOp::Ge: return ">=";
    case GqlBinaryOp::In: return "IN";
    case GqlBinaryOp::StartsWith: return "STARTS WITH";
    case GqlBinaryOp::EndsWith: return "ENDS WITH";
    case GqlBinaryOp::Contains: return "CONTAINS";
  }
  return "?";
}

std::string literal_text(const GqlLiteral& v) {
  // The alternatives are tested one by one, so the std::get at the end can only meet a string;
  // that text is quoted, which keeps the string "1" apart from the integer 1.
  if (std::holds_alternative<GqlNull>(v)) return "null";
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const int64_t* i = std::get_if<int64_t>(&v)) return fmt::format("{}", *i);
  if (const double* d = std::get_if<double>(&v)) return gql_float_text(*d);
  return query::graph_debug_quoted(std::get<std::string>(v));
}

}  // namespace

// Writes a double without an exponent. fmt supplies the digits; when its text has an exponent, the
// digits are gathered without their point and the point is placed again by arithmetic. 1.5e-07
// gives digits 15 and point 1 - 7 = -6, hence "0.", six zeros and 15: 0.00000015.
std::string gql_float_text(double v) {
  // Non-finite values leave first, since the digit handling below expects a number; the sign of a
  // NaN is dropped.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", v);
  size_t e = s.find_first_of("eE");
  if (e == std::string::npos) {
    // A whole value prints without a fraction, so the float 2.0 and the integer 2 both read "2".
    if (s.ends_with(".0")) s.resize(s.size() - 2);
    return s;
  }
  // atoi takes the sign and leading zeros of an exponent, so "+20" gives 20 and "-07" gives -7.
  int exponent = std::atoi(s.c_str() + e + 1);
  std::string mantissa = s.substr(0, e);
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  // The sign comes off before the point is located, otherwise it would count as a digit; it is put
  // back at the return.
  if (negative) mantissa.erase(0, 1);
  size_t dot = mantissa.find('.');
  std::string digits = mantissa;
  int point = static_cast<int>(mantissa.size());  // digits before the point
  if (dot != std::string::npos) {
    digits = mantissa.substr(0, dot) + mantissa.substr(dot + 1);
    point = static_cast<int>(dot);
  }
  // From here point is the number of digits before the decimal point; zero or less means the value
  // is below one and needs leading zeros.
  point += exponent;
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // The digits end before the point does, so zeros fill the gap: 1e+20 has one digit and point
    // 21, which appends 20 zeros.
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    // The point falls inside the digits: 12345 with point 3 splits into 123.45.
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return negative ? "-" + out : out;
}

std::string_view gql_aggregate_name(GqlAggregateKind kind) {
  // Indexed by enumerator value, so the names must keep the order of GqlAggregateKind.
  static constexpr std::array<std::string_view, 6> kNames = {"count", "sum", "avg", "min", "max", "collect"};
  return enum_text(kind, kNames, "collect");
}

// Builds the text bottom-up, recursing once per level of the tree on the current stack.
std::string format_graph_expr(const GqlExpr& e) {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Literal>) {
          return literal_text(n.value);
        } else if constexpr (std::is_same_v<T, GqlExpr::Parameter>) {
          return "$" + n.name;
        } else if constexpr (std::is_same_v<T, GqlExpr::Variable>) {
          return n.name;
        } else if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          return fmt::format("{}.{}", format_graph_expr(*n.base), n.key);
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary>) {
          return fmt::format("{}{}", n.op == GqlUnaryOp::Not ? "NOT " : "-", format_graph_expr(*n.operand));
        } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
          // No parentheses are added, so the grouping of the tree is not visible: a product whose
          // left side is the sum a + b prints as a + b * c.
          return fmt::format("{} {} {}", format_graph_expr(*n.left), binary_op_text(n.op), format_graph_expr(*n.right));
        } else if constexpr (std::is_same_v<T, GqlExpr::IsNull>) {
          return fmt::format("{} IS {}NULL", format_graph_expr(*n.operand), n.negated ? "NOT " : "");
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          return gql_call_text(n, [](const GqlExpr& a) { return format_graph_expr(a); });
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          // An empty arg stands for count(*), so it must be tested before the dereference below.
          if (!n.arg) return fmt::format("{}(*)", gql_aggregate_name(n.kind));
          return fmt::format("{}({}{})", gql_aggregate_name(n.kind), n.distinct ? "DISTINCT " : "",
                             format_graph_expr(*n.arg));
        } else if constexpr (std::is_same_v<T, GqlExpr::Exists>) {
          return "EXISTS subquery";
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          std::string inside;
          // Joins the pieces with single spaces and none in front, so CASE x WHEN 1 THEN 2 END and
          // a CASE without an operand share one path.
          auto part = [&](std::string text) {
            if (!inside.empty()) inside += ' ';
            inside += text;
          };
          if (n.operand) part(format_graph_expr(*n.operand));
          for (const GqlCaseBranch& b : n.branches) {
            part(fmt::format("WHEN {} THEN {}", format_graph_expr(b.when), format_graph_expr(b.then)));
          }
          if (n.else_expr) part(fmt::format("ELSE {}", format_graph_expr(*n.else_expr)));
          return fmt::format("CASE {} END", inside);
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          // The items are not visited, so lists with different contents give the same text; maps
          // and EXISTS bodies are treated alike.
          return "list";
        } else {
          return "map";
        }
      },
      e.node);
}

}  // namespace velstrand::gql
