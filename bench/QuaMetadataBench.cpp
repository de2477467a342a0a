// The store's metadata reader as Refresh calls it for each item (the quick
// reader, the SAX pass where it gives up) against the SAX pass alone and
// the library's own parse of the same text into a document, on metadata as
// the writer makes it. Range: 0 ASCII names, 1 non-ASCII names, 2 ASCII
// names with a recorded rescan, 3 non-ASCII names with a rescan.
//   build-rel/bin/qua_metadata_bench 2>/dev/null
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "QuaMetadata.h"

using namespace Nimbex::Utilities;

namespace {

// A set of distinct texts, so that no branch learns a single one.
std::vector<std::string> Texts(int variant)
{
    const bool wide = variant == 1 || variant == 3;
    const bool rescan = variant >= 2;
    std::vector<std::string> texts;
    for (int i = 0; i < 256; ++i) {
        const std::string leaf =
            (wide ? "r\xc3\xa9sum\xc3\xa9-\xe6\x96\x87\xe4\xbb\xb6-" : "sample-") + std::to_string(i) + ".exe";
        nlohmann::json meta = nlohmann::json::object();
        meta["originalPath"] =
            (wide ? "/home/j\xc3\xbcrgen/T\xc3\xa9l\xc3\xa9\x63hargements/" : "/home/user/Downloads/") + leaf;
        meta["fileName"] = leaf;
        meta["time"] = 1'700'000'000 + i;
        meta["clean"] = false;
        meta["type"] = 0;
        meta["threatName"] = wide ? "Trojan.\xc3\x89xample" : "Test.Sample";
        meta["size"] = 2048 + i;
        meta["sha256"] = std::string(64, "0123456789abcdef"[i % 16]);
        meta["mode"] = 0644;
        meta["uid"] = 1000;
        meta["gid"] = 1000;
        meta["neutralisation"] = "chacha20-xor";
        meta["key"] = std::string(64, "fedcba9876543210"[i % 16]);
        if (rescan) {
            meta["scanTime"] = 1'800'000'000 + i;
            meta["scanResult"] = "infected";
            meta["scanDatabase"] = 27'000;
            meta["scanDetection"] = wide ? "Eicar.\xc3\x89preuve" : "Eicar-Test-Signature";
        }
        texts.push_back(meta.dump());
    }
    return texts;
}

void DecodeListed(benchmark::State& state, QuaMetadata::Reader reader)
{
    const std::vector<std::string> texts = Texts(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ % texts.size()];
        QuaFileFormat::Record record;
        record.contentOffset = 16 + text.size();
        QuaMetadata::ListedTexts listed;
        QuaMetadata::Decode(reader, L"/q/x.qua", text.data(), text.data() + text.size(), record, &listed);
        benchmark::DoNotOptimize(listed);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DecodeListed(benchmark::State& state)
{
    DecodeListed(state, QuaMetadata::Reader::Quick);
}
BENCHMARK(BM_DecodeListed)->DenseRange(0, 3);

void BM_DecodeListedPortable(benchmark::State& state)
{
    DecodeListed(state, QuaMetadata::Reader::QuickPortable);
}
BENCHMARK(BM_DecodeListedPortable)->DenseRange(0, 3);

void BM_DecodeListedSax(benchmark::State& state)
{
    DecodeListed(state, QuaMetadata::Reader::Sax);
}
BENCHMARK(BM_DecodeListedSax)->DenseRange(0, 3);

// The library's parse into a document, without any checks: the floor of a
// reader that builds one.
void BM_JsonParse(benchmark::State& state)
{
    const std::vector<std::string> texts = Texts(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& text = texts[i++ % texts.size()];
        nlohmann::json document = nlohmann::json::parse(text);
        benchmark::DoNotOptimize(document);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonParse)->DenseRange(0, 3);

} // namespace

BENCHMARK_MAIN();
