// Fills a folder with quarantine items made by the store's own writer, and
// optionally the plain files they hold (for a scanner to compare with).
//   bench_make_items FOLDER COUNT SIZE [ORIGINALS]
// Item i is quarantined at 1700000000 + i/3 (so three share each second),
// not flagged clean, with SIZE bytes of content that differ per item.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"

using namespace Nimbex::Utilities;

int main(int argc, char** argv)
{
    if (argc != 4 && argc != 5) {
        std::fprintf(stderr, "usage: bench_make_items FOLDER COUNT SIZE [ORIGINALS]\n");
        return 2;
    }
    const std::wstring folder = Text::FromUtf8(argv[1]);
    const long count = std::atol(argv[2]);
    const std::size_t size = static_cast<std::size_t>(std::atol(argv[3]));
    QuaFile::WriteOptions options;
    options.durable = false; // test data only
    std::vector<std::uint8_t> content(size);
    for (long i = 0; i < count; ++i) {
        std::uint32_t state = static_cast<std::uint32_t>(i) * 2654435761u + 1;
        for (auto& byte : content) {
            state = state * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        options.timeStamp = NxTime::FromUnixSeconds(1'700'000'000 + i / 3);
        const std::string original = "/home/user/Downloads/sample-" + std::to_string(i) + ".exe";
        QuaFile::WriteItem(folder, content, original, 0644, L"Test.Sample", options);
        if (argc == 5) {
            std::ofstream out(std::string(argv[4]) + "/sample-" + std::to_string(i) + ".exe", std::ios::binary);
            out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
        }
    }
    return 0;
}
