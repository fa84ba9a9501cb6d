// The engine's one error type. Every fallible engine call returns a value or
// exactly one EngineError; its display text (to_string) is the only
// human-readable form of a failure and is what callers above the engine see.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velstrand {

// Variant order is the variant index and must not change.
enum class EngineErrorKind : uint8_t {
  IoError = 0,
  CorruptRecord = 1,
  CorruptWal = 2,
  SerializationError = 3,
  ManifestError = 4,
  DatabaseNotFound = 5,
  DatabaseClosed = 6,
  TxnConflict = 7,
  TxnClosed = 8,
  InvalidOperation = 9,
  InvalidCursor = 10,
  CompactionCancelled = 11,
  WalSyncFailed = 12,
  GqlParse = 13,
  GqlUnsupported = 14,
  GqlSemantic = 15,
  GqlParameter = 16,
  OutOfMemory = 17,
};

std::string_view engine_error_kind_name(EngineErrorKind kind);

// A position in a GQL query text.
struct SourceSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  uint32_t line = 0;
  uint32_t column = 0;
  bool operator==(const SourceSpan&) const = default;
};

enum class GqlSemanticCode : uint8_t {
  DuplicateAlias = 0,
  UnknownVariable = 1,
  InvalidParameter = 2,
  ParameterTypeMismatch = 3,
  InvalidReturnExpression = 4,
  InvalidPropertyAccess = 5,
  DynamicLabelNotSupported = 6,
  DynamicRelationshipTypeNotSupported = 7,
  FullScanNotAllowed = 8,
  ReadOnlyViolation = 9,
};

std::string_view gql_semantic_code_name(GqlSemanticCode code);

// What an InvalidOperation refuses, for the refusals a caller routes by
// (the GQL read path turns them into its own errors) rather than only
// shows; the message stays the text callers read.
enum class RefusalCode : uint8_t {
  Other = 0,
  FullScanRequired = 1,  // nothing to start from, and allow_full_scan is off
  NotOrderable = 2,      // a value that ordering cannot take
  TooDeep = 3,           // an expression nested past the request cap
  MissingParameter = 4,  // param_name() names the parameter
};

// The file-system operation an IoError names, e.g. Sync prints as "fsync".
enum class IoOp : uint8_t {
  Open,
  Read,
  Write,
  Sync,
  Truncate,
  Stat,
  Seek,
  Close,
  Rename,
  Unlink,
  CreateDir,
  RemoveDir,
  ReadDir,
  Lock,
  Map,
};

std::string_view io_op_name(IoOp op);

// A plain owned value; safe to move between threads.
class EngineError {
 public:
  // --- construction, one per variant ---
  // IoError texts begin with the operation and the file, the path exactly
  // as the engine was given it, then the cause:
  //   "fsync db/wal_3.wal: Input/output error (os error 5)".
  // An operating-system error of `op` on `path`: `os_errno` is kept, the
  // cause is strerror's text and the number.
  static EngineError io_errno(IoOp op, std::string_view path, int os_errno);
  // rename(2) names both paths: "rename {from} to {to}: ...".
  static EngineError io_rename_errno(std::string_view from, std::string_view to, int os_errno);
  // A failure of `op` on `path` found by the engine's own file handling
  // ("failed to fill whole buffer"); it has no OS error number.
  static EngineError io_message(IoOp op, std::string_view path, std::string_view message);
  // `cause`, an IoError (or an OutOfMemory made from ENOMEM), with `note`
  // appended to its text; the kind and the OS number stay. For what a
  // failure left behind ("; the write may have been applied ...").
  static EngineError io_with_note(const EngineError& cause, std::string_view note);
  // Forms for failures that involve no file (a thread that cannot be
  // started). Every failure of a file-system call uses the forms above.
  static EngineError io_errno(int os_errno);
  static EngineError io_message(std::string message);
  static EngineError corrupt_record(std::string message);
  static EngineError corrupt_wal(std::string message);
  static EngineError serialization(std::string message);
  static EngineError manifest(std::string message);
  static EngineError database_not_found(std::string message);
  static EngineError database_closed();
  static EngineError txn_conflict(std::string message);
  static EngineError txn_closed();
  static EngineError invalid_operation(std::string message);
  // An InvalidOperation that carries `code`; a missing parameter's also
  // carries its name.
  static EngineError invalid_operation(RefusalCode code, std::string message);
  static EngineError missing_parameter(std::string name, std::string message);
  static EngineError invalid_cursor(std::string message);
  static EngineError compaction_cancelled();
  static EngineError wal_sync_failed(std::string message);
  static EngineError gql_parse(std::string message, SourceSpan span);
  static EngineError gql_unsupported(std::string feature, std::string message, SourceSpan span);
  static EngineError gql_semantic(GqlSemanticCode code, std::string message, SourceSpan span);
  static EngineError gql_parameter(std::string name, std::string expected, std::string message,
                                   SourceSpan span);
  // A referenced parameter the call's params do not hold.
  static EngineError gql_missing_parameter(const std::string& name, SourceSpan span);
  // An allocation failed on one of the engine's own threads while it served
  // a request. Building it allocates nothing, so a handler of std::bad_alloc
  // can make it.
  static EngineError out_of_memory() noexcept;
  // Memory ran out where `message` says: "out of memory: {message}". The
  // forms above that take an OS error number give this kind for ENOMEM,
  // with the text they would give an IoError (the operation and the file).
  static EngineError out_of_memory(std::string message);

  EngineErrorKind kind() const { return kind_; }
  bool is(EngineErrorKind k) const { return kind_ == k; }

  // The payload message (for IoError: the I/O error's own text). Empty for
  // the payload-less variants.
  const std::string& message() const { return message_; }
  // OS error number of an IoError (or OutOfMemory) from the operating
  // system, else 0.
  int os_errno() const { return os_errno_; }
  const std::string& feature() const { return feature_; }      // GqlUnsupported
  const std::string& param_name() const { return name_; }      // GqlParameter, MissingParameter
  RefusalCode refusal() const { return refusal_; }             // InvalidOperation
  // Whether this is an InvalidOperation that refuses for `code`.
  bool refuses(RefusalCode code) const { return kind_ == EngineErrorKind::InvalidOperation && refusal_ == code; }
  const std::string& expected() const { return expected_; }    // GqlParameter
  GqlSemanticCode semantic_code() const { return code_; }      // GqlSemantic
  const SourceSpan& span() const { return span_; }             // GQL variants

  // The display text, e.g. "invalid operation: node key must not be empty".
  std::string to_string() const;
  // Appends the display text to `out`.
  void format_to(std::string& out) const;
  // Diagnostic form: variant name and payload; for internal diagnostics only.
  std::string debug_string() const;

  bool operator==(const EngineError&) const = default;

 private:
  explicit EngineError(EngineErrorKind kind) : kind_(kind) {}
  EngineErrorKind kind_;
  GqlSemanticCode code_ = GqlSemanticCode::DuplicateAlias;
  RefusalCode refusal_ = RefusalCode::Other;
  int os_errno_ = 0;
  std::string message_;
  std::string feature_;
  std::string name_;
  std::string expected_;
  SourceSpan span_;
};

// Writes the display text of `error` into `out`.
inline void format_engine_error(const EngineError& error, std::string& out) {
  error.format_to(out);
}

}  // namespace velstrand
