#pragma once

#include <cstddef>
#include <string>

// The system's calls on the log's descriptor, one version per system; the
// sink's logic (whole writes, the lock, ownership) is alike on all of them.
namespace Nimbex::Utilities::BusLogFile {

// The descriptor of standard error.
int StandardError();
// Opens `path` for appending, creating it with mode 0600, not inherited by
// child processes: the descriptor, or -1 with errno set. Throws
// std::runtime_error when the path cannot be a file name of the system.
int OpenAppend(const std::string& path);
// Writes at most `size` bytes: how many were written, or -1 with errno set.
long WriteSome(int fd, const char* data, std::size_t size);
void Close(int fd);
// Forces what was written to disk.
void Sync(int fd);

} // namespace Nimbex::Utilities::BusLogFile
