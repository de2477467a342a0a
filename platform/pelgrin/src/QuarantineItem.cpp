/*
 * Takes the fields by value and moves them into the item.
 */
#include "Pelgrin/QuarantineItem.h"

#include <utility>

namespace Nimbex::Utilities {

QuarantineItem::QuarantineItem(Fields fields) : fields(std::move(fields)) {}

} // namespace Nimbex::Utilities
