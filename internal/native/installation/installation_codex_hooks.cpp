// The Codex hook trust dialogue: opening it, the hook look-up, adoption,
// clearing, and the outcome members of apply and uninstall.
#include "native/installation/installation_codex_hooks.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <climits>
#include <set>

#include "filepath/filepath.h"
#include "native/config/child_environment.h"
#include "native/host/host_command.h"

namespace nimbra::native {

namespace {

fault::Error plain(std::string code) { return fault::Error::plain(std::move(code)); }

struct CodexEvent {
    std::string_view listed;  // as Codex lists it
    std::string_view group;   // as the hook file names it
};
constexpr std::array<CodexEvent, 3> kCodexEvents = {{
    {"userPromptSubmit", "UserPromptSubmit"},
    {"postToolUse", "PostToolUse"},
    {"stop", "Stop"},
}};

const CodexEvent* codexEvent(std::string_view listed) {
    for (const auto& event : kCodexEvents)
        if (event.listed == listed) return &event;
    return nullptr;
}

std::string textOf(const protocol::Value* value) { return value && value->isString() ? value->string() : std::string(); }
bool isTrue(const protocol::Value* value) { return value && value->isBool() && value->asBool(); }
bool isFalse(const protocol::Value* value) { return value && value->isBool() && !value->asBool(); }
// A member that is absent or null: Codex writes `"profile":null` for a layer
// without a profile.
bool none(const protocol::Value* value) { return value == nullptr || value->isNull(); }
const protocol::Array* arrayOf(const protocol::Value* value) { return value && value->isArray() ? &value->array() : nullptr; }

// The command of the single handler of the event's group, or none.
const protocol::Value* groupCommand(const protocol::Value& group, std::string_view event) {
    const protocol::Value* events = group.find("hooks") ? &group : group.find(event);
    if (events == nullptr) return nullptr;
    const protocol::Array* handlers = arrayOf(events->find("hooks"));
    if (handlers == nullptr || handlers->size() != 1) return nullptr;
    return (*handlers)[0].find("command");
}

// Whether a listed hook is the system's hook for its event.
bool systemHook(const protocol::Value& hook, const std::string& hookPath, const protocol::Value& group) {
    const CodexEvent* event = codexEvent(textOf(hook.find("eventName")));
    if (event == nullptr) return false;
    if (textOf(hook.find("source")) != "user" || textOf(hook.find("handlerType")) != "command") return false;
    if (!isFalse(hook.find("isManaged"))) return false;
    if (!installationSamePath(textOf(hook.find("sourcePath")), hookPath)) return false;
    const protocol::Value* wanted = groupCommand(group, event->group);
    const protocol::Value* listed = hook.find("command");
    return wanted != nullptr && listed != nullptr && *wanted == *listed;
}

// The entries of a hooks/list result that describe the working directory.
std::vector<const protocol::Value*> entriesFor(const protocol::Value& result, const std::string& cwd) {
    std::vector<const protocol::Value*> entries;
    if (const protocol::Array* data = arrayOf(result.find("data")))
        for (const auto& entry : *data)
            if (entry.isAnyObject() && installationSamePath(textOf(entry.find("cwd")), cwd)) entries.push_back(&entry);
    return entries;
}

bool hasErrors(const protocol::Value& entry) {
    const protocol::Array* errors = arrayOf(entry.find("errors"));
    return errors != nullptr && !errors->empty();
}

// The environment of the child: childEnvironment(), without CODEX_HOME in any
// letter case, then CODEX_HOME naming the hook file's directory.
std::vector<std::string> dialogueEnvironment(const std::string& codexHome) {
    std::vector<std::string> env;
    for (const std::string& entry : childEnvironment()) {
        std::string_view text(entry);
        auto eq = text.find('=');
        if (eq != std::string_view::npos) {
            std::string name(text.substr(0, eq));
            for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (name == "CODEX_HOME") continue;
        }
        env.emplace_back(text);
    }
    env.push_back("CODEX_HOME=" + codexHome);
    return env;
}

// The hook key as a quoted segment of a key path: a JSON string with <, >
// and & escaped as well.
std::string quotedKey(std::string_view key) {
    std::string json;
    protocol::appendQuoted(json, key);
    std::string out;
    for (char c : json) {
        if (c == '<') out += "\\u003c";
        else if (c == '>') out += "\\u003e";
        else if (c == '&') out += "\\u0026";
        else out += c;
    }
    return out;
}

}  // namespace

CodexHookDialogue::CodexHookDialogue(const Context& parent, WatchRPC::Options options, std::string cwd)
    : ctx_(parent.child()), cwd_(std::move(cwd)) {
    client_ = std::make_unique<WatchRPC>(std::move(options));
    Context limited = ctx_;
    timer_ = std::thread([limited] {
        if (!limited.waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kCodexDialogueLimit)))
            limited.cancel();
    });
}

CodexHookDialogue::~CodexHookDialogue() { close(); }

void CodexHookDialogue::close() {
    if (closed_) return;
    closed_ = true;
    ctx_.cancel();
    if (timer_.joinable()) timer_.join();
    (void)client_->close(Context::background());
}

Result<protocol::Value> CodexHookDialogue::request(std::string_view method, protocol::Value params) {
    return client_->request(ctx_, method, std::move(params));
}

Result<std::unique_ptr<CodexHookDialogue>> codexHooksRPC(const Context& ctx, const std::string& command,
                                                         const std::string& hookPath) {
    char buffer[PATH_MAX];
    const char* cwd = ::getcwd(buffer, sizeof buffer);
    if (cwd == nullptr || cwd[0] != '/' || !hookPath.starts_with('/'))
        return std::unexpected(plain("host_context_unavailable"));
    auto program = TRY(resolveHostCommand("codex", command));
    const std::string codexHome = filepath::Dir(hookPath);

    WatchRPC::Options options;
    options.command = program.program;
    options.args = program.leadingArgs;
    options.args.push_back("app-server");
    options.cwd = cwd;
    options.env = dialogueEnvironment(codexHome);
    std::unique_ptr<CodexHookDialogue> dialogue(new CodexHookDialogue(ctx, std::move(options), cwd));

    protocol::Object clientInfo;
    clientInfo["name"] = protocol::Value("nimbra_install");
    clientInfo["version"] = protocol::Value("1");
    protocol::Object params;
    params["clientInfo"] = protocol::Value(std::move(clientInfo));
    auto initialized = dialogue->request("initialize", protocol::Value(std::move(params)));
    if (!initialized || !initialized->findString("codexHome") ||
        !installationSamePath(*initialized->findString("codexHome"), codexHome)) {
        dialogue->close();
        return std::unexpected(plain("codex_home_unavailable"));
    }
    protocol::Object notification;
    notification["method"] = protocol::Value("initialized");
    notification["params"] = protocol::Value(protocol::Object{});
    if (auto sent = dialogue->client_->send(protocol::Value(std::move(notification))); !sent) {
        dialogue->close();
        return std::unexpected(sent.error());
    }
    return dialogue;
}

CodexHookMatch codexHookLookup(CodexHookDialogue& dialogue, const std::string& hookPath, const protocol::Value& group) {
    protocol::Object params;
    params["cwds"] = protocol::Value(protocol::Array{protocol::Value(dialogue.cwd())});
    auto listed = dialogue.request("hooks/list", protocol::Value(std::move(params)));
    if (!listed) return {{}, {"unavailable", listed.error()}};
    CodexHookMatch match;
    for (const protocol::Value* entry : entriesFor(*listed, dialogue.cwd())) {
        if (hasErrors(*entry)) return {{}, {"unavailable", plain("codex_hooks_list_failed")}};
        const protocol::Array* hooks = arrayOf(entry->find("hooks"));
        if (hooks == nullptr) continue;
        for (const auto& hook : *hooks) {
            if (!hook.isAnyObject() || !systemHook(hook, hookPath, group)) continue;
            std::string event = textOf(hook.find("eventName"));
            if (match.hooks.contains(event) || textOf(hook.find("key")).empty() ||
                textOf(hook.find("currentHash")).empty())
                return {{}, {"unavailable", plain("codex_hook_match_ambiguous")}};
            match.hooks[event] = hook;
        }
    }
    if (match.hooks.size() != kCodexEvents.size()) return {{}, {"unavailable", plain("codex_hook_match_incomplete")}};
    for (const auto& [event, hook] : match.hooks)
        if (!isTrue(hook.find("enabled"))) {
            match.outcome.status = "disabled-by-host";
            return match;
        }
    match.outcome.status = "available";
    return match;
}

CodexHookOutcome adoptCodexHooks(const Context& ctx, const std::string& command, const std::string& hookPath,
                                 const protocol::Value& group, const std::vector<ManagedCodexHookTrust>& prior,
                                 std::vector<ManagedCodexHookTrust>& tracked) {
    auto opened = codexHooksRPC(ctx, command, hookPath);
    if (!opened) return {"unavailable", opened.error()};
    CodexHookDialogue& dialogue = **opened;

    protocol::Object readParams;
    readParams["cwd"] = protocol::Value(dialogue.cwd());
    readParams["includeLayers"] = protocol::Value(false);
    auto config = dialogue.request("config/read", protocol::Value(std::move(readParams)));
    if (!config) return {"unavailable", config.error()};
    const protocol::Value* features = config->find("config") ? config->find("config")->find("features") : nullptr;
    if (features && isFalse(features->find("hooks"))) return {"disabled-by-host", std::nullopt};

    auto first = codexHookLookup(dialogue, hookPath, group);
    if (first.outcome.status != "available") return first.outcome;

    std::map<std::string, std::string> hashes;  // key -> current hash
    protocol::Object updates;
    for (const auto& event : kCodexEvents) {
        const protocol::Value& hook = first.hooks.at(std::string(event.listed));
        std::string key = textOf(hook.find("key"));
        std::string hash = textOf(hook.find("currentHash"));
        if (hashes.contains(key)) return {"unavailable", plain("codex_hook_match_ambiguous")};
        hashes[key] = hash;
        std::string trust = textOf(hook.find("trustStatus"));
        if (trust == "trusted") continue;
        if (trust != "untrusted" && trust != "modified") return {"requires-host-trust", std::nullopt};
        protocol::Object value;
        value["trusted_hash"] = protocol::Value(hash);
        updates[key] = protocol::Value(std::move(value));
    }

    std::set<std::string> updated;
    if (!updates.empty()) {
        for (const auto& [key, value] : updates) updated.insert(key);
        protocol::Object edit;
        edit["keyPath"] = protocol::Value("hooks.state");
        edit["value"] = protocol::Value(std::move(updates));
        edit["mergeStrategy"] = protocol::Value("upsert");
        protocol::Object params;
        params["filePath"] = protocol::Value(nullptr);
        params["expectedVersion"] = protocol::Value(nullptr);
        params["edits"] = protocol::Value(protocol::Array{protocol::Value(std::move(edit))});
        params["reloadUserConfig"] = protocol::Value(true);
        auto written = dialogue.request("config/batchWrite", protocol::Value(std::move(params)));
        if (!written) return {"requires-host-trust", written.error()};
        for (const auto& event : kCodexEvents) {
            const protocol::Value& hook = first.hooks.at(std::string(event.listed));
            std::string key = textOf(hook.find("key"));
            if (updated.contains(key))
                tracked.push_back({key, hashes[key], std::string(event.listed)});
        }
    }

    auto second = codexHookLookup(dialogue, hookPath, group);
    if (second.outcome.status != "available") return second.outcome;
    for (const auto& [event, hook] : second.hooks) {
        std::string key = textOf(hook.find("key"));
        auto remembered = hashes.find(key);
        if (textOf(hook.find("trustStatus")) != "trusted" || remembered == hashes.end() ||
            remembered->second != textOf(hook.find("currentHash")))
            return {"requires-host-trust", std::nullopt};
    }
    for (const auto& event : kCodexEvents) {
        const protocol::Value& hook = second.hooks.at(std::string(event.listed));
        std::string key = textOf(hook.find("key"));
        if (updated.contains(key)) continue;
        for (const auto& entry : prior)
            if (entry.key == key && entry.currentHash == textOf(hook.find("currentHash")) &&
                entry.eventName == event.listed)
                tracked.push_back(entry);
    }
    return {"trusted", std::nullopt};
}

CodexHookClearing clearCodexHookTrust(const Context& ctx, const std::string& command,
                                      const ManagedNativeRecord* record) {
    if (record == nullptr || record->codexHookTrust.empty()) return {};
    const auto& recorded = record->codexHookTrust;
    auto opened = codexHooksRPC(ctx, command, record->hookPath);
    if (!opened) return {recorded, opened.error()};
    CodexHookDialogue& dialogue = **opened;
    const protocol::Value group = record->hookGroup.value_or(protocol::Value());

    protocol::Object listParams;
    listParams["cwds"] = protocol::Value(protocol::Array{protocol::Value(dialogue.cwd())});
    auto listed = dialogue.request("hooks/list", protocol::Value(std::move(listParams)));
    if (!listed) return {recorded, listed.error()};
    std::vector<bool> present(recorded.size(), false);
    for (const protocol::Value* entry : entriesFor(*listed, dialogue.cwd())) {
        if (hasErrors(*entry)) return {recorded, plain("codex_hooks_list_failed")};
        const protocol::Array* hooks = arrayOf(entry->find("hooks"));
        if (hooks == nullptr) continue;
        for (const auto& hook : *hooks) {
            if (!hook.isAnyObject() || !systemHook(hook, record->hookPath, group) || !isTrue(hook.find("enabled")))
                continue;
            for (std::size_t i = 0; i < recorded.size(); ++i)
                if (recorded[i].key == textOf(hook.find("key")) && recorded[i].eventName == textOf(hook.find("eventName")) &&
                    recorded[i].currentHash == textOf(hook.find("currentHash")))
                    present[i] = true;
        }
    }

    protocol::Object readParams;
    readParams["cwd"] = protocol::Value(dialogue.cwd());
    readParams["includeLayers"] = protocol::Value(true);
    auto config = dialogue.request("config/read", protocol::Value(std::move(readParams)));
    if (!config) return {recorded, config.error()};
    const std::string configFile = filepath::Dir(record->hookPath) + "/config.toml";
    const protocol::Value* user = nullptr;
    if (const protocol::Array* layers = arrayOf(config->find("layers"))) {
        for (const auto& layer : *layers) {
            const protocol::Value* name = layer.find("name");
            if (name == nullptr || textOf(name->find("type")) != "user" || !none(name->find("profile")) ||
                !none(layer.find("disabledReason")) || !installationSamePath(textOf(name->find("file")), configFile))
                continue;
            if (user != nullptr) return {recorded, plain("codex_user_layer_ambiguous")};
            user = &layer;
        }
    }
    if (user == nullptr || textOf(user->find("version")).empty())
        return {recorded, plain("codex_user_layer_unavailable")};

    const protocol::Value* state = user->find("config");
    for (const char* member : {"hooks", "state"}) state = state ? state->find(member) : nullptr;
    protocol::Array edits;
    std::vector<bool> withdrawn(recorded.size(), false);
    for (std::size_t i = 0; i < recorded.size(); ++i) {
        if (!present[i]) continue;
        const protocol::Value* trust = state ? state->find(recorded[i].key) : nullptr;
        const protocol::Value* hash = trust && trust->isAnyObject() ? trust->find("trusted_hash") : nullptr;
        if (hash == nullptr) {
            withdrawn[i] = true;
        } else if (textOf(hash) == recorded[i].currentHash && hash->isString() && !isFalse(trust->find("enabled"))) {
            protocol::Object edit;
            edit["keyPath"] = protocol::Value("hooks.state." + quotedKey(recorded[i].key) + ".trusted_hash");
            edit["value"] = protocol::Value(nullptr);
            edit["mergeStrategy"] = protocol::Value("replace");
            edits.push_back(protocol::Value(std::move(edit)));
            withdrawn[i] = true;
        }
    }
    if (!edits.empty()) {
        protocol::Object params;
        params["edits"] = protocol::Value(std::move(edits));
        params["filePath"] = protocol::Value(configFile);
        params["expectedVersion"] = protocol::Value(textOf(user->find("version")));
        params["reloadUserConfig"] = protocol::Value(true);
        auto written = dialogue.request("config/batchWrite", protocol::Value(std::move(params)));
        if (!written) return {recorded, written.error()};
    }
    CodexHookClearing result;
    for (std::size_t i = 0; i < recorded.size(); ++i)
        if (!withdrawn[i]) result.remaining.push_back(recorded[i]);
    if (!result.remaining.empty()) result.error = plain("codex_owned_trust_retained");
    return result;
}

CodexHookTrustApplied applyCodexHookTrust(const Context& ctx, const std::string& hostExecutable,
                                          const std::string& hookPath, const protocol::Value& group,
                                          const std::vector<ManagedCodexHookTrust>& earlier) {
    std::vector<ManagedCodexHookTrust> tracked;
    auto outcome = adoptCodexHooks(ctx, hostExecutable, hookPath, group, earlier, tracked);
    CodexHookTrustApplied applied;
    applied.hookStatus = outcome.status;
    if (outcome.status != "trusted") applied.hookTrustHelp = std::string(kCodexHookTrustHelp);
    if (outcome.error) applied.hookError = "codex_hook_trust_unavailable";
    applied.entries = earlier;
    if (outcome.status == "trusted" || !tracked.empty()) {
        std::set<std::string> keys;
        for (const auto& entry : tracked) keys.insert(entry.key);
        applied.entries = tracked;
        for (const auto& entry : earlier)
            if (!keys.contains(entry.key)) applied.entries.push_back(entry);
        applied.recordEntries = true;
    }
    return applied;
}

CodexHookTrustCleanup cleanupCodexHookTrust(const Context& ctx, const std::string& hostExecutable,
                                            const ManagedNativeRecord& prior, bool hooksReady,
                                            const std::optional<protocol::Value>& newGroup) {
    CodexHookTrustCleanup cleanup;
    cleanup.remaining = prior.codexHookTrust;
    if (prior.host != "codex" || prior.codexHookTrust.empty()) return cleanup;
    const bool sameGroup = hooksReady && newGroup && prior.hookGroup && protocol::JSONEqual(*newGroup, *prior.hookGroup);
    if (sameGroup) return cleanup;
    auto cleared = clearCodexHookTrust(ctx, hostExecutable, &prior);
    cleanup.remaining = std::move(cleared.remaining);
    cleanup.hookTrustCleanup = cleared.error || !cleanup.remaining.empty() ? "retained" : "removed";
    return cleanup;
}

}  // namespace nimbra::native
