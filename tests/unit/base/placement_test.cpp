// Where work runs (base/placement): the proxy port's flows under load keep
// off the first worker, which accepts them all and runs the first tunnel
// connection's dispatcher.
#include <gtest/gtest.h>

#include <set>

#include "base/placement.hpp"
#include "base/worker_contexts.hpp"

namespace vorn::base {
namespace {

TEST(Placement, ProxyPortFlowsBesideOthersKeepOffTheFirstWorker) {
  EXPECT_EQ(place(Work::ProxyPortConnection, 0), Worker::First);
  EXPECT_EQ(place(Work::ProxyPortConnection, 1), Worker::First);
  EXPECT_EQ(place(Work::ProxyPortConnection, 2), Worker::NextBesideFirst);
  EXPECT_EQ(place(Work::ProxyPortConnection, 500), Worker::NextBesideFirst);
}

TEST(Placement, TheTurnBesideTheFirstVisitsEveryOtherWorkerAndNeverTheFirst) {
  for (unsigned workers : {3u, 4u, 6u}) {
    WorkerContexts contexts(workers);
    std::set<asio::io_context*> seen;
    for (unsigned i = 0; i < 4 * workers; ++i) {
      asio::io_context* got = &contexts.context_for(Worker::NextBesideFirst);
      EXPECT_NE(got, &contexts.first()) << workers << " workers, draw " << i;
      seen.insert(got);
    }
    EXPECT_EQ(seen.size(), workers - 1) << workers << " workers";
  }
}

// One or two workers: the shared turn, the first included (with two, every
// flow crossing to the dispatcher's thread costs more than it saves).
TEST(Placement, WithFewerThanThreeWorkersTheTurnBesideTheFirstIsTheSharedTurn) {
  for (unsigned workers : {1u, 2u}) {
    WorkerContexts contexts(workers);
    std::set<asio::io_context*> seen;
    for (unsigned i = 0; i < 4; ++i) seen.insert(&contexts.context_for(Worker::NextBesideFirst));
    EXPECT_EQ(seen.size(), workers) << workers << " workers";
    EXPECT_TRUE(seen.count(&contexts.first())) << workers << " workers";
  }
}

// vorn-server's streams beside others: never on their connection's worker,
// where its dispatcher runs, given three or more; with two, both take turns.
TEST(Placement, TheTurnBesideAConnectionKeepsOffItsWorkerGivenThreeOrMore) {
  for (unsigned workers : {2u, 3u, 6u}) {
    WorkerContexts contexts(workers);
    for (unsigned own = 0; own < workers; ++own) {
      // The connection's worker: the own-th of the shared turn.
      asio::io_context* connection = &contexts.first();
      for (unsigned i = 0; i < own; ++i) connection = &contexts.next();
      const auto ex = connection->get_executor();
      std::set<asio::io_context*> seen;
      for (unsigned i = 0; i < 4 * workers; ++i) seen.insert(&contexts.next_beside(ex));
      if (workers < 3) {
        EXPECT_EQ(seen.size(), workers) << "own " << own;
      } else {
        EXPECT_FALSE(seen.count(connection)) << workers << " workers, own " << own;
        EXPECT_EQ(seen.size(), workers - 1) << workers << " workers, own " << own;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::base
