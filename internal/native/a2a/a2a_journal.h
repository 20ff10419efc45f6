// The A2A journal: one file per peer scope in the data directory, holding
// every association with that peer, written before anything leaves the
// machine. Holds no content in memory; every operation reads the file again
// inside the store's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "native/a2a/a2a_peers.h"
#include "native/store/store.h"
#include "protocol/json.h"

namespace nimbra::native {

inline constexpr std::size_t kA2aJournalBytes = 8'388'608;
inline constexpr std::size_t kA2aJournalLinks = 1'000;

// What the person is told before giving up an unsettled first message locally.
inline constexpr std::string_view kA2aAbortLocalNote =
    "Given up on this device only: the peer is not asked to cancel anything and nothing is sent again. If the "
    "first message still reaches the peer late, the peer may start work for this Attempt, and a new start of "
    "the Attempt would then run beside it.";

// The question put to the person before that give-up.
inline constexpr std::string_view kA2aAbortLocalMessage =
    "仅在本机放弃下列投递未知的外部协作；不会通知对方，也不会重发，第一条消息仍可能迟到。";

// An association the person gave up locally: it no longer holds its Attempt.
inline bool a2aLocallyAbandoned(const protocol::Value& association) {
    const protocol::Value* status = association.isAnyObject() ? association.find("status") : nullptr;
    return status != nullptr && status->isString() && status->string() == "locally-abandoned";
}

class a2aJournal {
public:
    // The journal of a scope: its hash is a2aHash of the scope's EncodeJS
    // text. Touches no file.
    static Result<a2aJournal> open(Store store, const a2aJournalScope& scope);
    // The journal a file name already names by its hash.
    static a2aJournal ofHash(Store store, std::string scopeHash) { return a2aJournal(std::move(store), std::move(scopeHash)); }

    const std::string& scopeHash() const { return scopeHash_; }
    // "a2a-" + scope hash + ".json".
    std::string fileName() const { return "a2a-" + scopeHash_ + ".json"; }

    // The journal object in the data directory (inside With): an empty one
    // when there is no file. Fails with "A2A: journal limit exceeded", "A2A:
    // journal changed or invalid UTF-8" or "A2A: invalid journal".
    Result<protocol::Value> load(const std::string& directory) const;
    // Writes the journal object (inside a writing With) in one atomic step:
    // members by name, two-space indentation, a final line feed, at most
    // 8 MiB ("A2A: journal limit exceeded", nothing written).
    Result<void> save(const std::string& directory, const protocol::Value& journal) const;

    Result<protocol::Array> list(const Context& ctx) const;
    // Fails with "A2A: association not found in this scope".
    Result<protocol::Value> get(const Context& ctx, std::string_view id) const;

    // Runs inside the data directory's exclusive lock.
    using Check = std::function<Result<void>(const std::string& directory)>;
    // The stored association (nullptr for a new one) to the new one, or
    // nothing.
    using Update = std::function<Result<std::optional<protocol::Value>>(const protocol::Value* stored)>;

    // Changes one association in one writing With: check first (its error is
    // returned, nothing read), then the stored revision must equal expected
    // (0 for a new one), then update; the result is stored with revision
    // expected + 1 and returned. Refusals: "A2A: association changed; refresh
    // before retrying", "A2A: invalid journal update", "A2A: journal full",
    // "A2A: Attempt already dispatched"; the file is then unchanged.
    Result<protocol::Value> change(const Context& ctx, std::string_view id, int64_t expected, const Check& check,
                                   const Update& update) const;

private:
    a2aJournal(Store store, std::string scopeHash) : store_(std::move(store)), scopeHash_(std::move(scopeHash)) {}
    Store store_;
    std::string scopeHash_;
};

// Replaces the file at path by bytes through a ".nimbra-a2a-*.tmp" sibling
// (mode 0600, flushed, renamed, the directory flushed).
Result<void> a2aWriteJournal(const std::string& path, std::string_view bytes);

}  // namespace nimbra::native
