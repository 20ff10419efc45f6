// Command output: the process-wide output settings, the one result printer and
// the Chinese sentences that stand for a result at a terminal.
#include <cstdio>

#include "cmd/nimbra/cli.h"
#include "cmd/nimbra/failure_advice.h"
#include "cmd/nimbra/internal.h"
#include "nativebridge/client.h"

namespace nimbra::cli {

namespace {

OutputSettings settings;

constexpr std::string_view kUnconfirmed = "结果尚未确认。";

// A member counts only with the expected type; anything else reads as absent.
const protocol::Value* member(const protocol::Value& map, std::string_view key) {
    const protocol::Value* v = map.find(key);
    return v != nullptr && !v->isNull() ? v : nullptr;
}
bool isTrue(const protocol::Value& map, std::string_view key) {
    const protocol::Value* v = member(map, key);
    return v != nullptr && v->isBool() && v->asBool();
}
bool isFalse(const protocol::Value& map, std::string_view key) {
    const protocol::Value* v = member(map, key);
    return v != nullptr && v->isBool() && !v->asBool();
}
std::string text(const protocol::Value& map, std::string_view key) {
    const protocol::Value* v = member(map, key);
    return v != nullptr && v->isString() ? v->string() : std::string();
}

// " 运行版本：<id>。", or nothing for an empty id.
std::string versionSuffix(const std::string& releaseId) {
    return releaseId.empty() ? std::string() : " 运行版本：" + releaseId + "。";
}
// The release id of the service status record held under "service".
std::string serviceRelease(const protocol::Value& map) {
    const protocol::Value* service = member(map, "service");
    return service != nullptr && service->isAnyObject() ? text(*service, "releaseId") : std::string();
}

std::string hostSelection(const protocol::Value& map) {
    const protocol::Value* hosts = member(map, "detectedHosts");
    if (hosts == nullptr || !hosts->isArray() || hosts->array().empty()) return "请选择当前宿主。";
    std::string joined;
    for (const auto& host : hosts->array()) {
        if (!host.isString()) return "请选择当前宿主。";
        if (!joined.empty()) joined += "、";
        joined += host.string();
    }
    return "检测到多个宿主，请选择当前宿主：" + joined + "。";
}

std::string serviceSentence(const protocol::Value& map) {
    std::string sentence;
    if (member(map, "handoverError") != nullptr) {
        sentence = "服务尚未完成切换。";
        std::string code = text(map, "handoverError");
        if (code == "native_handover_legacy_unsupported" || code == "native_handover_legacy_connection") {
            sentence += " 请完成当前工作后停止并重新启动服务；现有连接会关闭。";
        } else if (code == "native_handover_waiting_choice") {
            sentence += " 请先完成当前选择，再重试。";
        }
    } else {
        const protocol::Value* running = member(map, "running");
        if (running == nullptr || !running->isBool()) {
            sentence = kUnconfirmed;
        } else {
            // A service the person stopped is said to be stopped, not merely
            // absent: it starts again only when asked.
            const protocol::Value* paused = member(map, "paused");
            const bool stopped = paused != nullptr && paused->isBool() && paused->asBool();
            sentence = running->asBool() ? "澄屿服务正在运行。" : stopped ? "澄屿服务已停止。" : "澄屿服务未运行。";
        }
    }
    return sentence + versionSuffix(serviceRelease(map));
}

std::string installedSentence(const protocol::Value& map) {
    std::string connection = text(map, "serviceConnection");
    std::string sentence;
    if (connection == "ready") {
        sentence = "澄屿客户端已安装，当前身份已连接所选服务。";
    } else if (connection == "pending") {
        sentence = "澄屿已安装，暂未连接服务。";
    } else {
        sentence = "澄屿客户端和当前宿主的接入配置已准备。";
    }
    const protocol::Value* release = member(map, "release");
    if (release != nullptr && release->isAnyObject()) {
        std::string id = text(*release, "releaseId");
        if (!id.empty()) sentence += " 客户端版本：" + id + "。";
    }
    if (isFalse(map, "serviceReleaseSelected")) sentence += " 已沿用原先选定的共享服务版本。";
    return sentence;
}

std::string mapSentence(const protocol::Value& map) {
    const OutputSettings& out = settings;
    if (isTrue(map, "requiresHostSelection")) return hostSelection(map);
    if (const protocol::Value* state = member(map, "updateState"); state != nullptr && state->isString())
        return humanUpdateState(state->string(), map);
    if (out.action == "service") return serviceSentence(map);
    if (out.action == "uninstall") {
        if (out.dryRun && text(map, "action") == "uninstall") return "已完成移除检查，尚未应用更改。";
        if (isFalse(map, "hostConfigured")) {
            std::string sentence = "已移除当前宿主的澄屿接入。";
            if (isTrue(map, "dataPreserved")) sentence += " 本地资料已保留。";
            return sentence;
        }
    }
    if ((out.action == "setup" || out.action == "install" || out.action == "repair") &&
        isTrue(map, "releaseInstalled") && isTrue(map, "hostConfigured"))
        return installedSentence(map);
    if (member(map, "recoveryJournal") != nullptr) return "操作未完成，需要处理上次操作的恢复记录。";
    return std::string(kUnconfirmed);
}

// Raw JSON members read as the values they encode.
protocol::Value plain(const protocol::Value& value) {
    auto text = protocol::Encode(value);
    if (!text) return nullptr;
    auto parsed = protocol::Parse(*text);
    return parsed ? std::move(*parsed) : protocol::Value(nullptr);
}

}  // namespace

const OutputSettings& outputSettings() {
    return settings;
}
OutputSettings& mutableOutputSettings() {
    return settings;
}

std::string humanUpdateState(std::string_view state, const protocol::Value& result) {
    std::string sentence;
    if (state == "preview") {
        const protocol::Value* upgrade = member(result, "upgradeAvailable");
        if (upgrade == nullptr || !upgrade->isBool()) {
            sentence = "更新结果尚未确认。";
        } else if (isTrue(result, "localPackageCheckRequired")) {
            sentence = "版本相同；应用时将检查并安装所选包。";
        } else if (upgrade->asBool()) {
            sentence = "发现可用更新，尚未应用。";
        } else {
            sentence = "所检查的版本没有比已安装版本更新。";
        }
    } else if (state == "activated") {
        sentence = "客户端已切换到所检查的版本。";
    } else if (state == "up_to_date") {
        sentence = "所检查的版本已安装并运行。";
    } else if (state == "installed_not_running") {
        sentence = "所检查的版本已安装，服务尚未运行。";
    } else if (state == "activation_pending") {
        sentence = "所检查的版本已安装，尚未完成切换。";
        std::string reason = text(result, "reason");
        if (reason == "native_handover_legacy_unsupported" || reason == "native_handover_legacy_connection")
            sentence += " 请完成当前工作、关闭旧宿主连接后，使用 update --restart-legacy 再次更新。";
    } else if (state == "check_failed" || state == "selection_failed" || state == "downgrade_blocked" ||
               state == "installation_failed" || state == "package_version_mismatch" ||
               state == "download_or_verification_failed") {
        sentence = "澄屿更新未完成。";
        if (text(result, "reason") == "native_update_source_missing")
            sentence += " 此版本没有配置更新来源，无法从网站更新；可使用 update --package-dir 指定发布包更新。";
    } else {
        sentence = "更新结果尚未确认。";
    }
    std::string running = text(result, "runningVersion");
    if (!running.empty()) sentence += " 当前运行版本：" + running + "。";
    return sentence;
}

std::string humanSentence(const HumanValue& value) {
    if (const auto* plan = std::get_if<InstallationPlanView>(&value)) {
        std::string sentence = "已完成安装检查，尚未应用更改。";
        if (plan->pendingRecovery) sentence += " 发现需要恢复的上次安装操作。";
        return sentence;
    }
    if (const auto* info = std::get_if<nativebridge::Info>(&value)) {
        if (settings.action == "service" && !info->instanceId.empty())
            return "澄屿服务正在运行。" + versionSuffix(info->releaseId);
        return std::string(kUnconfirmed);
    }
    if (const auto* result = std::get_if<protocol::Value>(&value)) {
        protocol::Value map = plain(*result);
        if (map.isAnyObject()) return mapSentence(map);
    }
    return std::string(kUnconfirmed);
}

Result<void> printHumanValue(const HumanValue& value) {
    return writeStandardOutput(humanSentence(value) + "\n");
}

Result<void> printValue(const protocol::Value& value) {
    if (settings.human) return printHumanValue(value.isNull() ? HumanValue{} : HumanValue{value});
    auto text = TRY(protocol::Encode(value));
    text += '\n';
    return writeStandardOutput(text);
}

Result<void> printValue(const nativebridge::Info& info) {
    if (settings.human) return printHumanValue(info);
    auto text = TRY(protocol::Encode(info));
    text += '\n';
    return writeStandardOutput(text);
}

Result<void> printHumanStatus(const Context& ctx, const protocol::Value* identity, bool recovery) {
    std::string lines;
    if (recovery) {
        lines = "本机身份状态需要恢复后确认。";
    } else if (identity == nullptr || !identity->isAnyObject()) {
        lines = "尚未发现本机身份。";
    } else if (std::string id = text(*identity, "id"); !id.empty()) {
        lines = "本机澄屿 ID：" + id + "。";
    } else {
        lines = "已发现本机身份。";
    }
    lines += '\n';
    auto status = nativebridge::Status(ctx);
    if (status) {
        lines += "本机服务正在运行。" + versionSuffix(status->releaseId);
    } else if (nativebridge::isPaused(status.error())) {
        lines += "本机服务已停止。";
    } else if (nativebridge::isUnavailableService(status.error())) {
        lines += "未检测到可用的本机服务。";
        // Set up but not started yet: the service starts with the host.
        std::string hosts;
        for (const std::string& label : setUpHostLabels()) hosts += (hosts.empty() ? "" : "、") + label;
        if (!hosts.empty()) lines += "已接入的宿主（" + hosts + "）启动澄屿时，服务会随之启动。";
    } else {
        lines += "本机服务状态暂不可用。";
    }
    lines += '\n';
    return writeStandardOutput(lines);
}

Result<void> writeStandardOutput(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return failPlain("write standard output failed");
    return {};
}

}  // namespace nimbra::cli
