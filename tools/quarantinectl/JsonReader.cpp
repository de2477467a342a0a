#include "JsonReader.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <rapidjson/reader.h>

#include "Ostrel/Text.h"

namespace QuarantineCtl {
namespace {

using Json = nlohmann::ordered_json;
namespace Text = Nimbex::Utilities::Text;

// nlohmann's parser takes only valid UTF-8 (no surrogates either, which
// RapidJSON makes of a lone \udc00); RapidJSON is left to check the syntax.
bool IsValidText(const char* text, std::size_t length)
{
    const auto ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
    return std::all_of(text, text + length, ascii) || Text::IsValidUtf8(std::string_view(text, length));
}

// RapidJSON's events turned into values; the members of the objects being
// read wait in frames whose storage is reused from one object to the next.
class Builder {
public:
    bool Null() { return Add(Json()); }
    bool Bool(bool value) { return Add(Json(value)); }
    // nlohmann keeps integers written without a sign unsigned, those with one signed.
    bool Int(int value) { return Add(Json(static_cast<std::int64_t>(value))); }
    bool Int64(std::int64_t value) { return Add(Json(value)); }
    bool Uint(unsigned value) { return Add(Json(static_cast<std::uint64_t>(value))); }
    bool Uint64(std::uint64_t value) { return Add(Json(value)); }
    bool Double(double value) { return Add(Json(value)); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return false; }
    bool String(const char* text, rapidjson::SizeType length, bool)
    {
        return IsValidText(text, length) && Add(Json(std::string(text, length)));
    }

    bool StartObject() { return Open(true); }
    bool Key(const char* text, rapidjson::SizeType length, bool)
    {
        Top().key.assign(text, length);
        return IsValidText(text, length);
    }
    bool EndObject(rapidjson::SizeType)
    {
        Frame& frame = Top();
        Json object(Json::value_t::object);
        // An ordered object is a vector of members; filled directly, it is sized once.
        auto& members =
            static_cast<std::vector<std::pair<const std::string, Json>>&>(object.get_ref<Json::object_t&>());
        members.reserve(frame.members.size());
        for (auto& [name, value] : frame.members) {
            const auto same = std::find_if(members.begin(), members.end(),
                                           [&name](const auto& member) { return member.first == name; });
            if (same != members.end()) {
                same->second = std::move(value);
            } else {
                members.emplace_back(std::move(name), std::move(value));
            }
        }
        frame.members.clear();
        --depth;
        return Add(std::move(object));
    }

    bool StartArray() { return Open(false); }
    bool EndArray(rapidjson::SizeType)
    {
        Json array = std::move(Top().array);
        --depth;
        return Add(std::move(array));
    }

    Json Result() { return std::move(root); }

private:
    struct Frame {
        bool object = false;
        std::string key;
        std::vector<std::pair<std::string, Json>> members;
        Json array;
    };

    Frame& Top() { return frames[depth - 1]; }

    bool Open(bool object)
    {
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

Json ParseJson(const std::string& text)
{
    // RapidJSON reads up to the first NUL byte, which nlohmann refuses.
    if (text.find('\0') == std::string::npos) {
        rapidjson::StringStream input(text.c_str());
        Builder builder;
        rapidjson::Reader reader;
        constexpr unsigned flags = rapidjson::kParseIterativeFlag | rapidjson::kParseFullPrecisionFlag;
        if (reader.Parse<flags>(input, builder)) {
            return builder.Result();
        }
    }
    return Json::parse(text, nullptr, false);
}

} // namespace QuarantineCtl
