/*
 * Builds a JSON value from the events of nlohmann's SAX parser. Each open object or array has a
 * frame on a stack: Open takes one, Add puts a finished value into the top frame, and the end
 * events pop the frame and Add its content to the parent. The value added with no frame open
 * becomes the root, which ParseJson returns once the parser has accepted the text.
 */
#include "JsonReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QuarantineCtl {
namespace {

using Json = nlohmann::ordered_json;

// The parser's events turned into values; the members of the objects being
// read wait in frames whose storage is reused from one object to the next.
class Builder {
public:
    bool null() { return Add(Json()); }
    bool boolean(bool value) { return Add(Json(value)); }
    bool number_integer(std::int64_t value) { return Add(Json(value)); }
    bool number_unsigned(std::uint64_t value) { return Add(Json(value)); }
    bool number_float(double value, const std::string&) { return Add(Json(value)); }
    bool string(std::string& value) { return Add(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return Add(Json::binary(std::move(value))); }

    bool start_object(std::size_t) { return Open(true); }
    bool key(std::string& name)
    {
        Top().key = std::move(name);
        return true;
    }
    bool end_object()
    {
        Frame& frame = Top();
        Json object(Json::value_t::object);
        // ordered_json keeps an object's members in a type derived from this vector; through the
        // base they can be reserved and appended directly, so repeated names must be handled here.
        auto& members =
            static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
        members.reserve(frame.members.size());
        for (auto& member : frame.members) {
            const std::string& name = member.first;
            const auto same = std::find_if(members.begin(), members.end(),
                                           [&name](const auto& known) { return known.first == name; });
            // {"a":1,"b":2,"a":3} becomes {"a":3,"b":2}: the later value takes the first one's
            // place.
            if (same != members.end()) {
                same->second = std::move(member.second);
            } else {
                members.emplace_back(std::move(member.first), std::move(member.second));
            }
        }
        // Clearing keeps the capacity for the next object at this depth. The frame is popped
        // before Add, which would otherwise put the object into itself.
        frame.members.clear();
        --depth;
        return Add(std::move(object));
    }

    bool start_array(std::size_t) { return Open(false); }
    bool end_array()
    {
        Json array = std::move(Top().array);
        --depth;
        return Add(std::move(array));
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    Json Result() { return std::move(root); }

private:
    struct Frame {
        bool object = false;
        std::string key;
        std::vector<std::pair<std::string, Json>> members;
        Json array;
    };

    // Needs depth > 0. The reference lasts only until Open grows frames.
    Frame& Top() { return frames[depth - 1]; }

    bool Open(bool object)
    {
        // Frames above depth are left over from closed values and are reused; a new one is made
        // only when the nesting goes deeper than before.
        if (depth == frames.size()) {
            frames.emplace_back();
        }
        Frame& frame = frames[depth++];
        frame.object = object;
        if (!object) {
            frame.array = Json::array();
        }
        return true;
    }

    bool Add(Json value)
    {
        if (depth == 0) {
            root = std::move(value);
        } else if (Frame& frame = Top(); frame.object) {
            // The name waits in this frame while a nested value is built in the frames above it.
            frame.members.emplace_back(std::move(frame.key), std::move(value));
        } else {
            frame.array.get_ref<Json::array_t&>().push_back(std::move(value));
        }
        return true;
    }

    std::vector<Frame> frames;
    std::size_t depth = 0;
    Json root;
};

} // namespace

Json ParseJson(std::string_view text)
{
    Builder builder;
    // Text left over after the value also makes the parse fail.
    if (!Json::sax_parse(text.begin(), text.end(), &builder)) {
        return Json(Json::value_t::discarded);
    }
    return builder.Result();
}

} // namespace QuarantineCtl
