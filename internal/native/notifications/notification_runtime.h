// The reminder component of a runtime: the person's choice to receive generic
// desktop reminders about new inbox items (bound to identity, device binding
// and connection generation, lost on restart), the reminder channel, the
// reminders on screen, the reminder journal
// ("host-notifications:" + ["<endpoint>","<owner>"]) and the inbox check with
// its poll task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/connection/connection_scope.h"
#include "native/notifications/notification_channel.h"
#include "native/runtime/runtime_components.h"
#include "native/runtime/runtime_identity_lease.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;
class runtimeOperation;

struct HostNotificationOptions {
    // Makes a reminder channel; absent: the configuration's hostNotifications channel.
    std::function<Result<std::shared_ptr<HostNotificationChannel>>()> CreateChannel;
    // Time between two checks of the poll task; zero means 60 seconds.
    std::chrono::seconds Interval{0};
    // Waits one interval for the poll task; true when ctx ended first. Absent:
    // the context's own timed wait.
    std::function<bool(const Context& ctx, std::chrono::seconds interval)> Wait;
};

// The delivery client record key, one per data directory.
inline constexpr std::string_view kNotificationDeliveryClientKey = "native-notification-delivery-client";
// "host-notifications:" followed by the compact JSON array [endpoint, owner].
std::string notificationJournalKey(std::string_view endpoint, std::string_view owner);

// Whether the inbox item may become a reminder.
bool hostNotificationEligible(const protocol::Value& item);
// {type, id} of an object of a known type with a canonical UUID id, else null.
protocol::Value notificationSafeObject(const protocol::Value& value);
// The foreground fallback result listing the given inbox items.
protocol::Value notificationFallback(std::string_view reason, const std::vector<protocol::Value>& items);

class NativeHostNotifications final : public RuntimeNotificationDisabler,
                                      public std::enable_shared_from_this<NativeHostNotifications> {
public:
    // notification_poll_interval_invalid (409) for an interval below 60 seconds.
    static Result<std::shared_ptr<NativeHostNotifications>> New(Runtime* runtime, HostNotificationOptions options);
    ~NativeHostNotifications() override;

    // The reminder state; reads no record before the channel exists.
    Result<protocol::Value> Status(const Context& ctx);
    // Carries out the person's choice to enable, made under scope while the
    // generation was expected; starts the poll task.
    Result<protocol::Value> EnableReviewed(const Context& ctx, const nativeIdentityLease& lease,
                                           const std::optional<ChoiceScope>& scope, uint64_t expected);
    // Carries out the person's choice to ask the system for alert permission.
    Result<protocol::Value> PermissionReviewed(const Context& ctx, const nativeIdentityLease& lease,
                                               const std::optional<ChoiceScope>& scope, uint64_t expected);
    // Reminders off: ends the poll task and withdraws every reminder.
    Result<protocol::Value> DisableResult(const Context& ctx);
    Result<void> Disable(const Context& ctx) override;
    // Makes the channel and the delivery client record; sends nothing.
    Result<protocol::Value> Reconcile(const Context& ctx, const nativeIdentityLease& lease);
    // One inbox check; shares a check already running. Fails only with
    // notification_runtime_closed (409) or the end of ctx while waiting.
    Result<protocol::Value> Check(const Context& ctx);
    // Final: detaches from the runtime, withdraws, waits for running work.
    void Close() override;

    // The choice snapshot a tool shows the person.
    struct snapshot {
        uint64_t generation = 0;
        std::string activation;
        uint64_t permissionRevision = 0;
    };
    snapshot current();
    // Consumes the permission revision read before asking; false when another
    // permission request was carried out since.
    bool takePermissionRevision(uint64_t expected);

private:
    struct visibleReminder {
        protocol::Value prompt;
        Context context;  // ends with the runtime's lifecycle, or when cancelled
        std::shared_ptr<runtimeOperation> lifecycle;
    };
    struct flight {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        protocol::Value result;
    };

    NativeHostNotifications(Runtime* runtime, HostNotificationOptions options, std::string activation);

    Result<void> guard(const Context& ctx, const nativeIdentityLease& lease, std::optional<uint64_t> epoch);
    Result<void> instance(const Context& ctx, const nativeIdentityLease& lease);
    Result<void> update(const Context& ctx, const nativeIdentityLease& lease,
                        const std::function<Result<void>(protocol::Object&)>& change);
    Result<void> withdraw(const Context& ctx);
    Result<std::optional<protocol::Value>> claim(const Context& ctx, const nativeIdentityLease& lease,
                                                 const protocol::Value& request, uint64_t epoch);
    int64_t now() const;

    // The pass of a check (notification_check.cpp); its error becomes a result.
    Result<protocol::Value> pass(const Context& ctx, const nativeIdentityLease& lease, uint64_t epoch,
                                 const std::shared_ptr<HostNotificationChannel>& channel, const std::string& clientID,
                                 std::map<std::string, visibleReminder> visible);
    protocol::Value finish(const Context& ctx, const nativeIdentityLease& lease, uint64_t epoch,
                           Result<protocol::Value> outcome);
    void poll(Context ctx, uint64_t epoch);

    uint64_t permissionRevision_ = 0;
    int permissionWait_ = 0;
    std::condition_variable permissionDone_;
    Runtime* const runtime_;
    HostNotificationOptions options_;
    std::mutex mu_;
    std::mutex instanceMu_;
    bool closed_ = false;
    bool enabled_ = false;
    uint64_t generation_ = 0;
    std::optional<nativeIdentityLease> selected_;
    std::shared_ptr<HostNotificationChannel> channel_;
    std::string clientID_;
    std::optional<Context> timer_;
    std::map<std::string, Context> permissionCancels_;
    std::map<std::string, visibleReminder> visible_;
    std::shared_ptr<flight> inFlight_;
    const std::string activation_;
    std::vector<std::thread> pollers_;
};

}  // namespace nimbra::native
