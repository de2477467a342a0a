/*
 * Turns messages into JSON text that fits on one line, whichever class implements them, and builds
 * the host's own error replies in the same form.
 */
#include "Wire.h"

#include <nlohmann/json.hpp>

#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"

namespace BusHost {

std::string WireLine(const IMessage& message)
{
    if (const auto* own = dynamic_cast<const Nimbex::Utilities::Message*>(&message)) {
        return own->ToWire();
    }
    std::string text = Nimbex::Utilities::Text::ToUtf8(message.GetJson());
    if (text.find_first_of("\r\n") != std::string::npos) {
        // Raw line breaks can only be layout between tokens; compact them away.
        text = nlohmann::ordered_json::parse(text).dump();
    }
    return text;
}

std::string ErrorReplyLine(const std::string& nameUtf8, const std::string& idUtf8, const std::string& reasonUtf8)
{
    nlohmann::ordered_json reply;
    reply["type"] = "reply";
    reply["name"] = nameUtf8;
    reply["id"] = idUtf8;
    reply["success"] = false;
    reply["payload"]["errormsg"] = reasonUtf8;
    // Indent -1 keeps the output on one line. With the default strict handler, dump would throw on
    // bytes that are not UTF-8.
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace BusHost
