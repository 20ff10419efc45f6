// Hook trust through the Codex app server: one short JSON-RPC dialogue per
// call that finds the system's three observation hooks in Codex's own list,
// trusts them, and later withdraws exactly the trust the system set. The
// outcome is reported to the installation, never an installation failure.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/installation/installation_record.h"
#include "native/watch/watch_driver_rpc.h"
#include "protocol/json.h"

namespace nimbra::native {

// Shown when the Codex hooks are not trusted after an install.
inline constexpr std::string_view kCodexHookTrustHelp = "Codex /hooks or Desktop Settings > Hooks";
// The whole dialogue's limit: start, every request and the notification.
inline constexpr std::chrono::seconds kCodexDialogueLimit{20};

// One open dialogue with the app server for one Codex home. Closing cancels
// the dialogue's context and waits for the client's shutdown; the destructor
// closes too, so the child never outlives the dialogue.
class CodexHookDialogue {
public:
    ~CodexHookDialogue();
    void close();
    // One request under the dialogue's context.
    Result<protocol::Value> request(std::string_view method, protocol::Value params);
    const std::string& cwd() const { return cwd_; }

private:
    friend Result<std::unique_ptr<CodexHookDialogue>> codexHooksRPC(const Context&, const std::string&,
                                                                     const std::string&);
    CodexHookDialogue(const Context& parent, WatchRPC::Options options, std::string cwd);
    Context ctx_;
    std::thread timer_;
    std::unique_ptr<WatchRPC> client_;
    std::string cwd_;
    bool closed_ = false;
};

// Starts `codex app-server` (the supplied command, else codex on PATH) with
// CODEX_HOME set to the directory of hookPath and every other spelling of it
// removed, and runs initialize / initialized. Failures: the plain texts
// host_context_unavailable and codex_home_unavailable, the client's errors and
// host_model_execution_unavailable.
Result<std::unique_ptr<CodexHookDialogue>> codexHooksRPC(const Context& ctx, const std::string& command,
                                                         const std::string& hookPath);

// The result of one step: a status text and possibly a failure.
struct CodexHookOutcome {
    std::string status;  // available, trusted, requires-host-trust, disabled-by-host or unavailable
    std::optional<fault::Error> error;
};

// The system's hook per listed event name, as Codex lists them for the
// dialogue's directory. Status available, disabled-by-host (with the match) or
// unavailable with the failure (codex_hooks_list_failed,
// codex_hook_match_ambiguous, codex_hook_match_incomplete or the client's).
struct CodexHookMatch {
    std::map<std::string, protocol::Value> hooks;
    CodexHookOutcome outcome;
};
CodexHookMatch codexHookLookup(CodexHookDialogue& dialogue, const std::string& hookPath, const protocol::Value& group);

// Trusts the system's hooks of group in Codex; tracked receives the entries
// the system owns afterwards (set now, in event order, or set earlier per
// prior and still holding). Status trusted, requires-host-trust,
// disabled-by-host or unavailable.
CodexHookOutcome adoptCodexHooks(const Context& ctx, const std::string& command, const std::string& hookPath,
                                 const protocol::Value& group, const std::vector<ManagedCodexHookTrust>& prior,
                                 std::vector<ManagedCodexHookTrust>& tracked);

// Withdraws the trust entries of record; the entries that remain, with
// codex_owned_trust_retained when there are any, or all of them with the
// failure that stopped the clearing.
struct CodexHookClearing {
    std::vector<ManagedCodexHookTrust> remaining;
    std::optional<fault::Error> error;
};
CodexHookClearing clearCodexHookTrust(const Context& ctx, const std::string& command,
                                      const ManagedNativeRecord* record);

// What an apply reports after writing the Codex hooks (hookStatus, hookError,
// hookTrustHelp) and the trust list its record should hold: the adopted
// entries, then the earlier ones of other keys. recordEntries is false when
// the list stays as it was.
struct CodexHookTrustApplied {
    std::string hookStatus;
    std::string hookError;
    std::string hookTrustHelp;
    std::vector<ManagedCodexHookTrust> entries;
    bool recordEntries = false;
};
CodexHookTrustApplied applyCodexHookTrust(const Context& ctx, const std::string& hostExecutable,
                                          const std::string& hookPath, const protocol::Value& group,
                                          const std::vector<ManagedCodexHookTrust>& earlier);

// The clearing of the previous installation's trust: run for a prior record
// with entries when the hooks are not ready or the new group differs from
// the old one (an uninstall passes hooksReady false). hookTrustCleanup is
// "removed" or "retained", empty when nothing ran; remaining is what the
// record keeps.
struct CodexHookTrustCleanup {
    std::string hookTrustCleanup;
    std::vector<ManagedCodexHookTrust> remaining;
};
CodexHookTrustCleanup cleanupCodexHookTrust(const Context& ctx, const std::string& hostExecutable,
                                            const ManagedNativeRecord& prior, bool hooksReady,
                                            const std::optional<protocol::Value>& newGroup);

}  // namespace nimbra::native
