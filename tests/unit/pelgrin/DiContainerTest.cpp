/*
 * Checks what the container keeps and what it drops when factories run, registrations are repeated
 * and its contents are cleared. Its maps are reached through static methods and so shared by the
 * tests, which is why the fixture resets them before and after each one.
 */
#include "Pelgrin/DiContainer.h"

#include <gtest/gtest.h>

#include <atomic>

using Nimbex::Utilities::DiContainer;

namespace {

struct IService {
    virtual ~IService() = default;
};
struct Service : IService {};

// Looks into the maps the way the plug-in's lookup does.
class Inspector : public DiContainer {
public:
    template <class T> static std::shared_ptr<T> Find()
    {
        const auto it = GetInstanceMap().find(TypeKey<T>());
        // The map holds untyped pointers; the cast fits because the entry was looked up under T's
        // own key.
        return it == GetInstanceMap().end() ? nullptr : std::static_pointer_cast<T>(it->second);
    }
    // Returns whether a factory is registered, not whether it ran this time: call_once skips a
    // factory that has already completed.
    template <class T> static bool RunFactory()
    {
        const auto it = GetFactoryMap().find(TypeKey<T>());
        if (it == GetFactoryMap().end())
            return false;
        std::call_once(it->second->onceFlag, it->second->create);
        return true;
    }
};

class ADiContainer : public testing::Test {
protected:
    void SetUp() override { DiContainer::Reset(); }
    void TearDown() override { DiContainer::Reset(); }
};

} // namespace

TEST_F(ADiContainer, ClearsInstancesButKeepsFactoriesThatRanMarkedAsRun)
{
    std::atomic<int> made{0};
    DiContainer::RegisterFactory<IService>([&] {
        ++made;
        return std::make_shared<Service>();
    });
    EXPECT_EQ(Inspector::Find<IService>(), nullptr);
    ASSERT_TRUE(Inspector::RunFactory<IService>());
    ASSERT_TRUE(Inspector::RunFactory<IService>());
    EXPECT_NE(Inspector::Find<IService>(), nullptr);
    EXPECT_EQ(made, 1);

    // Clear drops the instance but leaves the factory with its flag set, so running it again makes
    // nothing and the count stays at 1. Only Reset removes the factory too.
    DiContainer::Clear();
    EXPECT_EQ(Inspector::Find<IService>(), nullptr);
    EXPECT_TRUE(Inspector::RunFactory<IService>());
    EXPECT_EQ(Inspector::Find<IService>(), nullptr);
    EXPECT_EQ(made, 1);

    DiContainer::Reset();
    EXPECT_FALSE(Inspector::RunFactory<IService>());
}

TEST_F(ADiContainer, ReplacesARegisteredInstanceOrFactory)
{
    const auto first = std::make_shared<Service>();
    const auto second = std::make_shared<Service>();
    DiContainer::RegisterInstance<IService>(first);
    DiContainer::RegisterInstance<IService>(second);
    EXPECT_EQ(Inspector::Find<IService>(), second);

    DiContainer::Reset();
    DiContainer::RegisterFactory<IService>([&] { return first; });
    DiContainer::RegisterFactory<IService>([&] { return second; });
    // Only the factory registered last may run, so the instance found is second.
    Inspector::RunFactory<IService>();
    EXPECT_EQ(Inspector::Find<IService>(), second);
}
