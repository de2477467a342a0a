#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "integration/store/StoreTestSupport.h"

// A quarantine folder with its store beside a root folder to restore into.
class RestoreFixture : public ::testing::Test {
protected:
    StoreTest::TempFolder root;
    std::string quarantine = root.MakeFolder("quarantine", 0700);
    std::wstring folder = Nimbex::Utilities::Text::FromUtf8(quarantine);
    Nimbex::Utilities::Quarantine store{folder};
    StoreTest::Bytes content = [] {
        StoreTest::Bytes bytes = StoreTest::ToBytes("restored bytes\n");
        for (int i = 0; i < 70000; ++i) {
            bytes.push_back(static_cast<std::uint8_t>(i * 7));
        }
        return bytes;
    }();

    // A new item of content that came from originalPath; edit, when given,
    // changes its metadata before it is read.
    std::shared_ptr<Nimbex::Utilities::QuarantineItem> Item(const std::string& originalPath, std::uint32_t mode = 0640,
                                                            const std::function<void(nlohmann::json&)>& edit = {})
    {
        using namespace Nimbex::Utilities;
        const std::wstring name = QuaFile::WriteItem(folder, content, originalPath, mode, L"T");
        if (edit) {
            StoreTest::EditMetadata(StoreTest::Narrow(name), edit);
        }
        return Quarantine::GetQuarantineFileInfo(name);
    }
};
