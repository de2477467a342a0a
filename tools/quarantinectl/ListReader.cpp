#include "ListReader.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace QuarantineCtl {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::string_view_literals;

// The members of the columns, compared by length first.
constexpr std::array<std::string_view, listKeys.size()> columnNames{listKeys[0], listKeys[1], listKeys[2],
                                                                    listKeys[3], listKeys[4], listKeys[5]};

// The text's bytes, walked by a pointer of this file's own type: the
// library's reader made for it is this file's alone and compiled with the
// events below at hand. With a plain pointer the program would keep one of
// the same name from any other file, where the compiler may have called
// the string's append of each byte instead of writing it in place.
struct Byte {
    using iterator_category = std::forward_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    reference operator*() const { return *at; }
    Byte& operator++()
    {
        ++at;
        return *this;
    }
    Byte operator++(int)
    {
        Byte before = *this;
        ++at;
        return before;
    }
    bool operator==(const Byte&) const = default;

    const char* at;
};

// The parser's events, followed through the reply's objects down to the
// members of the list's entries. Members that do not matter are skipped
// whatever their values; anything that would not give the usual result (a
// member named twice, a value of another kind than expected, a reply that
// failed) stops the reading as Unusual.
class Scanner {
public:
    Scanner(ReplyReader::Shape shape, const std::string& id, std::vector<ListEntry>& entries,
            std::vector<std::pair<std::string, std::string>>& threats)
        : page(shape == ReplyReader::Shape::Page), id(id), entries(entries), threats(threats)
    {
    }

    bool null() { return Scalar(nullptr); }
    bool boolean(bool value) { return Scalar(&value); }
    bool number_integer(std::int64_t) { return Scalar(nullptr); }
    bool number_unsigned(std::uint64_t) { return Scalar(nullptr); }
    bool number_float(double, const std::string&) { return Scalar(nullptr); }
    bool binary(Json::binary_t&) { return Scalar(nullptr); }

    bool string(std::string& value)
    {
        if (skipped > 0) {
            return true;
        }
        switch (Where()) {
        case Frame::Top:
            if (member == TypeMember) {
                reply = value == "reply";
            } else if (member == IdMember) {
                ours = value == id;
            } else if (member == SuccessMember) {
                succeeded = false;
            } else if (member == PayloadMember) {
                payloadObject = false;
            }
            return true;
        case Frame::Payload:
            if (member == ListMember) {
                // An empty text stands for an empty page.
                listSeen = true;
                return page && value.empty() ? true : Stop();
            }
            return true;
        case Frame::List:
            return Stop();
        case Frame::Entry:
            if (member != UnknownMember) {
                Keep(value);
            }
            return true;
        case Frame::Outside:
            break;
        }
        notObject = true;
        return true;
    }

    bool start_object(std::size_t) { return Open(true); }
    bool start_array(std::size_t) { return Open(false); }
    bool end_object() { return Close(); }
    bool end_array() { return Close(); }

    bool key(std::string& name)
    {
        if (skipped > 0) {
            return true;
        }
        const Frame where = Where();
        member = UnknownMember;
        if (where == Frame::Top) {
            member = name == "type"sv      ? TypeMember
                     : name == "id"sv      ? IdMember
                     : name == "success"sv ? SuccessMember
                     : name == "payload"sv ? PayloadMember
                                           : UnknownMember;
        } else if (where == Frame::Payload) {
            if (name == (page ? "quarantinelist"sv : "items"sv)) {
                member = ListMember;
            } else if (!page && name == "missing"sv) {
                return Stop(); // ids that are not items: left to the whole reading
            }
        } else if (page) {
            for (std::size_t column = 0; column < columnNames.size(); ++column) {
                if (name == columnNames[column]) {
                    member = static_cast<int>(column);
                    break;
                }
            }
        } else {
            member = name == "id"sv ? 0 : name == "threat"sv ? 1 : UnknownMember;
        }
        if (member == UnknownMember) {
            return true;
        }
        // Each member that matters named once: the first of a repeated one
        // would be replaced by the last.
        const std::uint32_t bit = 1u << member;
        if ((frames[depth - 1].seen & bit) != 0) {
            return Stop();
        }
        frames[depth - 1].seen |= bit;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    LineKind Result(bool parsed) const
    {
        if (unusual) {
            return LineKind::Unusual;
        }
        if (!parsed || notObject || !reply || !ours) {
            return LineKind::Other;
        }
        return succeeded && payloadObject && listSeen ? LineKind::Reply : LineKind::Unusual;
    }

private:
    enum class Frame { Outside, Top, Payload, List, Entry };
    static constexpr int UnknownMember = -1;
    // Members of the top object, and the payload's list.
    static constexpr int TypeMember = 0, IdMember = 1, SuccessMember = 2, PayloadMember = 3, ListMember = 0;

    struct Level {
        Frame frame = Frame::Outside;
        std::uint32_t seen = 0;
    };

    Frame Where() const { return depth == 0 ? Frame::Outside : frames[depth - 1].frame; }

    bool Stop()
    {
        unusual = true;
        return false;
    }

    // A copy: the parser's buffer keeps its room for the next text.
    void Keep(const std::string& value)
    {
        if (page) {
            entries.back().texts[static_cast<std::size_t>(member)] = value;
        } else if (member == 0) {
            threats.back().first = value;
        } else {
            threats.back().second = value;
        }
    }

    // A value that is not a text, an object or an array; truth is the
    // value of a Boolean.
    bool Scalar(const bool* truth)
    {
        if (skipped > 0) {
            return true;
        }
        switch (Where()) {
        case Frame::Outside:
            notObject = true;
            return true;
        case Frame::Top:
            if (member == TypeMember) {
                return Stop(); // reading it as a text would throw
            }
            if (member == IdMember) {
                ours = false;
            } else if (member == SuccessMember) {
                succeeded = truth != nullptr && *truth;
            } else if (member == PayloadMember) {
                payloadObject = false;
            }
            return true;
        case Frame::Payload:
            return member == ListMember ? Stop() : true;
        case Frame::List:
            return Stop();
        case Frame::Entry:
            return member == UnknownMember ? true : Stop();
        }
        return true;
    }

    bool Open(bool object)
    {
        if (skipped > 0) {
            ++skipped;
            return true;
        }
        Frame next = Frame::Outside;
        switch (Where()) {
        case Frame::Outside:
            if (!object) {
                notObject = true;
                ++skipped;
                return true;
            }
            next = Frame::Top;
            break;
        case Frame::Top:
            if (member == TypeMember) {
                return Stop();
            }
            if (member == PayloadMember && object) {
                payloadObject = true;
                next = Frame::Payload;
                break;
            }
            if (member == IdMember) {
                ours = false;
            } else if (member == SuccessMember) {
                succeeded = false;
            } else if (member == PayloadMember) {
                payloadObject = false;
            }
            ++skipped;
            return true;
        case Frame::Payload:
            if (member != ListMember) {
                ++skipped;
                return true;
            }
            if (object) {
                return Stop();
            }
            listSeen = true;
            next = Frame::List;
            break;
        case Frame::List:
            if (!object) {
                return Stop();
            }
            if (page) {
                entries.emplace_back();
            } else {
                threats.emplace_back();
            }
            next = Frame::Entry;
            break;
        case Frame::Entry:
            if (member != UnknownMember) {
                return Stop();
            }
            ++skipped;
            return true;
        }
        if (depth == frames.size()) {
            return Stop(); // deeper than any level followed
        }
        frames[depth++] = Level{next, 0};
        return true;
    }

    bool Close()
    {
        if (skipped > 0) {
            --skipped;
        } else if (depth > 0) {
            --depth;
        }
        return true;
    }

    const bool page;
    const std::string& id;
    std::vector<ListEntry>& entries;
    std::vector<std::pair<std::string, std::string>>& threats;

    std::array<Level, 4> frames{};
    std::size_t depth = 0;
    std::size_t skipped = 0; // levels into a value that does not matter
    int member = UnknownMember;

    bool unusual = false;
    bool notObject = false;
    bool reply = false;
    bool ours = false;
    bool succeeded = false;
    bool payloadObject = false;
    bool listSeen = false;
};

} // namespace

ListEntry ListEntryOf(const Json& entry)
{
    ListEntry result;
    result.object = entry.is_object();
    if (!result.object) {
        return result;
    }
    for (std::size_t column = 0; column < listKeys.size(); ++column) {
        const auto found = entry.find(listKeys[column]);
        if (found != entry.end() && found->is_string()) {
            result.texts[column] = found->get<std::string>();
        }
    }
    return result;
}

LineKind ReplyReader::Read(const std::string& line, const std::string& id)
{
    entries.clear();
    threats.clear();
    Scanner scanner(shape, id, entries, threats);
    const bool parsed = Json::sax_parse(Byte{line.data()}, Byte{line.data() + line.size()}, &scanner);
    const LineKind kind = scanner.Result(parsed);
    if (kind != LineKind::Reply) {
        entries.clear();
        threats.clear();
    }
    return kind;
}

} // namespace QuarantineCtl
