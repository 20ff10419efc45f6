// The review page's texts and answers: its deadline, the outcome line, the
// JSON and redirect answers, the HTML page and the form it posts.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "native/choice/choice_copy.h"
#include "native/connection/connection.h"
#include "native/values/record_values.h"
#include "native/interaction/interaction_browser_state.h"
#include "native/interaction/interaction_form.h"

namespace nimbra::native::review {

using protocol::Object;
using protocol::Value;

namespace {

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


std::string clockText(TimePoint t) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    if (localtime_r(&seconds, &tm) == nullptr) return {};
    char buf[16];
    std::size_t size = std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return std::string(buf, size);
}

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

}  // namespace

int64_t unixMillis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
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

// ---- Texts and answers --------------------------------------------------------

Result<std::string> interactionKey(const BrowserChoiceInput& input) {
    protocol::Object record{
        {"Name", Value(input.Name)}, {"Input", input.Input}, {"Scope", TRY(protocol::ToValue(input.Scope))}};
    return identityformat::Digest(TRY(identityformat::Canonical(Value(std::move(record)))));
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

void guardRefusal(BrowserResponse& response, int status, std::string_view body, std::string_view code) {
    interactionResponse(response, status, body);
    response.setHeader("X-Nimbra-Refusal", std::string(code));
}

void redirect(BrowserResponse& response, const std::string& location) {
    response.status = 303;
    response.setHeader("Location", location);
    response.setHeader("Cache-Control", "no-store");
}

std::string reviewPage(const std::string& path, const interactionBrowserEntry& entry) {
    return renderPage(PageData{
        .Path = path,
        .State = entry.state,
        .Until = clockText(entry.expires),
        .LoginURL = entry.input.LoginURL,
        .Outcome = interactionOutcome(entry),
        .View = interactionBrowserView(entry.input),
    });
}

// ---- The form -------------------------------------------------------------------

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

}  // namespace nimbra::native::review
