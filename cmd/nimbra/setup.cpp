// The set-up and installation words: "setup", "install", "update", "repair"
// and "uninstall".
#include "cmd/nimbra/internal.h"

namespace nimbra::cli {

Result<void> setupCommand(const Context&, const std::vector<std::string>&) {
    return notAvailable();
}

Result<void> managedClientCommand(const Context&, const std::string&, const std::vector<std::string>&) {
    return notAvailable();
}

}  // namespace nimbra::cli
