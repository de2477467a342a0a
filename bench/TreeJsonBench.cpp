// The list payload's text, written by the plug-in's own tree writer and by
// Boost's write_json (pretty, wide, into a string stream), on the tree the
// plug-in builds for a page of the list. Boost's writer clamps code points
// above U+FFFF to \uFFFF where the payload holds them as surrogate pairs, so
// its side first copies a tree holding any of them with those code points
// turned into their two UTF-16 units, as the plug-in did before its own
// writer: both sides give the same bytes, which each run checks.
//   build-rel/bin/tree_json_bench 2>/dev/null
// Arguments: the page's entries, and its names (0: ASCII only; 1: one in
// four beyond ASCII, one in twenty-five beyond the Basic Multilingual Plane).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>
#include <string>

#include <boost/property_tree/json_parser.hpp>

#include "commands/Conventions.h"
#include "tests/support/SurrogatePairs.h"

namespace {

using Tree = boost::property_tree::wptree;

std::wstring SourceName(std::int64_t i, bool mixed)
{
    const std::wstring number = std::to_wstring(i);
    if (mixed && i % 25 == 0) {
        return L"/home/\U0001F431user/Downloads/\U0001F600 photo " + number + L".jpg.exe";
    }
    if (mixed && i % 4 == 1) {
        static const wchar_t* const names[] = {L"Rechnung M\u00e4rz ", L"\u043e\u0442\u0447\u0451\u0442 ",
                                               L"\u6587\u4ef6 ", L"caf\u00e9 \u4e2d "};
        return L"/home/user/Downloads/" + std::wstring(names[i % 8 / 2]) + number + L".pdf.exe";
    }
    return L"/home/user/Downloads/sample-" + number + L".exe";
}

// The list as the plug-in fills it: one entry of five values per item.
Tree ListOf(std::int64_t entries, bool mixed)
{
    Tree list;
    for (std::int64_t i = 0; i < entries; ++i) {
        const std::wstring number = std::to_wstring(1'000'000 + i);
        Tree entry;
        entry.push_back(Tree::value_type(
            L"id", Tree(L"/var/lib/corvisk/quarantine/" + std::wstring(24 - number.size(), L'0') + number + L".qua")));
        entry.push_back(Tree::value_type(L"filename", Tree(SourceName(i, mixed))));
        entry.push_back(Tree::value_type(L"timestamp", Tree(L"2026-12-23 22:07:31")));
        entry.push_back(Tree::value_type(L"clean", Tree(i % 3 == 0 ? L"true" : L"false")));
        entry.push_back(Tree::value_type(L"type", Tree(L"file")));
        list.push_back(Tree::value_type(L"", std::move(entry)));
    }
    return list;
}

bool NeedsPairs(const std::wstring& text)
{
    for (const wchar_t c : text) {
        if (static_cast<std::uint32_t>(c) > 0xFFFF) {
            return true;
        }
    }
    return false;
}

bool TreeNeedsPairs(const Tree& tree)
{
    if (NeedsPairs(tree.data())) {
        return true;
    }
    for (const auto& [key, child] : tree) {
        if (NeedsPairs(key) || TreeNeedsPairs(child)) {
            return true;
        }
    }
    return false;
}

using TestSupport::Paired;

// The library path: the payload's root around the list, Boost's writer.
void BoostListPayload(Tree& list, std::wstring& out)
{
    Tree root;
    root.push_back(Tree::value_type(L"quarantinelist", Tree()))->second.swap(list);
    std::wostringstream stream;
    if (TreeNeedsPairs(root)) {
        boost::property_tree::write_json(stream, Paired(root), true);
    } else {
        boost::property_tree::write_json(stream, root, true);
    }
    root.begin()->second.swap(list);
    out += std::move(stream).str();
}

template <void (*Write)(Tree&, std::wstring&)> void BM_ListPayload(benchmark::State& state)
{
    Tree list = ListOf(state.range(0), state.range(1) != 0);
    std::wstring ours;
    std::wstring boosts;
    CorviskCommands::AppendListPayload(list, ours);
    BoostListPayload(list, boosts);
    if (ours != boosts) {
        state.SkipWithError("the writers differ");
        return;
    }
    std::wstring text;
    for (auto _ : state) {
        text.clear();
        Write(list, text);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size() * sizeof(wchar_t)));
    state.counters["chars"] = static_cast<double>(text.size());
}

void TreeWriter(Tree& list, std::wstring& out)
{
    CorviskCommands::AppendListPayload(list, out);
}

void BM_TreeWriter(benchmark::State& state)
{
    BM_ListPayload<TreeWriter>(state);
}
void BM_BoostWriteJson(benchmark::State& state)
{
    BM_ListPayload<BoostListPayload>(state);
}
BENCHMARK(BM_TreeWriter)->ArgsProduct({{50, 500}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostWriteJson)->ArgsProduct({{50, 500}, {0, 1}})->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
