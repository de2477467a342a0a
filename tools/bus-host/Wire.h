#pragma once

#include <string>

#include "IMessage.h"

namespace BusHost {

// The message as one wire line: compact UTF-8 JSON without the newline.
// Throws std::invalid_argument when the message's text has no UTF-8 form.
std::string WireLine(const IMessage& message);

// An error reply made by the host itself: type "reply", the command's name
// and id (empty when they could not be read), success false and the reason
// under "payload.errormsg". Bytes that are not UTF-8 are replaced.
std::string ErrorReplyLine(const std::string& nameUtf8, const std::string& idUtf8, const std::string& reasonUtf8);

} // namespace BusHost
