// The identity scope of a person's choice read from the data directory, and
// its re-check before a chosen write.
#include "native/connection/connection_scope.h"

#include "native/store/native_record.h"
#include "native/store/sqlite.h"

namespace nimbra::native {

namespace {

const protocol::Value* member(const protocol::Object& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &it->second;
}

}  // namespace

Result<ChoiceScope> choiceScopeWithin(const Store& store, const std::string& directory) {
    ChoiceScope scope;
    scope.Owner = TRY(ownerWithin(store, directory, ""));
    scope.Endpoint = store.endpoint();

    std::optional<protocol::Object> selection;
    TRY(readJSON(connectionRecordPath(directory, "native-selection:" + store.endpoint()), selection));
    if (selection) {
        if (const protocol::Value* revision = member(*selection, "revision")) scope.Revision = integer(*revision);
        const protocol::Value* active = member(*selection, "active");
        if (active != nullptr && active->isObject())
            if (const std::string* device = active->findString("deviceId")) scope.DeviceID = *device;
        return scope;
    }
    // The older form of the active binding, from before selection records.
    std::optional<protocol::Object> active;
    TRY(readJSON(connectionRecordPath(directory, "native-active:" + store.endpoint()), active));
    if (active)
        if (const protocol::Value* device = member(*active, "deviceId"); device && device->isString())
            scope.DeviceID = device->string();
    return scope;
}

Result<ChoiceScope> choiceScope(const Context& ctx, const Store& store) {
    ChoiceScope scope;
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        scope = TRY(choiceScopeWithin(store, directory));
        return {};
    }));
    return scope;
}

Result<void> verifyChoiceWithin(const Store& store, const std::string& directory,
                                const std::optional<ChoiceScope>& expected) {
    if (!expected) return {};
    ChoiceScope current = TRY(choiceScopeWithin(store, directory));
    if (current != *expected) return fail("native_choice_binding_changed", 409);
    return {};
}

}  // namespace nimbra::native
