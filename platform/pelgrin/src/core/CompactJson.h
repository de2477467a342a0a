#pragma once

#include <string>
#include <string_view>

namespace Nimbex::Utilities {

// The wire form of JSON text that holds objects, arrays and strings only (the
// form a tree writer gives), in one pass and without building the value:
// compact UTF-8 with the same bytes that parsing the text and dumping the
// value compactly (nlohmann, non-ASCII kept) would give. It checks the text
// as a parser would: one object at the top, no more than `maxDepth` levels,
// well-formed strings and escapes, no key twice in one object.
//
// Gives false, with `out` unspecified, for text it cannot vouch for: any
// other kind of value (numbers, true, false, null), a duplicate key, text
// that is not valid JSON or not valid Unicode. The caller then takes the full
// parser, which either accepts the text or says why not.
//
// Kept beside the parser because the list page pays for it: a page of 500
// entries through the host took 1.07 ms p50 with it against 2.61 ms with
// the payload parsed and dumped by nlohmann (-59%; bench_load, 1 client,
// scripts/bench-ab over 6 interleaved rounds of both builds), its in-process
// build 0.63 against 1.90 ms (store_bench HandleGetFiles). On that page's
// payload alone it takes 0.21 ms against 2.2 ms for the parse and dump
// (payload_bench; scripts/bench shows the pair and the page build either way).
bool CompactJsonObject(std::wstring_view text, int maxDepth, std::string& out);

} // namespace Nimbex::Utilities
