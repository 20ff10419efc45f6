// The long-lived components of a runtime: what the runtime, the native
// service and the tool server rely on of each.
#include "native/runtime/runtime_components.h"

#include "native/runtime/runtime.h"

namespace nimbra::native {

void NativeHelp::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

bool NativeHelp::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

}  // namespace nimbra::native
