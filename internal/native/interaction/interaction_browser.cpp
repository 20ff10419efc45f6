// The loopback review page: review entries, the person's allow or cancel, the
// operation run once in the background, and the page, status and download
// answers of the HTTP server.
#include "native/interaction/interaction_browser.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <map>
#include <thread>
#include <vector>

#include "identity/sign.h"
#include "native/choice/choice_copy.h"
#include "native/connection/connection.h"
#include "native/identity/identity_context.h"
#include "native/interaction/interaction_form.h"
#include "native/store/native_record.h"
#include "native/upload/upload_privacy.h"

namespace nimbra::native {

namespace {

using namespace std::chrono_literals;
using protocol::Object;
using protocol::Value;
using TimePoint = std::chrono::system_clock::time_point;

constexpr auto kReviewLifetime = 300s;
constexpr auto kExecutionLimit = 120s;
constexpr auto kApprovalPoll = 2s;
constexpr std::size_t kBodyReadLimit = 201;
constexpr std::size_t kBodyMaxBytes = 200;
constexpr std::string_view kReviewPrefix = "/review/";
constexpr std::string_view kAccountConnect = "nimbra_native_account_connect";
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
constexpr std::string_view kPolicy =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

constexpr std::string_view kHostMismatch = "本机审阅地址不匹配。";
constexpr std::string_view kNotFound = "本次审阅不存在或已过期。请返回原宿主查询当前状态。";
constexpr std::string_view kCrossSite = "拒绝跨站提交。";
constexpr std::string_view kUseLocalPage = "请在本机审阅页面操作。";
constexpr std::string_view kTooLong = "提交过长。";
constexpr std::string_view kInvalidChoice = "选择无效。";
constexpr std::string_view kScopeChanged = "本次身份或设备范围已变化。请返回原宿主重新核对。";
constexpr std::string_view kMethodUnavailable = "Method unavailable";

// One review.
struct interactionBrowserEntry {
    std::string key;
    BrowserChoiceInput input;
    std::string state;
    TimePoint expires;
    std::string exact;
    bool running = false;
    std::optional<Value> result;
    std::optional<fault::Error> err;
    bool completed = false;
    bool acted = false;  // the operation itself ran (not refused before it)
    std::optional<Context> ctx;
    choiceAction run;
    std::function<void()> cancel;
};
using Entry = std::shared_ptr<interactionBrowserEntry>;

int64_t unixMillis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A child of parent that is cancelled after limit; cancelling it ends the timer.
Context withTimeLimit(const Context& parent, std::chrono::milliseconds limit) {
    Context child = parent.child();
    std::thread([child, limit] {
        if (!child.waitFor(limit)) child.cancel();
    }).detach();
    return child;
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A request target in absolute form: it begins with a URL scheme.
bool absoluteForm(std::string_view target) {
    if (target.empty() || !std::isalpha(static_cast<unsigned char>(target[0]))) return false;
    for (char c : target) {
        if (c == ':') return true;
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

// ---- Times ------------------------------------------------------------------

bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// An RFC 3339 date-time with optional fractional seconds, as milliseconds
// since 1970 (the fraction cut to milliseconds).
std::optional<int64_t> parseRFC3339(std::string_view text) {
    int y, mo, d, h, mi, s;
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || text[10] != 'T' || !digits(text, 11, 2, h) || text[13] != ':' ||
        !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s))
        return std::nullopt;
    std::chrono::year_month_day date{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(mo)),
                                     std::chrono::day(static_cast<unsigned>(d))};
    if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
    std::size_t at = 19;
    int64_t fraction = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t start = ++at;
        int taken = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at)
            if (taken < 3) fraction = fraction * 10 + (text[at] - '0'), ++taken;
        if (at == start) return std::nullopt;
        for (; taken < 3; ++taken) fraction *= 10;
    }
    int64_t offset = 0;
    if (at < text.size() && text[at] == 'Z') {
        ++at;
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        int oh, om;
        if (!digits(text, at + 1, 2, oh) || at + 3 >= text.size() || text[at + 3] != ':' ||
            !digits(text, at + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offset = (oh * 60 + om) * 60'000LL * (text[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;
    int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    return days * 86'400'000LL + ((h * 60LL + mi) * 60 + s) * 1000 + fraction - offset;
}

// When a review ends: five minutes from now, or the operation's own expiry
// when that comes sooner.
TimePoint interactionDeadline(const Value& input, TimePoint now) {
    const TimePoint fallback = now + kReviewLifetime;
    auto text = protocol::Encode(input);
    if (!text) return fallback;
    auto copy = protocol::Parse(*text);
    if (!copy || !copy->isObject()) return fallback;
    const Value* expires = copy->find("expiresAt");
    if (expires == nullptr || expires->isNull())
        if (const Value* preview = copy->find("preview"); preview && preview->isObject())
            expires = preview->find("expiresAt");
    if (expires == nullptr) return fallback;

    std::optional<double> ms;
    if (expires->isNumber()) {
        double n = std::strtod(expires->number().text.c_str(), nullptr);
        ms = std::trunc(n < 1e12 ? n * 1000 : n);
    } else if (expires->isString()) {
        if (auto parsed = parseRFC3339(expires->string())) ms = static_cast<double>(*parsed);
    }
    if (!ms || std::isnan(*ms) || *ms >= static_cast<double>(unixMillis(fallback))) return fallback;
    const double earliest = -8.64e15;  // the earliest time a JavaScript Date holds
    return TimePoint(std::chrono::milliseconds(static_cast<int64_t>(std::max(*ms, earliest))));
}

std::string clockText(TimePoint t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return {};
    char buf[16];
    std::size_t size = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf, size);
}

// ---- Texts and answers --------------------------------------------------------

Result<std::string> interactionKey(const BrowserChoiceInput& input) {
    protocol::Object record{
        {"Name", Value(input.Name)}, {"Input", input.Input}, {"Scope", TRY(protocol::ToValue(input.Scope))}};
    return identity::Digest(TRY(identity::Canonical(Value(std::move(record)))));
}

Result<std::string> operationDocument(const BrowserChoiceInput& input) {
    Object document;
    document.insert_or_assign("operation", Value(input.Name));
    document.insert_or_assign("identity",
                              Value(input.Scope.Owner.empty() ? std::string("尚未初始化") : input.Scope.Owner));
    document.insert_or_assign("input", input.Input);
    return protocol::Encode(Value(std::move(document)));
}

std::string interactionOutcome(const interactionBrowserEntry& entry) {
    const std::string& state = entry.state;
    if (state == "failed") return "操作未完成。";
    if (state == "declined" || state == "declined-delivered") return "已取消。";
    if (state == "finished") {
        if (entry.input.Name == kAccountConnect) return "澄屿账户关联已完成，可以回到原聊天。";
        return userChoiceOutcome(entry.result.value_or(Value()));
    }
    if (state == "processing") return "正在处理，请稍候。";
    if (state == "unconfirmed") return "结果尚未确认。";
    if (state == "awaiting-account") return "请在打开的澄屿官网页面登录并确认，完成后此页面会显示结果。";
    return {};
}

// Whether a result names a state that is not settled yet, or carries an error.
bool unsettled(const Value& given) {
    // A pre-encoded result is judged by the value it encodes.
    auto decoded = protocol::Decoded(given);
    if (!decoded) return false;
    const Value& result = *decoded;
    if (!result.isAnyObject()) return false;
    static constexpr std::string_view kOpen[] = {
        "unknown",  "pending",  "processing", "original-operation-needs-reconciliation", "failed", "rejected",
        "conflict", "declined", "expired"};
    auto names = [&](std::string_view member) {
        const std::string* text = result.findString(member);
        return text != nullptr && std::find(std::begin(kOpen), std::end(kOpen), *text) != std::end(kOpen);
    };
    if (names("state") || names("outcome")) return true;
    const Value* error = result.find("error");
    return error != nullptr && !error->isNull();
}

void interactionResponse(BrowserResponse& response, int status, std::string_view body) {
    response.status = status;
    response.setHeader("Content-Type", "text/html; charset=utf-8");
    response.setHeader("Cache-Control", "no-store");
    response.setHeader("Referrer-Policy", "same-origin");
    response.setHeader("Content-Security-Policy", std::string(kPolicy));
    response.setHeader("X-Content-Type-Options", "nosniff");
    response.body = std::string(body);
}

void redirect(BrowserResponse& response, const std::string& location) {
    response.status = 303;
    response.setHeader("Location", location);
    response.setHeader("Cache-Control", "no-store");
}

// ---- The page -----------------------------------------------------------------

struct interactionChoiceRow {
    std::string Label;
    std::string Text;
};

struct interactionChoiceView {
    std::string Title;
    std::string Note;
    std::vector<interactionChoiceRow> Rows;
    std::vector<interactionChoiceRow> Sections;
};

interactionChoiceView interactionBrowserView(const BrowserChoiceInput& input) {
    interactionChoiceView view;
    view.Title = userChoiceTitle(input.Name, input.Input);
    std::string content(protocol::TrimSpace(input.Message));
    if (content == view.Title)
        content.clear();
    else if (content.starts_with(view.Title + "\n"))
        content.erase(0, view.Title.size() + 1);
    if (!content.empty()) view.Rows.push_back({"内容", std::move(content)});
    return view;
}

struct PageData {
    std::string Path;
    std::string State;
    std::string Until;
    std::string LoginURL;
    std::string Outcome;
    interactionChoiceView View;
};

constexpr std::string_view kPageHead = R"(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>)";

constexpr std::string_view kPageStyle = R"(</title>
<style>
body{margin:0;background:#fff;color:#1f1f1f;font:16px/1.6 system-ui,-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei",sans-serif}
main{max-width:680px;margin:0 auto;padding:32px 20px}
.brand{margin:0 0 8px;color:#6b6b6b;font-size:14px;letter-spacing:.02em}
h1{margin:0 0 24px;font-size:24px;line-height:1.3}
h2{margin:0 0 6px;font-size:14px;font-weight:600;color:#6b6b6b}
section{margin:0 0 20px}
.text{margin:0;white-space:pre-wrap;overflow-wrap:anywhere;word-break:break-word}
dl{margin:0 0 20px;border:1px solid #ddd;border-radius:6px;padding:12px 16px}
dt{font-size:14px;color:#6b6b6b}
dd{margin:0 0 10px}
.muted{color:#6b6b6b;font-size:14px}
.actions{display:flex;flex-wrap:wrap;gap:12px;margin:24px 0}
button,.button{font:inherit;padding:10px 20px;border-radius:6px;border:1px solid #9d496a;cursor:pointer;text-decoration:none;display:inline-block}
.primary{background:#9d496a;color:#fff}
.secondary{background:#fff;color:#9d496a}
a{color:#9d496a}
:focus-visible{outline:3px solid #9d496a;outline-offset:2px}
details{margin-top:24px}
</style>
</head>
<body>
<main>
<p class="brand">ORV Nimbra</p>
<h1>)";

// Polls the page's state while an operation or a login is under way; the
// address comes from the page's own location, never from inserted text.
constexpr std::string_view kPollScript = R"(<script>
(function(){
var out=document.getElementById('outcome');
var url=location.pathname+'?status=1';
function poll(){
fetch(url,{cache:'no-store'}).then(function(r){
if(!r.ok){return null;}
return r.json();
}).then(function(d){
if(d===null){return;}
out.textContent=String(d.message);
if(d.state==='processing'||d.state==='awaiting-account'){setTimeout(poll,2000);}
},function(){setTimeout(poll,3000);});
}
setTimeout(poll,2000);
})();
</script>
)";

std::string renderPage(const PageData& data) {
    const std::string title = escapeHTML(data.View.Title);
    const std::string path = escapeHTML(data.Path);
    std::string page;
    page += kPageHead;
    page += "澄屿 · " + title;
    page += kPageStyle;
    page += title + "</h1>\n";
    for (const auto& row : data.View.Rows)
        page += "<section><h2>" + escapeHTML(row.Label) + "</h2><p class=\"text\">" + escapeHTML(row.Text) +
                "</p></section>\n";
    if (!data.View.Sections.empty()) {
        page += "<dl>\n";
        for (const auto& row : data.View.Sections)
            page += "<dt>" + escapeHTML(row.Label) + "</dt><dd class=\"text\">" + escapeHTML(row.Text) + "</dd>\n";
        page += "</dl>\n";
    }
    page += "<p class=\"muted\">" + escapeHTML(data.View.Note) + "有效至 " + escapeHTML(data.Until) + "。</p>\n";
    const std::string outcome = "<p id=\"outcome\">" + escapeHTML(data.Outcome) + "</p>\n";
    if (data.State == "awaiting-account") {
        if (!data.LoginURL.empty())
            page += "<p class=\"actions\"><a class=\"button primary\" href=\"" + escapeHTML(data.LoginURL) +
                    "\" target=\"_blank\" rel=\"noopener noreferrer\">登录澄屿账户</a></p>\n";
        page += outcome;
    } else if (data.State == "pending") {
        page += "<form class=\"actions\" method=\"post\" action=\"" + path + "\">\n";
        page += "<button class=\"primary\" type=\"submit\" name=\"action\" value=\"allow\">" + title + "</button>\n";
        page += "<button class=\"secondary\" type=\"submit\" name=\"action\" value=\"decline\">取消</button>\n";
        page += "</form>\n";
    } else {
        page += outcome;
    }
    page += "<details><summary>查看操作详情</summary><p><a href=\"" + path +
            "?download=1\" download=\"nimbra-operation.json\">下载本次操作</a></p></details>\n";
    if (data.State == "processing" || data.State == "awaiting-account") page += kPollScript;
    page += "</main>\n</body>\n</html>\n";
    return page;
}

// ---- The form -------------------------------------------------------------------

// The one choice of a URL-encoded form body: exactly one member, `action`,
// with exactly one value, allow or decline.
std::optional<std::string> formChoice(std::string_view body) {
    auto form = parseForm(body);
    if (!form || form->size() != 1) return std::nullopt;
    auto it = form->find("action");
    if (it == form->end() || it->second.size() != 1) return std::nullopt;
    if (it->second[0] != "allow" && it->second[0] != "decline") return std::nullopt;
    return it->second[0];
}

std::string runtimeErrorCode(const fault::Error& error) {
    std::string code(error.code());
    return code == "internal_error" ? "native_connection_unavailable" : code;
}

}  // namespace

// ---- State ------------------------------------------------------------------------

struct BrowserChoices::State : std::enable_shared_from_this<State> {
    std::optional<Store> store;
    Clock now;
    std::string website;

    std::mutex mu;
    std::unique_ptr<LoopbackServer> server;
    std::string origin;
    std::map<std::string, Entry> entries;
    std::optional<std::map<std::string, std::shared_ptr<recoveryBrowserEntry>>> recoveryEntries;
    bool closed = false;

    Result<void> startLocked() {
        if (closed) return fail("native_review_closed", 409);
        if (server) return {};
        std::weak_ptr<State> weak = weak_from_this();
        server = TRY(LoopbackServer::start([weak](const BrowserRequest& request, BrowserResponse& response) {
            if (auto self = weak.lock())
                self->serve(request, response);
            else
                interactionResponse(response, 403, kHostMismatch);
        }));
        origin = "http://" + server->address();
        return {};
    }

    void pruneLocked() {
        if (recoveryEntries) {
            for (auto it = recoveryEntries->begin(); it != recoveryEntries->end();) {
                std::unique_lock page(it->second->mu, std::try_to_lock);
                if (page && !(it->second->expires > now())) {
                    page.unlock();
                    it = recoveryEntries->erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto it = entries.begin(); it != entries.end();) {
            if (!(it->second->expires > now()) && !it->second->running)
                it = entries.erase(it);
            else
                ++it;
        }
    }

    // Confirms that the directory's binding is still the one the person sees.
    Result<void> scope(const Context& ctx, const ChoiceScope& expected) {
        ChoiceScope current = TRY(choiceScope(ctx, *store));
        if (current != expected) return fail("native_choice_binding_changed", 409);
        return {};
    }

    // The page of an allowed operation of the same call: running, or finished
    // after the operation itself ran. Its own effect may have changed the input
    // shown or the scope, so neither is compared.
    std::optional<std::pair<std::string, Entry>> allowedLocked(const std::string& call) {
        if (call.empty()) return std::nullopt;
        pruneLocked();
        for (const auto& [path, entry] : entries)
            if (entry->input.Call == call && (entry->running || (entry->completed && entry->acted)))
                return std::pair{path, entry};
        return std::nullopt;
    }

    Result<std::pair<std::string, Entry>> request(const Context& ctx, choiceAction run, BrowserChoiceInput input) {
        if (!store) return fail("native_review_store_required", 500);
        {
            std::lock_guard lock(mu);
            if (auto allowed = allowedLocked(input.Call)) return std::move(*allowed);
        }
        TRY(scope(ctx, input.Scope));
        if (!input.LoginURL.empty() && !loginURLAllowed(input.LoginURL, website))
            return fail("native_review_login_url_invalid", 400);
        std::string key = TRY(interactionKey(input));

        std::lock_guard lock(mu);
        TRY(startLocked());
        pruneLocked();
        for (const auto& [path, entry] : entries)
            if (entry->key == key && entry->state != "declined-delivered") return std::pair{path, entry};

        std::string path = TRY(pagePath(kReviewPrefix));
        auto entry = std::make_shared<interactionBrowserEntry>();
        entry->exact = TRY(operationDocument(input));
        entry->expires = interactionDeadline(input.Input, now());
        entry->key = std::move(key);
        entry->state = "pending";
        entry->ctx = Context::background();  // the review outlives the tool call
        entry->run = std::move(run);
        entry->input = std::move(input);
        entries[path] = entry;

        if (entry->input.ExternalApproval) {
            entry->state = "awaiting-account";
            auto limit = std::max<std::chrono::milliseconds>(
                std::chrono::duration_cast<std::chrono::milliseconds>(entry->expires - now()), 1s);
            Context poll = withTimeLimit(*entry->ctx, limit);
            entry->cancel = [poll] { poll.cancel(); };
            std::thread([self = shared_from_this(), entry, poll] { self->awaitApproval(entry, poll); }).detach();
        }
        return std::pair{path, entry};
    }

    void awaitApproval(const Entry& entry, const Context& ctx) {
        const auto approval = entry->input.ExternalApproval;
        std::optional<fault::Error> refused;
        for (;;) {
            if (ctx.waitFor(kApprovalPoll)) return;  // time limit or Close
            auto answer = approval(ctx);
            if (!answer) {
                if (answer.error().status() >= 500) continue;  // transient
                refused = answer.error();
                break;
            }
            if (*answer) break;
        }
        {
            std::lock_guard lock(mu);
            if (!closed && !ctx.cancelled() && entry->state == "awaiting-account" && entry->expires > now()) {
                if (refused) {
                    entry->state = "failed";
                    entry->completed = true;
                    entry->err = std::move(refused);
                    entry->ctx.reset();
                    entry->run = nullptr;
                    entry->cancel = nullptr;
                } else {
                    startExecutionLocked(entry);
                }
            }
        }
        ctx.cancel();
    }

    void startExecutionLocked(const Entry& entry) {
        entry->state = "processing";
        entry->running = true;
        Context run = withTimeLimit(entry->ctx.value_or(Context::background()), kExecutionLimit);
        entry->cancel = [run] { run.cancel(); };
        std::thread([self = shared_from_this(), entry, run, action = entry->run] {
            self->execute(entry, run, action);
        }).detach();
    }

    void execute(const Entry& entry, const Context& ctx, const choiceAction& action) {
        Result<Value> outcome = Value();
        bool acted = false;
        if (auto confirmed = scope(ctx, entry->input.Scope); !confirmed) {
            outcome = std::unexpected(std::move(confirmed).error());
        } else if (!action) {
            outcome = fail("native_review_closed", 409);
        } else {
            ChoiceScope chosen = entry->input.Scope;
            acted = true;
            outcome = action(ctx, chosen);
        }
        {
            std::lock_guard lock(mu);
            entry->running = false;
            entry->completed = true;
            entry->acted = acted;
            entry->ctx.reset();
            entry->run = nullptr;
            entry->cancel = nullptr;
            entry->expires = now() + kReviewLifetime;  // the outcome stays readable
            entry->state = "finished";
            if (!outcome) {
                entry->err = outcome.error();
                entry->state = outcome.error().status() < 500 ? "failed" : "unconfirmed";
            } else {
                entry->result = std::move(*outcome);
                if (unsettled(*entry->result)) entry->state = "unconfirmed";
            }
        }
        ctx.cancel();
    }

    void serve(const BrowserRequest& request, BrowserResponse& response) {
        std::unique_lock lock(mu);
        pruneLocked();
        const std::string_view address = std::string_view(origin).substr(std::string_view("http://").size());
        if (closed || request.header("Host") != address || absoluteForm(request.target)) {
            lock.unlock();
            return interactionResponse(response, 403, kHostMismatch);
        }
        if (recoveryEntries) {
            if (auto it = recoveryEntries->find(request.path); it != recoveryEntries->end()) {
                auto page = it->second;
                std::string pageOrigin = origin;
                lock.unlock();
                return page->serve(request, response, pageOrigin);
            }
        }
        auto found = entries.find(request.path);
        if (found == entries.end()) {
            lock.unlock();
            return interactionResponse(response, 404, kNotFound);
        }
        const Entry live = found->second;
        const interactionBrowserEntry copy = *live;
        const std::string pageOrigin = origin;
        lock.unlock();

        if (request.header("Sec-Fetch-Site") == "cross-site" && request.method != "GET")
            return interactionResponse(response, 403, kCrossSite);
        if (request.method == "POST") return choose(request, response, live, pageOrigin);
        if (request.method != "GET") return interactionResponse(response, 405, kMethodUnavailable);

        if (request.query == "download=1") {
            response.status = 200;
            response.setHeader("Content-Type", "application/json; charset=utf-8");
            response.setHeader("Cache-Control", "no-store");
            response.setHeader("Content-Disposition", "attachment; filename=\"nimbra-operation.json\"");
            response.setHeader("X-Content-Type-Options", "nosniff");
            response.body = copy.exact;
            return;
        }
        if (request.query == "status=1") {
            Object status;
            status.insert_or_assign("message", Value(interactionOutcome(copy)));
            status.insert_or_assign("state", Value(copy.state));
            response.status = 200;
            response.setHeader("Content-Type", "application/json; charset=utf-8");
            response.setHeader("Cache-Control", "no-store");
            response.body = protocol::Encode(Value(std::move(status))).value_or("{}") + "\n";
            return;
        }
        if (copy.state == "awaiting-account" && copy.input.ExternalApproval && !copy.input.LoginURL.empty())
            return redirect(response, copy.input.LoginURL);

        PageData data{
            .Path = request.path,
            .State = copy.state,
            .Until = clockText(copy.expires),
            .LoginURL = copy.input.LoginURL,
            .Outcome = interactionOutcome(copy),
            .View = interactionBrowserView(copy.input),
        };
        interactionResponse(response, 200, renderPage(data));
    }

    // The person's allow or cancel, posted from the page.
    void choose(const BrowserRequest& request, BrowserResponse& response, const Entry& entry,
                const std::string& pageOrigin) {
        if (request.header("Origin") != pageOrigin) return interactionResponse(response, 403, kUseLocalPage);
        std::string contentType(request.header("Content-Type"));
        if (auto semicolon = contentType.find(';'); semicolon != std::string::npos) contentType.resize(semicolon);
        if (protocol::TrimSpace(contentType) != kFormType) return interactionResponse(response, 403, kUseLocalPage);

        auto body = request.readBody(kBodyReadLimit);
        if (!body) return interactionResponse(response, 400, kInvalidChoice);
        if (body->size() > kBodyMaxBytes) return interactionResponse(response, 413, kTooLong);
        auto choice = formChoice(*body);
        if (!choice) return interactionResponse(response, 400, kInvalidChoice);
        if (!scope(Context::background(), entry->input.Scope)) return interactionResponse(response, 409, kScopeChanged);

        {
            std::lock_guard lock(mu);
            auto it = entries.find(request.path);
            if (closed || it == entries.end() || it->second != entry || !(entry->expires > now()))
                return interactionResponse(response, 404, kNotFound);
            if (entry->state == "pending") {
                if (*choice == "allow")
                    startExecutionLocked(entry);
                else
                    entry->state = "declined";
            }
        }
        redirect(response, request.path);
    }

    // Whether a first connection recorded for the entry's scope has since made
    // the device of scope the active one.
    bool firstUseMatches(const Context& ctx, const interactionBrowserEntry& entry, const ChoiceScope& scope) {
        const ChoiceScope& asked = entry.input.Scope;
        std::optional<protocol::Object> record;
        auto read = store->With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
            record.reset();
            TRY(readJSON(connectionRecordPath(directory, "native-first-connect:" + asked.Endpoint + ":" + asked.Owner),
                         record));
            return {};
        });
        if (!read || !record) return false;
        Value document(std::move(*record));
        const std::string* digest = document.findString("selectionDigest");
        if (digest == nullptr || *digest != entry.input.FirstUseSelectionDigest) return false;
        auto askedScope = protocol::ToValue(asked);
        const Value* recorded = document.find("scope");
        if (!askedScope || recorded == nullptr) return false;
        auto cloned = identityClone(*askedScope);
        if (!cloned || !connectionEqual(*recorded, *cloned)) return false;
        const Value* requestMember = document.find("request");
        auto request = requestMember ? uploadObject(*requestMember) : std::nullopt;
        if (!request) return false;
        const std::string* subject = request->findString("subjectId");
        const std::string* kind = request->findString("kind");
        const Value* device = request->find("newDevice");
        const std::string* deviceId = device && device->isObject() ? device->findString("deviceId") : nullptr;
        return subject && *subject == asked.Owner && kind && *kind == "bootstrap" && deviceId &&
               *deviceId == scope.DeviceID;
    }
};

// ---- BrowserChoices -----------------------------------------------------------

BrowserChoices::BrowserChoices(std::optional<Store> store, Clock now, std::string website)
    : state_(std::make_shared<State>()) {
    state_->store = std::move(store);
    state_->now = now ? std::move(now) : Clock([] { return std::chrono::system_clock::now(); });
    state_->website = std::move(website);
}

BrowserChoices::~BrowserChoices() {
    (void)Close();
}

Result<std::string> BrowserChoices::pagePath(std::string_view prefix) {
    std::string bytes = TRY(identity::RandomBytes(24));
    static constexpr char kHex[] = "0123456789abcdef";
    std::string path(prefix);
    for (unsigned char c : bytes) {
        path += kHex[c >> 4];
        path += kHex[c & 15];
    }
    return path;
}

namespace {

// The answer of a page whose operation the person allowed: the operation's
// own result or error once it ran, its processing state while it runs.
std::optional<Result<Value>> allowedAnswer(const std::string& url, const interactionBrowserEntry& entry) {
    if (entry.completed) {
        if (entry.err) return Result<Value>(std::unexpected(*entry.err));
        return Result<Value>(entry.result.value_or(Value()));
    }
    if (!entry.running) return std::nullopt;
    Object answer;
    answer.insert_or_assign("state", Value("user-choice-needs-browser"));
    answer.insert_or_assign("processing", Value(true));
    answer.insert_or_assign("url", Value(url));
    answer.insert_or_assign("expiresAt", Value(unixMillis(entry.expires)));
    return Result<Value>(Value(std::move(answer)));
}

}  // namespace

Result<Value> BrowserChoices::Review(const Context& ctx, choiceAction run, BrowserChoiceInput input) {
    auto [path, entry] = TRY(state_->request(ctx, std::move(run), std::move(input)));
    std::lock_guard lock(state_->mu);
    const std::string url = state_->origin + path;
    const int64_t expiresAt = unixMillis(entry->expires);
    if (auto allowed = allowedAnswer(url, *entry)) return std::move(*allowed);
    Object answer;
    std::string state = "user-choice-needs-browser";
    if (entry->state == "declined") {
        // The cancel is told once; the next identical call opens a new page.
        entry->state = "declined-delivered";
        state = "declined";
    }
    const bool external = static_cast<bool>(entry->input.ExternalApproval);
    answer.insert_or_assign("state", Value(state));
    answer.insert_or_assign("url", Value(url));
    answer.insert_or_assign("expiresAt", Value(expiresAt));
    answer.insert_or_assign("sideEffect", Value(false));
    answer.insert_or_assign("reviewSurface", Value("temporary-local-browser"));
    answer.insert_or_assign("operation", Value(entry->input.Name));
    answer.insert_or_assign("preview", entry->input.Input);
    if (!external) answer.insert_or_assign("retryOriginalOperation", Value(true));
    answer.insert_or_assign("reason", Value(external ? "official-account-login" : "host-form-elicitation-unavailable"));
    if (external) answer.insert_or_assign("message", Value("打开页面登录澄屿账户并确认关联。"));
    return Value(std::move(answer));
}

std::optional<Result<Value>> BrowserChoices::Allowed(const std::string& call) {
    std::lock_guard lock(state_->mu);
    auto allowed = state_->allowedLocked(call);
    if (!allowed) return std::nullopt;
    return allowedAnswer(state_->origin + allowed->first, *allowed->second);
}

std::optional<Value> BrowserChoices::accountProgress(const Context& ctx, const ChoiceScope& scope) {
    State& s = *state_;
    std::lock_guard lock(s.mu);
    s.pruneLocked();
    std::string bestPath;
    Entry best;
    for (const auto& [path, entry] : s.entries) {
        const ChoiceScope& asked = entry->input.Scope;
        if (entry->input.Name != kAccountConnect || asked.Owner != scope.Owner || asked.Endpoint != scope.Endpoint)
            continue;
        bool device = asked.DeviceID == scope.DeviceID;
        if (!device && asked.DeviceID.empty() && !entry->input.FirstUseSelectionDigest.empty() && s.store &&
            (scope.Revision == asked.Revision + 1 || scope.Revision == asked.Revision + 2))
            device = s.firstUseMatches(ctx, *entry, scope);
        if (!device) continue;
        if (!best || entry->expires > best->expires) {
            best = entry;
            bestPath = path;
        }
    }
    if (!best) return std::nullopt;
    Object answer;
    answer.insert_or_assign("state", Value(best->state));
    answer.insert_or_assign("identity", Value(scope.Owner));
    answer.insert_or_assign("endpoint", Value(scope.Endpoint));
    if (best->state == "awaiting-account" || best->state == "processing")
        answer.insert_or_assign("url", Value(s.origin + bestPath));
    if (best->completed) {
        if (best->result) answer.insert_or_assign("result", *best->result);
        if (best->err) answer.insert_or_assign("error", Value(runtimeErrorCode(*best->err)));
    }
    return Value(std::move(answer));
}

Result<void> BrowserChoices::Close() {
    std::unique_ptr<LoopbackServer> server;
    {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return {};
        state_->closed = true;
        for (auto& [path, entry] : state_->entries)
            if (entry->cancel) entry->cancel();
        state_->entries.clear();
        server = std::move(state_->server);
    }
    if (server) server->close();
    return {};
}

int64_t BrowserChoices::pendingInteractions() {
    State& s = *state_;
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (!lock) return 1;
    if (s.closed) return 0;
    const TimePoint now = s.now();
    int64_t count = 0;
    for (const auto& [path, entry] : s.entries) {
        if (entry->completed) continue;
        if (!entry->running && entry->state != "pending" && entry->state != "awaiting-account") continue;
        if (entry->running || entry->expires > now) ++count;
    }
    std::vector<std::shared_ptr<recoveryBrowserEntry>> pages;
    if (s.recoveryEntries)
        for (const auto& [path, page] : *s.recoveryEntries) pages.push_back(page);
    lock.unlock();
    for (const auto& page : pages) {
        std::unique_lock pageLock(page->mu, std::try_to_lock);
        if (!pageLock || (page->stage != "done" && page->expires > now)) ++count;
    }
    return count;
}

Result<std::string> BrowserChoices::addRecoveryPage(std::string path, std::shared_ptr<recoveryBrowserEntry> page) {
    std::lock_guard lock(state_->mu);
    TRY(state_->startLocked());
    state_->pruneLocked();
    if (!state_->recoveryEntries) state_->recoveryEntries.emplace();
    (*state_->recoveryEntries)[std::move(path)] = std::move(page);
    return state_->origin;
}

BrowserChoices::Clock BrowserChoices::clock() const {
    return state_->now;
}

bool loginURLAllowed(std::string_view url, std::string_view website) {
    // Only the website's own https pages may become a link or a redirect; a
    // script address or another site must never reach the page.
    auto originOf = [](std::string_view text) -> std::optional<std::string> {
        constexpr std::string_view kScheme = "https://";
        if (text.size() <= kScheme.size() || lowerASCII(text.substr(0, kScheme.size())) != kScheme) return std::nullopt;
        for (char c : text)
            if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\' || c == '"' || c == '<' || c == '>')
                return std::nullopt;
        std::string_view rest = text.substr(kScheme.size());
        std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
        return "https://" + lowerASCII(authority);
    };
    auto site = originOf(website);
    auto target = originOf(url);
    if (!site || !target) return false;
    std::string_view siteText = website;
    // The configured website is an origin, perhaps with a trailing slash.
    std::string_view siteRest = siteText.substr(std::string_view("https://").size());
    if (siteRest.find_first_of("/?#") != std::string_view::npos &&
        siteRest.substr(siteRest.find_first_of("/?#")) != "/")
        return false;
    return *site == *target;
}

}  // namespace nimbra::native
