#pragma once

#include <cstdio>
#include <cstdlib>

// A broken invariant: says which one and aborts, so that libFuzzer keeps the
// input as a crash.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "fuzz invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #condition);              \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)
