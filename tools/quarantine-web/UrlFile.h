#pragma once

#include <string>

namespace QuarantineWeb {

// Writes the text to the file, readable and writable by this user only
// (0600): a temporary file beside it, then a rename, so that no reader sees
// a partial address. Throws std::system_error naming the file.
void WritePrivateFile(const std::string& file, const std::string& text);

} // namespace QuarantineWeb
