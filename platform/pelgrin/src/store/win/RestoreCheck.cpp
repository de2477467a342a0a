// The restore check on Windows: the store's restore walks POSIX paths only
// so far, so a check says that it could not look rather than guess.

#include "Restore.h"

namespace Nimbex::Utilities::Restore {

Check CheckItem(const QuaFileFormat::Record& record)
{
    return {Check::State::Unchecked,
            "cannot check a restore to \"" + record.fields.originalPath + "\": not on Windows"};
}

} // namespace Nimbex::Utilities::Restore
