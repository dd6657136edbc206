// The client run's arithmetic: quotas, stagger spacing, ports from a random start.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "run/client_run.hpp"

namespace skerrow {
namespace {

TEST(ClientRun, QuotasSplitThePacketsOverTheSessions) {
  struct Case {
    std::uint64_t packets;
    std::uint16_t sessions;
    std::vector<std::uint64_t> quotas;
  };
  for (const Case& c : std::vector<Case>{
           {10, 4, {3, 3, 2, 2}},
           {2, 4, {1, 1, 0, 0}},
           {8, 4, {2, 2, 2, 2}},
           {1, 1, {1}},
           {18446744073709551615ull, 2, {9223372036854775808ull, 9223372036854775807ull}},
       }) {
    EXPECT_EQ(split_quota(c.packets, c.sessions), c.quotas) << c.packets << " over " << c.sessions;
  }
}

TEST(ClientRun, StaggerSpacingSpreadsFirstSendsOverOnePeriod) {
  struct Case {
    std::uint64_t rate;
    std::uint16_t sessions;
    std::uint64_t spacing_ns;
  };
  for (const Case& c : std::vector<Case>{
           {1000, 4, 250'000},
           {3, 2, 166'666'666},
           {1000, 1, 0},                // one session: nothing to spread
           {1'000'000'000, 2, 0},       // below 1 ns
           {500'000'000, 2, 1},
           {1'000'000'000, 65535, 0},   // the product still fits in 64 bits
       }) {
    EXPECT_EQ(stagger_spacing_ns(c.rate, c.sessions), c.spacing_ns) << c.rate << " x " << c.sessions;
  }
}

TEST(ClientRun, SessionPortsWrapAroundTheRangeFromARandomStart) {
  // 6 sessions on 4 ports 900..903 starting at index 2: indexes 2, 3, 0, 1, 2, 3.
  std::vector<std::uint16_t> ports;
  for (std::uint32_t i = 0; i < 6; ++i) ports.push_back(session_port(900, 903, 902, i));
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{902, 903, 900, 901, 902, 903}));
  EXPECT_EQ(session_port(65535, 65535, 65535, 7), 65535);
  EXPECT_EQ(session_port(1, 65535, 65535, 1), 1);
}

}  // namespace
}  // namespace skerrow
