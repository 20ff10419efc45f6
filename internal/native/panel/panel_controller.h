// The object and help panel: one in-memory view per remote object (at most
// 64), the lease that pins every panel call to the identity, endpoint and
// connection it began under, the device-local draft, reply, pending-message
// and host view records, and the code a failure reports.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/connection/connection.h"
#include "native/connection/connection_scope.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_components.h"
#include "protocol/json.h"

namespace nimbra::native {

// Views kept at once; the next one evicts the oldest.
inline constexpr std::size_t kPanelViews = 64;
// The largest integer a panel member accepts (2^53 - 1).
inline constexpr int64_t kPanelMaxInteger = 9007199254740991LL;

struct panelView {
    std::string id;
    std::string owner;
    std::string endpoint;
    std::string draftKey;
    protocol::Value input;  // the prepared nimbra_panel arguments
    std::set<std::string> navigations;
};

class NativePanel;

// The scope one panel call began under; re-checked before and after every
// service call, help call and record access.
struct panelLease {
    NativePanel* panel = nullptr;
    ChoiceScope scope;
    uint64_t generation = 0;
    connectionLease connection;
    std::string binding;
    protocol::Value connectionGeneration;  // null without a session

    // panel_closed, the context's error, panel_connection_changed (generation,
    // connection selection, device or revision) or panel_identity_changed
    // (owner or endpoint); all 409.
    Result<void> check(const Context& ctx) const;
    // The same inside a store operation on directory.
    Result<void> guard(const std::string& directory) const;
    // The view of the id: panel_view_expired, panel_identity_changed for a
    // view of another owner or endpoint.
    Result<std::shared_ptr<panelView>> required(const Context& ctx, std::string_view viewId) const;
    // helpHash of [owner, device, endpoint, binding, connectionGeneration].
    Result<std::string> ownerScope() const;
    // One service request under the lease's scope: POST with a body, GET
    // without; the answer as a plain object.
    Result<protocol::Value> call(const Context& ctx, std::string_view path,
                                 const std::optional<protocol::Value>& body) const;
    // The native record of the key (nothing when absent); a file that is not
    // an object fails with help_operation_failed.
    Result<std::optional<protocol::Value>> read(const Context& ctx, std::string_view key) const;
    // Reads, changes and writes the record in one exclusive store operation;
    // a failing change writes nothing. The record written.
    Result<protocol::Value> update(
        const Context& ctx, std::string_view key,
        const std::function<Result<protocol::Value>(std::optional<protocol::Value>)>& change) const;
    Result<protocol::Value> put(const Context& ctx, std::string_view key, const protocol::Value& record) const;
    // One help tool under the panel's checks; help_operation_failed without
    // a help component.
    Result<protocol::Value> helpCall(const Context& ctx, std::string_view tool, const protocol::Value& input) const;

    Result<protocol::Value> save(const Context& ctx, const panelView& view, const protocol::Value& arguments,
                                 bool reply) const;
    Result<protocol::Value> hostView(const Context& ctx, const protocol::Value& arguments) const;

    // Rendering (panel_render.cpp).
    Result<protocol::Value> render(const Context& ctx, panelView& view) const;
    Result<std::optional<protocol::Value>> readObject(const Context& ctx, const panelView& view) const;
    Result<std::map<std::string, std::string>> profileLabels(const Context& ctx,
                                                             const std::vector<std::string>& subjects) const;
    Result<std::optional<protocol::Value>> replyGrant(const Context& ctx, const panelView& view) const;
    Result<protocol::Value> conversation(const Context& ctx, const panelView& view, const protocol::Value& room) const;

    // Help operations and room messages (panel_help.cpp, panel_message.cpp).
    Result<std::string> helpView(const panelView& view) const;
    Result<protocol::Value> helpOperation(const Context& ctx, panelView& view, std::string_view tool,
                                          const protocol::Value& arguments) const;
    Result<protocol::Value> readablePreview(const Context& ctx, const panelView& view,
                                            const protocol::Value& preview) const;
    Result<protocol::Value> sendMessage(const Context& ctx, panelView& view, const protocol::Value& arguments) const;
    Result<std::optional<protocol::Value>> pendingMessage(const Context& ctx, const panelView& view) const;
};

// A begun call: its operation (ended when this goes away) and its lease.
struct panelCall {
    runtimeOperation operation;
    panelLease lease;
};

class NativePanel {
public:
    NativePanel(std::shared_ptr<Runtime> runtime, std::shared_ptr<NativeHelp> help, NativeNavigation* navigation);

    // Serves every panel tool but the action execution.
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& arguments);
    // Closes the panel and drops every view.
    void Close();

    Result<panelCall> begin(const Context& ctx);
    protocol::Value viewInput(const panelView& view);
    // Runs op while holding the gate of key; calls on other keys never wait.
    Result<protocol::Value> serial(const Context& ctx, std::string_view key,
                                   const std::function<Result<protocol::Value>()>& op);

    Runtime* runtime() const { return runtime_.get(); }
    NativeHelp* help() const { return help_.get(); }
    NativeNavigation* navigation() const { return navigation_; }
    bool closed() const;
    // Views and gates in use, for tests.
    std::size_t views() const;
    std::size_t gates() const;

private:
    friend struct panelLease;
    struct panelLock {
        bool held = false;
        int users = 0;
    };

    Result<protocol::Value> create(const Context& ctx, const panelLease& lease, const protocol::Value& input);
    Result<protocol::Value> open(const Context& ctx, const panelLease& lease, panelView& view,
                                 const protocol::Value& arguments);
    Result<protocol::Value> back(const Context& ctx, const panelLease& lease, panelView& view,
                                 const protocol::Value& arguments);
    void release(const std::string& key);

    const std::shared_ptr<Runtime> runtime_;
    const std::shared_ptr<NativeHelp> help_;
    NativeNavigation* const navigation_;

    mutable std::mutex mu_;
    std::condition_variable freed_;
    bool closed_ = false;
    std::map<std::string, std::shared_ptr<panelView>, std::less<>> views_;
    std::vector<std::string> order_;
    std::map<std::string, panelLock, std::less<>> locks_;
};

// The prepared arguments of a panel tool: copied through the
// UTF-16-preserving codec, its free texts trimmed, the tool's schema defaults
// filled in and validated; panel_operation_failed (409) otherwise.
Result<protocol::Value> panelInput(std::string_view tool, const protocol::Value& arguments);
// The input schema of each tool, from the embedded contract.
const std::map<std::string, protocol::Value, std::less<>>& panelContracts();
// [object, helpSessionId, origin] of prepared nimbra_panel arguments.
protocol::Value panelOrderedInput(const protocol::Value& input);
// The code an error reports: the first coded error's code (its text for an
// uncoded internal_error), panel_source_unavailable for a code that is not
// a plain lower-case code of at most 100 characters.
std::string panelCode(const fault::Error& error);
// Whether the error ends a panel call instead of showing inside a view.
bool panelFatal(const fault::Error& error);
// Whether the value is an integer of at least minimum and at most 2^53 - 1.
bool panelInteger(const protocol::Value& value, int64_t minimum);
// A text cut to at most maximum UTF-16 units (a lone surrogate kept as
// UTF-16 text), or null for a value that is not text.
protocol::Value panelTextValue(const protocol::Value* value, std::size_t maximum);
// The website path of an object, empty without one.
std::string panelPath(const protocol::Value* object);
// The projection of a service answer for the object's kind.
protocol::Value panelProject(const protocol::Value& object, const protocol::Value& answer);
// The conversation window of a room answer: the last 100 messages of the
// history answer with their author labels (names by subject id), and whether
// this binding may reply.
protocol::Value panelConversation(const protocol::Value& room, const protocol::Value& history,
                                  const std::map<std::string, std::string>& names, bool granted,
                                  std::string_view owner);
// The action result of a help result for an operation id.
protocol::Value panelActionResult(const protocol::Value& result, std::string_view operationId);
// The member of a plain or ordered object; nothing for another value.
const protocol::Value* panelMember(const protocol::Value* value, std::string_view key);
// The text of a value that is text, else the empty text.
std::string panelString(const protocol::Value* value);
// A copy of the value, or null without one.
protocol::Value panelOrNull(const protocol::Value* value);
// Sets a member of a plain or ordered object.
void panelSet(protocol::Value& object, std::string_view key, protocol::Value value);

}  // namespace nimbra::native
