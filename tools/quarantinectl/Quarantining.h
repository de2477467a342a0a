#pragma once

#include <string>

#include "CommandLine.h"

// What add and scan share: the quarantine folder they write into, and the
// writer's reasons as they show them.
namespace QuarantineCtl {

// The quarantine folder of the command: --quarantine DIR (made absolute),
// else the one the settings name. Throws Failure as LoadSettings does.
std::string QuarantineFolderOf(const Invocation& invocation);

// Makes a missing quarantine folder readable by its owner only, whatever the
// umask, as the host does; its missing parents get the usual modes. An
// existing folder is left as it is. Gives the reason of a failure, or
// nothing.
std::string MakeQuarantineFolder(const std::string& folder);

// The writer's reason without the path it names, which the message names once already.
std::string ReasonWithoutPath(std::string reason, const std::string& path);

} // namespace QuarantineCtl
