// A list page's payload on its way into a message: the text the plug-in
// writes turned into the compact wire form, by CompactJsonObject in one pass
// and by the library's way (nlohmann's parse of the UTF-8 text, then its
// compact dump, which Message::SetPayload and ToWire did without it). Each
// run first checks that both give the same bytes.
//   build-rel/bin/payload_bench 2>/dev/null
// Arguments: the page's entries, and its names (0: ASCII only; 1: one in
// four beyond ASCII).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "CompactJson.h"
#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"
#include "commands/Conventions.h"

namespace {

using Tree = boost::property_tree::wptree;
using Nimbex::Utilities::Message;

// The payload text of a page as the plug-in writes it.
std::wstring PagePayload(std::int64_t entries, bool mixed)
{
    Tree list;
    for (std::int64_t i = 0; i < entries; ++i) {
        const std::wstring number = std::to_wstring(1'000'000 + i);
        Tree entry;
        entry.push_back(Tree::value_type(
            L"id", Tree(L"/var/lib/corvisk/quarantine/" + std::wstring(24 - number.size(), L'0') + number + L".qua")));
        entry.push_back(Tree::value_type(
            L"filename", Tree(mixed && i % 4 == 1 ? L"/home/user/Downloads/Rechnung M\u00e4rz \u6587\u4ef6 " + number
                                                  : L"/home/user/Downloads/sample-" + number + L".exe")));
        entry.push_back(Tree::value_type(L"timestamp", Tree(L"2026-12-23 22:07:31")));
        entry.push_back(Tree::value_type(L"clean", Tree(i % 3 == 0 ? L"true" : L"false")));
        entry.push_back(Tree::value_type(L"type", Tree(L"file")));
        list.push_back(Tree::value_type(L"", std::move(entry)));
    }
    std::wstring text;
    CorviskCommands::AppendListPayload(list, text);
    return text;
}

std::string LibraryCompact(const std::wstring& text)
{
    return Nimbex::Utilities::ParseBusJson(Nimbex::Utilities::Text::ToUtf8(text))
        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string OwnCompact(const std::wstring& text)
{
    std::string out;
    if (!Nimbex::Utilities::CompactJsonObject(text, Message::MaxDepth, out)) {
        out.clear();
    }
    return out;
}

template <std::string (*Compact)(const std::wstring&)> void BM_Compact(benchmark::State& state)
{
    const std::wstring text = PagePayload(state.range(0), state.range(1) != 0);
    const std::string own = OwnCompact(text);
    if (own.empty() || own != LibraryCompact(text)) {
        state.SkipWithError("the two ways differ");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(Compact(text).data());
    }
    state.counters["bytes"] = static_cast<double>(own.size());
}

void BM_CompactJsonObject(benchmark::State& state)
{
    BM_Compact<OwnCompact>(state);
}
void BM_ParseAndDump(benchmark::State& state)
{
    BM_Compact<LibraryCompact>(state);
}
BENCHMARK(BM_CompactJsonObject)->ArgsProduct({{50, 500}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseAndDump)->ArgsProduct({{50, 500}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
