// DatabaseEngine: one open database directory.
#include "engine/engine.h"

#include "engine/compaction/foreground_compaction.h"
#include "engine/coordinator/background.h"
#include "engine/coordinator/commit_coordinator.h"
#include "engine/engine_runtime.h"
#include "engine/lifecycle/engine_close.h"
#include "engine/lifecycle/pending_dir_removal.h"
#include "engine/write/edge_pre_encode.h"
#include "engine/write/node_pre_encode.h"
#include "engine/write/unapplied_write.h"
#include "engine/write/write_plan.h"
#include "engine/lifecycle/payload_digest_check.h"
#include "segment/read/segment_read_primitives.h"
#include "util/cpu_pool.h"

namespace velstrand {

// The body runs before any member is destroyed, so the compaction work can still be cancelled
// against the memtables' backlog and the home directory it is given here.
EngineRuntime::~EngineRuntime() {
  // No compaction thread outlives its runtime.
  if (compaction_work.running()) cancel_bg_compaction(compaction_work, *memtables.backlog(), home.env(), home.path());
  // A runtime released by a failed open still has its WAL sync thread.
  wal.stop_sync_thread();
  // Comes last, once the compaction is cancelled and the sync thread stopped. Directory removals
  // still pending are finished on the destroying thread, and a home that was never placed skips
  // them.
  if (home.placed()) removals.finish_here(home.env());
}

// The first view is handed in at construction, so readers have something to load before the first
// publication.
DatabaseEngine::DatabaseEngine(std::string path, std::unique_ptr<EngineRuntime> rt,
                               ReadViewHandle first_view)
    : runtime_(std::move(rt)), path_(std::move(path)), view_(std::move(first_view)) {}

// Defaulted in this file because deleting the runtime through its unique_ptr needs the complete
// EngineRuntime type.
DatabaseEngine::~DatabaseEngine() = default;

// Leaves the engine with a null runtime. The caller becomes the owner, and ~EngineRuntime runs
// wherever that pointer is dropped.
std::unique_ptr<EngineRuntime> RuntimeLock::take() { return std::move(engine_->runtime_); }

// --- handles ---

EngineHandle::EngineHandle(std::shared_ptr<DatabaseEngine> engine) : engine_(std::move(engine)) {
  // Relaxed is enough for counting up: the new handle is made from a reference that already keeps
  // the engine alive. The ordering that matters is on the decrement in reset.
  if (engine_) engine_->user_handles.fetch_add(1, std::memory_order_relaxed);
}

EngineHandle::EngineHandle(const EngineHandle& other) : engine_(other.engine_) {
  if (engine_) engine_->user_handles.fetch_add(1, std::memory_order_relaxed);
}

// The moved-from handle becomes null and its count travels with the pointer, so user_handles stays
// as it is and the emptied handle's destructor does nothing.
EngineHandle::EngineHandle(EngineHandle&& other) noexcept : engine_(std::move(other.engine_)) {}

// The parameter is taken by value, so a copy has been counted before the old engine is released.
// On self-assignment a count of 1 goes to 2 and back to 1, and the engine is not shut down in
// between.
EngineHandle& EngineHandle::operator=(EngineHandle other) noexcept {
  reset();
  engine_ = std::move(other.engine_);
  return *this;
}

EngineHandle::~EngineHandle() { reset(); }

void EngineHandle::reset() {
  // Emptying the member first makes a second reset, such as the destructor's, return early. The
  // local reference keeps the engine alive through drop_last_engine_handle below.
  std::shared_ptr<DatabaseEngine> engine = std::move(engine_);
  engine_.reset();
  if (!engine) return;
  // A forked child leaves the count alone and gives up one reference for good, so the shared count
  // cannot reach zero in that process.
  if (!engine->in_owner_process()) {
    // Kept for good: its release could run the engine's shutdown here.
    new std::shared_ptr<DatabaseEngine>(std::move(engine));
    return;
  }
  // One decrement decides: exactly one releaser sees the count go to zero.
  if (engine->user_handles.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // With two handles the decrements return 2 and then 1, and the second releaser alone gets
    // here. Acquire-release ordering lets it see what the other one did before letting go.
    drop_last_engine_handle(*engine);
  }
}

// --- reads ---

void ReadGuard::end() {
  // A null engine marks a guard that has already ended, so ending it twice leaves the gate once.
  // The view is dropped before the gate is left: whoever waits for the gate to empty must not find
  // this guard still holding a view.
  if (engine_ == nullptr) return;
  view_.reset();
  engine_->read_gate.leave();
  engine_ = nullptr;
}

EngineError memtable_poisoned_error() {
  return EngineError::invalid_operation(
      "a write ran out of memory while it was applied in memory, so this database serves no more reads "
      "or writes: close it and open it again (its log holds every acknowledged write)");
}

// Differs from the poisoned-memtable text in what it says of the failing call itself: that write
// is in the log and will be applied on reopening, so the caller should not take it for lost.
EngineError unapplied_logged_write_error() {
  return EngineError::invalid_operation(
      "this write ran out of memory while it was applied in memory, after it was written to the log: "
      "it is applied when the database is opened again, and until then this database serves no more "
      "reads or writes: close it and open it again (its log holds this write and every acknowledged one)");
}

// Checks the process first, so a forked child never touches the gate. Once the gate is entered,
// both ways out build a ReadGuard, which pairs the entry with its leave. Damaged segments are let
// through here; begin_read adds that check.
Result<ReadGuard> begin_read_despite_damage(DatabaseEngine& engine) {
  if (!engine.in_owner_process()) return Err(used_after_fork_error(engine.owner_pid));
  if (!engine.read_gate.enter()) return Err(EngineError::database_closed());
  ReadViewHandle view = engine.load_view();
  if (view && view->sources && holds_poisoned_memtable(*view->sources)) {
    ReadGuard admitted(&engine, std::move(view));  // leaves the gate
    return Err(memtable_poisoned_error());
  }
  return ReadGuard(&engine, std::move(view));
}

Result<ReadGuard> begin_read(DatabaseEngine& engine) {
  ReadGuard guard = VS_TRY(begin_read_despite_damage(engine));
  // On refusal the guard is destroyed during the return, which gives back the view and the gate
  // entry.
  VS_TRY(refuse_damaged_segments(*guard.view().sources));
  return guard;
}

// Passes when nothing is published or no damage is recorded. Otherwise the damage record is
// searched with the segments of this very source list, so the answer fits the view being read and
// not a newer one.
Result<void> refuse_damaged_segments(const SourceList& sources) {
  if (!sources.published || !sources.published->damage) return {};
  if (std::optional<std::string> text = sources.published->damage->find(sources.published->segments)) {
    return Err(segment_corrupt(std::move(*text)));
  }
  return {};
}

// --- publication ---

Result<void> publish_read_view(DatabaseEngine& engine, EngineRuntime& runtime, PublishMode mode,
                               DirRemovals removals) {
  if (mode != PublishMode::RemovalsOnly) {
    // The comparison relies on the declaration order of PublishMode: RebuildSources and every mode
    // after it rebuild the index runtime. A failure returns before the swap, so readers keep the
    // old view and pending removals stay pending.
    if (mode >= PublishMode::RebuildSources) VS_TRY(build_secondary_index_runtime(runtime));
    std::shared_ptr<const LabelCatalog> labels;
    // Reuses the current view's label catalog instead of taking a new snapshot. When there is no
    // current view the pointer stays null and the snapshot below fills it.
    if (mode == PublishMode::KeepLabels) {
      if (ReadViewHandle current = engine.load_view()) labels = current->labels;
    }
    if (!labels) labels = snapshot_label_catalog(runtime.catalog.labels());
    // The atomic swap lets readers that loaded the old view keep it; the
    // engine's reference to it goes here.
    engine.store_view(build_read_view(runtime, std::move(labels)));
    // The swapped-out view was the last the engine held that listed them;
    // readers still on it keep them alive, and the pool frees them after.
    if (runtime.memtables.has_retired()) {
      // Taken only after the new view is stored. The shared pointer keeps the lambda copyable
      // without copying the memtables, and clearing the vector on the pool keeps the cost of
      // freeing them off the publishing thread.
      auto retired = std::make_shared<std::vector<ImmutableMemtable>>(runtime.memtables.take_retired());
      shared_cpu_pool().post([retired] { retired->clear(); });
    }
  }
  // Runs in every mode, RemovalsOnly included, and after the view swap, so the engine's current
  // view is already the new one when directories go.
  if (removals == DirRemovals::InBackground) {
    runtime.removals.hand_over(runtime.home.env());
  } else {
    runtime.removals.finish_here(runtime.home.env());
  }
  return {};
}

// --- writes ---

Result<CoreWriteReply> submit_core_write(DatabaseEngine& engine, CoreWriteRequest request) {
  if (!engine.in_owner_process()) return Err(used_after_fork_error(engine.owner_pid));
  // A progress callback runs on the thread that paused the queue. A write from there would wait
  // for a resume that the same thread has yet to reach.
  VS_TRY(check_not_in_compaction_callback(engine));
  return submit_to_coordinator(engine, std::move(request));
}

void report_index_health(DatabaseEngine& engine, IndexHealthReport report) {
  // There is no result to carry an error, so a report that cannot be queued is dropped.
  if (!engine.in_owner_process()) return;
  // From a progress callback the queue is paused by this very thread.
  if (!check_not_in_compaction_callback(engine)) return;
  engine.queue.enqueue_index_health(std::move(report));
}

// The label wrappers share one reply type, so the type does not tell a node label from an edge
// label; the request does.
Result<LabelId> ensure_node_label(DatabaseEngine& engine, std::string name) {
  auto r = VS_TRY(submit_expecting<reply::LabelIdReply>(
      engine, req::EnsureNodeLabel{std::move(name)}, "ensure_node_label must return a label id"));
  return r.id;
}

Result<LabelId> ensure_edge_label(DatabaseEngine& engine, std::string name) {
  auto r = VS_TRY(submit_expecting<reply::LabelIdReply>(
      engine, req::EnsureEdgeLabel{std::move(name)}, "ensure_edge_label must return a label id"));
  return r.id;
}

Result<NodeId> upsert_node(DatabaseEngine& engine, NodeInput node) {
  auto r = VS_TRY(submit_expecting<reply::IdReply>(engine, req::UpsertNode{std::move(node)},
                                                   "upsert_node must return a node id"));
  return r.id;
}

Result<EdgeId> upsert_edge(DatabaseEngine& engine, EdgeInput edge) {
  auto r = VS_TRY(submit_expecting<reply::IdReply>(engine, req::UpsertEdge{std::move(edge)},
                                                   "upsert_edge must return an edge id"));
  return r.id;
}

namespace {

// What a node batch and an edge batch differ in on their way to the
// coordinator: the request, the texts, and the plan's fields that hand the
// spent buffers back.
template <typename Request, typename Input, typename Encoded>
struct BatchRoad {
  const char* reply_text;
  const char* mismatch_text;
  // Pointers to members let one template reach the right plan fields: for nodes spent_node_inputs
  // and encoded_nodes, for edges their edge counterparts.
  std::vector<Input> WritePlan::*spent_inputs;
  Encoded WritePlan::*spent_encoded;
};

constexpr BatchRoad<req::BatchUpsertNodes, NodeInput, PreEncodedNodes> kNodeBatch{
    "batch_upsert_nodes must return node ids", "encoded nodes do not match the batch",
    &WritePlan::spent_node_inputs, &WritePlan::encoded_nodes};
constexpr BatchRoad<req::BatchUpsertEdges, EdgeInput, PreEncodedEdges> kEdgeBatch{
    "batch_upsert_edges must return edge ids", "encoded edges do not match the batch",
    &WritePlan::spent_edge_inputs, &WritePlan::encoded_edges};

template <typename Request, typename Input, typename Encoded>
Result<reply::IdsReply> submit_batch(DatabaseEngine& engine,
                                     const BatchRoad<Request, Input, Encoded>& road,
                                     std::vector<Input> inputs, Encoded encoded) {
  return submit_expecting<reply::IdsReply>(engine, Request{std::move(inputs), std::move(encoded)},
                                           road.reply_text);
}

// Each input that takes the plain road gets its map back from the bytes.
template <typename Input>
Result<void> restore_encoded_props(std::span<Input> inputs, const EncodedPropsBatch& props) {
  // Checked before the loop because one index walks both arrays.
  if (props.spans.size() != inputs.size()) {
    return Err(EngineError::invalid_operation("encoded properties do not match the batch"));
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    // A span marked in_input has its map in the input already and is left alone. With marks no,
    // yes, no, inputs 0 and 2 are decoded and input 1 keeps its map.
    if (!props.spans[i].in_input) inputs[i].props = VS_TRY(decode_encoded_props(props, props.spans[i]));
  }
  return {};
}

// A batch the caller of this encoded in its own thread, so that the
// coordinator only patches and copies the bytes. Where the inputs came with
// their props encoded (`props`) and the batch could not be encoded, they
// take the plain road with their maps.
template <typename Request, typename Input, typename Encoded>
Result<std::vector<uint64_t>> upsert_encoded(DatabaseEngine& engine,
                                             const BatchRoad<Request, Input, Encoded>& road,
                                             std::vector<Input> inputs, Encoded encoded,
                                             const EncodedPropsBatch* props = nullptr) {
  // Without props the inputs still carry their own maps, so an empty encoding needs no repair.
  // This must come before the submission, which moves the inputs away.
  if (props != nullptr && encoded.empty()) {
    VS_TRY(restore_encoded_props(std::span<Input>(inputs), *props));
  }
  auto r = VS_TRY(submit_batch(engine, road, std::move(inputs), std::move(encoded)));
  return std::move(r.ids);
}

// The plan an encoded batch's write is done with, which comes back with its
// ids for the caller to free, where nothing else holds it.
WritePlan* spent_plan(const reply::IdsReply& r) {
  // A count of 1 means the reply holds the sole reference; a reply without a plan has a count of 0
  // and gives null. The cast is unchecked, so spent must hold a WritePlan. The pointer is borrowed
  // and valid only while the reply lives.
  return r.spent.use_count() == 1 ? static_cast<WritePlan*>(r.spent.get()) : nullptr;
}

template <typename Request, typename Input, typename Encoded>
Result<std::vector<uint64_t>> upsert_pre_encoded(DatabaseEngine& engine,
                                                 const BatchRoad<Request, Input, Encoded>& road,
                                                 BatchBuffers<Input, Encoded>& batch) {
  // Tested before anything is moved, so after a mismatch, say 10 inputs with 9 encoded entries,
  // the caller still has the batch intact.
  if (batch.encoded.entries.size() != batch.inputs.size()) {
    return Err(EngineError::invalid_operation(road.mismatch_text));
  }
  // From here the batch holds moved-from buffers. It stays that way if the submission fails or the
  // plan is still shared.
  auto r = VS_TRY(submit_batch(engine, road, std::move(batch.inputs), std::move(batch.encoded)));
  // Taken back for the caller's next batch rather than freed here, while
  // the caller waits.
  if (WritePlan* plan = spent_plan(r)) {
    batch.inputs = std::move(plan->*road.spent_inputs);
    batch.encoded = std::move(plan->*road.spent_encoded);
  }
  return std::move(r.ids);
}

}  // namespace

Result<std::vector<NodeId>> batch_upsert_nodes(DatabaseEngine& engine, std::vector<NodeInput> nodes) {
  // Encoding is a statement of its own because it reads the nodes that the next line moves. Within
  // a single call the order of the arguments would be unspecified.
  PreEncodedNodes encoded = pre_encode_node_batch(nodes);
  return upsert_encoded(engine, kNodeBatch, std::move(nodes), std::move(encoded));
}

Result<std::vector<EdgeId>> batch_upsert_edges(DatabaseEngine& engine, std::vector<EdgeInput> edges) {
  PreEncodedEdges encoded = pre_encode_edge_batch(edges);
  return upsert_encoded(engine, kEdgeBatch, std::move(edges), std::move(encoded));
}

Result<std::vector<NodeId>> batch_upsert_nodes(DatabaseEngine& engine, std::vector<NodeInput> nodes,
                                               const EncodedPropsBatch& props) {
  PreEncodedNodes encoded = pre_encode_node_batch(nodes, props);
  // The props are passed on for the fallback: if the encoding came out empty, the maps are decoded
  // from them before the request is submitted.
  return upsert_encoded(engine, kNodeBatch, std::move(nodes), std::move(encoded), &props);
}

Result<std::vector<EdgeId>> batch_upsert_edges(DatabaseEngine& engine, std::vector<EdgeInput> edges,
                                               const EncodedPropsBatch& props) {
  PreEncodedEdges encoded = pre_encode_edge_batch(edges, props);
  return upsert_encoded(engine, kEdgeBatch, std::move(edges), std::move(encoded), &props);
}

// The batch is both input and output: after a success it may hold the spent buffers again, ready
// to be refilled.
Result<std::vector<NodeId>> batch_upsert_pre_encoded_nodes(DatabaseEngine& engine,
                                                           NodeBatchBuffers& batch) {
  return upsert_pre_encoded(engine, kNodeBatch, batch);
}

Result<std::vector<EdgeId>> batch_upsert_pre_encoded_edges(DatabaseEngine& engine,
                                                           EdgeBatchBuffers& batch) {
  return upsert_pre_encoded(engine, kEdgeBatch, batch);
}

Result<void> delete_node(DatabaseEngine& engine, NodeId id) {
  VS_TRY(submit_expecting<reply::Unit>(engine, req::DeleteNode{id}, "delete_node must return unit"));
  return {};
}

Result<void> delete_edge(DatabaseEngine& engine, EdgeId id) {
  VS_TRY(submit_expecting<reply::Unit>(engine, req::DeleteEdge{id}, "delete_edge must return unit"));
  return {};
}

// Travels through the same queue as the writes, so requests queued ahead of it are taken first.
Result<void> sync_database(DatabaseEngine& engine) {
  VS_TRY(submit_expecting<reply::Unit>(engine, req::Sync{}, "sync must return unit"));
  return {};
}

Result<std::optional<SegmentInfo>> flush_database(DatabaseEngine& engine) {
  auto r = VS_TRY(submit_expecting<reply::OptionalSegment>(
      engine, req::Flush{}, "flush must return optional segment info"));
  // The optional is spelled out so that a flush without a segment is a success holding nothing,
  // not an error. Otherwise the segment info is copied out of the reply, which ends with this
  // call.
  if (!r.segment) return std::optional<SegmentInfo>();
  return std::optional<SegmentInfo>(*r.segment);
}

Result<void> ingest_mode(DatabaseEngine& engine) {
  VS_TRY(submit_expecting<reply::Unit>(engine, req::IngestMode{}, "ingest_mode must return unit"));
  return {};
}

}  // namespace velstrand
