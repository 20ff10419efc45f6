// The set-up word: "setup".
#include "cmd/nimbra/internal.h"

namespace nimbra::cli {

Result<void> setupCommand(const Context&, const std::vector<std::string>&) {
    return notAvailable();
}

}  // namespace nimbra::cli
