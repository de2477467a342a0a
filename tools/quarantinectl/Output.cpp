/*
 * Turns the host's JSON into what the commands print: the item table, the details of an item,
 * event lines, times and sizes. Text members pass through Printable, which escapes control
 * characters and invalid UTF-8, so that column widths can be counted on the result and host text
 * cannot steer the terminal. Changes of the list are told by comparing a new list with the
 * ListState of the one before, which is replaced at each call, so one state must be kept for one
 * sequence of lists. DumpJson stands apart: its output stays JSON and takes no Printable escapes.
 */
#include "Output.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "Ostrel/Text.h"

namespace QuarantineCtl {
namespace {

using Json = nlohmann::ordered_json;
namespace Text = Nimbex::Utilities::Text;

// Four characters and the terminating null fill the buffer exactly: byte 0x1b becomes \x1b.
std::string Hex(unsigned char byte)
{
    std::array<char, 5> buffer{};
    std::snprintf(buffer.data(), buffer.size(), "\\x%02x", byte);
    return buffer.data();
}

// Length of the valid UTF-8 sequence at text[at], or 0.
std::size_t SequenceLength(const std::string& text, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte alone gives the length to test: 0xe2 shifted right by 4 is 0xe, so three
    // bytes. A continuation byte such as 0x82 matches no case and gives 0.
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xe  ? 3
                               : (lead >> 3) == 0x1e ? 4
                                                     : 0;
    // A sequence cut off by the end of the text counts as invalid, which also keeps callers from
    // reading past the end.
    if (length == 0 || at + length > text.size()) {
        return 0;
    }
    return Text::IsValidUtf8(std::string_view(text).substr(at, length)) ? length : 0;
}

// The backslash is left out because Printable doubles it; a byte accepted here is copied
// unchanged.
bool IsPlain(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x7f && byte != '\\';
}

// Columns a printable text takes: one per code point.
std::size_t Width(const std::string& printable)
{
    // Bytes of the form 10xxxxxx continue a code point and are not counted: "é", stored as c3 a9,
    // has width 1.
    return static_cast<std::size_t>(std::count_if(
        printable.begin(), printable.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

// Gives "?" for an entry that is not an object and for a missing or non-text member, so callers
// can use the result without checks of their own.
std::string Member(const Json& entry, const char* key)
{
    if (!entry.is_object()) {
        return "?";
    }
    const auto found = entry.find(key);
    if (found == entry.end() || !found->is_string()) {
        return "?";
    }
    return Printable(found->get<std::string>());
}

// The min keeps the unsigned subtraction from wrapping: a text wider than the width is returned
// without padding.
std::string Pad(const std::string& text, std::size_t width)
{
    return text + std::string(width - std::min(width, Width(text)), ' ');
}

} // namespace

std::size_t TextWidth(const std::string& printable)
{
    return Width(printable);
}

// Alternates between runs of plain bytes and single sequences that need a decision. Each pass
// moves on by at least one byte, and what comes out holds no control characters, so Width can be
// applied to it.
std::string Printable(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        // Plain ASCII, nearly all of what is printed, needs no decoding: it
        // is copied a run at a time.
        std::size_t plain = at;
        while (plain < text.size() && IsPlain(static_cast<unsigned char>(text[plain]))) {
            ++plain;
        }
        if (plain > at) {
            out.append(text, at, plain - at);
            at = plain;
            continue;
        }
        const auto byte = static_cast<unsigned char>(text[at]);
        const std::size_t length = SequenceLength(text, at);
        if (length == 0) {
            // Only the one offending byte is escaped and passed, so a valid character right after
            // it is still recognised.
            out += Hex(byte);
            ++at;
        } else if (byte < 0x20 || byte == 0x7f) {
            out += Hex(byte);
            ++at;
        } else if (byte == '\\') {
            // Doubled so that the output stays unambiguous: a backslash followed by x1b in the
            // host's text prints as \\x1b, while a real escape byte prints as \x1b.
            out += "\\\\";
            ++at;
        } else if (length == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0) {
            // C1 control characters steer terminals as well.
            out += Hex(byte);
            out += Hex(static_cast<unsigned char>(text[at + 1]));
            at += 2;
        } else {
            out.append(text, at, length);
            at += length;
        }
    }
    return out;
}

// An empty text stands for an empty list; anything else that is not an array throws. The entries
// are reduced to ListEntry first, so both overloads give the same table.
std::string FormatItemTable(const Json& list, bool local)
{
    if (list.is_string() && list.get<std::string>().empty()) {
        return "No items.\n";
    }
    if (!list.is_array()) {
        throw std::runtime_error("the host sent a quarantine list that is not a list");
    }
    std::vector<ListEntry> entries;
    entries.reserve(list.size());
    for (const auto& entry : list) {
        entries.push_back(ListEntryOf(entry));
    }
    return FormatItemTable(entries, local);
}

// Works in two passes, since a column's width is known only after each of its cells has been made
// printable: the first builds and measures the cells, the second pads and joins them.
std::string FormatItemTable(const std::vector<ListEntry>& entries, bool local)
{
    if (entries.empty()) {
        return "No items.\n";
    }
    constexpr std::size_t columns = listKeys.size();
    // Each cell's printable text and its width, the header first.
    struct Cell {
        std::string text;
        std::size_t width;
    };
    std::vector<std::array<Cell, columns>> rows;
    rows.reserve(entries.size() + 1);
    // The header is a row like the others, so it takes part in the widths. Its numbers are the
    // lengths of the literals and must change with them, and its order must follow ListColumn.
    rows.push_back({{{"FILE NAME", 9}, {"TIME", 4}, {"CLEAN", 5}, {"TYPE", 4}, {"THREAT", 6}, {"ID", 2}}});
    std::array<std::size_t, columns> widths{};
    for (const auto& entry : entries) {
        auto& row = rows.emplace_back();
        for (std::size_t column = 0; column < columns; ++column) {
            const auto& text = entry.texts[column];
            // The time is converted before escaping because ShownTime recognises the host's own
            // form. A non-object entry has no texts, so its row is all "?".
            row[column].text = !text                  ? std::string("?")
                               : column == TimeColumn ? Printable(ShownTime(*text, local))
                                                      : Printable(*text);
            row[column].width = Width(row[column].text);
        }
    }
    // An estimate of the output for one allocation. It adds columns for the padded cells, while
    // non-ASCII text takes more bytes than columns; the string then simply grows.
    std::size_t size = 0;
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < columns; ++column) {
            widths[column] = std::max(widths[column], row[column].width);
        }
        size += row.back().text.size() + 1;
    }
    for (std::size_t column = 0; column + 1 < columns; ++column) {
        size += rows.size() * (widths[column] + 2);
    }
    std::string out;
    out.reserve(size);
    for (const auto& row : rows) {
        for (std::size_t column = 0; column + 1 < columns; ++column) {
            out += row[column].text;
            // The width is the largest of the column, so the subtraction cannot go below zero.
            // With a widest name of 12, the 9 columns of "FILE NAME" are followed by 5 spaces. The
            // last column gets no padding.
            out.append(widths[column] - row[column].width + 2, ' ');
        }
        out += row.back().text;
        out += '\n';
    }
    return out;
}

// Tries the known payloads in order: an out-of-sync notice, then a quarantine list. A payload of
// another kind, or a list that is neither an array nor an empty text, is printed as compact JSON.
std::string FormatEvent(const Json& event)
{
    const std::string name =
        event.contains("name") && event["name"].is_string() ? Printable(event["name"].get<std::string>()) : "?";
    const Json payload = event.contains("payload") ? event["payload"] : Json::object();
    if (payload.is_object() && payload.contains("outofsync")) {
        return name + ": out of sync, the quarantine folder changed";
    }
    if (payload.is_object() && payload.contains("quarantinelist")) {
        const Json& list = payload["quarantinelist"];
        if (list.is_string() && list.get<std::string>().empty()) {
            return name + ": 0 items";
        }
        if (list.is_array()) {
            std::string line = name + ": " + std::to_string(list.size()) + (list.size() == 1 ? " item" : " items");
            constexpr std::size_t shown = 5;
            std::string separator = ": ";
            for (std::size_t at = 0; at < list.size() && at < shown; ++at) {
                line += separator + Member(list[at], "filename");
                separator = ", ";
            }
            // Seven entries give "7 items:", the first five names, then "and 2 more".
            if (list.size() > shown) {
                line += " and " + std::to_string(list.size() - shown) + " more";
            }
            return line;
        }
    }
    // ASCII-only JSON: exact, and nothing in it can steer a terminal.
    return name + ": " + payload.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Replaces the whole state, so nothing of an earlier list stays behind. Ids are kept in printable
// form, "?" for a missing one, and are the keys of both maps.
void ReadListState(ListState& state, const Json& list, std::uint64_t count)
{
    state = ListState{};
    state.known = true;
    state.count = count;
    if (list.is_array()) {
        for (const auto& entry : list) {
            const std::string id = Member(entry, "id");
            state.ids.push_back(id);
            state.names[id] = Member(entry, "filename");
            state.clean[id] = Member(entry, "clean");
        }
    }
    // With 500 entries read and a count of 700 the list is only a part, and an id missing from it
    // says nothing about the item.
    state.whole = state.ids.size() >= count;
}

std::string FormatListEvent(const std::string& name, const Json& list, std::uint64_t count, ListState& state)
{
    return name + ": " + DescribeListChange(list, count, state);
}

// Returns the total and what changed since the list held in state, then leaves the new list there
// for the next call. The first call has nothing to compare with and gives the total alone.
std::string DescribeListChange(const Json& list, std::uint64_t count, ListState& state)
{
    // Moved out before ReadListState overwrites state; both lists are needed below.
    const ListState before = std::move(state);
    ReadListState(state, list, count);
    std::string line = std::to_string(count) + (count == 1 ? " item" : " items") + " in all";
    if (!before.known) {
        return line;
    }
    constexpr std::size_t shown = 5;
    const auto names = [&](const std::vector<std::string>& ids) {
        std::string text;
        for (std::size_t at = 0; at < ids.size() && at < shown; ++at) {
            // The new list is asked first; a removed item is only in the old one, so its name
            // comes from there. The id is the last resort.
            const auto found = state.names.find(ids[at]);
            const auto old = before.names.find(ids[at]);
            text += (at == 0 ? "" : ", ") + (found != state.names.end()  ? found->second
                                             : old != before.names.end() ? old->second
                                                                         : ids[at]);
        }
        if (ids.size() > shown) {
            text += " and " + std::to_string(ids.size() - shown) + " more";
        }
        return text;
    };
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::vector<std::string> nowClean;
    for (const auto& id : state.ids) {
        // The clean map has a key for each id of the old list, so a failed lookup means that the
        // id was not in it.
        const auto old = before.clean.find(id);
        if (old == before.clean.end()) {
            added.push_back(id);
        } else if (old->second != "true" && state.clean[id] == "true") {
            nowClean.push_back(id);
        }
    }
    std::vector<std::string> parts;
    // Only two complete lists can be compared id by id. In a partial one, an older item may move
    // into the pages when a newer one goes, so being in added would not prove that it is new.
    if (before.whole && state.whole) {
        for (const auto& id : before.ids) {
            if (state.clean.count(id) == 0) {
                removed.push_back(id);
            }
        }
        if (!added.empty()) {
            parts.push_back("added " + std::to_string(added.size()) + ": " + names(added));
        }
        if (!removed.empty()) {
            parts.push_back("removed " + std::to_string(removed.size()) + ": " + names(removed));
        }
    } else {
        // Only the newest items are in the pages: the counts say how many came or went; the new
        // items at the top of the page are the ones that came.
        if (count > before.count) {
            std::vector<std::string> newest;
            for (const auto& id : state.ids) {
                // Stops at the first id known before, or once the growth of the count is used up:
                // from 600 to 602 items, at most two ids are named.
                if (before.clean.count(id) != 0 || newest.size() == count - before.count) {
                    break;
                }
                newest.push_back(id);
            }
            parts.push_back(std::to_string(count - before.count) + " more than before" +
                            (newest.empty() ? "" : ", among them " + names(newest)));
        } else if (count < before.count) {
            parts.push_back(std::to_string(before.count - count) + " fewer than before");
        }
    }
    if (!nowClean.empty()) {
        parts.push_back("now clean " + std::to_string(nowClean.size()) + ": " + names(nowClean));
    }
    if (parts.empty()) {
        return line + ", unchanged";
    }
    for (const auto& part : parts) {
        line += "; " + part;
    }
    return line;
}

std::string FormatDetails(const Json& item, bool local)
{
    // Gives any member as text: strings escaped, Booleans as words, other values as JSON, and "?"
    // when the member is missing.
    auto value = [&](const char* key) -> std::string {
        if (!item.is_object() || !item.contains(key)) {
            return "?";
        }
        const Json& member = item[key];
        if (member.is_string()) {
            return Printable(member.get<std::string>());
        }
        if (member.is_boolean()) {
            // As the list and JSON write it.
            return member.get<bool>() ? "true" : "false";
        }
        return member.dump();
    };
    std::string mode = value("mode");
    // A numeric mode is shown in octal, at least four digits wide: 420 becomes 0644. Otherwise the
    // text from value stays.
    if (const auto bits = UnsignedMember(item, "mode")) {
        char octal[32];
        std::snprintf(octal, sizeof(octal), "%04llo", static_cast<unsigned long long>(*bits));
        mode = octal;
    }
    std::string size = value("size");
    // The exact size is kept beside the rounded one: 1536 gives "1536 bytes (1.5 KiB)", while 512
    // gives just "512 bytes".
    if (const auto bytes = UnsignedMember(item, "size")) {
        size = std::to_string(*bytes) + " bytes" + (*bytes >= 1024 ? " (" + FormatBytes(*bytes) + ")" : "");
    }
    const std::array<std::pair<const char*, std::string>, 11> lines{{
        {"Id", value("id")},
        {"File name", value("filename")},
        {"Original path", value("originalpath")},
        {"Threat", value("threat")},
        {"Time", ShownTime(value("timestamp"), local)},
        {"Clean", value("clean")},
        {"Type", value("type")},
        {"Size", size},
        {"SHA-256", value("sha256")},
        {"Mode", mode},
        {"Owner", "uid " + value("uid") + ", gid " + value("gid")},
    }};
    std::string out;
    // The longest label, "Original path:", has 14 characters, so a width of 15 leaves at least one
    // space before the value.
    for (const auto& [name, text] : lines) {
        out += Pad(std::string(name) + ":", 15) + text + '\n';
    }
    // The last rescan, for items that have one recorded.
    if (item.is_object() && item.contains("rescan") && item["rescan"].is_object()) {
        const Json& rescan = item["rescan"];
        const auto text = [&](const char* key) {
            return rescan.contains(key) && rescan[key].is_string() ? Printable(rescan[key].get<std::string>())
                                                                   : std::string("?");
        };
        std::string result = text("result");
        // A detection takes precedence over a failure when both members are there.
        if (rescan.contains("detection")) {
            result += ": " + text("detection");
        } else if (rescan.contains("failure")) {
            result += ": " + text("failure");
        }
        const auto database = UnsignedMember(rescan, "database");
        out += Pad("Rescanned:", 15) + ShownTime(text("timestamp"), local) + '\n';
        out += Pad("Rescan result:", 15) + result + '\n';
        // A recorded 0 is shown as "no version", apart from the "?" of a missing or non-numeric
        // member.
        out += Pad("Database:", 15) +
               (!database        ? std::string("?")
                : *database == 0 ? std::string("no version")
                                 : std::to_string(*database)) +
               '\n';
    }
    return out;
}

// Works on a copy and turns a textual "clean" into a Boolean: "true" gives true, any other text
// false. A member that is not a text stays as it is.
Json TypedEntry(const Json& entry)
{
    Json typed = entry;
    if (typed.is_object() && typed.contains("clean") && typed["clean"].is_string()) {
        typed["clean"] = typed["clean"].get<std::string>() == "true";
    }
    return typed;
}

// Gives a value only for whole numbers of zero or more; a negative number, a fraction, a text or a
// missing member gives nothing.
std::optional<std::uint64_t> UnsignedMember(const Json& object, const char* key)
{
    if (!object.is_object() || !object.contains(key)) {
        return std::nullopt;
    }
    const Json& member = object[key];
    if (member.is_number_unsigned()) {
        return member.get<std::uint64_t>();
    }
    // The library keeps signed and unsigned integers apart, so a value built from a signed type
    // arrives here even when it is not negative.
    if (member.is_number_integer() && member.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(member.get<std::int64_t>());
    }
    return std::nullopt;
}

std::string FormatBytes(std::uint64_t bytes)
{
    static constexpr std::array<const char*, 5> units{"B", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // Stops at the last unit, so larger values keep growing in TiB. 1536 is divided once and gives
    // "1.5 KiB".
    while (value >= 1024 && unit + 1 < units.size()) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof(text), "%llu B", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(text, sizeof(text), "%.1f %s", value, units[unit]);
    }
    return text;
}

// Writes UTC with a "Z", or local time with its offset from UTC, so that either form names one
// exact moment.
std::string IsoTime(std::chrono::system_clock::time_point time, bool local)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    if (local) {
        ::localtime_r(&seconds, &parts);
    } else {
        ::gmtime_r(&seconds, &parts);
    }
    char text[40];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &parts);
    if (!local) {
        return std::string(text) + "Z";
    }
    const long offset = parts.tm_gmtoff;
    // The sign is split off first, so that hours and minutes are both taken from a positive
    // number: -12600 seconds are 210 minutes, written -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char zone[48];
    std::snprintf(zone, sizeof(zone), "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(text) + zone;
}

// Converts the host's UTC time to local time when local is set. A text not of the expected form,
// such as "?", comes back unchanged.
std::string ShownTime(const std::string& hostTime, bool local)
{
    if (!local) {
        return hostTime;
    }
    std::tm parts{};
    char zone = 0;
    int length = 0;
    // %n is not counted among the 7 conversions; it stores how much was read, and comparing that
    // with the size rejects trailing text. A fraction of a second puts "." into zone and fails the
    // 'Z' test.
    if (std::sscanf(hostTime.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &parts.tm_year, &parts.tm_mon, &parts.tm_mday,
                    &parts.tm_hour, &parts.tm_min, &parts.tm_sec, &zone, &length) != 7 ||
        zone != 'Z' || static_cast<std::size_t>(length) != hostTime.size()) {
        return hostTime;
    }
    // std::tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2. timegm then
    // reads the fields as UTC, whatever the local zone is.
    parts.tm_year -= 1900;
    parts.tm_mon -= 1;
    return IsoTime(std::chrono::system_clock::from_time_t(::timegm(&parts)), true);
}

// Non-ASCII text is written as UTF-8, and invalid bytes become the replacement character where the
// library would otherwise throw. A negative indent gives a single line.
std::string DumpJson(const Json& value, int indent)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

} // namespace QuarantineCtl
