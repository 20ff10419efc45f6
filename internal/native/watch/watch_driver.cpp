// Reading the watchHost section into a driver and the currency test drivers
// share.
#include "native/watch/watch_driver.h"

#include <re2/re2.h>

#include <set>

#include "native/watch/watch_driver_claude.h"
#include "native/watch/watch_driver_codex.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

bool wdCurrent(const Context& ctx, const std::function<bool()>& isCurrent) {
    if (ctx.cancelled()) return false;
    return !isCurrent || isCurrent();
}

namespace {

fault::Error invalid() {
    return fault::Error("native_configuration_invalid", 409);
}

std::size_t codePoints(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

bool absolutePath(const Value* value) {
    return value && value->isString() && value->string().starts_with("/") && codePoints(value->string()) <= 4000;
}

}  // namespace

Result<configuredWatchDriver> NewConfiguredNativeWatchDriver(const std::optional<Value>& section,
                                                            const WatchDriverOptions& options) {
    if (!section || section->isNull()) return configuredWatchDriver{};
    if (!section->isObject()) return std::unexpected(invalid());
    Object config = section->object();
    const Value* kind = section->find("kind");
    if (!kind || !kind->isString() || (kind->string() != "codex-app-server" && kind->string() != "claude-code"))
        return std::unexpected(invalid());
    const bool codex = kind->string() == "codex-app-server";
    if (!absolutePath(section->find("command")) || !absolutePath(section->find("cwd")))
        return std::unexpected(invalid());
    for (const auto& [name, value] : config)
        if (name != "kind" && name != "command" && name != "cwd" && !(codex && name == "disabledMcpServers"))
            return std::unexpected(invalid());
    const std::string command = section->find("command")->string();
    const std::string cwd = section->find("cwd")->string();
    if (!codex)
        return configuredWatchDriver{std::make_shared<watchClaude>(command, cwd), Value(std::move(config))};
    static const RE2 name("^[A-Za-z0-9_-]{1,64}$");
    std::vector<std::string> disabled;
    if (const Value* list = section->find("disabledMcpServers")) {
        if (!list->isArray() || list->array().size() > 64) return std::unexpected(invalid());
        std::set<std::string> seen;
        for (const auto& entry : list->array()) {
            if (!entry.isString() || !RE2::FullMatch(entry.string(), name) || !seen.insert(entry.string()).second)
                return std::unexpected(invalid());
            disabled.push_back(entry.string());
        }
    }
    Array names;
    for (const auto& entry : disabled) names.push_back(Value(entry));
    config.insert_or_assign("disabledMcpServers", Value(std::move(names)));
    return configuredWatchDriver{std::make_shared<watchCodex>(command, cwd, disabled, options.env),
                                 Value(std::move(config))};
}

}  // namespace nimbra::native
