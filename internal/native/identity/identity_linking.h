// The documents of account linking: the value rules every service answer of
// the exchange is checked with, the login address parser, and the account
// address check that the deletion records share. Pure checks, no I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// True when the value is text that reads as a URL with a non-empty scheme: an
// ASCII letter, then letters, digits, "+", "-" or ".", then ":", and no
// control character, space or ill-formed UTF-8 anywhere. Host, path and the
// scheme's name are not examined; the address is stored and compared, never
// opened.
bool nativeAccountURL(const protocol::Value& value);

// Text of 1 to maxUnits UTF-16 code units without a control character
// (U+0000 to U+001F, U+007F to U+009F); nothing is trimmed.
bool nativeAccountText(const protocol::Value& value, std::size_t maxUnits);

// A provider id: 1 to 64 characters, a lower-case ASCII letter or digit
// first, then lower-case letters, digits, ".", "_" or "-".
bool nativeAccountProviderID(const protocol::Value& value);

// An account provider record for the service endpoint: exactly its nine
// members, or with extended the sixteen members of a started login (the seven
// login members only present; their values are the caller's to check).
bool nativeAccountProvider(const protocol::Value& value, std::string_view endpoint, bool extended);

// What every account document is checked against: the identity, its binding
// and the service endpoint of the operation.
struct nativeAccountGround {
    std::string owner;
    std::string bindingId;
    std::string endpoint;
};

// An association intent for the ground at now (Unix seconds).
bool nativeAccountIntent(const protocol::Value& value, const nativeAccountGround& ground, int64_t now);

// A page of associations of the ground's identity; else
// native_account_link_page_mismatch (409).
Result<void> nativeAccountPage(const protocol::Value& value, const nativeAccountGround& ground);

// A receipt of the operation: its id, "linked" for a link or "revoked" for an
// unlink, and nimbraAuthorization false.
bool nativeAccountOutcome(const protocol::Value& receipt, std::string_view id, std::string_view action);

// A login address as the account checks read it.
struct nativeAccountAddress {
    std::string scheme;      // lower case
    std::string host;        // lower case, with ":port" when one is given
    bool userInfo = false;   // user or password present
    bool fragment = false;   // a "#" present
    std::string serialized;  // the address written out again
    // The first value of each query parameter, percent- and plus-decoded.
    std::map<std::string, std::string> query;
};

// Whether the started login's authorizationUrl is an https address with a
// host, without user information or fragment, whose query's first values
// carry the record's redirectUri and clientId, response_type "code",
// code_challenge_method "S256" and a non-empty state and nonce; with scope
// also scope "openid" or "openid email".
bool nativeAccountAuthorization(const protocol::Value& login, bool scope);

// Parses an absolute URL (any scheme); nothing when it does not parse.
std::optional<nativeAccountAddress> nativeAccountParseAddress(std::string_view text);

}  // namespace nimbra::native
