// Reading an identity's saved upload privacy choice.
#include "native/privacy/upload_privacy_reader.h"

#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

const Value* member(const std::optional<protocol::Object>& object, std::string_view name) {
    if (!object) return nullptr;
    auto it = object->find(name);
    return it == object->end() ? nullptr : &it->second;
}

const Value* entry(const Value* map, std::string_view key) {
    return map != nullptr && map->isObject() ? map->find(key) : nullptr;
}

}  // namespace

bool uploadPrivacyOwnIdentity(const UploadPrivacyMaterial& material, std::string_view owner) {
    if (owner.empty()) return true;
    const Value* id = member(material.identity, "id");
    return id != nullptr && id->isString() && id->string() == owner;
}

Result<UploadPrivacyMaterial> uploadPrivacyWithin(const std::string& directory, std::string_view owner) {
    UploadPrivacyMaterial material;
    TRY(readFallback(directory, kIdentityFile, kIdentityFileEarlier, material.identity));
    TRY(readFallback(directory, kLocalStateFile, kLocalStateFileEarlier, material.state));

    material.separate = protocol::Object{{"version", Value(1)}, {"identities", Value(protocol::Object{})}};
    std::optional<Value> separate;
    if (TRY(readJSON(joinPath(directory, kUploadPrivacyFile), separate))) {
        if (!separate || !separate->isObject()) return fail("local_upload_privacy_file_invalid", 409);
        for (const auto& [key, value] : separate->object()) material.separate[key] = value;
        const Value& version = material.separate["version"];
        if (!version.isNumber() || version.number().text != "1" || !material.separate["identities"].isObject())
            return fail("local_upload_privacy_file_invalid", 409);
    }

    const Value* stored = nullptr;
    if (uploadPrivacyOwnIdentity(material, owner)) {
        stored = member(material.state, "uploadPrivacy");
    } else {
        stored = entry(&material.separate["identities"], owner);
        if (stored == nullptr) stored = entry(member(material.state, "uploadPrivacyByIdentity"), owner);
    }
    material.settings = NormalizeUploadPrivacy(stored);
    return material;
}

}  // namespace nimbra::native
