// The recovery page: a small state machine per page on the loopback review
// server. A GET shows the page's stage; a POST carries one action the stage
// accepts, calls one method of the recovery service, moves the stage on and
// sends the browser back to the page.
// A code exists only while the answer that shows it is built.
#include "native/recovery/recovery_page.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "identityformat/sign.h"
#include "native/interaction/interaction_browser.h"
#include "native/interaction/interaction_form.h"
#include "native/runtime/runtime.h"
#include "native/runtime/runtime_identity_checks.h"
#include "native/recovery/recovery.h"
#include "native/recovery/recovery_support.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kPathPrefix = "/identity-recovery/";
constexpr auto kPageLife = std::chrono::minutes(10);
constexpr std::size_t kMaxBody = 4096;

constexpr std::string_view kScopeChanged = "本机身份或设备已改变，请重新打开恢复页面。";
constexpr std::string_view kMismatch = "本次操作与页面状态不匹配。";
constexpr std::string_view kBadInput = "输入无效。";
constexpr std::string_view kSaved = "恢复及保存声明已完成；连接需要另行确认。";
constexpr std::string_view kContinue = "恢复尚需继续，请确认是否继续。";

// A text overwritten with zeros when it goes away.
struct wipedText {
    std::string text;
    ~wipedText() { OPENSSL_cleanse(text.data(), text.size()); }
};

void recoveryReply(BrowserResponse& response, int status, std::string body) {
    response.status = status;
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Referrer-Policy", "same-origin");
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.setHeader("Content-Security-Policy",
                       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
                       "frame-ancestors 'none'");
    response.body = std::move(body);
}

// The answer to every form submission the page takes: back to the page, so a
// reload shows the stage again and never repeats the submission (nor a typed code).
void recoveryRedirect(BrowserResponse& response, const std::string& path) {
    recoveryReply(response, 303, {});
    response.setHeader("Location", path);
}

std::string stageOfLabel(std::string_view label) {
    if (label.starts_with("设置")) return "set-save";
    if (label.find("保存") != std::string_view::npos) return "recover-save";
    return "recover-reconcile";
}

// What the page shows for one answer; the code only while it is built.
struct pageData {
    std::string Path;
    std::string Stage;
    std::string Message;
    std::string Code;
    std::vector<recoveryCandidate> Candidates;
};

std::string button(std::string_view path, std::string_view action, std::string_view label,
                   std::string_view fields = {}) {
    return "<form method=\"post\" action=\"" + escapeHTML(path) + "\">" + std::string(fields) +
           "<button type=\"submit\" name=\"action\" value=\"" + escapeHTML(action) + "\">" + escapeHTML(label) +
           "</button></form>\n";
}

// The one page layout, filled under HTML escaping.
Result<std::string> renderPage(const pageData& data) {
    std::string page =
        "<!doctype html>\n<html lang=\"zh-CN\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>澄屿 · 身份恢复</title><style>"
        "body{font-family:system-ui,sans-serif;max-width:40rem;margin:2rem auto;padding:0 1rem;line-height:1.6}"
        ".message{padding:.5rem .75rem;background:#fff6d6;border:1px solid #e6cf7a}"
        ".code{border:2px solid #333;padding:.75rem;font-family:monospace;word-break:break-all;user-select:all}"
        "textarea{box-sizing:border-box;width:100%;font-family:monospace}button{margin-top:.5rem;padding:.4rem 1rem}"
        "</style></head><body>\n<h1>澄屿身份恢复</h1>\n";
    if (!data.Message.empty()) page += "<p class=\"message\" id=\"message\">" + escapeHTML(data.Message) + "</p>\n";
    const std::string& stage = data.Stage;
    if (stage == "no-pending") {
        page += "<p>当前没有可继续的恢复。可以开始恢复身份。</p>\n";
        page += button(data.Path, "start-recovery", "开始恢复身份");
    } else if (stage == "select") {
        page += "<p>请选择要继续的恢复：</p>\n";
        for (const auto& candidate : data.Candidates)
            page += "<p>身份：" + escapeHTML(candidate.Subject) + " · " + escapeHTML(candidate.Label) + " · " +
                    escapeHTML(candidate.When) + "</p>\n" +
                    button(data.Path, "select", "继续此恢复",
                           "<input type=\"hidden\" name=\"selection\" value=\"" + escapeHTML(candidate.ID) + "\">");
    } else if (stage == "set") {
        page += "<p>为当前身份准备新的恢复码。请亲自保存；确认保存后才登记，之前的恢复码将被替换。</p>\n";
        page += button(data.Path, "prepare", "准备恢复码");
    } else if (stage == "recover") {
        page += "<p>仅在本机输入原恢复码。恢复将保留原身份，撤销此服务上原设备与绑定，并生成新的恢复码。"
                "资料恢复和重新连接分别确认。</p>\n";
        page += button(data.Path, "recover", "本人确认恢复此身份",
                       "<label for=\"code\">原恢复码</label><br><textarea id=\"code\" name=\"code\" rows=\"4\" "
                       "required autocomplete=\"off\" autocorrect=\"off\" autocapitalize=\"off\" "
                       "spellcheck=\"false\"></textarea><br>");
    } else if (stage == "set-save" || stage == "recover-save") {
        page += "<p>请在自己的安全位置保存此恢复码。不要发送给助手或其他人。它只显示在本机页面。</p>\n";
        if (!data.Code.empty()) {
            page += "<p class=\"code\" id=\"code\">" + escapeHTML(data.Code) + "</p>\n";
            page += button(data.Path, "saved", "本人已保存此恢复码");
        }
    } else if (stage == "set-retry" || stage == "recover-retry" || stage == "declaration-retry") {
        page += "<p>已核对服务记录，此操作仍需继续。确认后将继续原来的恢复。</p>\n";
        page += button(data.Path, "retry", "本人确认继续");
    } else if (stage == "recover-reconcile") {
        page += "<p>暂时无法确认恢复进度，请稍后再次检查。</p>\n";
        page += button(data.Path, "reconcile", "重新检查");
    } else {
        page += "<p>可关闭此页面。</p>\n";
    }
    page += "</body></html>\n";
    return page;
}

using formFields = std::map<std::string, std::vector<std::string>>;

// Whether the form holds exactly these field names, each with one value.
bool formIs(const formFields& form, std::initializer_list<std::string_view> names) {
    if (form.size() != names.size()) return false;
    for (std::string_view name : names) {
        auto it = form.find(std::string(name));
        if (it == form.end() || it->second.size() != 1) return false;
    }
    return true;
}

// Whether the form is one the page itself posts at some stage: an action the
// page knows with exactly the fields that action takes.
bool pageForm(const formFields& form) {
    const std::string& action = form.at("action").front();
    if (action == "select") return formIs(form, {"action", "selection"});
    if (action == "recover") return formIs(form, {"action", "code"});
    for (std::string_view bare : {"start-recovery", "prepare", "saved", "reconcile", "retry"})
        if (action == bare) return formIs(form, {"action"});
    return false;
}

struct recoveryPageEntry final : recoveryBrowserEntry {
    std::optional<ChoiceScope> scope;
    std::shared_ptr<NativeRecovery> service;
    std::function<std::chrono::system_clock::time_point()> now;
    std::string id;
    std::string message;
    std::vector<recoveryCandidate> candidates;

    // The store's current scope becomes the page's; cleared when it cannot be
    // read, so that the next request is refused.
    bool takeCurrentScope(const Context& ctx) {
        auto current = choiceScope(ctx, service->runtime().store());
        if (!current) {
            scope.reset();
            return false;
        }
        scope = std::move(*current);
        return true;
    }

    void serve(const BrowserRequest& request, BrowserResponse& response, const std::string& origin) override;
    // Performs the accepted action of the stage; false when the stage does not take it.
    bool act(const Context& ctx, formFields& form);
    void reconcile(const Context& ctx);
};

bool recoveryPageEntry::act(const Context& ctx, formFields& form) {
    const std::string action = form.at("action").front();
    if (stage == "no-pending" && action == "start-recovery" && formIs(form, {"action"})) {
        auto fresh = identityformat::RandomUUID();
        if (!fresh) {
            message = "暂时无法开始恢复，请稍后重试。";
            return true;
        }
        id = *fresh;
        stage = "recover";
        return true;
    }
    if (stage == "select" && action == "select" && formIs(form, {"action", "selection"})) {
        const std::string selection = form.at("selection").front();
        auto listed = service->candidates(ctx, *scope);
        if (!listed) {
            message = "暂时无法读取待续恢复，请稍后重试。";
            return true;
        }
        auto found = std::find_if(listed->begin(), listed->end(), [&](const auto& c) { return c.ID == selection; });
        if (found != listed->end()) {
            id = found->ID;
            stage = stageOfLabel(found->Label);
        } else {
            candidates = std::move(*listed);
            if (candidates.empty()) stage = "no-pending";
            message = "该恢复项目已变化，请重新选择。";
        }
        return true;
    }
    if (stage == "set" && action == "prepare" && formIs(form, {"action"})) {
        auto prepared = service->PrepareSet(ctx, scope);
        if (!prepared) {
            message = "无法准备恢复码，当前身份未改变。";
            return true;
        }
        id = recoveryText(*prepared, "operationId");
        stage = "set-save";
        return true;
    }
    if ((stage == "set-save" || stage == "recover-save") && action == "saved" && formIs(form, {"action"})) {
        const bool set = stage == "set-save";
        auto result = set ? service->ConfirmSet(ctx, id, scope) : service->ConfirmNextSaved(ctx, id, scope);
        if (!result) {
            message = set ? "结果暂不明；请再次核对原操作，不会自动重发。"
                          : "保存声明结果暂不明；请再次核对原操作，不会自动重发。";
            return true;
        }
        const std::string state = recoveryText(recoveryMember(*result, "receipt"), "state");
        if (state == "committed") {
            stage = "done";
            message = set ? "恢复码已登记。原身份和资料保持不变。" : std::string(kSaved);
        } else if (state == "requested") {
            stage = set ? "set-retry" : "declaration-retry";
            message = set ? std::string(kContinue) : "保存确认尚需继续，请确认是否继续。";
        } else {
            message = set ? "原操作尚未完成，请稍后核对。" : "保存声明尚未完成，请稍后核对。";
        }
        return true;
    }
    if (stage == "recover" && action == "recover" && formIs(form, {"action", "code"})) {
        // The typed code leaves the form at once and is wiped after use.
        wipedText code{std::move(form.at("code").front())};
        form.erase("code");
        auto [result, failed] = service->recoverReviewedID(ctx, id, code.text, scope);
        if (!result) {
            if (failed && !recoveryText(*failed, "operationId").empty()) {
                stage = "recover-reconcile";
                message = "结果暂不明，请核对原操作；不会自动重发。";
            } else {
                message = "恢复码无效、已用过，或当前服务不可用。";
            }
            return true;
        }
        if (const std::string named = recoveryText(*result, "operationId"); !named.empty()) id = named;
        if (recoveryText(*result, "state") == "registered-awaiting-save-declaration") {
            if (takeCurrentScope(ctx)) {
                stage = "recover-save";
            } else {
                stage = "recover-reconcile";
                message = "设备状态已改变，请重新打开原操作。";
            }
        } else {
            stage = "recover-reconcile";
            message = "原操作尚未完成，请核对回执。";
        }
        return true;
    }
    if (stage == "recover-reconcile" && action == "reconcile" && formIs(form, {"action"})) return true;
    if ((stage == "set-retry" || stage == "recover-retry" || stage == "declaration-retry") && action == "retry" &&
        formIs(form, {"action"})) {
        const std::string from = stage;
        auto result = service->RetryOriginalReviewed(ctx, id, scope);
        if (!result) {
            message = "结果暂不明，请重新核对原操作。";
            stage = from == "set-retry" ? "set-save" : from == "recover-retry" ? "recover-reconcile" : "recover-save";
            return true;
        }
        const std::string state = recoveryText(*result, "state");
        if (from == "recover-retry" && state == "registered-awaiting-save-declaration") {
            if (takeCurrentScope(ctx)) {
                stage = "recover-save";
            } else {
                stage = "recover-reconcile";
                message = "请重新打开原操作。";
            }
        } else if (from == "set-retry") {
            stage = "set-save";
            message = "请核对并完成保存声明。";
        } else if (from == "declaration-retry") {
            stage = "recover-save";
            message = "请核对并完成保存声明。";
        } else {
            stage = "recover-reconcile";
            message = "请继续核对原操作。";
        }
        return true;
    }
    return false;
}

void recoveryPageEntry::reconcile(const Context& ctx) {
    if (stage != "recover-reconcile") return;
    auto result = service->Reconcile(ctx, id);
    if (!result) {
        message = "无法核对原操作，请稍后重试。";
        return;
    }
    const std::string state = recoveryText(*result, "state");
    if (state == "registered-awaiting-save-declaration" || state == "registered") {
        if (!takeCurrentScope(ctx)) {
            message = "请重新打开原操作。";
            return;
        }
        if (state == "registered") {
            stage = "done";
            message = std::string(kSaved);
        } else {
            stage = "recover-save";
        }
    } else if (state == "requested") {
        stage = "recover-retry";
        message = std::string(kContinue);
    } else if (state == "not-dispatched") {
        auto fresh = identityformat::RandomUUID();
        if (!fresh) {
            message = "原操作尚未确认；没有重新提交。";
            return;
        }
        stage = "recover";
        id = *fresh;
        message = "此次恢复尚未提交；可重新输入恢复码。";
    } else {
        message = "原操作尚未确认；没有重新提交。";
    }
}

void recoveryPageEntry::serve(const BrowserRequest& request, BrowserResponse& response, const std::string& origin) {
    if (request.method != "GET" && request.method != "POST") return recoveryReply(response, 405, "Method unavailable");
    if (request.target.find('?') != std::string::npos || request.header("Sec-Fetch-Site") == "cross-site")
        return recoveryReply(response, 403, "本机恢复页面请求无效。");
    std::lock_guard held(mu);
    if (!(now() < expires)) return recoveryReply(response, 404, "本次恢复页面已过期。");
    const Context ctx = Context::background();
    auto current = choiceScope(ctx, service->runtime().store());
    if (!scope || !current || *current != *scope) return recoveryReply(response, 409, std::string(kScopeChanged));
    if (request.method == "POST") {
        std::string type = request.header("Content-Type");
        type = type.substr(0, type.find(';'));
        const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
        while (!type.empty() && space(type.back())) type.pop_back();
        while (!type.empty() && space(type.front())) type.erase(type.begin());
        if (request.header("Origin") != origin || type != "application/x-www-form-urlencoded")
            return recoveryReply(response, 403, "请在本机恢复页面操作。");
        auto read = request.readBody ? request.readBody(kMaxBody + 1) : Result<std::string>(std::string());
        if (!read) return recoveryReply(response, 400, std::string(kBadInput));
        std::optional<formFields> form;
        {
            wipedText body{std::move(*read)};
            if (body.text.size() > kMaxBody) return recoveryReply(response, 400, std::string(kBadInput));
            form = parseForm(body.text);
        }
        struct wipeForm {
            std::optional<formFields>& form;
            ~wipeForm() {
                if (!form) return;
                for (auto& [name, values] : *form)
                    for (auto& value : values) OPENSSL_cleanse(value.data(), value.size());
            }
        } wiped{form};
        if (!form) return recoveryReply(response, 400, std::string(kBadInput));
        auto action = form->find("action");
        if (action == form->end() || action->second.size() != 1)
            return recoveryReply(response, 400, std::string(kBadInput));
        message.clear();
        // A form the page never posts is refused; one the page posts at
        // another stage (a page left open elsewhere, a reload sending it again)
        // changes nothing, and the page then says so above the current stage.
        if (!pageForm(*form)) return recoveryReply(response, 400, std::string(kMismatch));
        if (!act(ctx, *form)) message = std::string(kMismatch);
        return recoveryRedirect(response, request.path);
    }
    reconcile(ctx);

    pageData data{.Path = request.path, .Stage = stage, .Message = message, .Code = {}, .Candidates = candidates};
    struct wipeCode {
        pageData& data;
        ~wipeCode() { OPENSSL_cleanse(data.Code.data(), data.Code.size()); }
    } wipedCode{data};
    if (stage == "set-save" || stage == "recover-save") {
        if (auto code = service->codeForLocalDisplay(ctx, id)) {
            wipedText shown{std::move(*code)};
            data.Code = shown.text;
        } else {
            message = "本机恢复材料暂不可用。";
            data.Message = message;
        }
    }
    auto page = renderPage(data);
    if (!page) return recoveryReply(response, 500, "恢复页面暂不可用。");
    recoveryReply(response, 200, std::move(*page));
}

}  // namespace

Result<Value> recoveryPage(const Context& ctx, BrowserChoices& browser, std::shared_ptr<NativeRecovery> service,
                           std::string_view mode, const std::optional<std::string>& operationId) {
    if ((mode != "set" && mode != "recover" && mode != "resume") || (operationId && mode != "resume") ||
        (operationId && !handoffUUID(Value(*operationId))))
        return recoveryRefusal("identity_recovery_input_invalid");
    const Store& store = service->runtime().store();
    const ChoiceScope scope = TRY(choiceScope(ctx, store));
    if (mode == "set" && scope.Owner.empty()) return recoveryRefusal("local_identity_required");

    auto entry = std::make_shared<recoveryPageEntry>();
    entry->scope = scope;
    entry->service = service;
    std::optional<std::string> resume = operationId;
    if (mode == "set") {
        entry->stage = "set";
    } else if (mode == "recover") {
        entry->stage = "recover";
        entry->id = TRY(identityformat::RandomUUID());
    } else if (!resume) {
        auto listed = TRY(service->candidates(ctx, scope));
        if (listed.empty()) {
            entry->stage = "no-pending";
        } else if (listed.size() == 1) {
            resume = listed.front().ID;
        } else {
            entry->stage = "select";
            entry->candidates = std::move(listed);
        }
    }
    if (resume) {
        std::optional<Value> record;
        TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
            Value read;
            if (TRY(readJSON(connectionRecordPath(directory, recoveryRecordKey(store.endpoint(), *resume)), read)))
                record = std::move(read);
            return {};
        }));
        if (!record || !record->isObject()) return recoveryRefusal("identity_recovery_material_unavailable");
        const std::string kind = recoveryText(*record, "kind");
        const bool registered = recoveryText(*record, "state") == "registered";
        if (kind == "set-recovery") {
            if (recoveryText(*record, "subjectId") != scope.Owner || !recoveryScopeIs(record->find("scope"), scope))
                return recoveryRefusal("native_choice_binding_changed");
            entry->stage = registered ? "done" : "set-save";
        } else if (kind == "recover") {
            const bool switched = recoveryText(*record, "subjectId") == scope.Owner &&
                                  recoveryText(*record, "deviceId") == scope.DeviceID;
            if (!switched && !recoveryScopeIs(record->find("originalScope"), scope))
                return recoveryRefusal("native_choice_binding_changed");
            entry->stage = switched ? (registered ? "done" : "recover-save") : "recover-reconcile";
        } else {
            return recoveryRefusal("identity_recovery_material_unavailable");
        }
        entry->id = *resume;
    }
    const std::string path = TRY(BrowserChoices::pagePath(kPathPrefix));
    entry->now = browser.clock();
    entry->expires = entry->now() + kPageLife;
    const auto expires = entry->expires;
    const std::string address = TRY(browser.addRecoveryPage(path, entry));
    return Value(protocol::Object{
        {"state", "user-choice-needs-browser"},
        {"url", address},
        {"expiresAt",
         std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count()},
        {"reviewSurface", "temporary-local-browser"},
        {"recoveryCodeReturned", false},
        {"sideEffect", false},
    });
}

}  // namespace nimbra::native
