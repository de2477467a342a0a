#pragma once

#include <mutex>
#include <string>

namespace Nimbex::Utilities {

// Whole lines to standard error or to a file opened for appending. One
// mutex orders the lines of all threads.
class BusLogSink {
public:
    // Standard error.
    BusLogSink();
    // Appends to the file, creating it with mode 0600; throws
    // std::runtime_error naming the file and the system's reason.
    explicit BusLogSink(const std::string& path);
    ~BusLogSink();
    BusLogSink(const BusLogSink&) = delete;
    BusLogSink& operator=(const BusLogSink&) = delete;

    // Writes the bytes in full (the caller ends them with a line end); false
    // when the system refused.
    bool Write(const std::string& line);
    // Forces a file's lines to disk; nothing for standard error.
    void Sync();

private:
    std::mutex mutex;
    int fd;
    bool owned;
};

} // namespace Nimbex::Utilities
