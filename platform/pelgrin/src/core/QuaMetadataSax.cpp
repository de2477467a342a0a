#include <nlohmann/json.hpp>

#include <string>
#include <unordered_set>

#include "QuaMetadataMembers.h"

namespace Nimbex::Utilities::QuaMetadata::Detail {

namespace {

using Json = nlohmann::json;

// Collects the top-level known members of one JSON object, and what refuses
// the text before any member is looked at: whether the top level is an
// object, the first member name that comes twice there, a NUL in any string
// or name anywhere.
class MemberReader : public nlohmann::json_sax<Json> {
public:
    explicit MemberReader(SaxMembers& out) : out(out) {}

    bool null() override { return Set(Value::Null); }
    bool boolean(bool v) override
    {
        if (Value* value = Target()) {
            value->kind = Value::Boolean;
            value->boolean = v;
        }
        return Top();
    }
    bool number_integer(number_integer_t v) override
    {
        if (Value* value = Target()) {
            value->kind = v == 0 ? Value::Integer : Value::Negative;
            value->number = 0;
        }
        return Top();
    }
    bool number_unsigned(number_unsigned_t v) override
    {
        if (Value* value = Target()) {
            value->kind = Value::Integer;
            value->number = v;
        }
        return Top();
    }
    bool number_float(number_float_t, const string_t&) override { return Set(Value::Float); }
    bool string(string_t& v) override
    {
        out.nul = out.nul || v.find('\0') != std::string::npos;
        if (Value* value = Target()) {
            std::string& owned = out.texts[static_cast<std::size_t>(current)];
            owned.assign(v);
            value->kind = Value::String;
            value->text = owned;
        }
        return Top();
    }
    bool binary(binary_t&) override { return Set(Value::Binary); }
    bool start_object(std::size_t) override
    {
        if (depth == 0) {
            out.isObject = true;
        } else {
            Set(Value::Object);
        }
        ++depth;
        return true;
    }
    bool key(string_t& v) override
    {
        out.nul = out.nul || v.find('\0') != std::string::npos;
        if (depth == 1) {
            current = MemberOf(v);
            const bool again = current == Unknown ? !unknownKeys.insert(v).second : (seen >> current & 1) != 0;
            seen |= current == Unknown ? 0 : 1u << current;
            if (again && !out.twice) {
                out.twice = v;
            }
        }
        return true;
    }
    bool end_object() override
    {
        --depth;
        return true;
    }
    bool start_array(std::size_t) override
    {
        Set(Value::Array);
        ++depth;
        return true;
    }
    bool end_array() override
    {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The member a value at this depth fills, if any.
    Value* Target() { return depth == 1 && current != Unknown ? &out.values[current] : nullptr; }
    // A value at the top level (no object) ends the parse.
    bool Top() const { return depth > 0; }
    bool Set(Value::Kind kind)
    {
        if (Value* value = Target()) {
            value->kind = kind;
        }
        return Top();
    }

    SaxMembers& out;
    int depth = 0;
    Member current = Unknown;
    std::uint32_t seen = 0; // bit m: the known member m came
    std::unordered_set<std::string> unknownKeys;
};

} // namespace

bool ReadSax(const char* begin, const char* end, SaxMembers& members)
{
    MemberReader reader(members);
    return Json::sax_parse(begin, end, &reader);
}

} // namespace Nimbex::Utilities::QuaMetadata::Detail
