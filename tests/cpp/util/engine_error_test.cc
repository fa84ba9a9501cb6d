/*
 * Pins the exact text, kind and system error number that the EngineError factories produce. Tables
 * pair an error built by a factory with its expected display text, and a loop compares them
 * through to_string, kind and os_errno. The tests also cover how an error number selects the kind,
 * how a note or an outer error extends an existing text, and how the debug form differs from the
 * display form. The system messages are spelled as glibc on Linux gives them, numbers included.
 */
#include "util/engine_error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace velstrand {
namespace engine_error_test {

TEST(EngineError, DisplayTextOfEveryVariant) {
  SourceSpan span{5, 3, 2, 7};
  struct Case {
    EngineError error;
    EngineErrorKind kind;
    const char* text;
  };
  // The rows stand in the order of the EngineErrorKind enumerators, because the loop below
  // compares each kind's number with its row index. CorruptWal is the third row, so its value must
  // be 2. A kind inserted in the middle needs its row at the same place.
  const Case cases[] = {
      {EngineError::io_message(IoOp::Read, "db/wal_0.wal", "failed to fill whole buffer"),
       EngineErrorKind::IoError, "I/O error: read db/wal_0.wal: failed to fill whole buffer"},
      {EngineError::corrupt_record("unexpected EOF reading u64"), EngineErrorKind::CorruptRecord,
       "corrupt record: unexpected EOF reading u64"},
      {EngineError::corrupt_wal("WAL file too small for header"), EngineErrorKind::CorruptWal,
       "corrupt WAL: WAL file too small for header"},
      {EngineError::serialization("x"), EngineErrorKind::SerializationError, "serialization error: x"},
      {EngineError::manifest("m"), EngineErrorKind::ManifestError, "manifest error: m"},
      {EngineError::database_not_found("/db"), EngineErrorKind::DatabaseNotFound,
       "database not found: /db"},
      {EngineError::database_closed(), EngineErrorKind::DatabaseClosed, "database is closed"},
      {EngineError::txn_conflict("node 3 changed after transaction begin"),
       EngineErrorKind::TxnConflict, "transaction conflict: node 3 changed after transaction begin"},
      {EngineError::txn_closed(), EngineErrorKind::TxnClosed, "transaction is closed"},
      {EngineError::invalid_operation(""), EngineErrorKind::InvalidOperation, "invalid operation: "},
      {EngineError::invalid_cursor("bad"), EngineErrorKind::InvalidCursor, "invalid cursor: bad"},
      {EngineError::compaction_cancelled(), EngineErrorKind::CompactionCancelled,
       "compaction cancelled by callback"},
      {EngineError::wal_sync_failed("disk"), EngineErrorKind::WalSyncFailed, "WAL sync failed: disk"},
      {EngineError::gql_parse("unexpected token", span), EngineErrorKind::GqlParse,
       "GQL parse error at line 2, column 7: unexpected token"},
      {EngineError::gql_unsupported("OPTIONAL MATCH", "nope", span), EngineErrorKind::GqlUnsupported,
       "unsupported GQL feature 'OPTIONAL MATCH' at line 2, column 7: nope"},
      {EngineError::gql_semantic(GqlSemanticCode::UnknownVariable, "n", span),
       EngineErrorKind::GqlSemantic, "GQL semantic error UnknownVariable at line 2, column 7: n"},
      {EngineError::gql_parameter("limit", "an integer", "got a string", span),
       EngineErrorKind::GqlParameter,
       "GQL parameter error for $limit at line 2, column 7 (expected an integer): got a string"},
      {EngineError::out_of_memory(), EngineErrorKind::OutOfMemory,
       "out of memory while the engine served the request"},
  };
  // Adding or removing a row means changing this number too.
  ASSERT_EQ(std::size(cases), 18u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
    EXPECT_EQ(cases[i].error.kind(), cases[i].kind);
    // Fixes the numeric value of each kind, so reordering the enumerators fails here even if every
    // text is still right.
    EXPECT_EQ(static_cast<size_t>(cases[i].kind), i);
  }
}

TEST(EngineError, IoErrorNamesOperationAndFile) {
  struct Case {
    EngineError error;
    // Stays 0 for an error made from a message alone, which carries no system number.
    int os_errno;
    const char* text;
  };
  // Used twice below, as a row of its own and as the error that a note is added to, so the two
  // expected texts differ only by the note.
  const EngineError fsync = EngineError::io_errno(IoOp::Sync, "db/wal_3.wal", EIO);
  // The operation is printed under a name close to the system call, so Sync reads as fsync and Map
  // as mmap. A rename names both paths, source first.
  const Case cases[] = {
      {EngineError::io_errno(IoOp::Open, "db/manifest.current", ENOENT), ENOENT,
       "I/O error: open db/manifest.current: No such file or directory (os error 2)"},
      {fsync, EIO, "I/O error: fsync db/wal_3.wal: Input/output error (os error 5)"},
      {EngineError::io_rename_errno("db/manifest.tmp", "db/manifest.current", EXDEV), EXDEV,
       "I/O error: rename db/manifest.tmp to db/manifest.current: Invalid cross-device link "
       "(os error 18)"},
      {EngineError::io_message(IoOp::Map, "db/x.dat", "memory map length overflows isize"), 0,
       "I/O error: mmap db/x.dat: memory map length overflows isize"},
      // A note keeps the kind and the number of what it annotates.
      {EngineError::io_with_note(fsync, "; and then some"), EIO,
       "I/O error: fsync db/wal_3.wal: Input/output error (os error 5); and then some"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), EngineErrorKind::IoError);
    EXPECT_EQ(c.error.os_errno(), c.os_errno);
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

// Memory the system refuses a call is memory, not an I/O error, and still
// says which call on which file.
TEST(EngineError, AnOsErrorOfMemoryIsOutOfMemoryNamingOperationAndFile) {
  // The same factory as for other I/O errors: ENOMEM alone turns the kind into OutOfMemory and the
  // prefix into "out of memory: ". The operation, path and number stay in the text.
  const EngineError mapped = EngineError::io_errno(IoOp::Map, "db/segments/seg_1/core.vseg", ENOMEM);
  struct Case {
    EngineError error;
    const char* text;
  };
  const Case cases[] = {
      {EngineError::io_errno(IoOp::ReadDir, "db/segments", ENOMEM),
       "out of memory: read directory db/segments: Cannot allocate memory (os error 12)"},
      {mapped, "out of memory: mmap db/segments/seg_1/core.vseg: Cannot allocate memory (os error 12)"},
      {EngineError::io_rename_errno("db/a", "db/b", ENOMEM),
       "out of memory: rename db/a to db/b: Cannot allocate memory (os error 12)"},
      {EngineError::io_with_note(mapped, "; noted"),
       "out of memory: mmap db/segments/seg_1/core.vseg: Cannot allocate memory (os error 12); noted"},
      {EngineError::out_of_memory("bg flush Build failed for epoch 1 wal 2: segment write failed"),
       "out of memory: bg flush Build failed for epoch 1 wal 2: segment write failed"},
  };
  for (const Case& c : cases) {
    // The text is added to the failure message because every row expects the same kind, which
    // would not tell the rows apart.
    EXPECT_EQ(c.error.kind(), EngineErrorKind::OutOfMemory) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
  // The change of kind does not lose the number: os_errno still answers ENOMEM.
  EXPECT_EQ(mapped.os_errno(), ENOMEM);
  // The form without operation and path chooses the kind by the same rule.
  EXPECT_EQ(EngineError::io_errno(ENOMEM).kind(), EngineErrorKind::OutOfMemory);
}

TEST(EngineError, NestedDisplayKeepsInnerPrefix) {
  auto inner = EngineError::invalid_operation("node label set must contain at least one label");
  // The inner error is passed on as finished text, prefix included. The outer one adds its own
  // prefix in front and strips nothing, so both kinds can be read from the result, outermost
  // first.
  auto outer = EngineError::corrupt_record("invalid node WAL label set: " + inner.to_string());
  EXPECT_EQ(outer.to_string(),
            "corrupt record: invalid node WAL label set: invalid operation: node label set must "
            "contain at least one label");
}

TEST(EngineError, DebugForm) {
  // A kind without a payload prints as its bare name; one with text puts it in parentheses and
  // quotes, as the next check shows.
  EXPECT_EQ(EngineError::txn_closed().debug_string(), "TxnClosed");
  EXPECT_EQ(EngineError::corrupt_wal("x").debug_string(), "CorruptWal(\"x\")");
  // Looks only for the type name of the span, so the layout of its fields in the debug text is
  // left open.
  EXPECT_NE(EngineError::gql_parse("m", {1, 2, 3, 4}).debug_string().find("SourceSpan"),
            std::string::npos);
}

}  // namespace engine_error_test
}  // namespace velstrand
