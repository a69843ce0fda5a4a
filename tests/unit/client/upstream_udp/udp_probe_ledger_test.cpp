// The probe ledger: which answers count as a round trip, which probes as
// lost, driven by scripted sends and answers.
#include <gtest/gtest.h>

#include "client/upstream_udp/udp_prober.hpp"

namespace vorn::client {
namespace {

using cloak::UdpProbeStamp;

TEST(UdpProbeLedger, CountsTheAnswerToTheProbeOutAndLosesTheUnanswered) {
  struct Step {
    enum { Send, Answer } what;
    std::uint64_t at_us;
    std::optional<UdpProbeStamp> answer{};  // for Answer; unset: the last probe sent
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::optional<double>> history;
  };
  const Case cases[] = {
      {"answered", {{Step::Send, 1000}, {Step::Answer, 3500}}, {2.5}},
      {"unanswered until the next",
       {{Step::Send, 1000}, {Step::Send, 2000}, {Step::Answer, 2300}},
       {std::nullopt, 0.3}},
      {"late answer after the next left",
       {{Step::Send, 1000}, {Step::Send, 2000}, {Step::Answer, 2500, UdpProbeStamp{1, 1000}}},
       {std::nullopt}},
      {"answered twice", {{Step::Send, 1000}, {Step::Answer, 2000}, {Step::Answer, 2100}}, {1.0}},
      {"forged send time", {{Step::Send, 1000}, {Step::Answer, 2000, UdpProbeStamp{1, 10}}}, {}},
      {"unknown sequence", {{Step::Send, 1000}, {Step::Answer, 2000, UdpProbeStamp{9, 1000}}}, {}},
      {"an answer before any probe", {{Step::Answer, 2000, UdpProbeStamp{0, 0}}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpstreamQuality quality;
    UdpProbeLedger ledger(quality);
    UdpProbeStamp last;
    for (const auto& step : c.steps) {
      if (step.what == Step::Send) last = ledger.next(step.at_us);
      else ledger.answered(step.answer.value_or(last), step.at_us);
    }
    EXPECT_EQ(quality.try_history(), c.history);
  }
}

TEST(UdpProbeLedger, StampsCountUpAndSurviveTheWire) {
  UpstreamQuality quality;
  UdpProbeLedger ledger(quality);
  const UdpProbeStamp first = ledger.next(5);
  const UdpProbeStamp second = ledger.next(0x0102030405060708);
  EXPECT_EQ(first.sequence + 1, second.sequence);
  base::Bytes payload;
  cloak::put_udp_probe(payload, second);
  EXPECT_EQ(payload, (base::Bytes{0, 0, 0, 0, 0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(cloak::read_udp_probe(payload), second);
  payload.push_back(0);
  EXPECT_EQ(cloak::read_udp_probe(payload), std::nullopt);
}

}  // namespace
}  // namespace vorn::client
