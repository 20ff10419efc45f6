// The identity lease: an operation pinned to the identity and device of the
// person's choice, the connection's selection and session binding, and the
// runtime's generation, re-checked before and after every step.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "identityformat/sign.h"
#include "native/connection/connection_scope.h"
#include "native/connection/connection.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// What an operation holds while it acts for the identity. Used by one task;
// never repaired: after any failure the operation stops.
struct nativeIdentityLease {
    Runtime* runtime = nullptr;
    ChoiceScope scope;             // the store's choice scope at the start
    connectionLease connection;    // the connection's lease at the start
    uint64_t generation = 0;       // the runtime's generation at the start

    // The common re-check: the context, the runtime's generation, the
    // connection lease, the session binding
    // (device_management_native_connection_changed) and the choice scope
    // (native_choice_binding_changed).
    Result<void> check(const Context& ctx) const;
    // The native record of the key as an object (nothing when absent); reads
    // under the shared lock after verifying the choice scope.
    Result<std::optional<protocol::Object>> read(const Context& ctx, std::string_view key) const;
    // The same for a record holding any JSON value.
    Result<std::optional<protocol::Value>> readAny(const Context& ctx, std::string_view key) const;
    // The records of several keys as objects, in the keys' order, read in one
    // shared hold of the lock between one pair of checks.
    Result<std::vector<std::optional<protocol::Object>>> readAll(const Context& ctx,
                                                                 const std::vector<std::string>& keys) const;
    // Reads, changes and writes the record under one exclusive hold of the
    // data directory's lock; a failing change writes nothing.
    Result<void> update(
        const Context& ctx, std::string_view key,
        const std::function<Result<protocol::Object>(std::optional<protocol::Object>)>& change) const;
    Result<void> updateAny(
        const Context& ctx, std::string_view key,
        const std::function<Result<protocol::Value>(std::optional<protocol::Value>)>& change) const;
    // One remote call under the lease's scope (POST with an input, GET
    // without); a failed re-check afterwards replaces even a successful answer.
    Result<protocol::Value> call(const Context& ctx, std::string_view path,
                                 const std::optional<protocol::Value>& input, bool publicCall) const;
    // The identity's control document as served, verified and kept.
    Result<protocol::Value> control(const Context& ctx) const;
    // The subject's control state as served, read without a credential and
    // verified; another subject or authority, a checkedAt that is no safe
    // integer, no control event yet, or a device list or head that disagrees
    // with the verified chain is device_control_state_invalid (409).
    Result<protocol::Value> handoffControl(const Context& ctx, std::string_view subject) const;
    // The private key of one of this directory's devices and its public key
    // text, read from its key file (the identity key for the genesis device)
    // and matched against its device record: device_key_unavailable (409)
    // without a usable record or file, native_device_key_mismatch (409) for a
    // key of another public key.
    Result<std::pair<identityformat::PrivateKey, std::string>> handoffKey(const Context& ctx, std::string_view subject,
                                                                   std::string_view deviceId) const;
    // Inside the caller's write of the directory: a new device key, its key
    // file (created exclusively, mode 0600, synced with its directory before
    // the record naming it is written) and its device record; the record.
    Result<protocol::Value> newHandoffDeviceWithin(const std::string& directory, std::string_view subject) const;
    // A compact JWS of the payload with the selected device's key.
    Result<std::string> sign(const Context& ctx, std::string_view payload, std::string_view typ) const;

private:
    template <class T>
    Result<std::optional<T>> readRecord(const Context& ctx, std::string_view key) const;
};

}  // namespace nimbra::native
