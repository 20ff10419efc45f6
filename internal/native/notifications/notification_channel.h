// The desktop reminder channel: one short-lived helper process per reminder or
// probe, fed one JSON request line and read for JSON event lines. The helper
// only ever shows fixed words; no title, sender, id, link or text reaches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// One reminder for Show.
struct HostNotificationShow {
    std::string PromptID;              // a canonical UUID text; names the helper while it runs
    int64_t EventCount = 0;            // 1 to 20; passed to the helper, never shown
    std::function<bool()> IsCurrent;   // false: the reminder is no longer wanted; absent: always true
    std::function<void()> OnClicked;   // never called: the helper reports no clicks
    std::function<void()> OnClosed;    // called once after the helper ended (or could not start)
};

// What the runtime needs of a reminder channel. Every operation may be called
// from any thread. A failure to show is a result object, not an error.
class HostNotificationChannel {
public:
    virtual ~HostNotificationChannel() = default;
    // Probes the notification service through a helper.
    virtual Result<protocol::Value> Capabilities(const Context& ctx) = 0;
    // Closes the channel and stops every running helper; the first stop error.
    virtual Result<void> Close(const Context& ctx) = 0;
    virtual std::string Kind() const = 0;
    // Asks the system for alert permission; unsupported on every served kind.
    virtual Result<protocol::Value> Permission(const Context& ctx, std::function<bool()> current) = 0;
    // Shows one reminder. notification_prompt_invalid (409) for a bad prompt
    // id or count, notification_prompt_already_owned (409) while a helper of
    // the prompt runs. An accepted reminder stays on screen after the call,
    // until Withdraw, Close, the end of ctx or the helper's own end.
    virtual Result<protocol::Value> Show(const Context& ctx, HostNotificationShow show) = 0;
    // Stops the helper of the prompt, when one runs;
    // notification_process_shutdown_unconfirmed (409) when it would not end.
    virtual Result<void> Withdraw(const Context& ctx, std::string_view promptId) = 0;
};

// The channel of the configuration's hostNotifications section (absent: the
// freedesktop kind through /usr/bin/python3). notification_runtime_configuration_invalid,
// notification_command_must_be_absolute or notification_bundled_command_invalid (409).
Result<std::shared_ptr<HostNotificationChannel>> NewConfiguredHostNotificationChannel(
    const std::optional<protocol::Value>& section);

// The helper script the freedesktop kind runs as `<command> -I -c <script>`.
std::string_view hostNotificationHelperScript();

}  // namespace nimbra::native
