// The built-in setup guides that the guide command prints; they need no
// session and no broker.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kst {

// Prints the guide named by the one argument (trimmed, any letter case),
// followed by one newline. Fails with "choose one guide: ..." unless there
// is exactly one argument, or "unknown guide; ..." for a name with no guide.
Status guideCommand(const std::vector<std::string>& args);

// The text of the guide with that name (already trimmed and lower-cased),
// without a final newline; false, with *text emptied, for any other name.
bool connectionGuide(const std::string& name, std::string* text);

}  // namespace kst
