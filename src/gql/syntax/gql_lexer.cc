// The lexer's main loop: skip whitespace and comments, then dispatch on the
// first character of a token (punctuation and operators, string literals,
// numbers, words). Each token's span starts at its first character and ends
// after its last consumed one.
#include "gql/syntax/gql_lexer.h"

#include <charconv>
#include <fmt/format.h>

namespace velstrand::gql {

namespace {

bool is_digit(uint32_t c) { return c >= '0' && c <= '9'; }
// ASCII only: an accented letter neither starts nor continues a word, and outside strings and
// comments it is reported as an unexpected character.
bool is_word_start(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_word_char(uint32_t c) { return is_word_start(c) || is_digit(c); }
bool is_hex(uint32_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that passed is_hex. Lower case is tested first because its codes lie above
// the upper-case ones; 'F' gives 70 - 65 + 10 = 15.
uint32_t hex_value(uint32_t c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool is_whitespace(uint32_t c) {
  if (c >= 0x09 && c <= 0x0D) return true;
  switch (c) {
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// A decimal text that from_chars found out of the double range: infinity
// when its magnitude is large, zero when it is small.
double out_of_range_value(std::string_view lit) {
  // Relies on the shape that lex_number has checked: digits, an optional fraction, an optional
  // exponent with at least one digit.
  size_t i = 0;
  int64_t int_digits = 0;  // significant digits before the point
  int64_t lead_zeros = 0;  // zeros after the point before the first nonzero
  bool nonzero = false;
  while (i < lit.size() && is_digit(static_cast<unsigned char>(lit[i]))) {
    if (lit[i] != '0' || nonzero) {
      nonzero = true;
      ++int_digits;
    }
    ++i;
  }
  if (i < lit.size() && lit[i] == '.') {
    ++i;
    while (i < lit.size() && is_digit(static_cast<unsigned char>(lit[i]))) {
      // Once a nonzero digit has been seen, further fraction digits do not move the leading
      // digit's place and are passed over.
      if (!nonzero) {
        if (lit[i] == '0') ++lead_zeros;
        else nonzero = true;
      }
      ++i;
    }
  }
  if (!nonzero) return 0.0;
  int64_t exp = 0;
  if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < lit.size() && (lit[i] == '+' || lit[i] == '-')) neg = lit[i++] == '-';
    while (i < lit.size()) {
      // Stops adding digits once the value reaches 100000000, so a very long exponent cannot
      // overflow; the remaining digits are still stepped over.
      if (exp < 100000000) exp = exp * 10 + (lit[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // The power of ten of the first nonzero digit. 123e400 gives 400 + 3 - 1 = 402, so infinity;
  // 0.005e-400 gives -400 - 2 - 1 = -403, so zero. The sign is enough, because from_chars has
  // already found the value out of range.
  int64_t magnitude = int_digits > 0 ? exp + int_digits - 1 : exp - lead_zeros - 1;
  return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Good for one run, since run() moves the token vector out. It keeps a view of the text, which
// must stay alive until then. The position changes through advance() and advance_ascii() alone,
// which keep offset, line and column in step.
class GqlLexer {
 public:
  GqlLexer(std::string_view text, std::vector<GqlToken> buffer) : tokens_(std::move(buffer)), text_(text) {
    // The caller's old tokens are dropped, but the vector's capacity is kept for this statement.
    tokens_.clear();
    // A typical statement has a token per two to three bytes; a long text
    // grows the vector from there.
    tokens_.reserve(std::min<size_t>(text.size() / 2 + 2, 256));
  }

  Result<std::vector<GqlToken>> run() {
    for (;;) {
      if (at_end()) {
        // An empty token at the end of the text. A successful run always ends with it, so the
        // parser can look one token past any other.
        GqlToken eof;
        eof.kind = GqlTokenKind::Eof;
        eof.span = SourceSpan{text_.size(), 0, line_, column_};
        tokens_.push_back(std::move(eof));
        return std::move(tokens_);
      }
      auto b = static_cast<unsigned char>(text_[pos_]);
      // A shortcut for the plain space, which needs neither decoding nor the whitespace table.
      if (b == ' ') {
        advance_ascii(1);
        continue;
      }
      uint32_t c = current();
      if (is_whitespace(c)) {
        advance();
        continue;
      }
      // Fixed before the token is consumed; the span helpers measure from here, also for a string
      // that runs over several lines.
      start_ = pos_;
      start_line_ = line_;
      start_column_ = column_;
      VS_TRY(lex_token(c));
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }

  // The code point at byte `at` (the text is valid UTF-8).
  uint32_t decode(size_t at) const {
    auto b = static_cast<unsigned char>(text_[at]);
    size_t n = utf8_char_length(b);
    // A character cut off by the end of the text yields its first byte, so nothing is read past
    // the end.
    if (n == 1 || at + n > text_.size()) return b;
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. C3 A9 gives 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = b & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(text_[at + i]) & 0x3F);
    return cp;
  }
  uint32_t current() const {
    auto b = static_cast<unsigned char>(text_[pos_]);
    return b < 0x80 ? b : decode(pos_);
  }
  size_t char_len(size_t at) const {
    return std::min(utf8_char_length(static_cast<unsigned char>(text_[at])), text_.size() - at);
  }
  // The character after the current one, not the current one itself; nothing is consumed.
  std::optional<uint32_t> peek_next_char() const {
    if (at_end()) return std::nullopt;
    size_t next = pos_ + char_len(pos_);
    if (next >= text_.size()) return std::nullopt;
    return decode(next);
  }
  bool next_is(uint32_t c) const {
    auto n = peek_next_char();
    return n && *n == c;
  }
  // Columns count characters and not bytes, so a two-byte letter moves the column by one and the
  // offset by two. At the end of the text it does nothing, which the line-comment case relies on.
  void advance() {
    if (at_end()) return;
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '\n') {
      ++line_;
      column_ = 1;
    } else {
      ++column_;
    }
    pos_ += b < 0x80 ? 1 : char_len(pos_);
  }
  // Moves over `n` ASCII characters of one line.
  void advance_ascii(size_t n) {
    pos_ += n;
    column_ += static_cast<uint32_t>(n);
  }

  // The length is what has been consumed since start_, so this is called after the token's last
  // character has been passed.
  SourceSpan span_from_start() const {
    return SourceSpan{start_, pos_ - start_, start_line_, start_column_};
  }
  SourceSpan span_here(size_t length) const { return SourceSpan{pos_, length, line_, column_}; }
  SourceSpan span_to_text_end() const {
    return SourceSpan{start_, text_.size() - start_, start_line_, start_column_};
  }

  void push(GqlTokenKind kind) {
    GqlToken& t = tokens_.emplace_back();
    t.kind = kind;
    t.span = span_from_start();
  }
  // Consumes the current character and, when the next is `second`, that
  // one too, giving `two`; otherwise `one`.
  void one_or_two(uint32_t second, GqlTokenKind two, GqlTokenKind one) {
    advance();
    if (!at_end() && current() == second) {
      advance();
      push(two);
    } else {
      push(one);
    }
  }

  // Expects `c` to be the current character, not yet consumed. On success it has either pushed one
  // token or skipped one comment.
  Result<void> lex_token(uint32_t c) {
    switch (c) {
      case '(': advance(); push(GqlTokenKind::LParen); return {};
      case ')': advance(); push(GqlTokenKind::RParen); return {};
      case '[': advance(); push(GqlTokenKind::LBracket); return {};
      case ']': advance(); push(GqlTokenKind::RBracket); return {};
      case '{': advance(); push(GqlTokenKind::LBrace); return {};
      case '}': advance(); push(GqlTokenKind::RBrace); return {};
      case ':': advance(); push(GqlTokenKind::Colon); return {};
      case ',': advance(); push(GqlTokenKind::Comma); return {};
      // A number does not start with a dot, so `.5` is lexed as Dot and Integer.
      case '.': advance(); push(GqlTokenKind::Dot); return {};
      case '$': advance(); push(GqlTokenKind::Dollar); return {};
      case ';': advance(); push(GqlTokenKind::Semicolon); return {};
      case '=': advance(); push(GqlTokenKind::Eq); return {};
      case '*': advance(); push(GqlTokenKind::Star); return {};
      case '|': advance(); push(GqlTokenKind::Pipe); return {};
      case '!':
        if (!next_is('=')) {
          // Nothing has been consumed yet, so the span covers the '!' itself.
          return Err(EngineError::gql_parse("expected '=' after '!'", span_here(1)));
        }
        advance();
        advance();
        push(GqlTokenKind::NotEq);
        return {};
      case '+': one_or_two('=', GqlTokenKind::PlusEq, GqlTokenKind::Plus); return {};
      case '-': one_or_two('>', GqlTokenKind::Arrow, GqlTokenKind::Minus); return {};
      case '>': one_or_two('=', GqlTokenKind::Ge, GqlTokenKind::Gt); return {};
      case '<': {
        advance();
        GqlTokenKind kind = GqlTokenKind::Lt;
        if (!at_end()) {
          uint32_t n = current();
          // The second character is taken whatever the context, so `<-` is one LeftArrow token in
          // `a<-1` too. `<>` gives the same token as `!=`.
          if (n == '-') kind = GqlTokenKind::LeftArrow;
          else if (n == '=') kind = GqlTokenKind::Le;
          else if (n == '>') kind = GqlTokenKind::NotEq;
          if (kind != GqlTokenKind::Lt) advance();
        }
        push(kind);
        return {};
      }
      case '/':
        if (next_is('/')) {
          while (!at_end() && text_[pos_] != '\n') advance();
          // Passes the newline through advance(), so the line count goes up; at the end of the
          // text this has no effect.
          advance();
          return {};
        }
        if (next_is('*')) return skip_block_comment();
        advance();
        push(GqlTokenKind::Slash);
        return {};
      case '\'':
      case '"':
        return lex_string(c);
      default:
        break;
    }
    if (is_digit(c)) return lex_number();
    if (is_word_start(c)) {
      lex_word();
      return {};
    }
    size_t n = char_len(pos_);
    return Err(EngineError::gql_parse(
        fmt::format("unexpected character '{}'", text_.substr(pos_, n)), span_here(n)));
  }

  Result<void> skip_block_comment() {
    advance();  // '/'
    advance();  // '*'
    for (;;) {
      if (at_end()) {
        return Err(EngineError::gql_parse("unterminated block comment", span_to_text_end()));
      }
      if (text_[pos_] == '*' && next_is('/')) {
        advance();
        advance();
        return {};
      }
      advance();
    }
  }

  // Builds the unescaped value, while the span covers the source text with both quotes. The other
  // kind of quote and raw newlines are ordinary characters inside the string.
  Result<void> lex_string(uint32_t quote) {
    advance();
    std::string value;
    for (;;) {
      if (at_end()) {
        return Err(EngineError::gql_parse("unterminated string literal", span_to_text_end()));
      }
      uint32_t c = current();
      if (c == quote) {
        advance();
        GqlToken t;
        t.kind = GqlTokenKind::String;
        t.text = std::move(value);
        t.span = span_from_start();
        tokens_.push_back(std::move(t));
        return {};
      }
      if (c != '\\') {
        value.append(text_.substr(pos_, char_len(pos_)));
        advance();
        continue;
      }
      advance();
      if (at_end()) {
        return Err(EngineError::gql_parse("unterminated string escape", span_to_text_end()));
      }
      uint32_t e = current();
      switch (e) {
        case '"': value += '"'; break;
        case '\'': value += '\''; break;
        case '\\': value += '\\'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'u': {
          advance();
          VS_TRY(lex_unicode_escape(value));
          // The escape's digits are already consumed, so this skips the shared advance() below,
          // which would swallow the character after them.
          continue;
        }
        default: {
          size_t n = char_len(pos_);
          return Err(EngineError::gql_parse(
              fmt::format("unsupported string escape '\\{}'", text_.substr(pos_, n)), span_here(n)));
        }
      }
      advance();
    }
  }

  // After "\u": exactly four hexadecimal digits.
  Result<void> lex_unicode_escape(std::string& value) {
    // An empty span just behind the 'u', taken before the digits move the position; errors about
    // the escape as a whole point there.
    SourceSpan after_u = span_here(0);
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return Err(EngineError::gql_parse("incomplete unicode escape", after_u));
      uint32_t d = current();
      if (!is_hex(d)) {
        return Err(EngineError::gql_parse("invalid unicode escape", span_here(char_len(pos_))));
      }
      cp = cp * 16 + hex_value(d);
      advance();
    }
    // Surrogates are refused one by one, so a pair of escapes cannot form one character. A
    // character above U+FFFF has to be written directly in the string.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      return Err(EngineError::gql_parse("invalid unicode scalar value", after_u));
    }
    append_utf8(value, cp);
    return {};
  }

  void skip_digits() {
    size_t end = pos_;
    while (end < text_.size() && is_digit(static_cast<unsigned char>(text_[end]))) ++end;
    advance_ascii(end - pos_);
  }

  // Reads no sign: `-5` is a Minus and an Integer, joined later by the expression parser.
  Result<void> lex_number() {
    skip_digits();
    bool is_float = false;
    if (!at_end() && text_[pos_] == '.') {
      auto n = peek_next_char();
      // The dot belongs to the number only if a digit follows it; in `1..3` the 1 stays an Integer
      // and the dots become tokens of their own.
      if (n && is_digit(*n)) {
        advance();
        skip_digits();
        is_float = true;
      }
    }
    if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      advance();
      if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) advance();
      // An 'e' right after the digits commits to an exponent, so `2e` is an error and not the
      // Integer 2 followed by a word.
      if (at_end() || !is_digit(static_cast<unsigned char>(text_[pos_]))) {
        return Err(EngineError::gql_parse("expected exponent digits", span_from_start()));
      }
      skip_digits();
      is_float = true;
    }
    std::string_view lit = text_.substr(start_, pos_ - start_);
    GqlToken& t = tokens_.emplace_back();
    if (is_float) {
      t.kind = GqlTokenKind::Float;
      auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), t.float_value);
      (void)end;
      // from_chars leaves the value untouched when it is out of range, so it is set here.
      if (ec == std::errc::result_out_of_range) t.float_value = out_of_range_value(lit);
    } else {
      t.kind = GqlTokenKind::Integer;
      uint64_t v = 0;
      for (char d : lit) {
        // Checked at each digit, so neither the multiplication nor the sum can wrap unnoticed.
        // 9223372036854775807 is the largest literal accepted; 9223372036854775808 is refused even
        // after a '-', which is a separate token.
        if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, uint64_t(d - '0'), &v) ||
            v > static_cast<uint64_t>(INT64_MAX)) {
          // The token was appended before its value was known, so it is taken out again on
          // failure.
          tokens_.pop_back();
          return Err(EngineError::gql_parse(fmt::format("invalid integer literal '{}'", lit),
                                            span_from_start()));
        }
      }
      t.int_value = static_cast<int64_t>(v);
    }
    t.span = span_from_start();
    return {};
  }

  void lex_word() {
    size_t end = pos_;
    while (end < text_.size() && is_word_char(static_cast<unsigned char>(text_[end]))) ++end;
    advance_ascii(end - pos_);
    std::string_view word = text_.substr(start_, pos_ - start_);
    GqlToken& t = tokens_.emplace_back();
    t.span = span_from_start();
    // A keyword token keeps its id but no text, so the spelling used in the statement can be found
    // only through its span.
    if (auto k = gql_keyword_of(word)) {
      t.kind = GqlTokenKind::Keyword;
      t.keyword = *k;
    } else {
      t.kind = GqlTokenKind::Identifier;
      t.text.assign(word);
    }
  }

  std::vector<GqlToken> tokens_;
  std::string_view text_;
  size_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t column_ = 1;
  size_t start_ = 0;
  uint32_t start_line_ = 1;
  uint32_t start_column_ = 1;
};

}  // namespace

Result<std::vector<GqlToken>> lex_gql(std::string_view text) { return GqlLexer(text, {}).run(); }

Result<std::vector<GqlToken>> lex_gql(std::string_view text, std::vector<GqlToken> buffer) {
  return GqlLexer(text, std::move(buffer)).run();
}

// Handles code points up to U+FFFF, which is all that four hexadecimal digits can give. U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void gql_position_at(std::string_view text, uint64_t offset, uint32_t& line, uint32_t& column) {
  line = 1;
  column = 1;
  size_t pos = 0;
  while (pos < text.size() && pos < offset) {
    size_t n = utf8_char_length(static_cast<unsigned char>(text[pos]));
    if (text[pos] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
    pos += n;
  }
}

}  // namespace velstrand::gql
