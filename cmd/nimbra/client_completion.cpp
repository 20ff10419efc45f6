// Release preference and installation completion of the installing commands.
#include "cmd/nimbra/client_completion.h"

#include "cmd/nimbra/failure_advice.h"
#include "cmd/nimbra/flags.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "cmd/nimbra/cli.h"
#include "cmd/nimbra/internal.h"
#include "cmd/nimbra/update_version.h"
#include "filepath/filepath.h"
#include "nativebridge/bridge.h"
#include "nativebridge/client.h"
#include "nativebridge/handover.h"
#include "nativebridge/release.h"
#include "nativebridge/sysutil.h"
#include "native/host/host_configuration.h"
#include "native/installation/installation_record.h"

namespace nimbra::cli {

namespace {

// What the receipt of an installation adds while the person has the service
// stopped: hosts get no Nimbra connection until it is started again.
constexpr std::string_view kPausedAdvice =
    "The service is paused: run nimbra service start, or hosts cannot connect to it.";
constexpr std::string_view kPausedLine = "澄屿服务已暂停，宿主暂时无法接入；请先运行 nimbra service start，再重新启动宿主。\n";

std::string failureCode(const fault::Error& e) { return e.coded() ? std::string(e.code()) : "internal_error"; }

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Moves chosen to the executable's directory when id is newer than version.
Result<void> weigh(const std::string& id, const std::string& executable, std::string& chosen, std::string& version) {
    if (id.empty()) return {};
    if (TRY(compareUpdateVersions(id, version)) <= 0) return {};
    if (executable.empty() || executable.front() != '/')
        return std::unexpected(fault::Error("native_release_pointer_unavailable", 409));
    const std::string directory = directoryOf(executable);
    auto package = updatePackageVersion(directory);
    if (!package.status && package.version.empty()) return std::unexpected(std::move(package.status).error());
    struct stat st {};
    if (::stat(executable.c_str(), &st) != 0)
        return std::unexpected(nativebridge::sysError("stat " + executable, errno));
    if (!S_ISREG(st.st_mode) || package.version != id)
        return std::unexpected(fault::Error("native_release_pointer_unavailable", 409));
    chosen = directory;
    version = id;
    return {};
}

bool isTrue(const protocol::OrderedObject& result, std::string_view name) {
    const auto* value = result.find(name);
    return value != nullptr && value->isBool() && value->asBool();
}

std::string textMember(const protocol::Value& result, std::string_view name) {
    const auto* value = result.find(name);
    return value != nullptr && value->isString() ? value->string() : std::string();
}

// What the host's adapter records, in one line of the receipt.
std::string recordedWords(std::string_view host) {
    if (host == "claude-code")
        return "记录内容：钩子记下你的提示、每次工具调用及失败、每轮结束和会话记录中的助手回答；"
               "选入存档的会话另存其消息。\n";
    if (host == "codex")
        return "记录内容：钩子记下你的提示、每次工具调用、每轮结束和会话记录中的助手回答；"
               "选入存档的会话另存其消息。\n";
    if (host == "opencode")
        return "记录内容：插件在 OpenCode 进程内记下你的提示、每次工具调用及失败、每轮结束和助手回答；"
               "选入存档的会话另存其消息。\n";
    if (host == "hermes")
        return "记录内容：nimbra-work 插件通过 Hermes 的插件钩子记下你的提示、每次工具调用及失败、助手回答、"
               "每轮结束和会话结束；选入存档的会话另存其消息。\n";
    if (host == "deepseek-harness")
        return "记录内容：nimbra-work 插件在 DeepSeek Harness 进程内从会话事件记下你的消息、工具结果、助手回答和每轮结束；"
               "选入存档的会话另存其消息。\n";
    return "记录内容：此宿主没有观察钩子，只记录模型用 nimbra_local_work_note 写下的内容。\n";
}

// Which OpenCode the configuration was written for: the version it printed,
// or, when none could be read, the OpenCode 1.x that was assumed.
std::string openCodeLayoutWords(const native::ManagedNativeRecord& record) {
    const std::string where = record.openCodeLayout == "v2" ? "OpenCode 2.x 的配置（opencode.json 的 plugins 列表）"
                                                            : "OpenCode 1.x 的配置（opencode.json 的 plugin 列表）";
    if (record.openCodeVersion.empty()) return "未能读出 OpenCode 的版本，已按 " + where + "写入。\n";
    return "OpenCode 版本：" + record.openCodeVersion + "，已按 " + where + "写入。\n";
}

// Which Hermes profile the configuration was written for: Hermes reads the
// config.yaml of the profile its root's active_profile names.
std::string hermesProfileWords(const std::string& configPath) {
    const std::string profile = filepath::Dir(configPath);
    if (filepath::Base(filepath::Dir(profile)) != "profiles") return "已写入 Hermes 默认配置档的 config.yaml。\n";
    return "已写入 Hermes 配置档 " + filepath::Base(profile) + " 的 config.yaml（Hermes 当前使用的配置档）。\n";
}

// What the receipt sentence leaves open at a terminal: which host, which of
// its files changed, what to do next and what still keeps work from being
// recorded. Read from the installation record the apply step just wrote; a
// record that cannot be read only shortens the receipt.
std::string receiptDetails(const protocol::OrderedObject& result) {
    // Members set from records are raw JSON; read them as the values they encode.
    auto text = protocol::Encode(protocol::Value(result));
    if (!text) return {};
    auto parsed = protocol::Parse(*text);
    if (!parsed || !parsed->isAnyObject()) return {};
    const protocol::Value& r = *parsed;
    for (std::string_view done : {"releaseInstalled", "hostConfigured"}) {
        const auto* value = r.find(done);
        if (value == nullptr || !value->isBool() || !value->asBool()) return {};
    }
    const std::string host = textMember(r, "host");
    std::string label = host;
    for (const auto& entry : native::kHostTable)
        if (entry.id == host) label = std::string(entry.label);
    if (host.empty()) return {};
    auto record = native::readManagedRecord(textMember(r, "recordPath"), host);
    const native::ManagedNativeRecord* managed = record && *record ? &**record : nullptr;
    // A custom host has no name of its own: its configuration file names it.
    const bool custom = host == "custom";
    const std::string customFile = custom && managed != nullptr ? managed->hostConfigPath : std::string();
    std::string lines = "宿主：" + label + "（" + host + "）。\n";
    if (custom) lines = "宿主：自定义宿主（custom）" + (customFile.empty() ? "" : "，配置文件 " + customFile) + "。\n";
    // A repair says what it put back, or that nothing was missing, and
    // names no file as written that it left as it was.
    bool repaired = false;
    if (const auto* restored = r.find("restored"); restored != nullptr && restored->isArray()) {
        repaired = true;
        std::string paths;
        for (const auto& path : restored->array())
            if (path.isString()) paths += (paths.empty() ? "" : "、") + path.string();
        if (paths.empty()) return lines + "检查完毕，宿主的接入文件完好，没有需要恢复的内容。\n";
        lines += "已恢复：" + paths + "\n";
    }
    if (managed != nullptr && !repaired) {
        const auto& written = *managed;
        if (!written.hostConfigPath.empty()) lines += "已写入宿主配置：" + written.hostConfigPath + "\n";
        if (host == "hermes") lines += hermesProfileWords(written.hostConfigPath);
        // Only a hook file this set-up wrote: without node no hook is written.
        const auto* hooksWritten = r.find("hooksConfigured");
        if (!written.hookPath.empty() && written.hookPath != written.hostConfigPath && hooksWritten != nullptr &&
            hooksWritten->isBool() && hooksWritten->asBool())
            lines += "已写入钩子配置：" + written.hookPath + "\n";
        if (!written.skillPath.empty()) lines += "已放入技能：" + written.skillPath + "\n";
        if (!written.managedPluginPath.empty()) lines += "已放入插件：" + written.managedPluginPath + "\n";
        if (host == "opencode") lines += openCodeLayoutWords(written);
    }
    if (auto website = textMember(r, "pendingWebsite"); !website.empty())
        lines += "网站 " + website + " 暂时无法连接，已记下；可连接后再次运行 setup " + website + " 完成连接。\n";
    if (auto help = textMember(r, "hookTrustHelp"); !help.empty()) {
        // What the hooks record once trusted, after what keeps them from it;
        // where to trust them in Chinese (the result's hookTrustHelp keeps the
        // host's own words for a program).
        lines += "宿主尚未信任澄屿的钩子，信任之前不会记录工作：请在 Codex 中输入 /hooks，或在 Codex 桌面版的“设置 > "
                 "Hooks”页面中信任它们。\n";
        lines += recordedWords(host);
    } else if (auto hooks = textMember(r, "hookStatus");
               hooks == "failed" || hooks == "unavailable" || hooks == "node-unavailable") {
        lines += "澄屿的钩子未能配置，工作暂不会被记录。\n";
    } else {
        if (host == "codex" && hooks == "trusted") lines += "Codex 已信任澄屿的钩子，无需再在 /hooks 中信任。\n";
        lines += recordedWords(host);
    }
    if (custom)
        lines += customFile.empty() ? "下一步：重新启动这个宿主，使澄屿接入生效。\n"
                                    : "下一步：重新启动读取 " + customFile + " 的宿主，使澄屿接入生效。\n";
    else
        lines += "下一步：重新启动 " + label + "，使澄屿接入生效。\n";
    return lines;
}

}  // namespace

Result<native::UploadPrivacySelection> installationUploadPrivacy(const std::string& level) {
    native::UploadPrivacySelection selection{.level = level};
    Result<void> selected;
    if (level.empty()) {
        selected = fail("upload_privacy_level_invalid", 400);
    } else if (auto chosen = native::SelectUploadPrivacy(
                   native::NormalizeUploadPrivacy(static_cast<const protocol::Value*>(nullptr)), selection, "");
               !chosen) {
        selected = std::unexpected(std::move(chosen).error());
    }
    if (!selected && selected.error().is("upload_privacy_level_invalid")) {
        // The level as typed, and the four there are.
        const std::string levels[] = {std::string(native::kLevelLocalOnly), std::string(native::kLevelHistoryOverview),
                                      std::string(native::kLevelWorkContent),
                                      std::string(native::kLevelConversationArchive)};
        std::string log = "valid upload privacy levels (--upload-privacy):", human = "可用的上传隐私级别（--upload-privacy）：";
        for (std::size_t i = 0; i < std::size(levels); ++i) {
            log += (i == 0 ? " " : ", ") + levels[i];
            human += (i == 0 ? "" : "、") + levels[i];
        }
        human += "。";
        return std::unexpected(atFault(advised(std::move(selected).error(), std::move(log), std::move(human)), level));
    }
    TRY(std::move(selected));
    return selection;
}

Result<std::string> preferSelectedRelease(const Context& ctx, const std::string& packageDirectory) {
    auto requested = updatePackageVersion(packageDirectory);
    // A directory without a release manifest is no release package (a
    // development build run in place, or a wrong --package-dir).
    if (!requested.status && nativebridge::hasErrno(requested.status.error(), ENOENT))
        return std::unexpected(fault::Error("setup_package_invalid", 409));
    TRY(std::move(requested.status));
    std::string chosen = packageDirectory, version = requested.version;
    if (auto pointer = nativebridge::GetDesiredRelease()) {
        TRY(weigh(pointer->releaseId, pointer->executable, chosen, version));
    } else if (!nativebridge::hasErrno(pointer.error(), ENOENT)) {
        return std::unexpected(std::move(pointer).error());
    }
    if (auto status = nativebridge::Status(ctx)) {
        TRY(weigh(status->releaseId, status->executable, chosen, version));
    } else if (!nativebridge::isPaused(status.error()) && !nativebridge::isUnavailableService(status.error())) {
        return std::unexpected(std::move(status).error());
    }
    return chosen;
}

Result<void> completeManagedInstallation(const Context& ctx, const std::string& command,
                                         std::optional<protocol::OrderedObject> result,
                                         std::optional<fault::Error> failure, bool connect,
                                         const std::string& configurationPath) {
    if (!result) {
        if (failure) return std::unexpected(std::move(*failure));
        return {};
    }
    protocol::OrderedObject& r = *result;
    const protocol::Value* release = r.find("release");
    const std::string* executable = release != nullptr ? release->findString("executable") : nullptr;
    if (!failure && executable != nullptr && isTrue(r, "hostConfigured")) {
        if (auto selected = nativebridge::SelectDesiredRelease(*executable, false); !selected) {
            r.set("serviceReleaseSelected", false);
            failure = std::move(selected).error();
        } else {
            r.set("serviceReleaseSelected", nativebridge::sameReleaseExecutable(selected->pointer.executable, *executable));
            r.set("serviceReleaseChanged", selected->changed);
            r.set("installedService", TRY(protocol::ToOrderedValue(selected->pointer)));
            if (auto status = nativebridge::Status(ctx); !status) {
                if (nativebridge::isPaused(status.error()) || nativebridge::isUnavailableService(status.error())) {
                    r.set("serviceAdoption", "not-running");
                    if (nativebridge::isPaused(status.error())) {
                        // The person stopped the service: no host starts it again, so the
                        // receipt must not read as ready to use.
                        r.set("servicePaused", true);
                        r.set("nextAction", std::string(kPausedAdvice));
                    }
                } else {
                    r.set("serviceAdoption", "unknown");
                    failure = std::move(status).error();
                }
            } else {
                r.set("service", TRY(protocol::ToOrderedValue(*status)));
                if (status->switchState == "restart-required") {
                    auto handover = nativebridge::HandoverLocked(ctx);
                    if (!handover.error) {
                        r.set("service", TRY(protocol::ToOrderedValue(handover.info)));
                        r.set("serviceAdoption", "current");
                    } else {
                        r.set("serviceAdoption", "pending");
                        r.set("serviceAdoptionError", failureCode(*handover.error));
                        failure = std::move(handover.error);
                    }
                } else if (status->switchState == "current") {
                    r.set("serviceAdoption", "current");
                } else {
                    r.set("serviceAdoption", "pending");
                    failure = fault::Error("native_release_pointer_unavailable", 409);
                }
            }
        }
    }
    if (!failure && connect && isTrue(r, "releaseInstalled") && isTrue(r, "hostConfigured")) {
        r.set("serviceConnection", "pending");
        auto connected = [&]() -> Result<protocol::Value> {
            TRY(nativebridge::EnsureLocked(ctx, nativebridge::Options{.explicitStart = true}));
            return nativebridge::ConnectService(ctx, nativebridge::Profile{.configurationPath = configurationPath});
        }();
        if (connected) {
            r.set("serviceConnection", "ready");
            r.set("connection", std::move(*connected));
        } else {
            r.set("serviceConnectionError", failureCode(connected.error()));
            failure = std::move(connected).error();
        }
    }
    if (command == "setup" || command == "install") setupHeading(stdout, "安装回执");
    if (outputSettings().human && failure) {
        const auto* connection = r.find("serviceConnection");
        const auto* adoption = r.find("serviceAdoption");
        const bool installed = isTrue(r, "releaseInstalled") && isTrue(r, "hostConfigured");
        std::string line = "澄屿安装未完成。";
        if (installed && connection != nullptr && connection->isString() && connection->string() == "pending")
            line = "澄屿已安装，暂未连接服务。";
        else if (installed && adoption != nullptr && adoption->isString() && adoption->string() == "pending")
            line = "澄屿已安装，服务尚未完成切换。";
        TRY(writeStandardOutput(line + "\n"));
    } else {
        const std::string details = outputSettings().human ? receiptDetails(r) : std::string();
        const bool paused = isTrue(r, "servicePaused");
        TRY(printValue(protocol::Value(std::move(r))));
        if (!details.empty()) TRY(writeStandardOutput(details));
        if (outputSettings().human && paused) TRY(writeStandardOutput(std::string(kPausedLine)));
    }
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

}  // namespace nimbra::cli
