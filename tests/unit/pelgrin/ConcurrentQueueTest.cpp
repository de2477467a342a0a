/*
 * Runs the queue under test in two ways: from one thread, where order and the effect of a failed
 * pop can be checked exactly, and with four producers and four consumers at once. Both rest on
 * TryPop reporting an empty queue by returning false, so consumers poll. The threads only count
 * and flag what they see; the verdict is read after all of them are joined.
 */
#include "Pelgrin/ConcurrentQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using Nimbex::Utilities::ConcurrentQueue;

namespace {

TEST(AConcurrentQueue, GivesWhatWasPushedOldestFirstAndLeavesTheValueWhenEmpty)
{
    // A move-only element: the test compiles only if Push and TryPop move elements and never copy
    // them.
    ConcurrentQueue<std::unique_ptr<int>> queue;
    // Starts non-null, so a failed pop that cleared or replaced the value would show.
    auto value = std::make_unique<int>(0);
    EXPECT_FALSE(queue.TryPop(value));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, 0);
    for (int i = 1; i <= 3; ++i) {
        queue.Push(std::make_unique<int>(i));
    }
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(queue.TryPop(value));
        EXPECT_EQ(*value, i);
    }
    EXPECT_FALSE(queue.TryPop(value));
}

// Several producers and consumers at once: every element comes out exactly
// once, and each consumer sees one producer's elements in their order.
TEST(AConcurrentQueue, HandsEveryElementToExactlyOneConsumerInEachProducersOrder)
{
    constexpr int Producers = 4;
    constexpr int Consumers = 4;
    constexpr int PerProducer = 20'000;
    struct Element {
        int producer = 0;
        int sequence = 0;
    };
    ConcurrentQueue<Element> queue;
    // One counter per element, at producer * PerProducer + sequence: sequence 5 of producer 2
    // counts at 40005.
    std::vector<std::atomic<int>> seen(Producers * PerProducer);
    std::atomic<int> taken{0};
    std::atomic<bool> disorder{false};
    std::vector<std::thread> threads;
    for (int p = 0; p < Producers; ++p) {
        threads.emplace_back([&, p] {
            for (int s = 0; s < PerProducer; ++s) {
                queue.Push(Element{p, s});
            }
        });
    }
    for (int c = 0; c < Consumers; ++c) {
        threads.emplace_back([&] {
            // Kept per consumer, as order is only promised within what one consumer takes; -1 lets
            // sequence 0 pass.
            std::vector<int> last(Producers, -1);
            Element element;
            while (taken.load() < Producers * PerProducer) {
                // Empty does not mean finished: producers may still be pushing, so only the shared
                // count ends the loop.
                if (!queue.TryPop(element)) {
                    std::this_thread::yield();
                    continue;
                }
                ++taken;
                if (element.sequence <= last[element.producer]) {
                    disorder = true;
                }
                last[element.producer] = element.sequence;
                ++seen[element.producer * PerProducer + element.sequence];
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_FALSE(disorder);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i].load(), 1) << "element " << i;
    }
}

} // namespace
