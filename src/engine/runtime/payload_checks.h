// PayloadChecks: what the check of the payload digests found, shared with
// the published sources (whose reads fail on a damaged segment), and the
// check itself (lifecycle/payload_digest_check.h), started by open_engine
// once the engine stands and stopped by close before anything else. The
// record is thread-safe; the check is started and stopped under the
// runtime lock (or by the runtime's destruction).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/lifecycle/payload_digest_check.h"
#include "util/non_copyable.h"

namespace velstrand {

class PayloadChecks : NonCopyable {
 public:
  const std::shared_ptr<SegmentDamageRecord>& damage() const { return damage_; }
  // Components not yet checked; nothing when no check was started.
  std::optional<uint64_t> unverified() const {
    if (!check_) return std::nullopt;
    return check_->unverified();
  }

  // open_engine: checks `segments`, what the open found on disk, damaged
  // index sidecars reported to `report_index`.
  void start(const std::vector<SegmentReaderHandle>& segments, PayloadDigestCheck::IndexReporter report_index) {
    check_ = std::make_unique<PayloadDigestCheck>(segments, damage_, std::move(report_index));
  }
  // Stops the check's thread and joins it.
  void stop() { check_.reset(); }

 private:
  std::shared_ptr<SegmentDamageRecord> damage_ = std::make_shared<SegmentDamageRecord>();
  std::unique_ptr<PayloadDigestCheck> check_;
};

}  // namespace velstrand
