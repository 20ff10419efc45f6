// The reviewed save of the combined local settings: its journal record, the
// capture, privacy and archive choice steps in order, and the one wake-up.
#include "native/archive/archive_read.h"
#include "native/archive/archive_settings.h"
#include "native/privatesync/private_sync.h"
#include "native/runtime/runtime.h"
#include "native/store/native_record.h"
#include "native/sync/sync_archive_store.h"
#include "native/sync/sync_database.h"
#include "native/upload/local_settings.h"
#include "native/upload/upload_lifecycle.h"
#include "native/upload/upload_settings.h"

#include <set>

namespace nimbra::native {

using protocol::Value;

namespace {

struct localSettingsRecord {
    Value input;
    bool completed = false;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("input", &localSettingsRecord::input),
        protocol::field("completed", &localSettingsRecord::completed),
    };
};

Value saved() {
    protocol::OrderedObject answer;
    answer.set("saved", true);
    return Value(std::move(answer));
}

// Reads the record of key under scope; refuses one that holds another input.
Result<std::optional<localSettingsRecord>> readRecordWithin(const Store& store, const std::string& directory,
                                                            const ChoiceScope& scope, const std::string& key,
                                                            const Value& input) {
    TRY(verifyChoiceWithin(store, directory, scope));
    localSettingsRecord record;
    if (!TRY(readJSON(connectionRecordPath(directory, key), record))) return std::nullopt;
    if (!protocol::JSONEqual(record.input, input)) return fail("local_settings_original_choice_changed", 409);
    return record;
}

Result<void> writeRecord(const Context& ctx, const Store& store, const ChoiceScope& scope, const std::string& key,
                         const Value& input, bool completed) {
    return store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(readRecordWithin(store, directory, scope, key, input));
        return uploadNativeRecordWithin(directory, key, localSettingsRecord{.input = input, .completed = completed});
    });
}

Result<void> step(int n) {
    if (testhooks::beforeLocalSettingsStep != nullptr) return testhooks::beforeLocalSettingsStep(n);
    return {};
}

// The archived-session ids of the chosen host sessions, most recently
// updated first, each once.
Result<std::vector<std::string>> resolveArchived(const Context& ctx, const Store& store, const std::string& owner,
                                                 const std::vector<ArchiveSession>& sessions) {
    std::set<std::pair<std::string, std::string>> wanted;
    for (const ArchiveSession& s : sessions) wanted.emplace(s.host, s.sessionId);
    std::vector<std::string> resolved;
    std::string after;
    do {
        Value page = TRY(ArchiveList(ctx, store, ArchiveQuery{.nimbraId = owner, .after = after, .limit = 100}));
        const Value* items = page.find("items");
        if (items != nullptr && items->isArray())
            for (const Value& item : items->array()) {
                const std::string* host = item.findString("host");
                const std::string* session = item.findString("sessionId");
                const std::string* id = item.findString("archiveSessionId");
                if (host && session && id && wanted.contains({*host, *session})) resolved.push_back(*id);
            }
        const std::string* next = page.findString("nextAfter");
        after = next ? *next : "";
    } while (!after.empty());
    return resolved;
}

}  // namespace

Result<Value> SaveLocalSettingsReviewed(Runtime& runtime, const Context& ctx, const NativeLocalSettingsInput& input,
                                        const ChoiceScope& scope) {
    // The inner steps leave the wake-up to the end of the save.
    const UploadMarkers inner{.wake = true};
    TRY(validateNativeLocalSettings(input));
    if (scope.Owner.empty()) return fail("native_connection_choice_required", 409);
    if (input.nimbraId && !input.nimbraId->empty() && *input.nimbraId != scope.Owner)
        return fail("local_identity_changed", 409);
    const Store& store = runtime.store();
    const Value journalled = TRY(protocol::ToValue(input));
    auto reading = TRY(ReadUploadPrivacy(ctx, store, scope));
    if (reading.owner != scope.Owner) return fail("local_identity_changed", 409);
    const std::string& owner = reading.owner;
    const std::string key =
        std::string(kLocalSettingsRecordPrefix) + runtime.config().endpoint + ":" + owner + ":" + input.choiceId;

    std::optional<localSettingsRecord> record;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        record = TRY(readRecordWithin(store, directory, scope, key, journalled));
        return {};
    }));
    if (record && record->completed) return saved();

    const bool cloud = input.conversationMode == "cloud";
    if (cloud) TRY(syncCheckAccountTarget(ctx, runtime, scope, *input.targetAccountId));
    TRY(writeRecord(ctx, store, scope, key, journalled, false));

    TRY(step(1));
    TRY(configureArchive(ctx, store, scope,
                         ArchiveInput{.nimbraId = owner,
                                      .enabled = input.conversationMode != "off",
                                      .sessions = input.sessions,
                                      .autoCleanAfterDays = input.autoCleanAfterDays}));
    const std::vector<std::string> resolved = TRY(resolveArchived(ctx, store, owner, input.sessions));

    TRY(step(2));
    TRY(SetUploadPrivacyReviewed(ctx, runtime,
                                 UploadPrivacySelection{.level = input.level,
                                                        .includeFullConversations = cloud,
                                                        .sessionIds = cloud ? resolved : std::vector<std::string>{}},
                                 scope, inner));

    TRY(step(3));
    const ArchiveUpload archive(runtime);
    const Value view = TRY(archive.Settings(ctx));
    const Value* choice = view.find("choice");
    std::string target = choice != nullptr && choice->isAnyObject() ? syncText(*choice, "targetAccountId") : "";
    if (input.targetAccountId) target = *input.targetAccountId;
    TRY(archive.ChooseReviewed(ctx, scope,
                               ArchiveUploadChoice{.ChoiceID = input.choiceId,
                                                   .Enabled = cloud,
                                                   .TargetAccountID = target,
                                                   .ArchiveSessionIDs = resolved,
                                                   .RestoreArchiveSessionIDs = cloud ? input.restoreArchiveSessionIds
                                                                                     : std::vector<std::string>{}},
                               inner));

    TRY(writeRecord(ctx, store, scope, key, journalled, true));
    wakePrivateSync({}, PrivateSync::of(runtime));
    return saved();
}

}  // namespace nimbra::native
