/*
 * Serves one piece of an item's content per command, as Base64, so that a client can fetch a large
 * item by asking again from the next offset until "eof" is true.
 */
#include <vector>

#include "HostCommands.h"
#include "Payload.h"
#include "Pelgrin/QuaFileCrypto.h"
#include "Pelgrin/QuaItemReader.h"

namespace BusHost {

using Nimbex::Utilities::QuaItemReader;

namespace {

constexpr std::uint64_t MostBytes = 512 * 1024;
// The offset's upper bound also keeps the sum of offset and bytes read, used for "eof" below, from
// wrapping around in 64 bits.
constexpr std::uint64_t LastOffset = static_cast<std::uint64_t>(INT64_MAX);

} // namespace

void HostCommands::HandleRead(const Command& command)
{
    std::string id;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    try {
        const Json payload = Payload::Of(*command);
        id = Payload::String(payload, "id");
        offset = *Payload::Integer(payload, "offset", 0, LastOffset, true);
        length = *Payload::Integer(payload, "length", 1, MostBytes, true);
    } catch (const Payload::Error& error) {
        Fail(command, error.what());
        return;
    }
    std::optional<QuaItemReader> item;
    try {
        item.emplace(store->Directory(), Payload::Wide(id));
    } catch (const QuaItemReader::NotAnItem& error) {
        Fail(command, "No such item: " + id, Json::object(), error.what());
        return;
    }
    const std::uint64_t size = item->Fields().size;
    // The buffer is cut to what is left: size 1000, offset 900 and length 512 give 100 bytes. An
    // offset at or past the end gives an empty buffer rather than an underflow in size - offset.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(offset < size ? std::min(length, size - offset) : 0));
    std::size_t got = 0;
    try {
        got = item->Read(buffer.data(), buffer.size(), offset);
    } catch (const std::runtime_error& error) {
        Fail(command, "The content of the item " + id + " cannot be read", Json::object(), error.what());
        return;
    }
    Json reply = Json::object();
    reply["id"] = id;
    reply["offset"] = offset;
    // The count actually read, which may be less than asked for; the next offset is "offset" plus
    // this.
    reply["length"] = got;
    reply["size"] = size;
    reply["data"] = Nimbex::Utilities::QuaFileCrypto::ToBase64(buffer.data(), got);
    reply["eof"] = offset + got >= size;
    Reply(command, true, reply);
}

} // namespace BusHost
