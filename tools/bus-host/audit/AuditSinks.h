#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "AuditRecord.h"

namespace BusHost::Audit {

// A place records go to. Write is called from any thread.
class Sink {
public:
    virtual ~Sink() = default;
    // Writes the record; false with the reason when it could not.
    virtual bool Write(const Record& record, std::string& failure) = 0;
    // What the host's start line says of it, e.g. "the journal".
    virtual std::string Describe() const = 0;
};

// A sink could not be opened.
class SinkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The systemd journal, through its native protocol: one datagram per record
// on the journal's Unix socket, each field "KEY=value\n", or, for a value
// with a line break, "KEY\n", its length as 64-bit little-endian, the value
// and "\n". The socket's path is a parameter so that a test can stand in for
// journald.
class JournalSink : public Sink {
public:
    static constexpr const char* DefaultSocket = "/run/systemd/journal/socket";

    // Throws SinkError when no datagram socket can be made.
    explicit JournalSink(std::string socketPath = DefaultSocket);
    ~JournalSink() override;
    JournalSink(const JournalSink&) = delete;
    JournalSink& operator=(const JournalSink&) = delete;

    bool Write(const Record& record, std::string& failure) override;
    std::string Describe() const override;

    // The fields in the native protocol's form (one datagram).
    static std::string Encode(const std::vector<std::pair<std::string, std::string>>& fields);

private:
    std::string socketPath;
    int fd = -1;
};

// Appends one JSON object per line to a file, created 0640 by the host's
// account and never truncated or rewritten. When the file is renamed or
// removed (log rotation), the next record starts a new one at the path.
class FileSink : public Sink {
public:
    // Opens (or creates) the file now. Throws SinkError naming it and the fault.
    explicit FileSink(std::string path);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool Write(const Record& record, std::string& failure) override;
    std::string Describe() const override;

private:
    // With the lock held: opens the path; the reason when it cannot.
    bool Open(std::string& failure);
    // With the lock held: true when the open file is no longer at the path.
    bool Moved() const;

    const std::string path;
    std::mutex mutex;
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
};

// The host's own log, where records go when the default audit file cannot
// be opened: each record as "audit record: <JSON>" at level 4, which every
// log level writes.
class LogSink : public Sink {
public:
    using Log = std::function<void(int level, const std::wstring& text)>;

    LogSink(Log log, std::string why) : log(std::move(log)), why(std::move(why)) {}
    bool Write(const Record& record, std::string& failure) override;
    std::string Describe() const override { return "the host's log (" + why + ")"; }

private:
    Log log;
    std::string why;
};

// True when the host runs under systemd: the system was booted with it (as
// sd_booted() tells, by /run/systemd/system/), or the service manager
// started this process (INVOCATION_ID, JOURNAL_STREAM).
bool UnderSystemd();

} // namespace BusHost::Audit
