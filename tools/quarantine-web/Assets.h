#pragma once

#include <string_view>

namespace QuarantineWeb {

// One file of the page, built into the program.
struct Asset {
    std::string_view path;        // as requested, e.g. "/app.js"
    std::string_view contentType; // with its charset
    std::string_view body;
};

// The asset served at the path, or nullptr. "/" is the page itself.
const Asset* FindAsset(std::string_view path);

} // namespace QuarantineWeb
