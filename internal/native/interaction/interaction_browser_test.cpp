// The loopback review page driven over HTTP: its refusals, the person's allow
// and cancel, the stored outcome, deadlines, login links and Close.
#include "native/interaction/interaction_browser.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "native/testing/other_user.h"

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using protocol::Object;
using protocol::Value;
using test::TempDir;
using TimePoint = std::chrono::system_clock::time_point;

Value json(std::string_view text) {
    return protocol::Parse(text).value();
}

int64_t millis(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

constexpr const char* kForm = "application/x-www-form-urlencoded";

// One HTTP exchange written by hand, for requests a client library will not send.
std::string rawExchange(int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    (void)!::write(fd, request.data(), request.size());
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return reply;
}

class ReviewPage : public ::testing::Test {
protected:
    ReviewPage() {
        test::writeFile(tmp_ / "nimbra-id.json", R"({"id":"XQID-OWNER"})");
        store_ = NewStore(tmp_.path(), "").value();
        browser_ = std::make_unique<BrowserChoices>(
            *store_, [this] { return now_.load(); }, "https://www.example");
        scope_ = choiceScope(Context::background(), *store_).value();
    }

    BrowserChoiceInput input(Value value, std::string message = "保存设置\n内容一") {
        return BrowserChoiceInput{.Name = "nimbra_local_settings_save",
                                  .Input = std::move(value),
                                  .Message = std::move(message),
                                  .Scope = scope_};
    }

    // An action that counts its runs and answers result (or fails with error).
    choiceAction action(Result<Value> answer = Value(Object{{"saved", true}})) {
        return [runs = runs_, answer](const Context&, ChoiceScope&) -> Result<Value> {
            ++*runs;
            return answer;
        };
    }

    Value review(BrowserChoiceInput in, choiceAction run = {}) {
        auto answer = browser_->Review(Context::background(), run ? run : action(), std::move(in));
        EXPECT_TRUE(answer.has_value()) << answer.error().text();
        return answer ? *answer : Value();
    }

    // The page of a review answer, opened as the person's browser opens it
    // (its first load exchanges the address's token for the page's cookie,
    // which every later request of client() brings): sets address_ and
    // returns the path.
    std::string pageOf(const Value& answer) {
        const std::string& url = *answer.findString("url");
        std::string rest = url.substr(std::string("http://").size());
        address_ = rest.substr(0, rest.find('/'));
        port_ = std::stoi(address_.substr(address_.find(':') + 1));
        std::string target = rest.substr(rest.find('/'));
        const std::string path = target.substr(0, target.find('?'));
        if (target != path) {
            auto opened = httplib::Client("127.0.0.1", port_).Get(target);
            EXPECT_TRUE(opened);
            if (opened) cookies_[path] = pageCookie(opened->get_header_value("Set-Cookie"));
        }
        cookie_ = cookies_[path];
        return path;
    }

    // "name=value" of a Set-Cookie header.
    static std::string pageCookie(const std::string& setCookie) { return setCookie.substr(0, setCookie.find(';')); }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        if (!cookie_.empty()) c.set_default_headers({{"Cookie", cookie_}});
        return c;
    }
    httplib::Headers sameOrigin() { return {{"Origin", "http://" + address_}}; }

    httplib::Result post(const std::string& path, const std::string& body, httplib::Headers headers = {},
                         const std::string& type = kForm) {
        if (headers.empty()) headers = sameOrigin();
        return client().Post(path, headers, body, type);
    }

    // Waits until the review of in has settled and returns its answer.
    Result<Value> settled(const BrowserChoiceInput& in, choiceAction run = {}) {
        for (int i = 0; i < 1000; ++i) {
            auto answer = browser_->Review(Context::background(), run ? run : action(), in);
            if (!answer || !answer->findString("url") || answer->find("saved")) return answer;
            if (!answer->find("processing") && *answer->findString("state") != "user-choice-needs-browser")
                return answer;
            std::this_thread::sleep_for(10ms);
        }
        return fault::Error::plain("review did not settle");
    }

    TempDir tmp_;
    std::optional<Store> store_;
    std::atomic<TimePoint> now_{std::chrono::system_clock::now()};
    std::unique_ptr<BrowserChoices> browser_;
    ChoiceScope scope_;
    std::shared_ptr<std::atomic<int>> runs_ = std::make_shared<std::atomic<int>>(0);
    std::string address_;
    int port_ = 0;
    std::map<std::string, std::string> cookies_;  // by page path
    std::string cookie_;                          // the page last opened
};

TEST_F(ReviewPage, SameOperationReachesTheSamePage) {
    Value first = review(input(json(R"({"a":1})")));
    EXPECT_EQ(*first.findString("state"), "user-choice-needs-browser");
    EXPECT_TRUE(RE2::FullMatch(*first.findString("url"),
                               R"(http://127\.0\.0\.1:\d+/review/[0-9a-f]{48}\?token=[A-Za-z0-9_-]{43})"));
    EXPECT_EQ(*first.findString("reviewSurface"), "temporary-local-browser");
    EXPECT_EQ(*first.findString("operation"), "nimbra_local_settings_save");
    EXPECT_EQ(*first.find("preview"), json(R"({"a":1})"));
    EXPECT_EQ(*first.find("retryOriginalOperation"), Value(true));
    EXPECT_EQ(*first.find("sideEffect"), Value(false));
    EXPECT_EQ(*first.findString("reason"), "host-form-elicitation-unavailable");
    EXPECT_EQ(*first.find("expiresAt"), Value(millis(now_.load() + 300s)));

    EXPECT_EQ(*review(input(json(R"({"a":1})"))).findString("url"), *first.findString("url"));
    EXPECT_NE(*review(input(json(R"({"a":2})"))).findString("url"), *first.findString("url"));

    BrowserChoiceInput stale = input(json(R"({"a":1})"));
    stale.Scope.Revision = 7;
    auto refused = browser_->Review(Context::background(), action(), stale);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "native_choice_binding_changed");
}

TEST_F(ReviewPage, ServesTheEscapedPageWithItsSecurityHeaders) {
    std::string path =
        pageOf(review(input(json(R"({"title":"<b>"})"), "保存设置\n<script>alert('x')</script> & \"q\"")));
    auto page = client().Get(path);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "same-origin");
    EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
              "form-action 'self'; frame-ancestors 'none'; base-uri 'none'");
    const std::string& html = page->body;
    EXPECT_NE(html.find("<title>澄屿 · 保存设置</title>"), std::string::npos);
    EXPECT_NE(html.find("ORV Nimbra"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;q&#34;"), std::string::npos);
    EXPECT_EQ(html.find("<script>alert"), std::string::npos);
    EXPECT_NE(html.find("<form class=\"actions\" method=\"post\" action=\"" + path + "\">"), std::string::npos);
    EXPECT_NE(html.find("value=\"allow\">保存设置</button>"), std::string::npos);
    EXPECT_NE(html.find("value=\"decline\">取消</button>"), std::string::npos);
    EXPECT_NE(html.find("href=\"" + path + "?download=1\""), std::string::npos);
    EXPECT_NE(html.find("有效至 "), std::string::npos);
}

TEST_F(ReviewPage, RefusesForeignHostsTargetsAndMethods) {
    std::string path = pageOf(review(input(json("{}"))));
    struct Case {
        const char* name;
        httplib::Result response;
        int status;
        const char* body;
    };
    Case cases[] = {
        {"localhost", client().Get(path, {{"Host", "localhost:" + std::to_string(port_)}}), 403,
         "本机审阅地址不匹配。"},
        {"other port", client().Get(path, {{"Host", "127.0.0.1:1"}}), 403, "本机审阅地址不匹配。"},
        {"unknown page", client().Get("/review/" + std::string(48, 'a')), 404,
         "本次审阅不存在或已过期。请返回原宿主查询当前状态。"},
        {"head", client().Head(path), 405, ""},
        {"put", client().Put(path, "x", "text/plain"), 405, "Method unavailable"},
        {"delete", client().Delete(path), 405, "Method unavailable"},
        {"cross-site post",
         post(path, "action=allow", {{"Origin", "http://" + address_}, {"Sec-Fetch-Site", "cross-site"}}), 403,
         "拒绝跨站提交。"},
        {"cross-site put", client().Put(path, {{"Sec-Fetch-Site", "cross-site"}}, "x", "text/plain"), 403,
         "拒绝跨站提交。"},
        {"foreign origin", post(path, "action=allow", {{"Origin", "http://localhost:" + std::to_string(port_)}}), 403,
         "请在本机审阅页面操作。"},
        {"no origin", post(path, "action=allow", {{"X-Nothing", "1"}}), 403, "请在本机审阅页面操作。"},
        {"json body", post(path, R"({"action":"allow"})", {}, "application/json"), 403, "请在本机审阅页面操作。"},
        {"form type in other case", post(path, "action=allow", {}, "Application/x-www-form-urlencoded"), 403,
         "请在本机审阅页面操作。"},
        {"201 bytes", post(path, "action=allow&" + std::string(188, 'x')), 413, "提交过长。"},
        {"sixty kilobytes", post(path, std::string(60 * 1024, 'a')), 413, "提交过长。"},
        {"empty", post(path, ""), 400, "选择无效。"},
        {"twice", post(path, "action=allow&action=allow"), 400, "选择无效。"},
        {"second name", post(path, "action=allow&x=1"), 400, "选择无效。"},
        {"other value", post(path, "action=maybe"), 400, "选择无效。"},
        {"bad escape", post(path, "action=%zz"), 400, "选择无效。"},
        {"semicolon", post(path, "action=allow;x=1"), 400, "选择无效。"},
        {"200 bytes", post(path, "action=allow&" + std::string(187, 'x')), 400, "选择无效。"},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.response) << c.name;
        EXPECT_EQ(c.response->status, c.status) << c.name;
        EXPECT_EQ(c.response->body, c.body) << c.name;
        EXPECT_EQ(c.response->get_header_value("Content-Security-Policy").substr(0, 18), "default-src 'none'")
            << c.name;
    }

    // A cross-site GET is only a look at the page.
    auto look = client().Get(path, {{"Sec-Fetch-Site", "cross-site"}});
    ASSERT_TRUE(look);
    EXPECT_EQ(look->status, 200);

    std::string absolute = rawExchange(
        port_, "GET http://" + address_ + path + " HTTP/1.1\r\nHost: " + address_ + "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(absolute.substr(0, 12), "HTTP/1.1 403") << absolute;
    EXPECT_NE(absolute.find("本机审阅地址不匹配。"), std::string::npos);

    // A method no client library knows still gets the page's own answer.
    std::string madeUp =
        rawExchange(port_, "BREW " + path + " HTTP/1.1\r\nHost: " + address_ + "\r\nCookie: " + cookie_ +
                               "\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(madeUp.substr(0, 12), "HTTP/1.1 405") << madeUp;
    EXPECT_NE(madeUp.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos) << madeUp;
    EXPECT_NE(madeUp.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << madeUp;
    EXPECT_EQ(madeUp.substr(madeUp.size() - 18), "Method unavailable") << madeUp;

    // None of it decided anything.
    EXPECT_EQ(*review(input(json("{}"))).findString("state"), "user-choice-needs-browser");
    EXPECT_EQ(runs_->load(), 0);
}

TEST_F(ReviewPage, AllowRunsTheOperationOnceAndReplaysItsResult) {
    BrowserChoiceInput in = input(json(R"({"a":1})"));
    std::string path = pageOf(review(in));
    auto pending = client().Get(path + "?status=1");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->body, "{\"message\":\"\",\"state\":\"pending\"}\n");
    EXPECT_EQ(pending->get_header_value("Content-Type"), "application/json; charset=utf-8");

    auto allowed = post(path, "action=allow", {}, "application/x-www-form-urlencoded ; charset=utf-8");
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 303);
    EXPECT_EQ(allowed->get_header_value("Location"), path);

    auto done = settled(in);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, json(R"({"saved":true})"));
    EXPECT_EQ(*browser_->Review(Context::background(), action(), in), *done);
    // A second allow after the run changes nothing.
    ASSERT_TRUE(post(path, "action=allow"));
    EXPECT_EQ(*browser_->Review(Context::background(), action(), in), *done);
    EXPECT_EQ(runs_->load(), 1);

    auto status = client().Get(path + "?status=1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, "{\"message\":\"处理结果已返回。\",\"state\":\"finished\"}\n");
    auto page = client().Get(path);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<p id=\"outcome\">处理结果已返回。</p>"), std::string::npos);
    EXPECT_EQ(page->body.find("<form"), std::string::npos);

    // Five minutes after the run the outcome is gone and a new page opens.
    now_.store(now_.load() + 301s);
    Value fresh = review(in);
    EXPECT_NE(pageOf(fresh), path);
    EXPECT_EQ(*fresh.findString("state"), "user-choice-needs-browser");
}

TEST_F(ReviewPage, CancelIsReportedOnceThenANewPageOpens) {
    BrowserChoiceInput in = input(json(R"({"a":1})"));
    std::string path = pageOf(review(in));
    auto declined = post(path, "action=decline");
    ASSERT_TRUE(declined);
    EXPECT_EQ(declined->status, 303);
    ASSERT_TRUE(post(path, "action=allow"));  // too late: no effect

    Value told = review(in);
    EXPECT_EQ(*told.findString("state"), "declined");
    EXPECT_EQ(*told.find("sideEffect"), Value(false));
    Value next = review(in);
    EXPECT_EQ(*next.findString("state"), "user-choice-needs-browser");
    EXPECT_NE(*next.findString("url"), *told.findString("url"));
    EXPECT_EQ(runs_->load(), 0);

    auto status = client().Get(path + "?status=1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, "{\"message\":\"已取消。\",\"state\":\"declined-delivered\"}\n");
}

TEST_F(ReviewPage, DownloadsTheExactOperation) {
    std::string path = pageOf(review(input(json(R"({"b":[1,2.50],"a":"x"})"))));
    auto download = client().Get(path + "?download=1");
    ASSERT_TRUE(download);
    EXPECT_EQ(download->status, 200);
    EXPECT_EQ(download->get_header_value("Content-Disposition"), "attachment; filename=\"nimbra-operation.json\"");
    EXPECT_EQ(download->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(download->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(download->body,
              R"({"identity":"XQID-OWNER","input":{"a":"x","b":[1,2.50]},"operation":"nimbra_local_settings_save"})");
}

TEST_F(ReviewPage, AChangedScopeIsRefusedAtTheChoiceAndAtTheRun) {
    std::string path = pageOf(review(input(json("{}"))));
    test::writeFile(tmp_ / "nimbra-id.json", R"({"id":"XQID-NEW"})");
    auto refused = post(path, "action=allow");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body, "本次身份或设备范围已变化。请返回原宿主重新核对。");
    EXPECT_EQ(runs_->load(), 0);
}

TEST_F(ReviewPage, OutcomesSettleByTheOperationsAnswer) {
    struct Case {
        const char* name;
        Result<Value> answer;
        const char* state;
        const char* message;
    } cases[] = {
        {"unknown state", Value(json(R"({"state":"unknown"})")), "unconfirmed", "结果尚未确认。"},
        {"error member", Value(json(R"({"done":true,"error":"x"})")), "unconfirmed", "结果尚未确认。"},
        {"outcome member", Value(json(R"({"state":"ok","outcome":"conflict"})")), "unconfirmed", "结果尚未确认。"},
        {"coded 409", fault::Error("native_thing_conflict", 409), "failed", "操作未完成。"},
        {"plain error", fault::Error::plain("boom"), "unconfirmed", "结果尚未确认。"},
        {"settled", Value(json(R"({"state":"committed","error":null})")), "finished", "更改已生效。"},
        // Results built as pre-encoded JSON are judged by the value they hold.
        {"pre-encoded failure", Value(protocol::Raw{R"({"state":"failed"})"}), "unconfirmed", "结果尚未确认。"},
        {"pre-encoded error member", Value(protocol::Raw{R"({"error":{"code":"x"}})"}), "unconfirmed",
         "结果尚未确认。"},
        {"pre-encoded settings", Value(protocol::Raw{R"({"settings":{"enabled":true}})"}), "finished", "设置已保存。"},
    };
    int n = 0;
    for (auto& c : cases) {
        BrowserChoiceInput in = input(json("{\"case\":" + std::to_string(n++) + "}"));
        std::string path = pageOf(review(in, action(c.answer)));
        ASSERT_TRUE(post(path, "action=allow"));
        auto done = settled(in, action(c.answer));
        if (c.answer) {
            ASSERT_TRUE(done.has_value()) << c.name;
            EXPECT_EQ(*done, *c.answer) << c.name;
        } else {
            ASSERT_FALSE(done.has_value()) << c.name;
            EXPECT_EQ(done.error(), c.answer.error()) << c.name;
        }
        auto status = client().Get(path + "?status=1");
        ASSERT_TRUE(status);
        EXPECT_EQ(status->body, std::string("{\"message\":\"") + c.message + "\",\"state\":\"" + c.state + "\"}\n")
            << c.name;
    }
}

TEST_F(ReviewPage, WhileRunningTheReviewAnswersProcessingAndCountsAsPending) {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    choiceAction slow = [&](const Context&, ChoiceScope&) -> Result<Value> {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        return Value(json(R"({"saved":true})"));
    };
    BrowserChoiceInput in = input(json("{}"));
    std::string path = pageOf(review(in, slow));
    EXPECT_EQ(browser_->pendingInteractions(), 1);
    ASSERT_TRUE(post(path, "action=allow"));
    while (!started) std::this_thread::sleep_for(1ms);

    Value running = review(in, slow);
    EXPECT_EQ(running,
              json("{\"state\":\"user-choice-needs-browser\",\"processing\":true,\"url\":\"" +
                   *running.findString("url") + "\",\"expiresAt\":" + running.find("expiresAt")->number().text + "}"));
    now_.store(now_.load() + 3600s);  // a running review is never pruned
    EXPECT_EQ(browser_->pendingInteractions(), 1);
    auto page = client().Get(path);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("正在处理，请稍候。"), std::string::npos);
    EXPECT_NE(page->body.find("?status=1"), std::string::npos);
    release = true;
    EXPECT_EQ(*settled(in, slow), json(R"({"saved":true})"));
    EXPECT_EQ(browser_->pendingInteractions(), 0);
}

TEST_F(ReviewPage, DeadlinesFollowTheOperationsExpiryUpToFiveMinutes) {
    const TimePoint now = now_.load();
    const int64_t base = millis(now);
    const std::time_t in60 = std::chrono::system_clock::to_time_t(now + 60s);
    std::tm utc{};
    gmtime_r(&in60, &utc);
    char rfc[40];
    std::strftime(rfc, sizeof rfc, "%Y-%m-%dT%H:%M:%S", &utc);
    const int64_t rfcMillis = static_cast<int64_t>(in60) * 1000;

    struct Case {
        std::string input;
        int64_t expiresAt;
    } cases[] = {
        {"{\"expiresAt\":" + std::to_string(base + 60'000) + "}", base + 60'000},
        {"{\"expiresAt\":" + std::to_string((base + 60'000) / 1000) + "}", (base + 60'000) / 1000 * 1000},
        {"{\"expiresAt\":\"" + std::string(rfc) + ".5Z\"}", rfcMillis + 500},
        {"{\"expiresAt\":\"" + std::string(rfc) + "+00:00\"}", rfcMillis},
        {"{\"expiresAt\":" + std::to_string(base + 600'000) + "}", base + 300'000},
        {"{\"preview\":{\"expiresAt\":" + std::to_string(base + 60'000) + "}}", base + 60'000},
        {"{\"expiresAt\":null,\"preview\":{\"expiresAt\":" + std::to_string(base + 90'000) + "}}", base + 90'000},
        {"{\"expiresAt\":\"soon\"}", base + 300'000},
        {"[1]", base + 300'000},
    };
    for (const auto& c : cases) {
        Value answer = review(input(json(c.input)));
        EXPECT_EQ(*answer.find("expiresAt"), Value(c.expiresAt)) << c.input;
    }

    // A review whose operation already expired is gone at once.
    Value past = review(input(json("{\"expiresAt\":" + std::to_string(base - 1000) + "}")));
    std::string path = pageOf(past);
    auto gone = client().Get(path);
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 404);
}

TEST_F(ReviewPage, CloseStopsTheServerAndLaterReviews) {
    std::string path = pageOf(review(input(json("{}"))));
    EXPECT_EQ(browser_->pendingInteractions(), 1);
    ASSERT_TRUE(browser_->Close().has_value());
    ASSERT_TRUE(browser_->Close().has_value());
    EXPECT_EQ(browser_->pendingInteractions(), 0);
    auto after = browser_->Review(Context::background(), action(), input(json("{}")));
    ASSERT_FALSE(after.has_value());
    EXPECT_EQ(after.error().code(), "native_review_closed");
    EXPECT_FALSE(client().Get(path));
}

TEST_F(ReviewPage, LoginAddressesMustBeTheWebsitesHttpsPages) {
    BrowserChoiceInput in = input(json("{}"));
    in.Name = "nimbra_native_account_connect";
    in.ExternalApproval = [](const Context&) -> Result<bool> { return false; };
    for (const char* bad : {"javascript:alert(1)", "http://www.example/login", "https://evil.example/login",
                            "https://www.example.evil/login", "https://user@www.example/login",
                            "https://www.example/a b", "//www.example/login", "data:text/html,x"}) {
        in.LoginURL = bad;
        auto refused = browser_->Review(Context::background(), action(), in);
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error().code(), "native_review_login_url_invalid") << bad;
    }

    in.LoginURL = "https://WWW.example/login?next=\"x\"&y=<1>";
    EXPECT_FALSE(browser_->Review(Context::background(), action(), in).has_value()) << "quotes and brackets";
    in.LoginURL = "https://WWW.example/login?next=a&y=1";
    Value answer = review(in);
    EXPECT_EQ(*answer.findString("state"), "user-choice-needs-browser");
    EXPECT_EQ(*answer.findString("reason"), "official-account-login");
    EXPECT_EQ(*answer.findString("message"), "打开页面登录澄屿账户并确认关联。");
    EXPECT_FALSE(answer.find("retryOriginalOperation"));
    std::string path = pageOf(answer);
    auto redirect = client().Get(path);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->status, 303);
    EXPECT_EQ(redirect->get_header_value("Location"), "https://WWW.example/login?next=a&y=1");

    EXPECT_TRUE(loginURLAllowed("https://www.example:8443/x", "https://www.example:8443/"));
    EXPECT_FALSE(loginURLAllowed("https://www.example:8443/x", "https://www.example"));
    EXPECT_FALSE(loginURLAllowed("https://www.example/x", ""));
    EXPECT_FALSE(loginURLAllowed("https://www.example/x", "https://www.example/base"));
}

TEST_F(ReviewPage, AccountConnectRunsAfterTheExternalApproval) {
    std::atomic<int> polls{0};
    BrowserChoiceInput in = input(json("{}"));
    in.Name = "nimbra_native_account_connect";
    in.LoginURL = "https://www.example/login";
    in.ExternalApproval = [&](const Context&) -> Result<bool> {
        int n = ++polls;
        if (n == 1) return fault::Error("native_service_unavailable", 503);  // transient: poll again
        return n >= 2;
    };
    choiceAction connect = action(Value(json(R"({"state":"connected"})")));
    Value answer = review(in, connect);
    std::string path = pageOf(answer);
    auto progress = browser_->accountProgress(Context::background(), scope_);
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(*progress->findString("state"), "awaiting-account");
    // The address, with a fresh token in place of the one the page's first
    // load spent.
    const std::string url = *progress->findString("url");
    EXPECT_TRUE(url.starts_with("http://" + address_ + path + "?token=")) << url;
    EXPECT_NE(url, *answer.findString("url"));
    EXPECT_EQ(browser_->pendingInteractions(), 1);

    auto done = settled(in, connect);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(*done, json(R"({"state":"connected"})"));
    EXPECT_EQ(runs_->load(), 1);
    progress = browser_->accountProgress(Context::background(), scope_);
    ASSERT_TRUE(progress.has_value());
    EXPECT_EQ(*progress,
              json(R"({"state":"finished","identity":"XQID-OWNER","endpoint":"","result":{"state":"connected"}})"));
    auto status = client().Get(path + "?status=1");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->body, "{\"message\":\"澄屿账户关联已完成，可以回到原聊天。\",\"state\":\"finished\"}\n");

    ChoiceScope otherDevice = scope_;
    otherDevice.DeviceID = "dev-9";
    EXPECT_FALSE(browser_->accountProgress(Context::background(), otherDevice).has_value());
}

TEST_F(ReviewPage, RecoveryPagesShareTheServer) {
    struct Page : recoveryBrowserEntry {
        void serve(const BrowserRequest& request, BrowserResponse& response, const std::string& origin) override {
            std::lock_guard lock(mu);
            response.status = 200;
            response.setHeader("Content-Type", "text/plain");
            response.body = request.method + " " + origin + request.query;
        }
    };
    auto page = std::make_shared<Page>();
    page->expires = now_.load() + 600s;
    page->stage = "recover";
    auto path = BrowserChoices::pagePath("/identity-recovery/");
    ASSERT_TRUE(path.has_value());
    auto address = browser_->addRecoveryPage(*path, page);
    ASSERT_TRUE(address.has_value());
    EXPECT_TRUE(address->find(*path + "?token=") != std::string::npos) << *address;
    EXPECT_EQ(pageOf(Value(Object{{"url", *address}})), *path);
    const std::string origin = "http://" + address_;
    auto answer = client().Get(*path);
    ASSERT_TRUE(answer);
    // The page sees its own requests, never the token.
    EXPECT_EQ(answer->body, "GET " + origin);
    EXPECT_EQ(browser_->pendingInteractions(), 1);
    page->stage = "done";
    EXPECT_EQ(browser_->pendingInteractions(), 0);
    // Foreign hosts never reach the page.
    auto foreign = client().Get(*path, {{"Host", "localhost:" + std::to_string(port_)}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 403);
}

// The page's guards: its address works once, for the browser that opened it,
// and every later request needs the cookie that first load handed over.
TEST_F(ReviewPage, OnlyTheBrowserThatOpenedTheAddressReachesThePage) {
    const BrowserChoiceInput in = input(json(R"({"k":"guarded"})"));
    Value first = review(in);
    const std::string url = *first.findString("url");
    ASSERT_TRUE(RE2::FullMatch(url, R"(http://127\.0\.0\.1:\d+/review/[0-9a-f]{48}\?token=[A-Za-z0-9_-]{43})")) << url;
    const std::string path = url.substr(url.find("/review/"), 56);
    const std::string token = url.substr(url.find("?token=") + 7);
    port_ = std::stoi(url.substr(17, url.find('/', 7) - 17));
    address_ = "127.0.0.1:" + std::to_string(port_);
    httplib::Client bare("127.0.0.1", port_);

    struct Case {
        std::string name;
        httplib::Result response;
        std::string code;
    };
    const std::string wrong = "nimbra_page=" + std::string(43, 'A');
    auto refusals = [&](std::string what) {
        std::vector<Case> cases;
        cases.push_back({what + " page", bare.Get(path), "native_review_local_secret_required"});
        cases.push_back({what + " status", bare.Get(path + "?status=1"), "native_review_local_secret_required"});
        cases.push_back({what + " download", bare.Get(path + "?download=1"), "native_review_local_secret_required"});
        cases.push_back({what + " allow", bare.Post(path, sameOrigin(), "action=allow", kForm),
                         "native_review_local_secret_required"});
        cases.push_back({what + " wrong cookie", bare.Get(path + "?download=1", {{"Cookie", wrong}}),
                         "native_review_local_secret_required"});
        cases.push_back({what + " wrong token", bare.Get(path + "?token=" + std::string(43, 'A')),
                         "native_review_local_secret_required"});
        cases.push_back({what + " token posted",
                         bare.Post(path + "?token=" + token, sameOrigin(), "action=allow", kForm),
                         "native_review_local_secret_required"});
        return cases;
    };
    for (auto& c : refusals("before opening")) {
        ASSERT_TRUE(c.response) << c.name;
        EXPECT_EQ(c.response->status, 403) << c.name;
        EXPECT_EQ(c.response->body, "请用原宿主给出的地址，在同一浏览器中打开此页面。") << c.name;
        EXPECT_EQ(c.response->get_header_value("X-Nimbra-Refusal"), c.code) << c.name;
        EXPECT_FALSE(c.response->has_header("Set-Cookie")) << c.name;
    }
    EXPECT_EQ(*first.findString("url"), *review(in).findString("url"));

    // The person's first load: the page and its cookie.
    auto opened = bare.Get(path + "?token=" + token);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200);
    EXPECT_NE(opened->body.find("value=\"allow\""), std::string::npos);
    const std::string setCookie = opened->get_header_value("Set-Cookie");
    EXPECT_TRUE(RE2::FullMatch(setCookie, "nimbra_page=[A-Za-z0-9_-]{43}; HttpOnly; SameSite=Strict; Path=" + path))
        << setCookie;
    const httplib::Headers cookie{{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
    // The address handed out now opens the same page with a fresh token,
    // the same until it is used.
    const std::string again = *review(in).findString("url");
    ASSERT_TRUE(again.starts_with("http://" + address_ + path + "?token=")) << again;
    const std::string fresh = again.substr(again.find("?token=") + 7);
    EXPECT_NE(fresh, token);
    EXPECT_EQ(*review(in).findString("url"), again);

    // Someone else with the whole address gets nothing, however often.
    for (int i = 0; i < 2; ++i) {
        auto replayed = bare.Get(path + "?token=" + token);
        ASSERT_TRUE(replayed);
        EXPECT_EQ(replayed->status, 403);
        EXPECT_EQ(replayed->get_header_value("X-Nimbra-Refusal"), "native_review_local_secret_replayed");
        EXPECT_EQ(replayed->body, "此页面地址已打开过一次，不能再次使用。");
    }
    for (auto& c : refusals("after opening")) {
        ASSERT_TRUE(c.response) << c.name;
        EXPECT_EQ(c.response->status, 403) << c.name;
        // The spent token posted is the replay's refusal.
        if (c.name.ends_with("token posted"))
            EXPECT_EQ(c.response->get_header_value("X-Nimbra-Refusal"), "native_review_local_secret_replayed");
        else
            EXPECT_EQ(c.response->get_header_value("X-Nimbra-Refusal"), c.code) << c.name;
    }
    EXPECT_EQ(runs_->load(), 0);

    // Another browser (or the first one restarted) opens the latest address
    // and gets the same page secret; that token is then spent as well.
    auto second = bare.Get(path + "?token=" + fresh);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->get_header_value("Set-Cookie"), setCookie);
    for (const std::string& spent : {token, fresh}) {
        auto replayed = bare.Get(path + "?token=" + spent);
        ASSERT_TRUE(replayed);
        EXPECT_EQ(replayed->get_header_value("X-Nimbra-Refusal"), "native_review_local_secret_replayed");
    }
    EXPECT_NE(*review(in).findString("url"), again);

    // The browser that opened it reloads (the address bar still holds the
    // token), reads its state and document, and decides.
    auto reloaded = bare.Get(path + "?token=" + token, cookie);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->status, 200);
    EXPECT_FALSE(reloaded->has_header("Set-Cookie"));
    EXPECT_EQ(bare.Get(path + "?status=1", cookie)->status, 200);
    auto download = bare.Get(path + "?download=1", cookie);
    EXPECT_EQ(download->status, 200);
    EXPECT_NE(download->body.find("guarded"), std::string::npos);
    httplib::Headers posting = cookie;
    posting.emplace("Origin", "http://" + address_);
    auto allowed = bare.Post(path, posting, "action=allow", kForm);
    ASSERT_TRUE(allowed);
    EXPECT_EQ(allowed->status, 303);
    auto done = settled(in);
    ASSERT_TRUE(done);
    EXPECT_EQ(runs_->load(), 1);
}

TEST_F(ReviewPage, AnotherLocalUserWithTheWholeAddressGetsNothing) {
    if (!testing::canActAsOtherUser()) GTEST_SKIP() << "needs root to act as another user";
    const BrowserChoiceInput in = input(json(R"({"k":"other user"})"));
    const std::string url = *review(in).findString("url");
    const std::string target = url.substr(url.find("/review/"));
    const std::string path = target.substr(0, target.find('?'));
    port_ = std::stoi(url.substr(17, url.find('/', 7) - 17));
    address_ = "127.0.0.1:" + std::to_string(port_);
    const std::string host = "Host: " + address_ + "\r\nConnection: close\r\n";
    const auto answers = testing::exchangeAsOtherUser(
        port_, {
                   "GET " + target + " HTTP/1.1\r\n" + host + "\r\n",
                   "GET " + path + "?download=1 HTTP/1.1\r\n" + host + "\r\n",
                   "POST " + target + " HTTP/1.1\r\n" + host + "Origin: http://" + address_ +
                       "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 12\r\n\r\naction=allow",
               });
    ASSERT_EQ(answers.size(), 3u);
    for (const auto& answer : answers) {
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
        EXPECT_NE(answer.find("X-Nimbra-Refusal: native_review_local_user_required"), std::string::npos) << answer;
        EXPECT_NE(answer.find("此页面只对本机当前用户开放。"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("other user"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
    }
    EXPECT_EQ(runs_->load(), 0);
    // The person's own first load still works: nothing of the token was spent.
    EXPECT_EQ(*review(in).findString("url"), url);
    auto opened = httplib::Client("127.0.0.1", port_).Get(target);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200);
    EXPECT_TRUE(opened->has_header("Set-Cookie"));
}

}  // namespace
}  // namespace nimbra::native
