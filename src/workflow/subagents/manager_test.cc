/*
 * Checks which error NewManager reports first and how it sizes the semaphore.
 */
#include "workflow/subagents/manager.h"

#include <gtest/gtest.h>

#include <memory>

namespace qv::workflow::subagents {
namespace {

// A real backend: building one starts nothing.
std::shared_ptr<agent::providers::AgentBackend> Backend() {
  auto b = agent::providers::NewAgentBackend("claude");
  // ASSERT_TRUE needs a void function, so a failure is only recorded here and null is returned.
  EXPECT_TRUE(b);
  return b.value_or(nullptr);
}

TEST(NewManager, ChecksInOrderAndSizesTheSemaphore) {
  auto backend = Backend();
  auto sink = std::make_shared<EventSink>();
  // The arguments after the one being refused are bad too, so each message proves the order of the
  // checks.
  EXPECT_EQ(NewManager(nullptr, nullptr, 0, 0).error().Message(), "backend is required");
  EXPECT_EQ(NewManager(backend, nullptr, 0, 0).error().Message(), "event sink is required");
  EXPECT_EQ(NewManager(backend, sink, 0, 0).error().Message(), "max subagents must be positive");
  EXPECT_EQ(NewManager(backend, sink, 2, 0).error().Message(), "max concurrent must be positive");
  auto m = NewManager(backend, sink, 2, 9);
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->SemaphoreCapacity(), 2u);
  // With the limits swapped the result is still 2: the smaller one wins from either position.
  EXPECT_EQ((*NewManager(backend, sink, 9, 2))->SemaphoreCapacity(), 2u);
}

}  // namespace
}  // namespace qv::workflow::subagents
