#pragma once

#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "IMessage.h"

// The conventions that every command handler shares.
namespace CorviskCommands {

// Fixed error texts: the level-4 log line and "payload.errormsg" of each command.
inline constexpr const wchar_t* GetFileCountError = L"Cannot determine the amount of quarantine files";
inline constexpr const wchar_t* GetFilesError = L"Cannot read the quarantine items";
inline constexpr const wchar_t* DeleteError = L"Cannot delete the quarantine items";
inline constexpr const wchar_t* DeleteAllError = L"Cannot delete all of the quarantine items";
inline constexpr const wchar_t* RescanError = L"Cannot rescan the quarantine items";
inline constexpr const wchar_t* RestoreError = L"Cannot restore the quarantine items";

// The name of every event the plug-in sends.
inline constexpr const wchar_t* QuarantineEvent = L"service.quarantine";

// Decimal digits of the number, no sign, no separators.
std::wstring NumberToText(std::uint32_t number);

// The text as an unsigned 32-bit number: an optional '+' or '-' ('-' negates
// modulo 2^32), then decimal digits and nothing else. Throws
// boost::bad_lexical_cast (not a std::runtime_error) for anything else,
// empty text and values above 4294967295 included.
std::uint32_t TextToNumber(const std::wstring& text);

// The command's whole JSON text read into a tree. Throws Boost's
// json_parser_error (a std::runtime_error) for text that is not JSON.
boost::property_tree::wptree ReadCommandJson(const IMessage& command);

// The tree as pretty JSON text (four spaces per level, every value a string,
// a trailing line break), as Boost's writer gives it, except that characters
// above U+FFFF are written as a UTF-16 surrogate escape pair (U+1F600 as
// \uD83D\uDE00) where Boost's writer would clamp them to \uFFFF. Not pretty:
// the same on one line, without indentation.
std::wstring WriteJson(const boost::property_tree::wptree& tree, bool pretty = true);

// Appends the list payload to `out`, whose room it reuses: an object whose
// single member "quarantinelist" is the list. The list is lent (swapped
// under the payload's root while it is written, then back) and keeps its
// content, neither copied nor freed here, so a caller can free it after the
// reply is on its way.
void AppendListPayload(boost::property_tree::wptree& list, std::wstring& out);

} // namespace CorviskCommands
