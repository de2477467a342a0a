// A load generator that speaks the host's line protocol: N clients, each on
// its own connection and thread, send commands one at a time and wait for
// each reply. Prints the latency median, 99th percentile and maximum and
// the replies per second of the whole run, as one line of key=value pairs.
//   bench_load --socket PATH [--clients 16] [--requests 200] [--mix getfilecount:1,getfiles:1]
//              [--page 50] [--items 100000] [--warmup 5] [--search PAYLOAD]
// The mix may also take "search": host.quarantine.search with the payload
// given (a JSON object, sent as it is).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "SocketLine.h"

namespace {

using Clock = std::chrono::steady_clock;

// Settings of one run, filled by Parse before any thread starts and then shared read-only by every
// client thread. warmup and requests count per client, so 16 clients with 5 and 200 send 3280
// commands, of which 3200 are measured.
struct Options {
    std::string socket;
    unsigned clients = 16;
    unsigned requests = 200;
    unsigned warmup = 5;
    unsigned page = 50;
    unsigned items = 100'000;
    std::vector<std::string> mix; // one entry per weight unit
    std::string search = R"({"count":50})";
};

// Ends the process with status 2, which keeps a bad command line apart from the status 1 of a lost
// connection.
[[noreturn]] void Usage(const char* why)
{
    std::fprintf(stderr, "bench_load: %s\n", why);
    std::exit(2);
}

// Turns weights into repeated entries, so that picking by index modulo the size gives the wanted
// shares: "getfilecount:2,getfiles" becomes getfilecount, getfilecount, getfiles. A part without a
// colon weighs 1.
std::vector<std::string> ParseMix(const std::string& text)
{
    std::vector<std::string> mix;
    std::size_t at = 0;
    // The bound includes the size itself, so a trailing comma or an empty text still yields an
    // empty part, which the name check turns down.
    while (at <= text.size()) {
        std::size_t comma = text.find(',', at);
        std::string part = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        std::size_t colon = part.find(':');
        unsigned weight = colon == std::string::npos ? 1 : static_cast<unsigned>(std::stoul(part.substr(colon + 1)));
        std::string name = part.substr(0, colon);
        if (name != "getfilecount" && name != "getfiles" && name != "search") {
            Usage("the mix takes getfilecount, getfiles and search");
        }
        mix.insert(mix.end(), weight, name);
        if (comma == std::string::npos) {
            break;
        }
        at = comma + 1;
    }
    return mix;
}

Options Parse(int argc, char** argv)
{
    Options options;
    // Stands unless --mix replaces the whole list; RunClient takes an index modulo its size.
    options.mix = {"getfilecount"};
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        // Checked before the name is looked at, so a last argument without a value gets this
        // message even when the option is unknown.
        if (i + 1 >= argc) {
            Usage("every option takes a value");
        }
        std::string value = argv[++i];
        if (name == "--socket") {
            options.socket = value;
        } else if (name == "--clients") {
            options.clients = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--requests") {
            options.requests = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--warmup") {
            options.warmup = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--page") {
            options.page = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--items") {
            options.items = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--search") {
            options.search = value;
        } else if (name == "--mix") {
            options.mix = ParseMix(value);
        } else {
            Usage(("unknown option " + name).c_str());
        }
    }
    // A page of 0 would put the end of a getfiles range below its start.
    if (options.socket.empty() || options.clients == 0 || options.page == 0) {
        Usage("--socket is required; --clients and --page are at least 1");
    }
    return options;
}

// The command line a client sends, as quarantinectl writes it.
std::string Line(const Options& options, const std::string& command, unsigned client, unsigned serial, unsigned start)
{
    const unsigned page = options.page;
    if (command == "search") {
        // The payload goes in without escaping or checking, so a newline in it would split the
        // command into two lines.
        return R"({"type":"command","name":"host.quarantine.search","id":"c)" + std::to_string(client) + '-' +
               std::to_string(serial) + R"(","payload":)" + options.search + "}\n";
    }
    std::string line = R"({"type":"command","name":"quarantine.)";
    line += command;
    line += R"(","id":"c)";
    line += std::to_string(client);
    line += '-';
    line += std::to_string(serial);
    if (command == "getfilecount") {
        line += R"(","payload":{}})";
    } else {
        line += R"(","payload":{"start":")";
        line += std::to_string(start);
        line += R"(","end":")";
        // Both ends belong to the page: start 101 with a page of 50 asks for 101 to 150.
        line += std::to_string(start + page - 1);
        line += R"("}})";
    }
    line += '\n';
    return line;
}

// One client's run; gives the latency of each measured request in microseconds.
std::vector<double> RunClient(const Options& options, unsigned client)
{
    const int fd = BenchSocket::Connect(options.socket);
    BenchSocket::LineReader reader(fd);
    // A fixed seed per client makes each run draw the same starts, while the clients differ from
    // one another.
    std::mt19937 random(client * 7919u + 1);
    // The number of starts whose page still fits: 100000 items and a page of 50 give 99951, so the
    // last page ends at 100000. With no more items than one page, every start is 1.
    const unsigned span = options.items > options.page ? options.items - options.page + 1 : 1;
    std::vector<double> latencies;
    latencies.reserve(options.requests);
    for (unsigned i = 0; i < options.warmup + options.requests; ++i) {
        // Adding the client number staggers the mix, so clients don't all send the same command at
        // the same step.
        const std::string& command = options.mix[(client + i) % options.mix.size()];
        // Built before the clock starts, so formatting isn't measured. A start is drawn for every
        // command, even one that ignores it, which keeps the sequence independent of the mix.
        const std::string line = Line(options, command, client, i, 1 + random() % span);
        const auto begin = Clock::now();
        if (!BenchSocket::SendAll(fd, line) || !reader.NextReply()) {
            std::fprintf(stderr, "bench_load: client %u lost its connection\n", client);
            // Ends the whole process from this thread, so no result line is printed for a partial
            // run.
            std::exit(1);
        }
        if (i >= options.warmup) {
            latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
        }
    }
    ::close(fd);
    return latencies;
}

// Takes the nearest rank of an ascending list, without interpolating: for 3200 values, 0.99 gives
// 3167.01, rounded to index 3167.
double Percentile(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty()) {
        return 0;
    }
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(at, sorted.size() - 1)];
}

} // namespace

int main(int argc, char** argv)
{
    const Options options = Parse(argc, argv);
    // Sized before the threads start, so each client writes only its own slot and no lock is
    // needed.
    std::vector<std::vector<double>> results(options.clients);
    const auto begin = Clock::now();
    {
        // Leaving this block joins every thread, so the time below covers all clients and the
        // results are complete when read.
        std::vector<std::jthread> clients;
        for (unsigned c = 0; c < options.clients; ++c) {
            clients.emplace_back([&, c] { results[c] = RunClient(options, c); });
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    std::vector<double> all;
    for (const auto& r : results) {
        all.insert(all.end(), r.begin(), r.end());
    }
    std::sort(all.begin(), all.end());
    // Counts warm-up replies too, because the measured time includes them; the printed replies
    // value counts only the measured ones.
    const double replies = static_cast<double>(options.clients) * (options.warmup + options.requests);
    std::printf("clients=%u replies=%zu p50_ms=%.3f p99_ms=%.3f max_ms=%.3f replies_per_s=%.0f\n", options.clients,
                all.size(), Percentile(all, 0.5) / 1000, Percentile(all, 0.99) / 1000,
                all.empty() ? 0.0 : all.back() / 1000, replies / seconds);
    return 0;
}
