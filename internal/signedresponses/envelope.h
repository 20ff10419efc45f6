// Typed signed responses: compact JWS texts whose header is exactly an
// algorithm and a type, signed by a key the caller already trusts.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "identityformat/sign.h"

namespace nimbra::signedresponses {

// The one refusal of every check here: access_denied (401), made anew each time.
fault::Error AccessDenied();

// The decoded parts of a compact token and its signing input (the first two
// parts joined by '.', as they stand in the token).
struct CompactParts {
    std::string header;
    std::string payload;
    std::string signature;
    std::string signingInput;
};

// Exactly three parts, each strict base64url without padding; else AccessDenied.
Result<CompactParts> splitCompact(std::string_view token);

// Whether the bytes are one JSON object whose member names are exactly the names.
bool exactJSON(std::string_view bytes, std::initializer_list<std::string_view> names);

// The Ed25519 key of a public key text (first PEM block, type exactly PUBLIC
// KEY, nothing after it but one line break, PKIX); else AccessDenied.
Result<identityformat::PublicKey> parsePublic(std::string_view text);

// Checks that the token's header is exactly {alg: Ed25519, typ: type}, that its
// payload is the expected text byte for byte, and that the public key text's
// key signed it (pure Ed25519). Every failure is AccessDenied, whichever step.
Result<void> verifyTypedResponse(std::string_view token, std::string_view payload, std::string_view publicKey,
                                 std::string_view type);

}  // namespace nimbra::signedresponses
