/*
 * Rethrows a captured exception to learn its type and turns it into an Error; e must not be null.
 */
#include "base/coroutine.h"

#include <stdexcept>
#include <string>

namespace kst {

Error errorFromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return makeError(std::string("internal error: ") + x.what());
  } catch (...) {
    return makeError("internal error");
  }
}

}  // namespace kst
