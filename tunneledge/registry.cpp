// The in-memory registry of live tunnels and reserved addresses.
#include "tunneledge/registry.h"

#include <algorithm>
#include <utility>

namespace tunneledge {

// Decrements the owner's live count and erases the counter at zero, so liveByOwner_ keeps only
// owners that still have live tunnels; the entry itself stays in hosts_.
void MemoryRegistry::dropLive(entry& e) {
  e.live.reset();
  const auto it = liveByOwner_.find(e.owner);
  if (it != liveByOwner_.end() && --it->second == 0) liveByOwner_.erase(it);
}

void MemoryRegistry::maybeSweep(Clock::time_point now) {
  if (hosts_.size() < sweepAt_) return;
  std::erase_if(hosts_, [now](const auto& kv) { return expired(kv.second, now); });
  // The next sweep waits until the map has doubled again, so its cost is spread over at
  // least as many insertions as it visits entries.
  sweepAt_ = std::max(kMinSweepSize, 2 * hosts_.size());
}

// A new host is claimed outright; an entry with a live tunnel refuses everyone, its owner
// included; one without is refused to other owners until expired reports it, then passes to the
// caller. Each claim adds one to the caller's live count.
ClaimResult MemoryRegistry::Claim(const std::string& host, const std::string& owner,
                                  std::shared_ptr<EdgeTunnel> t, Clock::time_point now) {
  auto it = hosts_.find(host);
  if (it == hosts_.end()) {
    // Sweeping happens only before a new key is added, the one step that grows the map.
    maybeSweep(now);
    hosts_.emplace(host, entry{owner, std::move(t), {}});
    ++liveByOwner_[owner];
    return ClaimResult::kClaimed;
  }
  entry& e = it->second;
  if (e.live != nullptr) return ClaimResult::kHeldByLive;
  if (!expired(e, now) && e.owner != owner) return ClaimResult::kReservedForOther;
  e.owner = owner;
  e.live = std::move(t);
  ++liveByOwner_[owner];
  return ClaimResult::kClaimed;
}

void MemoryRegistry::ReserveOnDrop(const std::string& host, const EdgeTunnel* t,
                                   Clock::time_point now, Clock::duration grace) {
  const auto it = hosts_.find(host);
  // Acts only when t is the entry's current live tunnel, so a late call for an earlier tunnel on
  // the same host cannot drop a newer one.
  if (it == hosts_.end() || it->second.live.get() != t || t == nullptr) return;
  dropLive(it->second);
  if (grace <= Clock::duration::zero()) {
    hosts_.erase(it);
    return;
  }
  it->second.reservedUntil = now + grace;
}

void MemoryRegistry::Release(const std::string& host, const EdgeTunnel* t) {
  const auto it = hosts_.find(host);
  if (it == hosts_.end() || it->second.live.get() != t || t == nullptr) return;
  dropLive(it->second);
  hosts_.erase(it);
}

LookupResult MemoryRegistry::Lookup(const std::string& host, Clock::time_point now) {
  const auto it = hosts_.find(host);
  if (it == hosts_.end()) return {};
  if (expired(it->second, now)) {
    hosts_.erase(it);
    return {};
  }
  // The second field is true when the entry has no live tunnel, meaning a reservation; a missing
  // or expired entry gives an empty result.
  return {it->second.live, it->second.live == nullptr};
}

std::size_t MemoryRegistry::LiveCount(const std::string& owner) const {
  const auto it = liveByOwner_.find(owner);
  return it == liveByOwner_.end() ? 0 : it->second;
}

// Goes through Lookup, so an expired entry found here is erased as a side effect.
bool MemoryRegistry::Free(const std::string& host, Clock::time_point now) {
  const LookupResult r = Lookup(host, now);
  return r.live == nullptr && !r.reserved;
}

}  // namespace tunneledge
