// The account-link family: its component and pending counter.
#include "native/identity/identity_account_tools.h"

#include "native/identity/identity_accounts.h"

namespace nimbra::native {

void registerNativeIdentityAccountTools(mcp::Server&, std::shared_ptr<toolRuntime> tools,
                                        std::shared_ptr<Runtime> runtime) {
    auto accounts = std::make_shared<NativeIdentityAccounts>(runtime.get());
    // The component lives as long as the tool server: the counter holds it.
    tools->pending.push_back([accounts] { return accounts->pendingInteractions(); });
}

}  // namespace nimbra::native
