// The table of live tunnels and reserved addresses, keyed by public host.
//
// A host is held by at most one live tunnel. When that tunnel drops, the host stays
// reserved for the same owner (the hash of the token that claimed it) for a grace period,
// so a client that reconnects gets its address back and nobody else can take it meanwhile.
// Callers pass the current time in; the registry never reads a clock.
//
//   MemoryRegistry reg;
//   reg.Claim("demo-acme.localhost", owner, tunnel, now);        // kClaimed
//   reg.ReserveOnDrop("demo-acme.localhost", tunnel.get(), now, std::chrono::minutes(2));
//   reg.Lookup("demo-acme.localhost", now).reserved;             // true
//   reg.Claim("demo-acme.localhost", owner, again, now);         // kClaimed: same owner
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

namespace tunneledge {

// A connected tunnel; the registry only keeps and hands back pointers to it.
class EdgeTunnel;

enum class ClaimResult {
  kClaimed,           // the caller's tunnel now holds the host
  kHeldByLive,        // a live tunnel holds it (possibly one of the same owner)
  kReservedForOther,  // it is in its grace period for another owner
};

struct LookupResult {
  std::shared_ptr<EdgeTunnel> live;  // the tunnel holding the host, or null
  bool reserved = false;             // no live tunnel, but reserved for a dropped one
};

// The interface, so that a store shared by several edge processes can replace the
// in-memory one. Hosts are lower-case DNS names; owners are token hashes.
class Registry {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~Registry() = default;

  // Claims host for the live tunnel t of owner. Succeeds when the host is free, or
  // reserved for this same owner (the reservation ends). An expired reservation counts as
  // free.
  virtual ClaimResult Claim(const std::string& host, const std::string& owner,
                            std::shared_ptr<EdgeTunnel> t, Clock::time_point now) = 0;
  // Tunnel t dropped: if it still holds host, the host becomes reserved for its owner until
  // now + grace (freed at once when grace is not positive). Does nothing when another
  // tunnel holds host, so a late report from a replaced tunnel cannot evict its successor.
  virtual void ReserveOnDrop(const std::string& host, const EdgeTunnel* t, Clock::time_point now,
                             Clock::duration grace) = 0;
  // Frees host at once, without a reservation, if t still holds it (the service is
  // shutting down, or the tunnel was closed on purpose).
  virtual void Release(const std::string& host, const EdgeTunnel* t) = 0;
  // The live tunnel of host, or reserved = true while it is in a grace period, or neither
  // for an unknown host. An expired reservation met here is dropped.
  virtual LookupResult Lookup(const std::string& host, Clock::time_point now) = 0;
  // How many live tunnels owner has (for the per-token limit). Reservations do not count.
  virtual std::size_t LiveCount(const std::string& owner) const = 0;
  // Whether host is neither live nor reserved (for picking a random name).
  virtual bool Free(const std::string& host, Clock::time_point now) = 0;
};

// The registry of a single edge process: a hash map used from one thread (the edge runs on
// one io_context), so without locks. Expired reservations are dropped when they are met
// and, as the map grows, by a sweep of the whole map each time its size has doubled, so
// they cannot pile up and each call costs O(1) amortized.
class MemoryRegistry : public Registry {
 public:
  ClaimResult Claim(const std::string& host, const std::string& owner,
                    std::shared_ptr<EdgeTunnel> t, Clock::time_point now) override;
  void ReserveOnDrop(const std::string& host, const EdgeTunnel* t, Clock::time_point now,
                     Clock::duration grace) override;
  void Release(const std::string& host, const EdgeTunnel* t) override;
  LookupResult Lookup(const std::string& host, Clock::time_point now) override;
  std::size_t LiveCount(const std::string& owner) const override;
  bool Free(const std::string& host, Clock::time_point now) override;

  // Hosts kept, live or reserved, including reservations that have expired but have not
  // been dropped yet.
  std::size_t Size() const { return hosts_.size(); }

 private:
  struct entry {
    std::string owner;
    std::shared_ptr<EdgeTunnel> live;  // null while reserved
    Clock::time_point reservedUntil;   // meaningful only while live is null
  };

  static bool expired(const entry& e, Clock::time_point now) {
    return e.live == nullptr && e.reservedUntil <= now;
  }
  // Ends the live tunnel of e in the owner counts.
  void dropLive(entry& e);
  // Drops every expired reservation once the map has doubled since the last sweep.
  void maybeSweep(Clock::time_point now);

  std::unordered_map<std::string, entry> hosts_;
  std::unordered_map<std::string, std::size_t> liveByOwner_;
  std::size_t sweepAt_ = kMinSweepSize;
  static constexpr std::size_t kMinSweepSize = 64;
};

}  // namespace tunneledge
