/*
 * Checks how DiContainer::Resolve finds a service, makes it through a factory, and fails. The
 * tests show the order it follows: an entry in the instance map decides first, even an empty one,
 * and only without an entry is a factory looked up and run. The container's maps are shared by the
 * whole process, so the fixture resets them around each test. Some tests put entries straight into
 * those maps to reach states that the registering functions do not give.
 */
#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "plugin/Resolve.h"

using Nimbex::Utilities::DiContainer;

namespace {

struct IService {
    virtual ~IService() = default;
    virtual int Value() const = 0;
};
struct Service : IService {
    explicit Service(int value) : value(value) {}
    int Value() const override { return value; }
    int value;
};

// Reaches the container's maps, which only its members may touch.
struct ContainerMaps : DiContainer {
    using DiContainer::GetFactoryMap;
    using DiContainer::GetInstanceMap;
};

// Resets on both sides: before, so that nothing registered elsewhere is seen, and after, so that
// no factory stays behind holding references to a finished test's locals.
class AServiceLookup : public ::testing::Test {
protected:
    AServiceLookup() { DiContainer::Reset(); }
    ~AServiceLookup() override { DiContainer::Reset(); }

    const std::string key = DiContainer::TypeKey<IService>();
    // Built from key, so it must stay declared after it. The text has to match the container's
    // message exactly.
    const std::string creationError =
        "Creation of instance for " + key + " failed. Did you try to create the instance after calling Clear()?";

    // Catches only logic_error, the kind the container raises itself; what a factory throws, such
    // as a runtime_error, passes through to the test.
    std::string ErrorOfResolve()
    {
        try {
            DiContainer::Resolve<IService>();
        } catch (const std::logic_error& error) {
            return error.what();
        }
        return "no error";
    }

    // A factory whose creation function stores nothing.
    void RegisterFactoryThatStoresNothing(std::atomic<int>& runs)
    {
        auto factory = std::make_unique<DiContainer::CallOnceFactory>();
        // Holds the caller's counter by reference, so it may run only while that counter lives.
        factory->create = [&runs] { ++runs; };
        // emplace does not replace an existing entry, so this relies on the reset having emptied
        // the map.
        ContainerMaps::GetFactoryMap().emplace(key, std::move(factory));
    }
};

TEST_F(AServiceLookup, GivesARegisteredInstanceWithoutAskingForAFactory)
{
    auto service = std::make_shared<Service>(7);
    DiContainer::RegisterInstance<IService>(service);

    EXPECT_EQ(DiContainer::Resolve<IService>(), service);
    EXPECT_TRUE(ContainerMaps::GetFactoryMap().empty());
}

TEST_F(AServiceLookup, MakesTheInstanceOnceThroughItsFactory)
{
    int runs = 0;
    DiContainer::RegisterFactory<IService>([&runs] {
        ++runs;
        return std::make_shared<Service>(3);
    });

    auto first = DiContainer::Resolve<IService>();
    auto second = DiContainer::Resolve<IService>();

    EXPECT_EQ(first->Value(), 3);
    // Compares the pointers, so two equal but separate services would fail.
    EXPECT_EQ(first, second);
    EXPECT_EQ(runs, 1);
}

TEST_F(AServiceLookup, NamesTheTypeKeyWhenNoFactoryIsRegistered)
{
    EXPECT_EQ(ErrorOfResolve(), "No factory function registered for: " + key);
    // A failed lookup must leave no empty entry, or the next try would raise the creation error
    // and hide the real cause.
    EXPECT_TRUE(ContainerMaps::GetInstanceMap().empty());
}

TEST_F(AServiceLookup, RaisesTheCreationErrorAndKeepsAnEmptyEntryWhenTheFactoryStoresNothing)
{
    std::atomic<int> runs = 0;
    RegisterFactoryThatStoresNothing(runs);

    EXPECT_EQ(ErrorOfResolve(), creationError);
    auto& instances = ContainerMaps::GetInstanceMap();
    // Must stop the test on failure, since the next line dereferences what find gives.
    ASSERT_EQ(instances.count(key), 1u);
    EXPECT_EQ(instances.find(key)->second, nullptr);
    // Meeting the empty entry again raises the same error, never an empty pointer.
    EXPECT_EQ(ErrorOfResolve(), creationError);
    // The second Resolve met the empty entry and did not run the factory again.
    EXPECT_EQ(runs, 1);
}

TEST_F(AServiceLookup, RaisesTheCreationErrorForAnEmptyEntryEvenWithoutAFactory)
{
    // With no factory registered, the creation error shows that the instance map is asked first.
    ContainerMaps::GetInstanceMap().emplace(key, nullptr);

    EXPECT_EQ(ErrorOfResolve(), creationError);
}

TEST_F(AServiceLookup, RaisesTheCreationErrorAfterTheContainerWasCleared)
{
    DiContainer::RegisterFactory<IService>([] { return std::make_shared<Service>(1); });
    DiContainer::Resolve<IService>();
    DiContainer::Clear();

    // A cleared container answers differently from a reset one, which would report that no factory
    // is registered.
    EXPECT_EQ(ErrorOfResolve(), creationError);
}

TEST_F(AServiceLookup, TriesAFactoryAgainAfterItThrew)
{
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread sanitizer's call_once never resets after an exception";
#endif
#if defined(__MINGW32__)
    GTEST_SKIP() << "MinGW's call_once runs on winpthreads' pthread_once, which ends the process when the "
                    "function throws";
#endif
    int runs = 0;
    DiContainer::RegisterFactory<IService>([&runs]() -> std::shared_ptr<IService> {
        // The first run throws and the second succeeds. An exception must leave the factory
        // unused, as call_once does with its flag, so that a passing fault does not block the
        // service for good.
        if (++runs == 1) {
            throw std::runtime_error("not yet");
        }
        return std::make_shared<Service>(2);
    });

    EXPECT_THROW(DiContainer::Resolve<IService>(), std::runtime_error);
    EXPECT_EQ(DiContainer::Resolve<IService>()->Value(), 2);
    EXPECT_EQ(runs, 2);
}

TEST_F(AServiceLookup, RunsTheFactoryOnceForTwoThreadsResolvingAtOnce)
{
#if defined(__MINGW32__)
    GTEST_SKIP() << "built by MinGW and run under Wine, this test now and then never ends (cause not found yet)";
#endif
    std::atomic<int> runs = 0;
    DiContainer::RegisterFactory<IService>([&runs] {
        ++runs;
        // Gives the other thread a chance to arrive while the instance is still being made.
        std::this_thread::yield();
        return std::make_shared<Service>(9);
    });
    // Neither thread goes on until both have arrived, so the two calls to Resolve start close
    // together.
    std::latch start(2);
    // Each thread writes only its own slot, and the slots are read after both joins, so they need
    // no lock.
    std::shared_ptr<IService> seen[2];
    auto resolve = [&](int index) {
        start.arrive_and_wait();
        seen[index] = DiContainer::Resolve<IService>();
    };

    std::thread first(resolve, 0), second(resolve, 1);
    first.join();
    second.join();

    EXPECT_EQ(runs, 1);
    // Without this, two empty pointers would pass as equal.
    ASSERT_NE(seen[0], nullptr);
    EXPECT_EQ(seen[0], seen[1]);
}

} // namespace
