// The reading bookmark tool: saves or removes one private bookmark of the
// person through the service's status, command and receipt calls, with a
// journal entry that settles a lost answer by the same command.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "native/tool/tool_families.h"
#include "native/runtime/runtime.h"
#include "protocol/json.h"

namespace nimbra::native {

// Checks the value against one schema of the tool's document ("input",
// "command", "state" or "receipt"); reading_bookmark_local_record_invalid
// (409) for any failure.
Result<void> bookmarkValidate(std::string_view schema, const protocol::Value& value);

// A reference as its ordered form (kind first, then the identifiers in their
// fixed order) and its key: the kind and each identifier after a ":", as
// written (not case-folded).
struct bookmarkReferenceForm {
    protocol::Value ordered;
    std::string key;
};
bookmarkReferenceForm bookmarkReference(const protocol::Value& reference);

// A command checked against its schema, in its ordered form, with the key of
// its reference and its payload hash (hex SHA-256 of the ordered text).
struct bookmarkCommandForm {
    protocol::Value ordered;
    std::string key;
    std::string payloadHash;
};
Result<bookmarkCommandForm> bookmarkCommand(const protocol::Value& command);

// Whether a failure is the client's: its status (the service's answer's, else
// the failure's own, else 503) lies from 400 to 499.
bool bookmarkClientError(const fault::Error& error);

class NativeBookmarkSetter {
public:
    explicit NativeBookmarkSetter(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

    // Saves or removes the bookmark the input names: {"state":"acknowledged",
    // "bookmark"} when it already held, with "reconciled" after a command, or
    // {"state":"changed","bookmark"} when the service refused a stale one.
    Result<protocol::Value> Change(const Context& ctx, const protocol::Value& input);

    // Owns the key until the returned unlock runs; waits while another call
    // owns it, or fails with the context's failure when it ends first.
    Result<std::function<void()>> lock(const Context& ctx, const std::string& key);
    // Keys that a call owns or waits for.
    std::size_t queued() const;

private:
    struct bookmarkQueue {
        bool token = true;  // free while nobody owns the key
        int users = 0;      // callers owning or waiting for the key
    };

    Result<protocol::Value> status(const Context& ctx, const nativeIdentityLease& lease,
                                   const protocol::Value& reference, const std::string& key) const;
    Result<protocol::Value> settle(const Context& ctx, const nativeIdentityLease& lease, const std::string& journalKey,
                                   const protocol::Value& reference, const std::string& referenceKey,
                                   const protocol::Value& entry, bool fresh) const;

    std::shared_ptr<Runtime> runtime_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    std::map<std::string, bookmarkQueue> queues_;
};

}  // namespace nimbra::native
