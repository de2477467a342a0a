#pragma once

#include <string>

namespace QuarantineCtl {

// A failure with its exit code; its text goes to standard error once.
struct Failure {
    int code;
    std::string message;
};

} // namespace QuarantineCtl
