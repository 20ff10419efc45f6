// The binding and session handshake: the scopes a device session may hold and
// the codes of the handshake's refusals.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace nimbra::native {

// The scopes of a device session, in the order a binding lists them.
inline constexpr std::array<std::string_view, 15> connectionBrowserScopes = {
    "binding",       "consent",  "case-teaser", "evidence", "proof",      "history",     "assistance", "context",
    "notifications", "moderation", "capsules",  "builders", "audit",      "data-export", "data-delete",
};

// The scopes of a binding: the browser scopes, in their order, that the
// permission allows and the device holds ("*" holds all).
std::vector<std::string> connectionBindingScopes(const std::vector<std::string>& permission,
                                                 const std::vector<std::string>& device);

// How long a handshake may run, in seconds.
inline constexpr int64_t kHandshakeDeadline = 300;
// Longest a binding may live after its challenge was issued, and a session
// after its challenge was issued, in seconds.
inline constexpr int64_t kBindingLife = 86'400;
inline constexpr int64_t kSessionLife = 600;

}  // namespace nimbra::native
