/*
 * Has no console assets to give: the argument is ignored and each lookup returns a null pointer,
 * which callers must expect.
 */
#include "control/console_assets.h"
namespace control {
const ConsoleAsset* consoleAsset(std::string_view) {
  return nullptr;
}
}  // namespace control
