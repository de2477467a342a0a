// Wall time of whole program runs: runs the command the given number of
// times (standard output to /dev/null) and prints the median and the minimum
// in milliseconds. Stops with the command's exit code when a run fails.
//   bench_spawn RUNS PROGRAM [ARGS...]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: bench_spawn RUNS PROGRAM [ARGS...]\n");
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        const auto begin = std::chrono::steady_clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execvp(argv[2], argv + 2);
            std::perror("bench_spawn");
            ::_exit(127);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "bench_spawn: %s failed\n", argv[2]);
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        }
    }
    std::sort(times.begin(), times.end());
    std::printf("runs=%d median_ms=%.3f min_ms=%.3f\n", runs, times[times.size() / 2], times.front());
    return 0;
}
