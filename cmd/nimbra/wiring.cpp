// The packages wired into this program: the configuration reader, the store
// and the tool servers of the profiles the native service serves.
#include "cmd/nimbra/cli.h"

namespace nimbra::cli {

Wiring defaultWiring() {
    // Nothing is wired in yet: configured commands and profile sessions report
    // that their part is unavailable.
    return Wiring{};
}

}  // namespace nimbra::cli
