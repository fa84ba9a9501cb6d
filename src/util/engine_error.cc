// The engine's one error type.
#include "util/engine_error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace velstrand {

namespace {

// Indexed by the numeric value of EngineErrorKind, so row order has to follow the enumerators: a
// name put in at the wrong place shifts the label of each kind after it. The names reach text
// through debug_string, while format_to has wording of its own for each kind.
constexpr std::string_view kKindNames[] = {
    "IoError",         "CorruptRecord",  "CorruptWal",   "SerializationError",
    "ManifestError",   "DatabaseNotFound", "DatabaseClosed", "TxnConflict",
    "TxnClosed",       "InvalidOperation", "InvalidCursor",  "CompactionCancelled",
    "WalSyncFailed",   "GqlParse",       "GqlUnsupported", "GqlSemantic",
    "GqlParameter",    "OutOfMemory",
};

// Indexed by the value of GqlSemanticCode, under the same ordering rule. These names appear in
// both format_to and debug_string.
constexpr std::string_view kSemanticCodeNames[] = {
    "DuplicateAlias",           "UnknownVariable",
    "InvalidParameter",         "ParameterTypeMismatch",
    "InvalidReturnExpression",  "InvalidPropertyAccess",
    "DynamicLabelNotSupported", "DynamicRelationshipTypeNotSupported",
    "FullScanNotAllowed",       "ReadOnlyViolation",
};

// Indexed by the value of IoOp. The word opens the message of an I/O error, ahead of the path, so
// it is worded to be read there: "read directory /data/x: ...".
constexpr std::string_view kIoOpNames[] = {
    "open",   "read",  "write",  "fsync", "truncate",       "stat", "seek", "close",
    "rename", "unlink", "mkdir", "rmdir", "read directory", "lock", "mmap",
};

// Ties the table's length to Map as the last operation: 15 names, so Map has the value 14. It
// checks the count alone; two names swapped would still compile.
static_assert(std::size(kIoOpNames) == static_cast<size_t>(IoOp::Map) + 1);

// The text is formatted into a new string before `buf` goes out of scope, so the result is valid
// whether or not the message was written there. Error 2 on Linux, for example, gives "No such file
// or directory (os error 2)".
std::string os_error_text(int os_errno) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be `buf`.
  const char* text = strerror_r(os_errno, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, os_errno);
}

// An operating-system error is of the OutOfMemory kind where the system
// ran out of memory for the call, and an IoError otherwise.
EngineErrorKind os_error_kind(int os_errno) {
  // Because of this choice the io_errno factories can return a kind other than IoError: ENOMEM
  // from an mmap gives OutOfMemory, while a full disk (ENOSPC) stays an IoError. Callers that
  // branch on the kind have to expect both.
  return os_errno == ENOMEM ? EngineErrorKind::OutOfMemory : EngineErrorKind::IoError;
}

}  // namespace

std::string_view engine_error_kind_name(EngineErrorKind kind) {
  // There is no range check here, so `kind` has to be an enumerator that has a row in the table.
  return kKindNames[static_cast<size_t>(kind)];
}

std::string_view gql_semantic_code_name(GqlSemanticCode code) {
  return kSemanticCodeNames[static_cast<size_t>(code)];
}

std::string_view io_op_name(IoOp op) { return kIoOpNames[static_cast<size_t>(op)]; }

// Keeps the number in os_errno_ as well as in the text, so the cause survives without parsing the
// message. Opening /data/x with error 2 gives "open /data/x: No such file or directory (os error
// 2)"; format_to then puts the prefix for the kind in front.
EngineError EngineError::io_errno(IoOp op, std::string_view path, int os_errno) {
  EngineError e(os_error_kind(os_errno));
  e.os_errno_ = os_errno;
  e.message_ = fmt::format("{} {}: {}", io_op_name(op), path, os_error_text(os_errno));
  return e;
}

// A rename involves two paths and either may be the cause, so the message has both: "rename a to
// b: ...".
EngineError EngineError::io_rename_errno(std::string_view from, std::string_view to,
                                         int os_errno) {
  EngineError e(os_error_kind(os_errno));
  e.os_errno_ = os_errno;
  e.message_ = fmt::format("{} {} to {}: {}", io_op_name(IoOp::Rename), from, to,
                           os_error_text(os_errno));
  return e;
}

// For failures that come with no error number: the kind is IoError whatever the message says, and
// os_errno_ is not set.
EngineError EngineError::io_message(IoOp op, std::string_view path, std::string_view message) {
  EngineError e(EngineErrorKind::IoError);
  e.message_ = fmt::format("{} {}: {}", io_op_name(op), path, message);
  return e;
}

// Works on a copy, so `cause` is unchanged and the result keeps its kind, error number and other
// fields. The note is appended with no separator; it has to bring its own leading space or
// punctuation.
EngineError EngineError::io_with_note(const EngineError& cause, std::string_view note) {
  EngineError e = cause;
  e.message_ += note;
  return e;
}

// For calls where no operation or path is at hand; the message is the system's text alone.
EngineError EngineError::io_errno(int os_errno) {
  EngineError e(os_error_kind(os_errno));
  e.os_errno_ = os_errno;
  e.message_ = os_error_text(os_errno);
  return e;
}

// Defines a factory that sets the kind and the message and nothing else. `kind` is pasted after
// EngineErrorKind::, so it is given as a bare enumerator name.
#define VS_MESSAGE_CTOR(fn, kind)                  \
  EngineError EngineError::fn(std::string message) { \
    EngineError e(EngineErrorKind::kind);          \
    e.message_ = std::move(message);               \
    return e;                                      \
  }

VS_MESSAGE_CTOR(io_message, IoError)
VS_MESSAGE_CTOR(corrupt_record, CorruptRecord)
VS_MESSAGE_CTOR(corrupt_wal, CorruptWal)
VS_MESSAGE_CTOR(serialization, SerializationError)
VS_MESSAGE_CTOR(manifest, ManifestError)
VS_MESSAGE_CTOR(database_not_found, DatabaseNotFound)
VS_MESSAGE_CTOR(txn_conflict, TxnConflict)
VS_MESSAGE_CTOR(invalid_operation, InvalidOperation)
VS_MESSAGE_CTOR(invalid_cursor, InvalidCursor)
VS_MESSAGE_CTOR(wal_sync_failed, WalSyncFailed)
#undef VS_MESSAGE_CTOR

EngineError EngineError::invalid_operation(RefusalCode code, std::string message) {
  // Unlike the overload that takes only a message, this one also records a refusal code, which
  // neither format_to nor debug_string prints.
  EngineError e(EngineErrorKind::InvalidOperation);
  e.refusal_ = code;
  e.message_ = std::move(message);
  return e;
}

EngineError EngineError::missing_parameter(std::string name, std::string message) {
  // The kind stays InvalidOperation, not GqlParameter, and for that kind name_ is not printed. The
  // message has to name the parameter itself if a reader is to see it.
  EngineError e = invalid_operation(RefusalCode::MissingParameter, std::move(message));
  e.name_ = std::move(name);
  return e;
}

EngineError EngineError::database_closed() { return EngineError(EngineErrorKind::DatabaseClosed); }
EngineError EngineError::txn_closed() { return EngineError(EngineErrorKind::TxnClosed); }
EngineError EngineError::compaction_cancelled() {
  return EngineError(EngineErrorKind::CompactionCancelled);
}
// Sets no message, so no text has to be built when memory has already run out; format_to sees the
// empty message and uses a fixed sentence.
EngineError EngineError::out_of_memory() noexcept { return EngineError(EngineErrorKind::OutOfMemory); }
EngineError EngineError::out_of_memory(std::string message) {
  EngineError e(EngineErrorKind::OutOfMemory);
  e.message_ = std::move(message);
  return e;
}

EngineError EngineError::gql_parse(std::string message, SourceSpan span) {
  EngineError e(EngineErrorKind::GqlParse);
  e.message_ = std::move(message);
  // The whole span is kept: format_to shows its line and column, debug_string its offset and
  // length too.
  e.span_ = span;
  return e;
}

EngineError EngineError::gql_unsupported(std::string feature, std::string message,
                                         SourceSpan span) {
  EngineError e(EngineErrorKind::GqlUnsupported);
  e.feature_ = std::move(feature);
  e.message_ = std::move(message);
  e.span_ = span;
  return e;
}

EngineError EngineError::gql_semantic(GqlSemanticCode code, std::string message,
                                      SourceSpan span) {
  EngineError e(EngineErrorKind::GqlSemantic);
  e.code_ = code;
  e.message_ = std::move(message);
  e.span_ = span;
  return e;
}

EngineError EngineError::gql_missing_parameter(const std::string& name, SourceSpan span) {
  return gql_parameter(name, "a value in params", fmt::format("missing parameter '${}'", name), span);
}

EngineError EngineError::gql_parameter(std::string name, std::string expected,
                                       std::string message, SourceSpan span) {
  EngineError e(EngineErrorKind::GqlParameter);
  e.name_ = std::move(name);
  e.expected_ = std::move(expected);
  e.message_ = std::move(message);
  e.span_ = span;
  return e;
}

void EngineError::format_to(std::string& out) const {
  // Appends to `out` and leaves what it already holds, so a caller can put its own text in front.
  auto it = std::back_inserter(out);
  // The switch has no default, so a new kind needs a case here; without one it would append
  // nothing.
  switch (kind_) {
    case EngineErrorKind::IoError: fmt::format_to(it, "I/O error: {}", message_); break;
    case EngineErrorKind::CorruptRecord: fmt::format_to(it, "corrupt record: {}", message_); break;
    case EngineErrorKind::CorruptWal: fmt::format_to(it, "corrupt WAL: {}", message_); break;
    case EngineErrorKind::SerializationError:
      fmt::format_to(it, "serialization error: {}", message_);
      break;
    case EngineErrorKind::ManifestError: fmt::format_to(it, "manifest error: {}", message_); break;
    case EngineErrorKind::DatabaseNotFound:
      fmt::format_to(it, "database not found: {}", message_);
      break;
    case EngineErrorKind::DatabaseClosed: out += "database is closed"; break;
    case EngineErrorKind::TxnConflict: fmt::format_to(it, "transaction conflict: {}", message_); break;
    case EngineErrorKind::TxnClosed: out += "transaction is closed"; break;
    case EngineErrorKind::InvalidOperation:
      fmt::format_to(it, "invalid operation: {}", message_);
      break;
    case EngineErrorKind::InvalidCursor: fmt::format_to(it, "invalid cursor: {}", message_); break;
    case EngineErrorKind::CompactionCancelled: out += "compaction cancelled by callback"; break;
    case EngineErrorKind::OutOfMemory:
      if (message_.empty()) {
        out += "out of memory while the engine served the request";
      } else {
        fmt::format_to(it, "out of memory: {}", message_);
      }
      break;
    case EngineErrorKind::WalSyncFailed: fmt::format_to(it, "WAL sync failed: {}", message_); break;
    case EngineErrorKind::GqlParse:
      fmt::format_to(it, "GQL parse error at line {}, column {}: {}", span_.line, span_.column,
                     message_);
      break;
    case EngineErrorKind::GqlUnsupported:
      fmt::format_to(it, "unsupported GQL feature '{}' at line {}, column {}: {}", feature_,
                     span_.line, span_.column, message_);
      break;
    case EngineErrorKind::GqlSemantic:
      fmt::format_to(it, "GQL semantic error {} at line {}, column {}: {}",
                     gql_semantic_code_name(code_), span_.line, span_.column, message_);
      break;
    case EngineErrorKind::GqlParameter:
      fmt::format_to(it, "GQL parameter error for ${} at line {}, column {} (expected {}): {}", name_,
                     span_.line, span_.column, expected_, message_);
      break;
  }
}

std::string EngineError::to_string() const {
  std::string out;
  format_to(out);
  return out;
}

std::string EngineError::debug_string() const {
  auto name = engine_error_kind_name(kind_);
  // A lambda, so the span is formatted only for the GQL kinds that print it. Doubled braces are
  // fmt's escape for a literal brace.
  auto span = [this] {
    return fmt::format("SourceSpan {{ offset: {}, length: {}, line: {}, column: {} }}",
                       span_.offset, span_.length, span_.line, span_.column);
  };
  // {:?} quotes and escapes strings, so a quote inside a message cannot be taken for the end of
  // the field: CorruptRecord("bad \"x\"").
  switch (kind_) {
    case EngineErrorKind::DatabaseClosed:
    case EngineErrorKind::TxnClosed:
    case EngineErrorKind::CompactionCancelled:
      return std::string(name);
    case EngineErrorKind::OutOfMemory:
      if (message_.empty()) return std::string(name);
      return fmt::format("{}({:?})", name, message_);
    case EngineErrorKind::InvalidCursor:
      return fmt::format("{} {{ message: {:?} }}", name, message_);
    case EngineErrorKind::GqlParse:
      return fmt::format("{} {{ message: {:?}, span: {} }}", name, message_, span());
    case EngineErrorKind::GqlUnsupported:
      return fmt::format("{} {{ feature: {:?}, message: {:?}, span: {} }}", name, feature_,
                         message_, span());
    case EngineErrorKind::GqlSemantic:
      return fmt::format("{} {{ code: {}, message: {:?}, span: {} }}", name,
                         gql_semantic_code_name(code_), message_, span());
    case EngineErrorKind::GqlParameter:
      return fmt::format("{} {{ name: {:?}, expected: {:?}, message: {:?}, span: {} }}", name,
                         name_, expected_, message_, span());
    // Kinds whose only detail here is the message, such as IoError and TxnConflict, print as
    // Name("message"). A new kind with more fields lands here too, and they stay out of the text
    // until it has its own case.
    default:
      return fmt::format("{}({:?})", name, message_);
  }
}

}  // namespace velstrand
