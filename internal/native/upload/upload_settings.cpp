// Reading and the reviewed change of an identity's upload privacy choice in
// the local state document or the separate settings file.
#include "native/upload/upload_settings.h"

#include "native/values/record_values.h"
#include "native/initialization/initialization_identity.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

Value settingsValue(const UploadPrivacySettings& settings) {
    auto value = protocol::ToValue(settings);
    return value ? std::move(*value) : Value();
}

UploadPrivacyView view(std::string owner, UploadPrivacySettings settings) {
    UploadPrivacyView out;
    if (!owner.empty()) out.nimbraId = std::move(owner);
    out.allowedDataTypes = AllowedUploadDataTypes(settings);
    out.settings = std::move(settings);
    out.levels = UploadPrivacyLevels();
    return out;
}

}  // namespace

Result<UploadPrivacyReading> ReadUploadPrivacy(const Context& ctx, const Store& store,
                                               const std::optional<ChoiceScope>& expected) {
    UploadPrivacyReading reading;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, expected));
        reading.owner = TRY(ownerWithin(store, directory, ""));
        reading.settings = TRY(uploadPrivacyWithin(directory, reading.owner)).settings;
        return {};
    }));
    return reading;
}

Result<UploadPrivacyView> GetUploadPrivacy(const Context& ctx, const Store& store) {
    UploadPrivacyReading reading = TRY(ReadUploadPrivacy(ctx, store, std::nullopt));
    const bool initialized = !reading.owner.empty();
    UploadPrivacyView out = view(std::move(reading.owner), std::move(reading.settings));
    out.initialized = initialized;
    out.recoveryRequired = false;
    return out;
}

Result<UploadPrivacyView> SetUploadPrivacyReviewed(const Context& ctx, const Store& store,
                                                   const UploadPrivacySelection& selection,
                                                   const std::optional<ChoiceScope>& scope) {
    if (!scope || scope->Owner.empty()) return fail("native_connection_choice_required", 409);
    std::string owner;
    UploadPrivacySettings next;
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, scope));
        owner = TRY(ownerWithin(store, directory, scope->Owner));
        UploadPrivacyMaterial material = TRY(uploadPrivacyWithin(directory, owner));
        const std::string changedAt = localNow();
        next = TRY(SelectUploadPrivacy(material.settings, selection, changedAt));
        // A selection that repeats the current choice keeps the revision, yet
        // the document is rewritten with the normalised settings and, for the
        // node's own identity, the confirmed choice is recorded (the audit
        // list is bounded, so repeats cannot grow the document).
        if (uploadPrivacyOwnIdentity(material, owner)) {
            protocol::Object state = initializationNormalize(material.state);
            state["uploadPrivacy"] = settingsValue(next);
            protocol::Object details{{"level", Value(next.level)},
                                     {"includeFullConversations", Value(next.includeFullConversations)},
                                     {"selectedSessionCount", Value(next.sessionIds.size())}};
            TRY(initializationAudit(state, "upload_privacy.changed", owner, changedAt, Value(std::move(details))));
            return writeJSON(joinPath(directory, kLocalStateFile), state);
        }
        Value& identities = material.separate["identities"];
        identities.object()[owner] = settingsValue(next);
        protocol::Object file{{"version", Value(1)}, {"identities", std::move(identities)}};
        return writeJSON(joinPath(directory, kUploadPrivacyFile), file);
    }));
    return view(std::move(owner), std::move(next));
}

}  // namespace nimbra::native
