// The identity step of a managed installation.
#include "native/installation/installation_identity.h"

#include "native/choice/choice_scope.h"
#include "native/initialization/initialization_flow.h"
#include "native/initialization/initialization_local.h"
#include "native/installation/installation_setup.h"
#include "native/store/native_record.h"

namespace nimbra::native {

Result<protocol::OrderedObject> managedPrepareIdentity(const Context& ctx, const ManagedNativeInstallationInput& input) {
    auto store = TRY(NewStore(input.dataDirectory, input.endpoint));
    TRY(CompleteInterruptedInitialization(ctx, store));
    protocol::OrderedObject out;
    if (input.keepIdentity) {
        if (TRY(Owner(ctx, store)).empty()) return std::unexpected(fault::Error("native_update_identity_missing", 409));
        out.set("created", false);
        out.set("existingIdentityPreserved", true);
        return out;
    }
    auto scope = TRY(choiceScope(ctx, store));
    if (input.host == "opencode")
        return installationPrepareLocal(ctx, store, input.subjectType.empty() ? "person" : input.subjectType,
                                        input.uploadPrivacy, scope);
    std::string owner;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        owner = TRY(ownerWithin(store, directory, ""));
        return {};
    }));
    if (!owner.empty()) {
        out.set("created", false);
        out.set("existingIdentityPreserved", true);
        return out;
    }
    InitializationInput initialization{.initializationPath = "personal-nimbra",
                                       .subjectType = input.subjectType.empty() ? "person" : input.subjectType,
                                       .uploadPrivacy = input.uploadPrivacy};
    auto initialized = TRY(Initialize(ctx, store, true, scope, initialization));
    const auto* identity = initialized.find("identity");
    out.set("created", identity != nullptr && identity->isString() && !identity->string().empty());
    out.set("existingIdentityPreserved", false);
    return out;
}

}  // namespace nimbra::native
