#pragma once

// The commands of quarantinectl, each given its parsed command line and an
// open session; results go to out, messages to err. Each gives the exit
// code, or throws Failure.

#include <iosfwd>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Session.h"

namespace QuarantineCtl {

int CountItems(const Invocation& invocation, Session& session, std::ostream& out);
int ListItems(const Invocation& invocation, Session& session, std::ostream& out);
int ShowItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err);
// delete and rescan.
int ChangeItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err);
int DeleteAllItems(const Invocation& invocation, Session& session, std::ostream& out);
// restore: per item from the host's restore check before and after; with
// --to, a copy this client writes into the folder (and --remove deletes the item).
int RestoreItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err);
int ExportItem(const Invocation& invocation, Session& session, std::ostream& out);
int PurgeItems(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err);
// damaged: the folder's ".qua" files that are not items; with --remove, removes them.
int DamagedFiles(const Invocation& invocation, Session& session, std::ostream& out, std::ostream& err);

// scan: scans files and folder trees and quarantines what the engine finds;
// needs no session. 0 nothing found, 1 something found, 2 an error.
int ScanFiles(const Invocation& invocation, std::ostream& out, std::ostream& err);

// "1 item", "2 items".
std::string Items(std::size_t count);
// The ids joined by ", ".
std::string Joined(const std::vector<std::string>& ids);
// A JSON array of texts.
Json TextArray(const std::vector<std::string>& texts);

} // namespace QuarantineCtl
