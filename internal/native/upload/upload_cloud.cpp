// The cloud deletion journal's lookup.
#include "native/upload/upload_cloud.h"

#include "native/connection/connection.h"
#include "native/store/native_record.h"

namespace nimbra::native {

std::string uploadCloudDeleteKey(std::string_view endpoint, std::string_view owner, std::string_view kind,
                                 const UploadCloudQuery& query) {
    std::string key = "cloud-delete:";
    for (std::string_view part :
         {endpoint, owner, kind, std::string_view(query.TargetAccountID), std::string_view(query.WorkID)}) {
        key += part;
        key += ':';
    }
    key += query.ID;
    return key;
}

Result<bool> uploadPendingDelete(const Context& ctx, const Store& store, std::string_view kind,
                                 const ChoiceScope& expected, const UploadCloudQuery& query) {
    bool pending = false;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, expected));
        protocol::Value record;
        const std::string key = uploadCloudDeleteKey(store.endpoint(), expected.Owner, kind, query);
        if (!TRY(readJSON(connectionRecordPath(directory, key), record))) return {};
        const std::string* owner = record.isObject() ? record.findString("owner") : nullptr;
        const protocol::Value* input = record.isObject() ? record.find("input") : nullptr;
        if (owner == nullptr || *owner != expected.Owner || input == nullptr ||
            !connectionEqual(*input, TRY(protocol::ToValue(query))))
            return fail("cloud_delete_original_operation_changed", 409);
        const std::string* state = record.findString("state");
        const protocol::Value* cleanup = record.find("cleanupPending");
        pending = state != nullptr &&
                  (*state == "unknown" || (*state == "confirmed" && cleanup && cleanup->isBool() && cleanup->asBool()));
        return {};
    }));
    return pending;
}

}  // namespace nimbra::native
