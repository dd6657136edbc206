// The snapshots a run printed, kept for its live page: the same JSON texts that `-o json` writes,
// the last hour of intervals at most, numbered from 1 in the order the Aggregator made them.
// The Aggregator adds one per tick on its loop; the metrics endpoint reads on its own.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace skerrow {

// What the page shows about the run beside its snapshots (fixed for the run).
struct RunInfo {
  std::string role;  // "client" or "server"
  std::optional<std::string> tag;
  std::optional<std::string> target;  // client only
  std::uint16_t base_port = 0;
  std::uint16_t sessions = 0;
  std::uint64_t rate = 0;  // client only
  std::uint64_t interval_s = 1;
};

// The bound on the texts kept (with their bookkeeping), whatever the interval and tag: 3,600
// client snapshots with a 64-character tag fit in it, and the heap stays under 2 MiB.
inline constexpr std::size_t kSnapshotStoreBytes = 1900 * 1024;
// One hour of intervals, at least one snapshot.
std::size_t snapshot_capacity(std::uint64_t interval_s);
// The snapshot text one answer of GET /api/snapshots carries at most (always at least one
// snapshot): a reader pages through the rest with after=, and no request holds the store's lock
// for longer than it takes to copy this much.
inline constexpr std::size_t kSnapshotPageBytes = 128 * 1024;

class SnapshotStore {
 public:
  explicit SnapshotStore(RunInfo info, std::size_t max_count = 0, std::size_t max_bytes = kSnapshotStoreBytes);

  // The oldest snapshots go when either bound would be passed.
  void push(std::string_view json);

  // The JSON object of GET /api/snapshots: {"first":F,"last":L,"through":T,"run":{...},
  // "sessions":S,"snapshots":[...]} with the kept snapshots numbered above `after`, oldest first,
  // as many as fit in `page_bytes` (at least one); F and L number the kept ones (0 and 0 while
  // none was made), T is the number of the newest snapshot in this answer (L when it has none): a
  // reader asks after=T next, at once while T is below L. `sessions_json` is a JSON value,
  // inserted as is.
  std::string api_json(std::uint64_t after, std::string_view sessions_json,
                       std::size_t page_bytes = kSnapshotPageBytes) const;

  const RunInfo& info() const { return info_; }
  // The heap this store holds, its texts and their bookkeeping (for the benchmark).
  std::size_t memory_bytes() const;

 private:
  const RunInfo info_;
  const std::string info_json_;
  const std::size_t max_count_;
  const std::size_t max_bytes_;
  mutable std::mutex mutex_;
  std::deque<std::string> texts_;
  std::size_t bytes_ = 0;
  std::uint64_t last_ = 0;  // the number of the newest snapshot
};

// `after` from the query "after=N" (other parameters ignored); 0 without it, nullopt when malformed.
std::optional<std::uint64_t> after_parameter(std::string_view query);

}  // namespace skerrow
