/*
 * Gives plug-in tests a fresh environment: the constructor clears the global doubles and registers
 * a mock store and directory locator, and Plugin() builds the plug-in on first use. Commands
 * handed to its handlers leave their replies on the recording bus, where OnlyReply() picks them
 * up. A test that wants other dependencies or settings must arrange them before its first call of
 * Plugin().
 */
#pragma once

#include <memory>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Pelgrin/DiContainer.h"
#include "fakes/Doubles.h"
#include "fakes/FakePlatform.h"
#include "fakes/FakeWatch.h"
#include "plugin/Corvisk.h"

// A plug-in over a mock store and a recording bus, with every platform double reset.
class PluginFixture : public ::testing::Test {
protected:
    using Item = Nimbex::Utilities::QuarantineItem;
    using ItemList = Nimbex::Utilities::IQuarantine::ItemList;

    // The members below are initialised before this body runs, so the mocks already exist when
    // they are registered.
    PluginFixture()
    {
        FakePlatform::Reset();
        FakeWatch::Reset();
        Nimbex::Utilities::DiContainer::Reset();
        Nimbex::Utilities::DiContainer::RegisterInstance<Nimbex::Utilities::IQuarantine>(store);
        Nimbex::Utilities::DiContainer::RegisterInstance<Nimbex::Utilities::IProductDirectories>(directories);
    }
    // The container is shared by the whole process, so it is emptied to keep these doubles out of
    // later tests. The members, the plug-in included, are still alive while this runs.
    ~PluginFixture() override { Nimbex::Utilities::DiContainer::Reset(); }

    Corvisk& Plugin()
    {
        if (!plugin) {
            plugin = std::make_unique<Corvisk>(connector);
        }
        return *plugin;
    }

    // Items with these names, each with the given type.
    static ItemList Items(std::initializer_list<std::wstring> names, Item::ItemType type = Item::File)
    {
        ItemList items;
        for (const auto& name : names) {
            Item::Fields fields;
            fields.filePath = name;
            // Differs from the path, so that mixing up the two fields shows.
            fields.sourceFileName = L"source of " + name;
            fields.timeStamp = Nimbex::Utilities::NxTime::FromUnixSeconds(1798211814);
            fields.type = type;
            items.push_back(std::make_shared<Item>(fields));
        }
        return items;
    }

    // The store lists these items for any range.
    void StoreLists(ItemList items)
    {
        // Takes the list by value because the action runs after StoreLists has returned. It sets
        // behaviour without demanding a call.
        ON_CALL(*store, GetItems).WillByDefault([items](unsigned int, unsigned int, ItemList& out) {
            out = items;
            return true;
        });
    }

    static boost::property_tree::wptree ParseJson(const std::wstring& text)
    {
        std::wistringstream stream(text);
        boost::property_tree::wptree tree;
        boost::property_tree::read_json(stream, tree);
        return tree;
    }

    // A wrong count is recorded as a failure but does not stop the test. With no reply the result
    // is null, so callers assert on it before use; with several it is the first.
    std::shared_ptr<Doubles::FakeMessage> OnlyReply() const
    {
        const auto replies = bus->SentReplies();
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? nullptr : replies.front();
    }

    using Values = std::vector<std::pair<std::wstring, std::wstring>>;

    // Nice mocks accept calls that no expectation covers and answer with default values, such as a
    // count of 0.
    std::shared_ptr<testing::NiceMock<Doubles::MockQuarantine>> store =
        std::make_shared<testing::NiceMock<Doubles::MockQuarantine>>();
    std::shared_ptr<testing::NiceMock<Doubles::MockProductDirectories>> directories =
        std::make_shared<testing::NiceMock<Doubles::MockProductDirectories>>();
    std::shared_ptr<Doubles::RecordingBus> bus = std::make_shared<Doubles::RecordingBus>();
    std::shared_ptr<Doubles::FakeConnector> connector = std::make_shared<Doubles::FakeConnector>(bus);
    // Declared last and so destroyed first, while the connector, the bus and the mocks still
    // exist.
    std::unique_ptr<Corvisk> plugin;
};
