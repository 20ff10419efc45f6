// Preparation of the unsigned package preview and sealing of a signed one.
#include <unicode/ucol.h>

#include <algorithm>
#include <memory>

#include "identityformat/sign.h"
#include "identityformat/trust_signature.h"
#include "trustpackages/trustpackages.h"

namespace nimbra::trustpackages {

namespace {

struct CollatorCloser {
    void operator()(UCollator* c) const { ucol_close(c); }
};
using Collator = std::unique_ptr<UCollator, CollatorCloser>;

// The English collator: root order, tertiary strength, variable characters
// not ignored, and canonical decomposition switched on (ICU leaves it off).
Result<Collator> englishCollator() {
    UErrorCode status = U_ZERO_ERROR;
    Collator collator(ucol_open("en", &status));
    if (U_FAILURE(status) || !collator) return failPlain("the collator is unavailable");
    ucol_setAttribute(collator.get(), UCOL_STRENGTH, UCOL_TERTIARY, &status);
    ucol_setAttribute(collator.get(), UCOL_ALTERNATE_HANDLING, UCOL_NON_IGNORABLE, &status);
    ucol_setAttribute(collator.get(), UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
    if (U_FAILURE(status)) return failPlain("the collator is unavailable");
    return collator;
}

Value fileEntry(std::string_view path, const Value& file) {
    const std::string wire = wireString(&file);
    return Value(Object{{"path", Value(path)},
                        {"sha256", Value(identityformat::Digest(wire))},
                        {"bytes", Value(static_cast<int64_t>(wire.size()))}});
}

bool textIs(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

}  // namespace

Result<std::vector<std::size_t>> collationOrder(const std::vector<std::u16string>& keys) {
    auto collator = TRY(englishCollator());
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return ucol_strcoll(collator.get(), reinterpret_cast<const UChar*>(keys[a].data()),
                            static_cast<int32_t>(keys[a].size()), reinterpret_cast<const UChar*>(keys[b].data()),
                            static_cast<int32_t>(keys[b].size())) == UCOL_LESS;
    });
    return order;
}

Result<Value> Prepare(const Value& in, int64_t now) {
    // 1-4. Input, identity, signer and times.
    auto input = TRY(ParsePortableInput(in));
    const Value& identityDoc = *member(input, "identity");
    auto state = TRY(VerifyPortableIdentity(identityDoc));
    TRY(portableSigner(state, plainText(member(input, "keyId")), readInt(member(input, "epoch"))));
    const int64_t issuedAt = readInt(member(input, "issuedAt"));
    const int64_t expiresAt = readInt(member(input, "expiresAt"));
    if (issuedAt > now + 300 || now >= expiresAt) return refuse("trust_package_time_invalid");

    // 5. Sources taken once each.
    const Value* subject = member(identityDoc, "subjectId");
    const Value* audienceValue = member(input, "audience");
    std::vector<const Value*> taken;
    std::vector<std::string> keys;
    for (const auto& source : member(input, "sources")->array()) {
        std::string key = sourceKey(member(source, "ref"));
        auto seen = std::find(keys.begin(), keys.end(), key);
        if (seen != keys.end()) {
            if (!same(taken[static_cast<std::size_t>(seen - keys.begin())], &source))
                return refuse("trust_source_copy_conflict");
            continue;
        }
        const Value* body = member(source, "bodyText");
        const Value* original = member(source, "originalSignature");
        if (textIs(member(source, "mode"), "reference")) {
            if (body != nullptr || (original != nullptr && !original->isNull()))
                return refuse("trust_reference_has_body");
        } else {
            const Value* state_ = member(source, "sourceState");
            const Value* permission = member(source, "permission");
            if (!(textIs(state_, "current") || textIs(state_, "superseded")) || body == nullptr || body->isNull() ||
                identityformat::Digest(wireString(body)) != plainText(member(source, "sourceHash")) ||
                permission == nullptr || !textIs(member(*permission, "status"), "active"))
                return refuse("trust_source_copy_unavailable");
            TRY(VerifyPermissionProof(permission, source, plainText(subject), audienceValue, now, expiresAt));
        }
        taken.push_back(&source);
        keys.push_back(std::move(key));
    }

    // 6. Collation order of the source keys.
    std::vector<std::u16string> wideKeys;
    wideKeys.reserve(keys.size());
    for (const auto& key : keys) wideKeys.push_back(protocol::toUtf16(key));
    Array sources;
    for (std::size_t i : TRY(collationOrder(wideKeys))) sources.push_back(*taken[i]);
    const std::size_t sourceCount = sources.size();

    // 7-9. The objects document, the files and their entries.
    Value objects(Object{{"version", Value(1)},
                         {"subjectId", *subject},
                         {"audience", *audienceValue},
                         {"issuedAt", *member(input, "issuedAt")},
                         {"expiresAt", *member(input, "expiresAt")},
                         {"claims", *member(input, "claims")},
                         {"sources", Value(std::move(sources))},
                         {"selectionCoverage", Value("user-selected-only; not-full-history")},
                         {"independentlyVerifiedSourceCount", Value(0)}});
    Value objectsFile(TRY(canonical(objects)));
    Value identityFile(TRY(canonical(identityDoc)));
    Value summaryFile = TRY(RenderSummary(objects));
    Array entries{fileEntry("identity.json", identityFile), fileEntry("objects.json", objectsFile),
                  fileEntry("summary.md", summaryFile)};

    // 10. The manifest and its identifier.
    Value manifest(Object{{"version", Value(1)},
                          {"type", Value("nimbra-readable-trust")},
                          {"subjectId", *subject},
                          {"keyId", *member(input, "keyId")},
                          {"epoch", *member(input, "epoch")},
                          {"chainHead", *member(state, "chainHead")},
                          {"audience", *audienceValue},
                          {"issuedAt", *member(input, "issuedAt")},
                          {"expiresAt", *member(input, "expiresAt")},
                          {"files", Value(std::move(entries))},
                          {"integrityMeaning", Value("package-signature-does-not-certify-contained-claims")},
                          {"onlineCurrentState", Value("not-checked")},
                          {"timestampAuthority", Value("signer-declared-time")}});
    const std::string packageId = identityformat::Digest(TRY(canonical(manifest)));
    manifest.object().insert_or_assign("packageId", Value(packageId));
    TRY(parseManifest(manifest));
    std::string manifestJson = TRY(canonical(manifest));

    // 11. The unsigned container.
    Value files(Object{{"summary.md", std::move(summaryFile)},
                       {"objects.json", std::move(objectsFile)},
                       {"identity.json", std::move(identityFile)}});
    TRY(parseContainer(Value(Object{{"format", Value(kFormat)},
                                    {"files", files},
                                    {"manifestJson", Value(manifestJson)},
                                    {"signature", Value("")}})));

    // 12. The preview.
    return Value(Object{{"format", Value(kFormat)},
                        {"files", std::move(files)},
                        {"manifestJson", Value(std::move(manifestJson))},
                        {"packageId", Value(packageId)},
                        {"signatureType", Value(identityformat::kTrustPackageKind)},
                        {"sourceCount", Value(static_cast<int64_t>(sourceCount))},
                        {"claimCount", Value(static_cast<int64_t>(member(input, "claims")->array().size()))},
                        {"remotePublished", Value(false)}});
}

Result<Value> Seal(const Value& preview, std::string_view signature, int64_t now) {
    static const Value null;
    auto at = [&](std::string_view name) {
        const Value* v = member(preview, name);
        return v == nullptr ? null : *v;
    };
    Value container(Object{{"format", at("format")},
                           {"files", at("files")},
                           {"manifestJson", at("manifestJson")},
                           {"signature", Value(signature)}});
    TRY(Verify(container, VerifyOptions{.Now = now, .TrustedIssuers = {}}));
    return container;
}

}  // namespace nimbra::trustpackages
