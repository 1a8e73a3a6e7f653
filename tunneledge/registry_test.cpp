#include "tunneledge/registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tunneledge {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The registry never looks inside a tunnel, so any distinct address kept alive by its own
// control block stands in for one.
std::shared_ptr<EdgeTunnel> newTunnel() {
  auto storage = std::make_shared<char>();
  return std::shared_ptr<EdgeTunnel>(storage, reinterpret_cast<EdgeTunnel*>(storage.get()));
}

class RegistryTest : public ::testing::Test {
 protected:
  // Claims kHost for owner with a new tunnel at t0 + at, expecting success.
  std::shared_ptr<EdgeTunnel> claim(const std::string& owner, Clock::duration at = 0s) {
    auto t = newTunnel();
    EXPECT_EQ(reg.Claim(kHost, owner, t, t0 + at), ClaimResult::kClaimed);
    return t;
  }

  const std::string kHost = "demo-acme.localhost";
  const std::string kOwnerA = "hash-of-token-a";
  const std::string kOwnerB = "hash-of-token-b";
  const Clock::time_point t0 = Clock::now();
  MemoryRegistry reg;
};

TEST_F(RegistryTest, LiveHostIsHeldAgainstEveryone) {
  EXPECT_TRUE(reg.Free(kHost, t0));
  auto t = claim(kOwnerA);
  EXPECT_EQ(reg.Lookup(kHost, t0).live, t);
  EXPECT_FALSE(reg.Lookup(kHost, t0).reserved);
  EXPECT_FALSE(reg.Free(kHost, t0));
  // Not even the same owner gets a second tunnel on the host, however late.
  EXPECT_EQ(reg.Claim(kHost, kOwnerA, newTunnel(), t0 + 24h), ClaimResult::kHeldByLive);
  EXPECT_EQ(reg.Claim(kHost, kOwnerB, newTunnel(), t0 + 24h), ClaimResult::kHeldByLive);
  EXPECT_EQ(reg.Lookup(kHost, t0 + 24h).live, t);
  EXPECT_EQ(reg.LiveCount(kOwnerA), 1u);
  EXPECT_EQ(reg.LiveCount(kOwnerB), 0u);

  const LookupResult unknown = reg.Lookup("other-acme.localhost", t0);
  EXPECT_EQ(unknown.live, nullptr);
  EXPECT_FALSE(unknown.reserved);
}

TEST_F(RegistryTest, DroppedHostIsReservedForItsOwnerDuringTheGrace) {
  struct Case {
    std::string name;
    bool sameOwner;
    Clock::duration at;  // after the drop at t0 + 5s with a grace of 60s
    ClaimResult want;
  };
  const Case cases[] = {
      {"owner at once", true, 0s, ClaimResult::kClaimed},
      {"owner late in the grace", true, 59s, ClaimResult::kClaimed},
      {"owner after the grace", true, 2h, ClaimResult::kClaimed},
      {"other at once", false, 0s, ClaimResult::kReservedForOther},
      {"other late in the grace", false, 59s, ClaimResult::kReservedForOther},
      {"other when it ends", false, 60s, ClaimResult::kClaimed},
      {"other after the grace", false, 2h, ClaimResult::kClaimed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryRegistry r;
    const auto dropped = newTunnel();
    ASSERT_EQ(r.Claim(kHost, kOwnerA, dropped, t0), ClaimResult::kClaimed);
    const Clock::time_point dropAt = t0 + 5s;
    r.ReserveOnDrop(kHost, dropped.get(), dropAt, 60s);
    EXPECT_EQ(r.LiveCount(kOwnerA), 0u);

    const std::string& owner = c.sameOwner ? kOwnerA : kOwnerB;
    const auto next = newTunnel();
    EXPECT_EQ(r.Claim(kHost, owner, next, dropAt + c.at), c.want);
    const LookupResult after = r.Lookup(kHost, dropAt + c.at);
    if (c.want == ClaimResult::kClaimed) {
      // The reservation is over: the host is live again and counts for its new owner.
      EXPECT_EQ(after.live, next);
      EXPECT_FALSE(after.reserved);
      EXPECT_EQ(r.LiveCount(owner), 1u);
    } else {
      EXPECT_EQ(after.live, nullptr);
      EXPECT_TRUE(after.reserved);
      EXPECT_EQ(r.LiveCount(owner), 0u);
    }
  }
}

TEST_F(RegistryTest, ReservationEndsAtItsDeadline) {
  auto t = claim(kOwnerA);
  reg.ReserveOnDrop(kHost, t.get(), t0, 30s);
  EXPECT_TRUE(reg.Lookup(kHost, t0 + 29s).reserved);
  EXPECT_FALSE(reg.Free(kHost, t0 + 29s));
  EXPECT_TRUE(reg.Free(kHost, t0 + 30s));

  // Lookup drops an expired reservation rather than keep answering for it.
  auto u = claim(kOwnerA, 40s);
  reg.ReserveOnDrop(kHost, u.get(), t0 + 40s, 30s);
  const LookupResult gone = reg.Lookup(kHost, t0 + 70s);
  EXPECT_EQ(gone.live, nullptr);
  EXPECT_FALSE(gone.reserved);
  EXPECT_EQ(reg.Size(), 0u);

  // Without a grace period there is no reservation at all.
  auto v = claim(kOwnerA, 80s);
  reg.ReserveOnDrop(kHost, v.get(), t0 + 80s, 0s);
  EXPECT_EQ(reg.Claim(kHost, kOwnerB, newTunnel(), t0 + 80s), ClaimResult::kClaimed);
}

TEST_F(RegistryTest, StaleTunnelCannotTouchItsSuccessor) {
  auto first = claim(kOwnerA);
  reg.ReserveOnDrop(kHost, first.get(), t0, 60s);
  auto second = claim(kOwnerA, 1s);

  // Late reports about the first tunnel, and about no tunnel at all, change nothing.
  reg.ReserveOnDrop(kHost, first.get(), t0 + 2s, 60s);
  reg.Release(kHost, first.get());
  reg.Release(kHost, nullptr);
  reg.ReserveOnDrop(kHost, nullptr, t0 + 2s, 60s);
  EXPECT_EQ(reg.Lookup(kHost, t0 + 2s).live, second);
  EXPECT_EQ(reg.LiveCount(kOwnerA), 1u);

  // A reservation has no live tunnel; a null pointer must not pass for its holder.
  reg.ReserveOnDrop(kHost, second.get(), t0 + 3s, 60s);
  reg.Release(kHost, nullptr);
  EXPECT_TRUE(reg.Lookup(kHost, t0 + 3s).reserved);
  EXPECT_EQ(reg.Claim(kHost, kOwnerB, newTunnel(), t0 + 3s), ClaimResult::kReservedForOther);

  // Calls about hosts the registry does not know are harmless.
  reg.ReserveOnDrop("none-acme.localhost", second.get(), t0, 60s);
  reg.Release("none-acme.localhost", second.get());
  EXPECT_EQ(reg.Size(), 1u);
}

TEST_F(RegistryTest, ReleaseFreesAtOnce) {
  auto t = claim(kOwnerA);
  reg.Release(kHost, t.get());
  EXPECT_TRUE(reg.Free(kHost, t0));
  EXPECT_EQ(reg.LiveCount(kOwnerA), 0u);
  EXPECT_EQ(reg.Claim(kHost, kOwnerB, newTunnel(), t0), ClaimResult::kClaimed);
}

TEST_F(RegistryTest, LiveCountFollowsEachOwnersLiveTunnels) {
  const std::vector<std::string> hosts = {"a-acme.localhost", "b-acme.localhost",
                                          "c-acme.localhost"};
  std::vector<std::shared_ptr<EdgeTunnel>> tunnels;
  for (const std::string& h : hosts) {
    tunnels.push_back(newTunnel());
    ASSERT_EQ(reg.Claim(h, h == hosts[2] ? kOwnerB : kOwnerA, tunnels.back(), t0),
              ClaimResult::kClaimed);
  }
  EXPECT_EQ(reg.LiveCount(kOwnerA), 2u);
  EXPECT_EQ(reg.LiveCount(kOwnerB), 1u);

  reg.ReserveOnDrop(hosts[0], tunnels[0].get(), t0, 60s);
  EXPECT_EQ(reg.LiveCount(kOwnerA), 1u);  // a reservation is not a live tunnel
  reg.Release(hosts[2], tunnels[2].get());
  EXPECT_EQ(reg.LiveCount(kOwnerB), 0u);
  ASSERT_EQ(reg.Claim(hosts[0], kOwnerA, newTunnel(), t0 + 1s), ClaimResult::kClaimed);
  EXPECT_EQ(reg.LiveCount(kOwnerA), 2u);
  // A refused claim counts for nobody.
  EXPECT_EQ(reg.Claim(hosts[1], kOwnerB, newTunnel(), t0 + 1s), ClaimResult::kHeldByLive);
  EXPECT_EQ(reg.LiveCount(kOwnerB), 0u);
}

TEST_F(RegistryTest, ExpiredReservationsDoNotPileUp) {
  // 100 hosts stay live while 1000 others are claimed and dropped, each reservation
  // ending a second later, and none of the dropped hosts is ever looked up again.
  std::vector<std::shared_ptr<EdgeTunnel>> live;
  for (int i = 0; i < 1000; ++i) {
    const Clock::time_point now = t0 + i * 1s;
    if (i < 100) {
      live.push_back(newTunnel());
      ASSERT_EQ(
          reg.Claim("live" + std::to_string(i) + "-acme.localhost", kOwnerA, live.back(), now),
          ClaimResult::kClaimed);
    }
    const std::string host = "gone" + std::to_string(i) + "-acme.localhost";
    auto t = newTunnel();
    ASSERT_EQ(reg.Claim(host, kOwnerB, t, now), ClaimResult::kClaimed);
    reg.ReserveOnDrop(host, t.get(), now, 1s);
  }
  // Kept without pruning: 1100. With it, the live hosts and at most about as many others.
  EXPECT_LE(reg.Size(), 2u * (live.size() + 2));
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(reg.Lookup("live" + std::to_string(i) + "-acme.localhost", t0 + 1000s).live,
              live[static_cast<std::size_t>(i)]);
  }
  EXPECT_EQ(reg.LiveCount(kOwnerA), 100u);
  // The last reservation has not expired and is still kept.
  EXPECT_TRUE(reg.Lookup("gone999-acme.localhost", t0 + 999s).reserved);
}

}  // namespace
}  // namespace tunneledge
