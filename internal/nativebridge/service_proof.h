// The service's proof to a client that cannot ask the kernel who serves the
// socket: a MAC of the client's challenge under a key only the user can read.
#pragma once

#include <string>
#include <string_view>

#include "fault/fault.h"

namespace nimbra::nativebridge {

// The key's file in the service directory and its size in bytes.
inline constexpr std::string_view kProofKeyName = "proof-key";
inline constexpr std::size_t kProofKeySize = 32;

// The key kept in directory's proof-key: the file as it is when it is a
// regular file of this user, readable by nobody else and of the key's size;
// else a new random key written whole in its place (a temporary file,
// fsync, rename, fsync of the directory).
Result<std::string> ensureProofKey(const std::string& directory);

// Whether text is a challenge a client may send: 64 lower-case hex digits.
bool validChallenge(std::string_view text);

// The proof of challenge under key: 64 lower-case hex digits of
// HMAC-SHA256(key, "nimbra-service-proof-1\n" + challenge).
std::string proofOf(std::string_view key, std::string_view challenge);

}  // namespace nimbra::nativebridge
