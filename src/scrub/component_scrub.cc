// The audit of a segment's components.
#include "scrub/component_scrub.h"

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "segment/format/component_identity.h"
#include "util/parallel.h"

namespace velstrand {

namespace {

// Audits the components of a segment and reports what is wrong as findings, going on after a
// mismatch where later checks still make sense. A component in a file of its own goes through
// scrub_external_component; the container and the ranges packed into it go together through
// scrub_component_payloads, which drives a PackedAudit. Both paths share the header, id and range
// checks. Payload bytes are hashed where their range fits the file, from a mapping or by reading,
// and the amount is added to the caller's bytes_digested.
ComponentScrubFinding finding(const std::string& kind, ComponentScrubFindingType type,
                              std::string detail) {
  return ComponentScrubFinding{kind, type, std::move(detail)};
}

// Tests without doing the addition, which would wrap. With b = 1 the limit is max - 1, so a = max
// overflows and a = max - 1 does not.
bool add_overflows(uint64_t a, uint64_t b) { return a > std::numeric_limits<uint64_t>::max() - b; }

std::string digest_mismatch(const Digest32& expected, const Digest32& got) {
  return fmt::format("payload SHA-256 mismatch: expected {}, got {}", short_digest(expected),
                     short_digest(got));
}

}  // namespace

// An I/O error gives its bare message, since callers put their own context in front; other kinds
// keep their full text.
std::string scrub_error_text(const EngineError& e) {
  if (e.is(EngineErrorKind::IoError)) return e.message();
  return e.to_string();
}

// Every field is compared even after a mismatch, so one bad header can yield several findings, in
// the order of the checks below. An empty result means that header, record and manifest agree.
std::vector<ComponentScrubFinding> check_component_header_against_record(
    const ComponentIdentityHeader& header, const ComponentRecord& record,
    const SegmentComponentManifest& manifest, const std::string& kind_text) {
  std::vector<ComponentScrubFinding> out;
  auto add = [&](std::string detail) {
    out.push_back(finding(kind_text, ComponentScrubFindingType::IdentityHeaderMismatch, std::move(detail)));
  };
  if (header.segment_id != manifest.segment_id) {
    add(fmt::format("header segment_id {} != manifest segment_id {}", header.segment_id,
                    manifest.segment_id));
  }
  if (!(header.kind == record.kind)) {
    add(fmt::format("header component_kind {} != record {}", header.kind.to_string(),
                    record.kind.to_string()));
  }
  // A packed range has no offset of this kind to compare, so the check applies to external handles
  // alone.
  if (const auto* ext = std::get_if<ExternalHandle>(&record.handle)) {
    if (header.payload_offset != ext->payload_offset) {
      add(fmt::format("header payload_offset {} != record {}", header.payload_offset,
                      ext->payload_offset));
    }
  }
  if (header.component_id != record.component_id) {
    add("header component_id does not match manifest record");
  }
  if (header.dependency_digest != record.dependency_digest) {
    add("header dependency_digest does not match manifest record");
  }
  if (header.build_fingerprint != record.build_fingerprint) {
    add(fmt::format("header build_fingerprint {} != record {}", header.build_fingerprint,
                    record.build_fingerprint));
  }
  if (header.payload_len != record.payload_len) {
    add(fmt::format("header payload_len {} != record {}", header.payload_len, record.payload_len));
  }
  if (header.logical_format_version != record.logical_format_version) {
    add(fmt::format("header logical_format_version {} != record {}",
                    header.logical_format_version, record.logical_format_version));
  }
  if (header.segment_format_version != manifest.segment_format_version) {
    add(fmt::format("header segment_format_version {} != manifest {}",
                    header.segment_format_version, manifest.segment_format_version));
  }
  if (header.created_generation != record.created_generation) {
    add(fmt::format("header created_generation {} != record {}", header.created_generation,
                    record.created_generation));
  }
  if (header.payload_digest != record.payload_digest) {
    add("header payload_digest does not match manifest record");
  }
  return out;
}

std::vector<ComponentScrubFinding> check_recomputed_component_ids(const ComponentRecord& record,
                                                                  uint64_t segment_id,
                                                                  const std::string& kind_text) {
  std::vector<ComponentScrubFinding> out;
  if (compute_dependency_digest(record.dependencies) != record.dependency_digest) {
    out.push_back(finding(kind_text, ComponentScrubFindingType::DependencyDigestMismatch,
                          "recomputed dependency digest does not match stored value"));
  }
  // The id is computed from the stored dependency digest, not the one recomputed above. A changed
  // dependency list therefore shows up as a digest mismatch alone and does not cause an id
  // mismatch as well.
  Digest32 id = compute_component_id(segment_id, record.kind, record.kind.index_id(),
                                     record.logical_format_version, record.payload_len,
                                     record.payload_digest, record.dependency_digest,
                                     record.build_fingerprint);
  if (id != record.component_id) {
    out.push_back(finding(kind_text, ComponentScrubFindingType::ComponentIdMismatch,
                          "recomputed component_id does not match stored value"));
  }
  return out;
}

// The payload must end exactly where the file does. With offset 64 and len 100, a file of 164
// bytes passes, while 160 (cut short) and 170 (extra bytes at the end) both give a finding. The
// overflow test comes first because the sums after it would wrap.
std::optional<ComponentScrubFinding> check_payload_range(const std::string& kind_text,
                                                         uint64_t offset, uint64_t len,
                                                         uint64_t file_len) {
  if (add_overflows(offset, len)) {
    return finding(kind_text, ComponentScrubFindingType::RangeOverflow,
                   fmt::format("payload range overflows: offset={}, len={}", offset, len));
  }
  if (offset + len == file_len) return std::nullopt;
  return finding(kind_text, ComponentScrubFindingType::RangeOverflow,
                 fmt::format("payload range [{}, {}) does not match file length {}", offset,
                             offset + len, file_len));
}

std::expected<ComponentIdentityHeader, std::string> read_identity_header_for_scrub(
    const ReadableFile& file) {
  ComponentHeaderBytes bytes{};
  auto got = file.read_at(0, bytes);
  if (!got) return std::unexpected(scrub_error_text(got.error()));
  // A file shorter than the header gives fewer bytes than asked; parsing the rest of the buffer
  // would read the zeros it was filled with.
  if (*got < bytes.size()) return std::unexpected(std::string("failed to fill whole buffer"));
  auto header = parse_component_identity_header(bytes);
  if (!header) return std::unexpected(header.error().to_string());
  return *std::move(header);
}

// The container has an external handle too, but it is audited together with its ranges. This test
// is the exact complement of the one scrub_component_payloads selects by, so each record belongs
// to one of the two paths.
bool is_external_component_file(const ComponentRecord& record) {
  return is_external(record.handle) && record.kind.code() != ComponentKindCode::PackedSegmentContainer;
}

namespace {

// Hashes the payload range of a component file, from a mapping where the
// file offers one of the length it was checked at, else by reading it.
// Returns the text of the first read error.
std::optional<std::string> hash_external_payload(const ReadableFile& file, const ExternalHandle& handle,
                                                 uint64_t file_len, Sha256& sha) {
  // The caller must have checked that the payload lies within `file_len`, since subspan does not
  // check. Requiring a mapping of that same length keeps the earlier check valid for the bytes
  // hashed here; a failed or absent mapping falls through to reading.
  if (auto mapping = file.map_whole(); mapping && *mapping && (*mapping)->bytes().size() == file_len) {
    sha.update((*mapping)->bytes().subspan(handle.payload_offset, handle.payload_len));
    return std::nullopt;
  }
  std::vector<uint8_t> buf(kScrubReadChunk, 0);
  uint64_t done = 0;
  while (done < handle.payload_len) {
    // The last chunk is cut to what remains, so no byte after the payload reaches the hash.
    size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), handle.payload_len - done));
    auto got = file.read_at(handle.payload_offset + done, std::span(buf.data(), want));
    if (!got) return scrub_error_text(got.error());
    // A read of zero bytes would make no progress, so it must end the loop. It happens when the
    // file has become shorter than the length checked before.
    if (*got == 0) return "unexpected EOF during scrub digest";
    sha.update(std::span<const uint8_t>(buf.data(), *got));
    // A read may return less than asked; the next one continues from the bytes actually received.
    done += *got;
  }
  return std::nullopt;
}

}  // namespace

// `record` must hold an ExternalHandle, or std::get throws. Failing to open the file or get its
// length ends the audit of the record with that finding, while a bad header or range does not stop
// the later checks.
std::vector<ComponentScrubFinding> scrub_external_component(Env& env, const std::string& segment_dir,
                                                            const ComponentRecord& record,
                                                            const SegmentComponentManifest& manifest,
                                                            uint64_t& bytes_digested) {
  const std::string kind_text = record.kind.to_string();
  const auto& handle = std::get<ExternalHandle>(record.handle);
  std::vector<ComponentScrubFinding> out;
  auto file = env.open_regular_readable(join_path(segment_dir, handle.relative_path));
  if (!file) {
    out.push_back(finding(kind_text, ComponentScrubFindingType::FileMissing,
                          fmt::format("cannot open component file {}: {}", handle.relative_path,
                                      scrub_error_text(file.error()))));
    return out;
  }
  auto file_len = (*file)->size();
  if (!file_len) {
    out.push_back(finding(kind_text, ComponentScrubFindingType::IoError,
                          fmt::format("cannot stat component file {}: {}", handle.relative_path,
                                      scrub_error_text(file_len.error()))));
    return out;
  }
  // A payload that starts at byte 0 leaves no room for an identity header in front of it, so there
  // is none to read.
  if (handle.payload_offset != 0) {
    auto header = read_identity_header_for_scrub(**file);
    if (!header) {
      out.push_back(finding(kind_text, ComponentScrubFindingType::IdentityHeaderMismatch,
                            fmt::format("cannot decode identity header: {}", header.error())));
    } else {
      auto h = check_component_header_against_record(*header, record, manifest, kind_text);
      out.insert(out.end(), h.begin(), h.end());
    }
  }
  if (auto r = check_payload_range(kind_text, handle.payload_offset, handle.payload_len, *file_len)) {
    out.push_back(std::move(*r));
  }
  // Weaker than the range check above, which wants the payload to end with the file. A payload
  // followed by extra bytes has its finding already but can still be hashed, which tells whether
  // its content is intact.
  bool digestible = !add_overflows(handle.payload_offset, handle.payload_len) &&
                    handle.payload_offset + handle.payload_len <= *file_len;
  if (record.payload_digest && digestible) {
    Sha256 sha;
    std::optional<std::string> error = hash_external_payload(**file, handle, *file_len, sha);
    if (error) {
      out.push_back(finding(kind_text, ComponentScrubFindingType::IoError,
                            fmt::format("I/O error computing payload digest: {}", *error)));
    } else {
      // Counted after the whole payload was hashed; a failed read adds nothing.
      bytes_digested += handle.payload_len;
      Digest32 got = sha.finish();
      if (got != *record.payload_digest) {
        out.push_back(finding(kind_text, ComponentScrubFindingType::PayloadDigestMismatch,
                              digest_mismatch(*record.payload_digest, got)));
      }
    }
  }
  // Needs the record and no file content, so it runs even when the payload could not be read or
  // hashed.
  auto ids = check_recomputed_component_ids(record, manifest.segment_id, kind_text);
  out.insert(out.end(), ids.begin(), ids.end());
  return out;
}

namespace {

// A packed range waiting to be hashed. `start` and `end` are offsets into the container's payload,
// not into the file, and `record_index` leads back to the record and its list of findings. The tag
// and index id serve to order ranges that have the same bounds.
struct PackedRangeDigest {
  std::string kind_text;
  size_t record_index = 0;
  uint32_t kind_tag = 0;
  uint64_t index_id = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  Sha256 sha;
};

constexpr std::string_view kContainerPath = "segment.core";

// One piece of the container payload, read whole. The buffer is left
// uninitialised: every byte hashed was read into it first.
struct ContainerPiece {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
  size_t len = 0;
  std::optional<std::string> error;
};

// `want` is at most kScrubPiece.
void read_piece(const ReadableFile& file, uint64_t at, size_t want, ContainerPiece& piece) {
  // The buffer grows when a larger piece is asked for and is kept otherwise, so streaming a
  // container reuses the same two buffers.
  if (piece.capacity < want) {
    piece.bytes = std::make_unique_for_overwrite<uint8_t[]>(want);
    piece.capacity = want;
  }
  // Both fields may hold the state of the piece read before. A stale error would end the stream,
  // and a stale length would shift the next read.
  piece.len = 0;
  piece.error.reset();
  while (piece.len < want) {
    auto got = file.read_at(at + piece.len, std::span(piece.bytes.get() + piece.len, want - piece.len));
    if (!got) {
      piece.error = scrub_error_text(got.error());
      return;
    }
    if (*got == 0) {
      piece.error = "unexpected EOF during packed core scrub digest";
      return;
    }
    piece.len += *got;
  }
}

// Reads [payload_offset, payload_offset + payload_len) of a container that
// offers no mapping once, piece by piece, and feeds every piece to the
// container digest and to the digests of the ranges it covers. While a
// piece is hashed (the container digest on this thread, the ranges as
// tasks of the shared CPU pool) the next one is read. Returns the text of the first read error.
std::optional<std::string> stream_container(const ReadableFile& file, uint64_t payload_offset,
                                            uint64_t payload_len, Sha256& container_sha,
                                            std::vector<PackedRangeDigest>& digests) {
  // An empty payload leaves every hash without input, which is the right state for empty ranges
  // too.
  if (payload_len == 0) return std::nullopt;
  // Two buffers take turns: one is hashed while the other is filled.
  std::array<ContainerPiece, 2> pieces;
  // With pieces of 100 bytes, say, a payload of 250 is read as 100, 100 and 50, and a range [90,
  // 210) receives 10, 100 and 10 bytes from them.
  auto piece_len = [&](uint64_t pos) {
    return static_cast<size_t>(std::min<uint64_t>(kScrubPiece, payload_len - pos));
  };
  read_piece(file, payload_offset, piece_len(0), pieces[0]);
  uint64_t pos = 0;
  size_t cursor = 0;
  size_t cur = 0;
  while (pos < payload_len) {
    const ContainerPiece& piece = pieces[cur];
    // Errors of the read-ahead surface here, one turn after the read. The range hashes are
    // incomplete by then and must not be compared.
    if (piece.error) return piece.error;
    const uint64_t next = pos + piece.len;
    const uint8_t* base = piece.bytes.get();
    par::TaskGroup group;
    if (next < payload_len) {
      // `next` and the other buffer's index are copied into the task. On the last piece nothing is
      // left to read, and no task is started.
      group.run([&, next, other = cur ^ 1] { read_piece(file, payload_offset + next, piece_len(next), pieces[other]); });
    }
    // The ranges this piece covers, in tasks of about kScrubRangeTask bytes
    // (a range's own updates stay in order: each piece waits for the last).
    while (cursor < digests.size() && digests[cursor].end <= pos) ++cursor;
    // Ranges are sorted by start, so the scan can stop at the first one that begins after this
    // piece. `cursor` itself stays put, since a range reaching into the next piece is needed
    // again.
    size_t j = cursor;
    while (j < digests.size() && digests[j].start < next) {
      const size_t first = j;
      uint64_t bytes = 0;
      while (j < digests.size() && digests[j].start < next && bytes < kScrubRangeTask) {
        const uint64_t from = std::max(digests[j].start, pos);
        const uint64_t to = std::min(digests[j].end, next);
        if (from < to) bytes += to - from;
        ++j;
      }
      // Each range falls into one task per piece, so no two tasks touch the same hash and no lock
      // is needed. `first` and `last` are copied because `j` moves on while the task runs; `pos`,
      // `next` and `base` are shared and stay unchanged until the wait.
      group.run([&, first, last = j] {
        for (size_t i = first; i < last; ++i) {
          PackedRangeDigest& d = digests[i];
          const uint64_t from = std::max(d.start, pos);
          const uint64_t to = std::min(d.end, next);
          // Skips empty ranges, and ones already passed that sit behind a longer range the cursor
          // still holds. For those `to` lies below `from`, and the unsigned difference would wrap
          // to a huge length.
          if (from < to) d.sha.update(std::span<const uint8_t>(base + (from - pos), to - from));
        }
      });
    }
    container_sha.update(std::span<const uint8_t>(base, piece.len));
    // Must come before `pos` and `cur` change: the tasks read `pos` by reference, the next piece
    // has to be complete before it is used, and SHA-256 needs a range's bytes in order.
    group.wait();
    pos = next;
    cur ^= 1;
  }
  return std::nullopt;
}

// The same over a mapping of the container: the container digest hashes
// straight from it, each range beside it as a task of its own.
void hash_mapped_container(std::span<const uint8_t> payload, Sha256& container_sha,
                           std::vector<PackedRangeDigest>& digests) {
  par::TaskGroup group;
  for (PackedRangeDigest& d : digests) {
    // The tasks refer to elements of `digests`, so the vector must not change until the wait. The
    // bounds hold because range_digests leaves out ranges that end after the payload.
    group.run([&] { d.sha.update(payload.subspan(d.start, d.end - d.start)); });
  }
  container_sha.update(payload);
  group.wait();
}

// Hashes the container payload and the ranges in `digests`, from a mapping
// of the file where it offers one of the length it was checked at, else by
// reading it. Returns the text of the first read error.
std::optional<std::string> hash_container(const ReadableFile& file, const MappedRegion* mapped,
                                          uint64_t payload_offset, uint64_t payload_len, Sha256& container_sha,
                                          std::vector<PackedRangeDigest>& digests) {
  if (mapped != nullptr) {
    hash_mapped_container(mapped->bytes().subspan(payload_offset, payload_len), container_sha, digests);
    return std::nullopt;
  }
  return stream_container(file, payload_offset, payload_len, container_sha, digests);
}

// The audit of one segment's packed records: each record's findings in its
// own list, gathered in record order at the end.
class PackedAudit {
 public:
  // Keeps references into `manifest`, which must outlive the audit. The lists and texts are sized
  // for all records and indexed by record number, so no translation from packed position is
  // needed.
  PackedAudit(const SegmentComponentManifest& manifest, std::vector<size_t> packed_set)
      : manifest_(manifest),
        records_(manifest.components),
        packed_set_(std::move(packed_set)),
        lists_(records_.size()),
        kind_texts_(records_.size()) {
    for (size_t i : packed_set_) kind_texts_[i] = records_[i].kind.to_string();
  }

  // Without a container record no packed range can be located, so each gets a finding and no file
  // is opened.
  void run(Env& env, const std::string& segment_dir, uint64_t& bytes_digested) {
    std::optional<size_t> container;
    for (size_t i = 0; i < records_.size(); ++i) {
      if (records_[i].kind.code() == ComponentKindCode::PackedSegmentContainer) {
        container = i;
        break;
      }
    }
    if (!container) {
      add_to_ranges(ComponentScrubFindingType::FileMissing, "packed range has no segment.core container record");
      return;
    }
    audit_container(env, segment_dir, *container, bytes_digested);
  }

  // Moves the findings out, so it is called once, after run(). A packed record with an empty list
  // counts as ok, which is why each path that gives up early must first leave a finding on the
  // ranges it did not check.
  PackedScrubOutcome gather() {
    PackedScrubOutcome outcome;
    for (size_t i : packed_set_) {
      if (lists_[i].empty()) {
        ++outcome.components_ok;
      } else {
        for (auto& f : lists_[i]) outcome.findings.push_back(std::move(f));
      }
    }
    return outcome;
  }

 private:
  void add(size_t i, ComponentScrubFindingType type, std::string detail) {
    lists_[i].push_back(finding(kind_texts_[i], type, std::move(detail)));
  }
  // Every packed record (the container excluded) gets the same finding.
  void add_to_ranges(ComponentScrubFindingType type, const std::string& detail) {
    for (size_t i : packed_set_) {
      if (!is_external(records_[i].handle)) add(i, type, detail);
    }
  }
  // Every packed range gets a finding that it could not be validated `because`.
  void ranges_unvalidated(ComponentScrubFindingType type, std::string_view because) {
    add_to_ranges(type, fmt::format("packed range could not be validated because {}", because));
  }
  // The container's finding `detail`, and the ranges' that they could not
  // be validated `because`, both of `type`.
  void container_unusable(size_t c, ComponentScrubFindingType type, std::string detail,
                          std::string_view because) {
    add(c, type, std::move(detail));
    ranges_unvalidated(type, because);
  }
  void append(size_t i, std::vector<ComponentScrubFinding> found) {
    for (auto& f : found) lists_[i].push_back(std::move(f));
  }

  void audit_container(Env& env, const std::string& segment_dir, size_t c, uint64_t& bytes_digested) {
    const ComponentRecord& C = records_[c];
    // Depends on the record alone, so it comes before anything that can fail on the file.
    append(c, check_recomputed_component_ids(C, manifest_.segment_id, kind_texts_[c]));
    if (!is_external(C.handle)) {
      container_unusable(c, ComponentScrubFindingType::RangeOverflow,
                         "packed container must use an external file handle",
                         "segment.core container record is not an external file");
      return;
    }
    const auto& ch = std::get<ExternalHandle>(C.handle);
    if (ch.relative_path != kContainerPath) {
      // A wrong path is reported, but the audit goes on with the path the record gives, so the
      // content is still checked.
      add(c, ComponentScrubFindingType::IdentityHeaderMismatch,
          fmt::format("packed container path must be {}", kContainerPath));
    }
    auto file = env.open_regular_readable(join_path(segment_dir, ch.relative_path));
    if (!file) {
      const std::string text = scrub_error_text(file.error());
      container_unusable(c, ComponentScrubFindingType::FileMissing, fmt::format("cannot open segment.core: {}", text),
                         fmt::format("segment.core could not be opened: {}", text));
      return;
    }
    auto file_len = (*file)->size();
    if (!file_len) {
      const std::string text = scrub_error_text(file_len.error());
      container_unusable(c, ComponentScrubFindingType::IoError, fmt::format("cannot stat segment.core: {}", text),
                         fmt::format("segment.core metadata could not be read: {}", text));
      return;
    }
    auto header = read_identity_header_for_scrub(**file);
    if (!header) {
      add(c, ComponentScrubFindingType::IdentityHeaderMismatch,
          fmt::format("cannot decode identity header: {}", header.error()));
    } else {
      append(c, check_component_header_against_record(*header, C, manifest_, kind_texts_[c]));
    }
    const uint64_t P = ch.payload_offset;
    const uint64_t L = ch.payload_len;
    if (auto r = check_payload_range(kind_texts_[c], P, L, *file_len)) lists_[c].push_back(std::move(*r));
    // As for external components, a payload that ends before the file does has a finding and is
    // still hashed; one that goes past the end is not.
    const bool readable = !add_overflows(P, L) && P + L <= *file_len;

    // Done before giving up on an unreadable payload, because the checks on ids, handles and
    // overlaps need the records alone and their findings should appear either way.
    std::vector<PackedRangeDigest> digests = range_digests(C, L);
    drop_overlaps(digests);
    if (!readable) {
      ranges_unvalidated(ComponentScrubFindingType::RangeOverflow, "segment.core payload range is invalid");
      return;
    }
    // A file that changed length since the check is read, not mapped.
    auto mapping = (*file)->map_whole();
    const MappedRegion* mapped = nullptr;
    if (mapping && *mapping && (*mapping)->bytes().size() == *file_len) mapped = mapping->get();
    digest_payloads(**file, mapped, c, P, L, digests, bytes_digested);
  }

  // The ranges whose handles are sound, to be hashed, in payload order.
  std::vector<PackedRangeDigest> range_digests(const ComponentRecord& C, uint64_t L) {
    std::vector<PackedRangeDigest> digests;
    for (size_t i = 0; i < records_.size(); ++i) {
      const auto* ph = std::get_if<PackedRangeHandle>(&records_[i].handle);
      if (ph == nullptr) continue;
      const ComponentRecord& R = records_[i];
      // Runs for each packed range, whatever is wrong with its handle.
      append(i, check_recomputed_component_ids(R, manifest_.segment_id, kind_texts_[i]));
      bool blocked = false;
      if (ph->container_component_id != C.component_id) {
        add(i, ComponentScrubFindingType::ContainerIdMismatch,
            fmt::format("packed range container_component_id {} does not match container {}",
                        short_digest(ph->container_component_id), short_digest(C.component_id)));
        // A range that belongs to another container or disagrees with its record is not hashed,
        // but its bounds are still checked below, so one record can collect several findings.
        blocked = true;
      }
      if (ph->len != R.payload_len) {
        add(i, ComponentScrubFindingType::RangeOverflow,
            fmt::format("packed range length {} does not match record payload_len {}", ph->len,
                        R.payload_len));
        blocked = true;
      }
      // Tested first because the sum in the next branch could wrap and look small. With a payload
      // length L of 1000, offset 900 and len 200 end at 1100 and are refused, while len 100 ends
      // at 1000 and fits.
      if (add_overflows(ph->offset, ph->len)) {
        add(i, ComponentScrubFindingType::RangeOverflow,
            fmt::format("packed range overflows: offset={}, len={}", ph->offset, ph->len));
      } else if (ph->offset + ph->len > L) {
        add(i, ComponentScrubFindingType::RangeOverflow,
            fmt::format("packed range [{}, {}) exceeds segment.core payload length {}", ph->offset,
                        ph->offset + ph->len, L));
      } else if (!blocked) {
        PackedRangeDigest d;
        d.kind_text = kind_texts_[i];
        d.record_index = i;
        d.kind_tag = kind_to_tag(R.kind);
        d.index_id = R.kind.index_id();
        d.start = ph->offset;
        d.end = ph->offset + ph->len;
        digests.push_back(std::move(d));
      }
    }
    // drop_overlaps and stream_container both rely on ascending starts. The tag and index id make
    // the order of ranges with equal bounds independent of their order in the manifest.
    std::stable_sort(digests.begin(), digests.end(), [](const auto& a, const auto& b) {
      return std::tie(a.start, a.end, a.kind_tag, a.index_id) <
             std::tie(b.start, b.end, b.kind_tag, b.index_id);
    });
    return digests;
  }

  // Overlaps, against the furthest end seen so far among the non-empty
  // ranges (a long range can cover several later ones).
  void drop_overlaps(std::vector<PackedRangeDigest>& digests) {
    std::vector<bool> overlapped(records_.size(), false);
    const PackedRangeDigest* furthest = nullptr;
    for (const PackedRangeDigest& cur : digests) {
      // An empty range covers no byte and cannot overlap, so it neither gets a finding nor becomes
      // the furthest.
      if (cur.start >= cur.end) continue;
      if (furthest != nullptr && cur.start < furthest->end) {
        std::string msg = fmt::format(
            "packed component ranges overlap: previous=[{}, {}), current=[{}, {})", furthest->start,
            furthest->end, cur.start, cur.end);
        // Both sides are marked, since the bounds do not tell which one is wrong. A record gets
        // one overlap finding at most, for the first conflict it appears in.
        for (const PackedRangeDigest* d : {furthest, &cur}) {
          if (!overlapped[d->record_index]) {
            add(d->record_index, ComponentScrubFindingType::RangeOverlap, msg);
            overlapped[d->record_index] = true;
          }
        }
      }
      // With [0, 100), [10, 20) and [50, 60), the furthest stays [0, 100), so the third range is
      // caught although it does not touch the second. Comparing neighbours would miss it.
      if (furthest == nullptr || cur.end > furthest->end) furthest = &cur;
    }
    // Erased after the loop, because `furthest` points into the vector. What remains has no
    // overlaps among its non-empty ranges, so their ends ascend along with their starts, as the
    // cursor in stream_container needs.
    std::erase_if(digests, [&](const PackedRangeDigest& d) { return overlapped[d.record_index]; });
  }

  // A container that hashes to its recorded digest holds the bytes the
  // build hashed every range from, so its ranges need no hashing of their
  // own: they are hashed only when the container fails (to name the
  // damaged ones, reading it again) or records no digest.
  void digest_payloads(const ReadableFile& file, const MappedRegion* mapped, size_t c, uint64_t P, uint64_t L,
                       std::vector<PackedRangeDigest>& digests, uint64_t& bytes_digested) {
    const ComponentRecord& C = records_[c];
    std::vector<PackedRangeDigest> none;
    // Without a recorded digest the container cannot vouch for its ranges, so they are hashed in
    // the first pass. Without ranges there is nothing to put off.
    const bool container_first = C.payload_digest.has_value() && !digests.empty();
    Sha256 container_sha;
    std::optional<std::string> error =
        hash_container(file, mapped, P, L, container_sha, container_first ? none : digests);
    bool container_failed = false;
    if (!error) {
      // Counts the payload once, even if a second pass reads it again for the ranges.
      bytes_digested += L;
      const Digest32 container_digest = container_sha.finish();
      if (C.payload_digest && *C.payload_digest != container_digest) {
        container_failed = true;
        add(c, ComponentScrubFindingType::PayloadDigestMismatch, digest_mismatch(*C.payload_digest, container_digest));
      }
      if (container_first && container_failed) {
        // The second pass is made for the ranges; its container hash is not looked at. If this
        // pass fails, the container has both the digest mismatch and the I/O finding.
        Sha256 again;
        error = hash_container(file, mapped, P, L, again, digests);
      }
    }
    // Covers either pass. The range hashes may have stopped halfway, so the ranges are reported as
    // not validated instead of being compared.
    if (error) {
      container_unusable(c, ComponentScrubFindingType::IoError,
                         fmt::format("I/O error computing segment.core payload digest: {}", *error),
                         fmt::format("segment.core streaming failed: {}", *error));
      return;
    }
    // The ranges were not hashed on this path. Going on would compare each record with the hash of
    // no input and report them as damaged.
    if (container_first && !container_failed) return;
    for (PackedRangeDigest& d : digests) {
      const ComponentRecord& R = records_[d.record_index];
      // A record without a digest has nothing to compare with, so its range gets no finding here.
      if (!R.payload_digest) continue;
      Digest32 got = d.sha.finish();
      if (got != *R.payload_digest) {
        lists_[d.record_index].push_back(
            finding(d.kind_text, ComponentScrubFindingType::PayloadDigestMismatch, digest_mismatch(*R.payload_digest, got)));
      }
    }
  }

  const SegmentComponentManifest& manifest_;
  const std::vector<ComponentRecord>& records_;
  const std::vector<size_t> packed_set_;
  // Indexed by record number. Findings are added out of order as the checks go, and gather()
  // restores record order from here.
  std::vector<std::vector<ComponentScrubFinding>> lists_;
  std::vector<std::string> kind_texts_;
};

}  // namespace

PackedScrubOutcome scrub_component_payloads(Env& env, const std::string& segment_dir,
                                            const SegmentComponentManifest& manifest,
                                            uint64_t& bytes_digested) {
  const auto& records = manifest.components;
  std::vector<size_t> packed_set;
  for (size_t i = 0; i < records.size(); ++i) {
    // Selects the container as well as the ranges, in ascending record order, which becomes the
    // order of the findings. External components are left out and are neither checked nor counted
    // here.
    if (!is_external(records[i].handle) ||
        records[i].kind.code() == ComponentKindCode::PackedSegmentContainer) {
      packed_set.push_back(i);
    }
  }
  // A segment with nothing packed needs no container, so its absence must not be reported.
  if (packed_set.empty()) return {};
  PackedAudit audit(manifest, std::move(packed_set));
  audit.run(env, segment_dir, bytes_digested);
  return audit.gather();
}

}  // namespace velstrand
