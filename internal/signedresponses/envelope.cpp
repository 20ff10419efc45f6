// Opening and checking typed signed responses.
#include "signedresponses/envelope.h"

#include <algorithm>
#include <tuple>

#include "identityformat/control_chain.h"
#include "protocol/members.h"

namespace nimbra::signedresponses {

namespace {

struct TypedHeader {
    std::string alg;
    std::string typ;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("alg", &TypedHeader::alg),
        protocol::field("typ", &TypedHeader::typ),
    };
};

std::unexpected<fault::Error> denied() {
    return std::unexpected(AccessDenied());
}

}  // namespace

fault::Error AccessDenied() {
    return fault::Error("access_denied", 401);
}

Result<CompactParts> splitCompact(std::string_view token) {
    const auto parts = identityformat::splitToken(token);
    if (!parts) return denied();
    auto header = identityformat::DecodeBase64URL((*parts)[0]);
    auto payload = identityformat::DecodeBase64URL((*parts)[1]);
    auto signature = identityformat::DecodeBase64URL((*parts)[2]);
    if (!header || !payload || !signature) return denied();
    return CompactParts{std::move(*header), std::move(*payload), std::move(*signature),
                        std::string(token.substr(0, (*parts)[0].size() + 1 + (*parts)[1].size()))};
}

bool exactJSON(std::string_view bytes, std::initializer_list<std::string_view> names) {
    auto value = protocol::Parse(bytes);
    return value && protocol::HasExactMembers(*value, names);
}

Result<identityformat::PublicKey> parsePublic(std::string_view text) {
    auto key = identityformat::connectionPublicPEM(text);
    if (!key) return denied();
    return *key;
}

Result<void> verifyTypedResponse(std::string_view token, std::string_view payload, std::string_view publicKey,
                                 std::string_view type) {
    auto parts = splitCompact(token);
    if (!parts || !exactJSON(parts->header, {"alg", "typ"})) return denied();
    auto header = protocol::Decode<TypedHeader>(parts->header);
    if (!header || header->alg != "Ed25519" || header->typ != type || parts->payload != payload) return denied();
    auto key = parsePublic(publicKey);
    if (!key || !identityformat::VerifyEd25519(*key, parts->signingInput, parts->signature)) return denied();
    return {};
}

}  // namespace nimbra::signedresponses
