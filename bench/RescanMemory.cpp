// Peak memory and wall time of rescanning one large item. Not a Google
// Benchmark: peak RSS is a property of the whole process, so each run is one
// process.
//   rescan_memory SIZE_MIB [RESCANS] [virus]
// writes an item of SIZE_MIB MiB (the test virus at its end with "virus"),
// then runs RESCANS rescans of it at once, each from its own thread and store,
// and prints the wall time and the peak RSS (VmHWM) of the rescans alone.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/Text.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"

using namespace Nimbex::Utilities;

namespace {

const std::string TestVirus = std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7") + "}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

long StatusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(std::strlen(field)));
        }
    }
    return -1;
}

// Writes the source file in pieces, so that writing it costs no memory.
void WriteSource(const std::string& path, std::uint64_t size, bool virus)
{
    std::ofstream out(path, std::ios::binary);
    std::vector<char> piece(1 << 20);
    for (std::size_t i = 0; i < piece.size(); ++i) {
        piece[i] = static_cast<char>('a' + i % 26);
    }
    const std::uint64_t body = virus ? size - TestVirus.size() : size;
    for (std::uint64_t done = 0; done < body;) {
        const auto n = static_cast<std::streamsize>(std::min<std::uint64_t>(piece.size(), body - done));
        out.write(piece.data(), n);
        done += static_cast<std::uint64_t>(n);
    }
    if (virus) {
        out << TestVirus;
    }
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s SIZE_MIB [RESCANS] [virus]\n", argv[0]);
        return 2;
    }
    const std::uint64_t size = std::stoull(argv[1]) << 20;
    const int rescans = argc > 2 ? std::stoi(argv[2]) : 1;
    const bool virus = argc > 3 && std::string(argv[3]) == "virus";
    const char* base = std::getenv("TMPDIR");
    std::string folder = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/corvisk-rescan-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    int status = 0;
    try {
        const std::string source = folder + "/source";
        WriteSource(source, size, virus);
        QuaFile::WriteOptions options;
        options.clean = virus; // so that every rescan has a flag to change
        const std::wstring quarantine = Text::FromUtf8(folder);
        const std::wstring item = QuaFile::QuarantineFile(quarantine, source, L"T", options);
        auto info = Quarantine::GetQuarantineFileInfo(item);
        {
            // Loads the engine, so that its memory is not counted below.
            Quarantine warm(quarantine);
            warm.RescanFiles({});
            QuaFile::WriteItem(quarantine, {}, "/empty", 0600, L"T");
            warm.Refresh();
            IQuarantine::ItemList all;
            warm.GetItems(0, 10, all);
            warm.RescanFiles(all);
        }
        const long before = StatusKiB("VmRSS:");
        std::ofstream("/proc/self/clear_refs") << "5"; // resets VmHWM to the current RSS
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        int failed = 0;
        for (int i = 0; i < rescans; ++i) {
            threads.emplace_back([&] {
                Quarantine store(quarantine);
                if (!store.RescanFiles({info})) {
                    ++failed;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        std::printf("item %llu MiB%s, %d rescans at once: %.2f s, %d failed, clean=%d, RSS before %ld KiB, peak "
                    "%ld KiB\n",
                    static_cast<unsigned long long>(size >> 20), virus ? " (virus at the end)" : "", rescans,
                    took.count(), failed, QuaFile::ReadInfo(item).IsClean() ? 1 : 0, before, StatusKiB("VmHWM:"));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "rescan_memory: %s\n", error.what());
        status = 1;
    }
    std::filesystem::remove_all(folder);
    return status;
}
