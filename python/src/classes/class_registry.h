// The module's 52 classes: their ids in registration order, their type
// objects (created once, on first need, and kept for the life of the process)
// and the settings every class shares: the type name "builtins.{name}", no
// subclassing from Python, no instance dictionary, no weak references, and no
// constructor unless the class defines one. The type stubs
// (velstrand-stubs/__init__.pyi) must follow the classes, their order and
// each class's getter table.
#pragma once

#include <Python.h>

#include <cstdint>

#include "errors.h"

namespace velstrand::py {

enum class ClassId : uint8_t {
  Velstrand,
  WriteTxn,
  DbStats,
  NodeView,
  EdgeView,
  PatchResult,
  TxnCommitResult,
  NeighborEntry,
  TraversalHit,
  VectorHit,
  NodeLabelInfo,
  EdgeLabelInfo,
  NodePropertyIndexInfo,
  EdgePropertyIndexInfo,
  NodeSchemaInfo,
  EdgeSchemaInfo,
  SchemaValidationReport,
  GraphSchemaValidationReportEntry,
  GraphSchemaCheckReport,
  GraphSchemaDropTargetResult,
  GraphSchemaPublishResult,
  SchemaViolation,
  PropertyRangeBound,
  PropertyRangeCursor,
  TraversalCursor,
  ShortestPath,
  Subgraph,
  PruneResult,
  NamedPrunePolicy,
  SegmentInfo,
  CompactionStats,
  CompactionProgress,
  IdPageResult,
  NodePageResult,
  EdgePageResult,
  NeighborPageResult,
  PropertyRangePageResult,
  TraversalPageResult,
  PprApproxMeta,
  PprResult,
  ExportEdge,
  AdjacencyExport,
  IdArray,
  IdArrayIter,
  ScrubReport,
  SegmentScrubResult,
  ComponentScrubFinding,
  DatabaseScrubReport,
  ManifestScrubSummary,
  DatabaseScrubFinding,
  WalScrubResult,
  OrphanSegmentScrubResult,
};

inline constexpr size_t kClassCount = 52;

// What a class contributes to its type object. `slots` is a static,
// zero-terminated array; a class with a constructor lists Py_tp_new in it.
struct ClassDef {
  int basicsize = 0;  // 0: a plain PyObject
  PyType_Slot* slots = nullptr;
};

const char* class_name(ClassId id);

// The type object of the class (a borrowed reference), created on first use;
// null with a Python exception set when creation fails.
PyTypeObject* class_type(ClassId id);

PyResult<PyTypeObject*> require_class_type(ClassId id);

// True when `obj` is an instance of the class (its type object exists).
bool is_instance(PyObject* obj, ClassId id);

}  // namespace velstrand::py
