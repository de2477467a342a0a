#pragma once

#include <string>
#include <string_view>

namespace Nimbex::Utilities::ItemSearch {

// A case-insensitive substring search over the items' texts. Letters are
// folded by simple case folding for Latin (ASCII, Latin-1, Latin
// Extended-A), Greek and Cyrillic; bytes that are not UTF-8 match only
// themselves. A needle of ASCII alone is searched in the text as it is; any
// other is searched in a folded copy, made in a buffer the matcher reuses.
// Not thread-safe: one matcher per search.
class Matcher {
public:
    explicit Matcher(std::string_view needle);

    bool Empty() const { return needle.empty(); }
    // True when the text holds the needle (always for an empty needle).
    bool In(std::string_view text);

private:
    bool InAscii(std::string_view text) const;

    std::string needle; // folded
    bool ascii = true;
    std::string folded;
};

// The text with its letters folded as Matcher folds them.
std::string Folded(std::string_view text);

// Orders texts by their bytes with ASCII letters made lower case.
bool LessIgnoringAsciiCase(std::string_view a, std::string_view b);

} // namespace Nimbex::Utilities::ItemSearch
