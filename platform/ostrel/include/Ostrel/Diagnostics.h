#pragma once

#include <functional>
#include <string>

// Why something failed, for the operator's log. The libraries that fail
// (the store, the watcher, the scan engine, starting a program) say their
// reason here once; the host routes it to its log. Without a sink the
// reasons go nowhere. Texts name paths, system errors and exit codes, never
// passwords or item contents.
namespace Nimbex::Utilities::Diagnostics {

// The level at which failure reasons are logged.
inline constexpr int FailureLevel = 3;

// The level of notices: things the operator should know of once, such as a
// file of the quarantine folder that the store does not list.
inline constexpr int NoticeLevel = 2;

using Sink = std::function<void(int level, const std::wstring& text)>;

// Replaces the sink (empty: none). Any thread; a report running on another
// thread finishes with the old sink before this returns.
void SetSink(Sink sink);

// Hands the text to the sink at FailureLevel. Never throws.
void Failure(const std::wstring& text);
// The same for text in UTF-8 (invalid bytes shown as U+FFFD).
void Failure(const std::string& text);
// Hands the text to the sink at NoticeLevel. Never throws.
void Notice(const std::wstring& text);

} // namespace Nimbex::Utilities::Diagnostics
