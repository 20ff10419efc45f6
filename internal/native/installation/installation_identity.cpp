// The identity step of a managed installation.
#include "native/installation/installation_identity.h"

#include "native/initialization/initialization_flow.h"
#include "native/initialization/initialization_local.h"
#include "native/store/native_record.h"
#include "native/store/preparation.h"

namespace nimbra::native {

namespace {

InitializationInput personalInitialization(const std::string& subjectType,
                                           const std::optional<UploadPrivacySelection>& uploadPrivacy) {
    return InitializationInput{.initializationPath = "personal-nimbra",
                               .subjectType = subjectType.empty() ? "person" : subjectType,
                               .uploadPrivacy = uploadPrivacy};
}

// The text of the initialization result's identity member, empty when it is none.
std::string createdIdentity(const protocol::Value& initialized) {
    const auto* identity = initialized.find("identity");
    return identity != nullptr && identity->isString() ? identity->string() : std::string();
}

}  // namespace

Result<protocol::OrderedObject> managedPrepareIdentity(const Context& ctx, const ManagedNativeInstallationInput& input) {
    auto store = TRY(NewStore(input.dataDirectory, input.endpoint));
    protocol::OrderedObject out;
    if (input.keepIdentity) {
        if (TRY(Owner(ctx, store)).empty()) return std::unexpected(fault::Error("native_update_identity_missing", 409));
        out.set("created", false);
        out.set("existingIdentityPreserved", true);
        return out;
    }
    auto scope = TRY(choiceScope(ctx, store));
    if (input.host == "opencode") return installationPrepareLocal(ctx, store, input.subjectType, input.uploadPrivacy, scope);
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
    auto initialized =
        TRY(Initialize(ctx, store, true, scope, personalInitialization(input.subjectType, input.uploadPrivacy)));
    out.set("created", !createdIdentity(initialized).empty());
    out.set("existingIdentityPreserved", false);
    return out;
}

Result<protocol::OrderedObject> installationPrepareLocal(const Context& ctx, const Store& store,
                                                         const std::string& subjectType,
                                                         const std::optional<UploadPrivacySelection>& uploadPrivacy,
                                                         const ChoiceScope& scope) {
    std::string owner;
    protocol::Value ownerSubject;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        ownerSubject = protocol::Value(nullptr);  // a read may run twice
        TRY(verifyChoiceWithin(store, directory, scope));
        auto snapshot = TRY(localSnapshotWithin(directory));
        owner = TRY(ownerWithin(store, directory, ""));
        const auto* id = snapshot.identity.isAnyObject() ? snapshot.identity.findString("id") : nullptr;
        if (!owner.empty() && id != nullptr && *id == owner) {
            if (const auto* subject = snapshot.identity.find("subjectType")) ownerSubject = *subject;
        }
        return {};
    }));
    protocol::OrderedObject out;
    if (!owner.empty()) {
        out.set("created", false);
        out.set("identity", owner);
        out.set("subjectType", std::move(ownerSubject));
        out.set("existingIdentityPreserved", true);
        return out;
    }
    InitializationInput initialization = personalInitialization(subjectType, uploadPrivacy);
    const std::string created = createdIdentity(TRY(Initialize(ctx, store, true, scope, initialization)));
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        if (TRY(ownerWithin(store, directory, created)) != created)
            return std::unexpected(fault::Error("native_choice_binding_changed", 409));
        protocol::Object record{{"deferred", false}, {"version", 1}};
        return writeJSON(joinPath(directory, kOpenCodePreparationFile), record);
    }));
    out.set("created", true);
    out.set("identity", created);
    out.set("subjectType", *initialization.subjectType);
    out.set("existingIdentityPreserved", false);
    return out;
}

}  // namespace nimbra::native
