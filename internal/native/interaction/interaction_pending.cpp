// Counting the person interactions open in a tool server, so that a service
// handover can wait while someone is in the middle of a choice. Counting never
// waits: a lock held elsewhere counts as one open interaction.
#include "native/choice/tool_runtime.h"

namespace nimbra::native {

int64_t toolRuntime::pendingChoices() {
    std::unique_lock lock(mu, std::try_to_lock);
    if (!lock) return 1;
    const auto at = now();
    int64_t count = 0;
    for (const auto& [nonce, record] : choices)
        if (!record.Result && (record.Running || record.Expires > at)) ++count;
    return count;
}

int64_t pendingInteractions(toolRuntime* tools) {
    if (tools == nullptr) return 0;
    int64_t count = tools->pendingChoices();
    if (tools->browser) count += tools->browser->pendingInteractions();
    for (const auto& counter : tools->pending) count += counter();
    return count;
}

}  // namespace nimbra::native
