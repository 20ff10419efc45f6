// Recovery codes over real TLS against the service double, driven through the
// local recovery page as a browser would: setting a code, recovering onto a
// new or another identity's device, the page's refusals, and commits whose
// answers are lost.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>
#include <httplib.h>

#include "identityformat/sign.h"
#include "native/interaction/interaction_browser.h"
#include "native/recovery/recovery.h"
#include "native/recovery/recovery_page.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/other_user.h"
#include "native/testing/service_double_suite.h"
#include "tests/support/json_member.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using namespace std::chrono_literals;

constexpr std::string_view kForm = "application/x-www-form-urlencoded";
constexpr std::string_view kSubject = "XQID10ABCDEFGHJKMNPQRSTVWXYZ0123";

// ---- the code text --------------------------------------------------------------

std::string seedText(char fill = 'A') {
    return std::string(42, fill) + "A";
}

TEST(RecoveryCode, ReadsOnlyTheExactForm) {
    const std::string good = "nimbra-recovery-v1:" + std::string(kSubject) + ":" + seedText('B');
    ASSERT_EQ(good.size(), 95u);
    auto read = recoveryCodeKey(good);
    ASSERT_TRUE(read) << read.error().code();
    EXPECT_EQ(read->first, kSubject);
    // A code of no known identity still reads; only the control state decides.
    const std::string lower = "nimbra-recovery-v1:XQID10abcdefghjkmnpqrstvwxyz0123:" + seedText();
    struct refusal {
        std::string why;
        std::string code;
    };
    for (const auto& [why, code] : std::vector<refusal>{
             {"line break", good + "\n"},
             {"leading space", " " + good},
             {"lower-case identity number", lower},
             {"further field", good + ":x"},
             {"31 bytes", "nimbra-recovery-v1:" + std::string(kSubject) + ":" + std::string(41, 'A') + "A"},
             {"33 bytes", "nimbra-recovery-v1:" + std::string(kSubject) + ":" + std::string(44, 'A')},
             {"unused bits", "nimbra-recovery-v1:" + std::string(kSubject) + ":" + std::string(42, 'A') + "B"},
             {"padding", "nimbra-recovery-v1:" + std::string(kSubject) + ":" + seedText() + "="},
             {"other label", "nimbra-recovery-v2:" + std::string(kSubject) + ":" + seedText()},
             {"label only", "nimbra-recovery-v1:"},
             {"standard alphabet", "nimbra-recovery-v1:" + std::string(kSubject) + ":" + std::string(42, '+') + "A"},
         }) {
        auto refused = recoveryCodeKey(code);
        ASSERT_FALSE(refused) << why;
        EXPECT_EQ(refused.error().code(), "identity_recovery_code_invalid") << why;
    }
}

TEST(RecoveryKeyFile, ExclusivePrivateAndBounded) {
    test::TempDir dir;
    const std::string id = "0b9f7c1e-3f4a-4c1d-9e2b-5a6d7c8e9f01";
    auto pem = recoveryCreateKey(dir.path(), id);
    ASSERT_TRUE(pem) << pem.error().code();
    const std::string keys = dir.path() + "/native-v2/keys";
    const std::string path = keys + "/recovery-" + id + ".pem";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(keys.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    auto key = recoveryReadKey(dir.path(), id);
    ASSERT_TRUE(key);
    EXPECT_EQ(*identityformat::PublicPEM(key->publicKey()), *pem);

    // A second creation fails and leaves the file as it was.
    const std::string before = test::readFile(path);
    EXPECT_FALSE(recoveryCreateKey(dir.path(), id));
    EXPECT_EQ(test::readFile(path), before);
    EXPECT_EQ(recoveryCreateKey(dir.path(), "not-a-uuid").error().code(), "identity_recovery_operation_invalid");

    // A valid key padded past 4,096 bytes is refused.
    test::writeFile(path, before + std::string(4097 - before.size(), '\n'));
    EXPECT_EQ(recoveryReadKey(dir.path(), id).error().code(), "identity_recovery_material_unavailable");
    test::writeFile(path, before + std::string(4096 - before.size(), '\n'));
    EXPECT_TRUE(recoveryReadKey(dir.path(), id) || recoveryReadKey(dir.path(), id).error().code() !=
                                                       "identity_recovery_material_unavailable");
    ::unlink(path.c_str());
    EXPECT_EQ(recoveryReadKey(dir.path(), id).error().code(), "identity_recovery_material_unavailable");
}

// ---- against the double -----------------------------------------------------------

// One machine: a data directory, its runtime, recovery service and pages.
struct machine {
    test::TempDir dir;
    Configuration config;
    std::shared_ptr<Runtime> runtime;
    std::shared_ptr<NativeRecovery> service;
    std::shared_ptr<BrowserChoices> browser;
    std::string subject;  // the directory's own identity, when it has one
    std::string identityKey;

    ~machine() {
        if (browser) (void)browser->Close();
        if (runtime) runtime->Close();
    }
};

// One open page and a client that reaches it as the page's own browser would:
// the first request loads the address with its token and takes the page's
// cookie, which every later request brings.
struct page {
    std::string address;  // 127.0.0.1:port
    std::string path;
    std::string opening;             // the path with the token query
    mutable std::string cookie;      // "nimbra_page=...", once opened
    mutable std::string setCookie;   // as the first load answered it

    httplib::Client http() const {
        httplib::Client c("127.0.0.1", std::stoi(address.substr(address.find(':') + 1)));
        c.set_read_timeout(30, 0);
        if (!cookie.empty()) c.set_default_headers({{"Cookie", cookie}});
        return c;
    }
    // The first load; nothing when the page was opened before.
    std::optional<httplib::Result> open() const {
        if (!cookie.empty()) return std::nullopt;
        auto opened = http().Get(opening);
        if (opened) setCookie = opened->get_header_value("Set-Cookie");
        cookie = setCookie.substr(0, setCookie.find(';'));
        return opened;
    }
    httplib::Client client() const {
        (void)open();
        return http();
    }
    httplib::Result get() const {
        if (auto opened = open()) return std::move(*opened);
        return http().Get(path);
    }
    // Submits a form as the page's browser does: the page answers with a
    // redirect back to itself, which the browser follows with a GET.
    httplib::Result post(const std::string& body) const {
        (void)open();
        auto posted = http().Post(path, httplib::Headers{{"Origin", "http://" + address}}, body, std::string(kForm));
        if (!posted || posted->status != 303) {
            ADD_FAILURE() << "a form submission was not redirected: " << (posted ? posted->status : 0);
            return posted;
        }
        EXPECT_EQ(posted->get_header_value("Location"), path);
        EXPECT_EQ(posted->get_header_value("Cache-Control"), "no-store");
        EXPECT_TRUE(posted->body.empty());
        return get();
    }
};

std::string shownCode(const std::string& html) {
    static const std::regex code(R"(<p class="code" id="code">([^<]*)</p>)");
    std::smatch m;
    return std::regex_search(html, m, code) ? m[1].str() : std::string();
}

std::string shownMessage(const std::string& html) {
    static const std::regex message(R"(<p class="message" id="message">([^<]*)</p>)");
    std::smatch m;
    return std::regex_search(html, m, message) ? m[1].str() : std::string();
}

std::string urlEncoded(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Every file under a directory, concatenated.
std::string everything(const std::string& directory) {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        if (entry.is_regular_file()) all += test::readFile(entry.path().string());
    return all;
}

class Recovery : public test::ServiceDoubleSuite {
protected:
    // A machine; with identity it holds a new identity registered with the
    // service through first use, connected.
    std::unique_ptr<machine> makeMachine(bool identity) {
        auto m = std::make_unique<machine>();
        if (identity) {
            auto made = double_->control("/control/identity", "{}");
            m->subject = made.find("subjectId")->string();
            m->identityKey = made.find("privateKeyPem")->string();
            const Value document(protocol::Object{{"id", m->subject}, {"genesisProof", *made.find("genesisProof")}});
            test::writeFile(joinPath(m->dir.path(), "nimbra-id.json"), *protocol::Encode(document));
            test::writeFile(joinPath(m->dir.path(), "nimbra-id-private-key.pem"), m->identityKey);
        }
        m->config.version = 2;
        m->config.endpoint = double_->endpoint();
        m->config.website = "https://www.service.test";
        m->config.dataDirectory = m->dir.path();
        m->config.trustedKeys = double_->pins();
        auto store = *NewStore(m->dir.path(), m->config.endpoint);
        auto runtime = NewRuntime(store, m->config,
                                  ConnectionOptions{.HTTPClient = double_->client(), .Now = [this] {
                                                        return std::chrono::system_clock::now() + ahead_.load();
                                                    }});
        EXPECT_TRUE(runtime) << runtime.error().code();
        m->runtime = *runtime;
        m->service = std::make_shared<NativeRecovery>(m->runtime.get());
        m->browser = std::make_shared<BrowserChoices>(store, [this] { return pageClock_.load(); });
        if (identity) {
            auto connected = m->runtime->ConnectService(ctx_);
            EXPECT_TRUE(connected) << connected.error().code();
        }
        return m;
    }

    page open(machine& m, std::string_view mode, std::optional<std::string> id = std::nullopt) {
        auto answer = recoveryPage(ctx_, *m.browser, m.service, mode, id);
        EXPECT_TRUE(answer) << answer.error().code();
        if (!answer) return {};
        EXPECT_EQ(testsupport::member(*answer, {"recoveryCodeReturned"}).asBool(), false);
        const std::string url = testsupport::member(*answer, {"url"}).string();
        const std::string rest = url.substr(std::string("http://").size());
        const std::string target = rest.substr(rest.find('/'));
        EXPECT_NE(target.find("?token="), std::string::npos) << url;
        return page{rest.substr(0, rest.find('/')), target.substr(0, target.find('?')), target, {}, {}};
    }

    // Prepares a code on m through a set page and registers it; the code.
    std::string setCode(machine& m) {
        page p = open(m, "set");
        auto prepared = p.post("action=prepare");
        EXPECT_TRUE(prepared && prepared->status == 200);
        if (!prepared) return "";
        const std::string code = shownCode(prepared->body);
        EXPECT_EQ(code.size(), 95u);
        auto saved = p.post("action=saved");
        EXPECT_TRUE(saved);
        if (saved) {
            EXPECT_EQ(shownMessage(saved->body), "恢复码已登记。原身份和资料保持不变。");
        }
        return code;
    }

    Value control(const std::string& subject) {
        return *double_->controlGet("/control/state").find("controls")->find(subject);
    }
    Value selection(machine& m) {
        Value out;
        auto read = readJSON(connectionRecordPath(m.dir.path(), "native-selection:" + m.config.endpoint), out);
        EXPECT_TRUE(read && *read);
        return out;
    }
    std::vector<std::string> pendingKeys(machine& m) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(m.dir.path() + "/native-v2/keys", ec))
            if (entry.path().filename().string().starts_with("recovery-")) out.push_back(entry.path().string());
        return out;
    }
    std::string logText() { return *protocol::Encode(double_->log()); }

    Context ctx_ = Context::background();
    std::atomic<std::chrono::seconds> ahead_{0s};
    std::atomic<std::chrono::system_clock::time_point> pageClock_{std::chrono::system_clock::now()};
};

TEST_F(Recovery, SetThenRecoverOnANewMachine) {
    auto a = makeMachine(true);
    page set = open(*a, "set");
    auto shown = set.get();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->status, 200);
    EXPECT_NE(shown->body.find("准备恢复码"), std::string::npos);
    EXPECT_EQ(shown->get_header_value("Content-Security-Policy"),
              "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
              "frame-ancestors 'none'");
    EXPECT_EQ(shown->get_header_value("Cache-Control"), "no-store");

    auto prepared = set.post("action=prepare");
    ASSERT_TRUE(prepared);
    const std::string code = shownCode(prepared->body);
    ASSERT_EQ(code.size(), 95u);
    EXPECT_TRUE(code.starts_with("nimbra-recovery-v1:" + a->subject + ":"));
    ASSERT_EQ(pendingKeys(*a).size(), 1u);
    struct stat info {};
    ASSERT_EQ(::stat(pendingKeys(*a)[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A reload shows the same code while it waits for the person.
    EXPECT_EQ(shownCode(set.get()->body), code);

    auto saved = set.post("action=saved");
    EXPECT_EQ(shownMessage(saved->body), "恢复码已登记。原身份和资料保持不变。");
    EXPECT_EQ(shownCode(saved->body), "");
    EXPECT_NE(saved->body.find("可关闭此页面。"), std::string::npos);
    EXPECT_TRUE(pendingKeys(*a).empty());
    const Value registered = control(a->subject);
    EXPECT_EQ(registered.find("recovery")->find("generation")->number().text, "1");

    // Another machine with nothing on it takes the identity over.
    auto b = makeMachine(false);
    page recover = open(*b, "recover");
    page stale = open(*b, "recover");
    auto recovered = recover.post("action=recover&code=" + urlEncoded(code));
    ASSERT_TRUE(recovered);
    ASSERT_EQ(recovered->status, 200);
    const std::string next = shownCode(recovered->body);
    ASSERT_EQ(next.size(), 95u) << recovered->body;
    EXPECT_NE(next, code);
    const Value chosen = selection(*b);
    EXPECT_EQ(chosen.find("active")->find("subjectId")->string(), a->subject);
    EXPECT_FALSE(chosen.find("permission")->find("enabled")->asBool());
    const std::string deviceId = chosen.find("active")->find("deviceId")->string();
    ASSERT_EQ(::stat((b->dir.path() + "/native-v2/keys/" + deviceId + ".pem").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The old device is gone: the new device is the identity's only device.
    Value after = control(a->subject);
    ASSERT_EQ(after.find("devices")->array().size(), 1u);
    EXPECT_EQ(after.find("devices")->array()[0].find("device_id")->string(), deviceId);
    EXPECT_EQ(after.find("epoch")->number().text, "2");
    Value trust;
    EXPECT_TRUE(*readJSON(
        connectionRecordPath(b->dir.path(), "native-trust-identity:" + b->config.endpoint + ":" + a->subject), trust));
    EXPECT_EQ(trust.find("events")->array().size(), 3u);

    // The other page opened before the switch is stale; this one goes on.
    auto refused = stale.get();
    EXPECT_EQ(refused->status, 409);
    EXPECT_EQ(refused->body, "本机身份或设备已改变，请重新打开恢复页面。");
    auto declared = recover.post("action=saved");
    EXPECT_EQ(shownMessage(declared->body), "恢复及保存声明已完成；连接需要另行确认。");
    EXPECT_TRUE(pendingKeys(*b).empty());
    after = control(a->subject);
    EXPECT_EQ(after.find("events")->array().back().find("kind")->string(), "declare-recovery-saved");
    EXPECT_EQ(after.find("recovery")->find("generation")->number().text, "2");

    // The first code is no longer current.
    auto c = makeMachine(false);
    auto [old, failed] = c->service->recoverReviewedID(ctx_, *identityformat::RandomUUID(), code, choiceScope(ctx_, c->runtime->store()).value());
    ASSERT_FALSE(old);
    EXPECT_EQ(old.error().code(), "identity_recovery_code_not_current");
    EXPECT_FALSE(failed);

    // No code text anywhere but in the pages: records, key files, the wire.
    for (const std::string& text : {code, next}) {
        const std::string seed = text.substr(text.rfind(':') + 1);
        EXPECT_EQ(everything(a->dir.path()).find(seed), std::string::npos);
        EXPECT_EQ(everything(b->dir.path()).find(seed), std::string::npos);
        EXPECT_EQ(logText().find(seed), std::string::npos);
    }
}

TEST_F(Recovery, RecoversOntoAMachineOfAnotherIdentity) {
    auto a = makeMachine(true);
    const std::string code = setCode(*a);
    auto b = makeMachine(true);
    const ChoiceScope before = *choiceScope(ctx_, b->runtime->store());
    page p = open(*b, "recover");
    auto recovered = p.post("action=recover&code=" + urlEncoded(code));
    ASSERT_EQ(shownCode(recovered->body).size(), 95u) << recovered->body;
    const ChoiceScope now = *choiceScope(ctx_, b->runtime->store());
    EXPECT_EQ(now.Owner, a->subject);
    EXPECT_NE(now.DeviceID, before.DeviceID);
    EXPECT_EQ(now.Revision, before.Revision + 1);
    // The previous binding is kept only as the operation's original scope.
    const std::string key = pendingKeys(*b)[0];
    const std::string id = key.substr(key.rfind("recovery-") + 9, 36);
    Value record;
    ASSERT_TRUE(*readJSON(connectionRecordPath(b->dir.path(), recoveryRecordKey(b->config.endpoint, id)), record));
    EXPECT_EQ(record.find("state")->string(), "committed-awaiting-selection");
    EXPECT_EQ(record.find("originalScope")->find("Owner")->string(), b->subject);
    EXPECT_EQ(record.find("kind")->string(), "recover");
    // Ordinary calls wait for the person to connect again.
    EXPECT_EQ(b->runtime->Call(ctx_, "/v1/anything", std::nullopt).error().code(),
              "native_connection_choice_required");
}

// The code is shown only to the browser that opened the page's address:
// another local user holding the whole address, a second load of the token
// and requests without the page's cookie get nothing and change nothing.
TEST_F(Recovery, TheCodeIsShownToTheOpeningBrowserAlone) {
    auto a = makeMachine(true);
    page p = open(*a, "set");
    const std::string token = p.opening.substr(p.opening.find("?token=") + 7);
    httplib::Client bare("127.0.0.1", std::stoi(p.address.substr(p.address.find(':') + 1)));
    const httplib::Headers origin{{"Origin", "http://" + p.address}};
    const std::string wrong = "nimbra_page=" + std::string(43, 'A');
    auto refusedAll = [&](std::string_view when) {
        struct attempt {
            std::string why;
            httplib::Result answer;
        };
        std::vector<attempt> attempts;
        attempts.push_back({"page", bare.Get(p.path)});
        attempts.push_back({"download", bare.Get(p.path + "?download=1")});
        attempts.push_back({"prepare", bare.Post(p.path, origin, "action=prepare", std::string(kForm))});
        attempts.push_back({"wrong cookie", bare.Get(p.path, {{"Cookie", wrong}})});
        attempts.push_back({"wrong cookie prepare",
                            bare.Post(p.path, {{"Origin", "http://" + p.address}, {"Cookie", wrong}}, "action=prepare",
                                      std::string(kForm))});
        attempts.push_back({"wrong token", bare.Get(p.path + "?token=" + std::string(43, 'A'))});
        for (const auto& [why, answer] : attempts) {
            ASSERT_TRUE(answer) << when << " " << why;
            EXPECT_EQ(answer->status, 403) << when << " " << why;
            EXPECT_EQ(answer->get_header_value("X-Nimbra-Refusal"), "native_review_local_secret_required")
                << when << " " << why;
            EXPECT_FALSE(answer->has_header("Set-Cookie")) << when << " " << why;
        }
    };
    refusedAll("before opening");

    if (testing::canActAsOtherUser()) {
        const std::string head = "Host: " + p.address + "\r\nConnection: close\r\n";
        const auto answers = testing::exchangeAsOtherUser(
            std::stoi(p.address.substr(p.address.find(':') + 1)),
            {"GET " + p.opening + " HTTP/1.1\r\n" + head + "\r\n",
             "GET " + p.path + "?download=1 HTTP/1.1\r\n" + head + "\r\n",
             "POST " + p.opening + " HTTP/1.1\r\n" + head + "Origin: http://" + p.address +
                 "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 14\r\n\r\naction=prepare"});
        ASSERT_EQ(answers.size(), 3u);
        for (const auto& answer : answers) {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << answer;
            EXPECT_NE(answer.find("X-Nimbra-Refusal: native_review_local_user_required"), std::string::npos)
                << answer;
            EXPECT_EQ(answer.find("Set-Cookie"), std::string::npos) << answer;
        }
    }
    EXPECT_TRUE(pendingKeys(*a).empty());

    // The person's own first load still works, and hands over the cookie.
    auto opened = p.get();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->status, 200);
    EXPECT_NE(opened->body.find("准备恢复码"), std::string::npos);
    EXPECT_TRUE(std::regex_match(p.setCookie, std::regex("nimbra_page=[A-Za-z0-9_-]{43}; HttpOnly; SameSite=Strict; "
                                                         "Path=" + p.path)))
        << p.setCookie;
    const std::string code = shownCode(p.post("action=prepare")->body);
    ASSERT_EQ(code.size(), 95u);

    // The address again, without the cookie: refused, the code nowhere.
    for (int i = 0; i < 2; ++i) {
        auto replayed = bare.Get(p.opening);
        ASSERT_TRUE(replayed);
        EXPECT_EQ(replayed->status, 403);
        EXPECT_EQ(replayed->get_header_value("X-Nimbra-Refusal"), "native_review_local_secret_replayed");
        EXPECT_EQ(replayed->body.find(code), std::string::npos);
    }
    refusedAll("after opening");
    if (testing::canActAsOtherUser()) {
        const auto answers = testing::exchangeAsOtherUser(
            std::stoi(p.address.substr(p.address.find(':') + 1)),
            {"GET " + p.path + " HTTP/1.1\r\nHost: " + p.address + "\r\nCookie: " + p.cookie +
             "\r\nConnection: close\r\n\r\n"});
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_TRUE(answers[0].starts_with("HTTP/1.1 403")) << answers[0];
        EXPECT_EQ(answers[0].find(code), std::string::npos);
    }

    // The opening browser reloads the address it holds (token and all) and
    // sees the same code, then saves it.
    auto reloaded = p.http().Get(p.opening);
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(reloaded->status, 200);
    EXPECT_EQ(shownCode(reloaded->body), code);
    EXPECT_EQ(shownMessage(p.post("action=saved")->body), "恢复码已登记。原身份和资料保持不变。");
}

TEST_F(Recovery, PageChecksInOrder) {
    auto a = makeMachine(true);
    page p = open(*a, "set");
    auto c = p.client();
    const httplib::Headers origin{{"Origin", "http://" + p.address}};
    struct probe {
        std::string why;
        std::function<httplib::Result()> send;
        int status;
        std::string body;
    };
    const std::string big = "action=prepare&x=" + std::string(4097 - 17, 'a');
    const std::vector<probe> probes{
        {"method", [&] { return c.Put(p.path, origin, "action=prepare", std::string(kForm)); }, 405,
         "Method unavailable"},
        {"query", [&] { return c.Get(p.path + "?x=1"); }, 403, "本机恢复页面请求无效。"},
        {"cross-site",
         [&] {
             return c.Get(p.path, httplib::Headers{{"Sec-Fetch-Site", "cross-site"}});
         },
         403, "本机恢复页面请求无效。"},
        {"other origin",
         [&] {
             return c.Post(p.path, httplib::Headers{{"Origin", "http://127.0.0.1:1"}}, "action=prepare",
                           std::string(kForm));
         },
         403, "请在本机恢复页面操作。"},
        {"text/plain", [&] { return c.Post(p.path, origin, "action=prepare", "text/plain"); }, 403,
         "请在本机恢复页面操作。"},
        {"4097 bytes", [&] { return c.Post(p.path, origin, big, std::string(kForm)); }, 400, "输入无效。"},
        {"no action", [&] { return c.Post(p.path, origin, "x=1", std::string(kForm)); }, 400, "输入无效。"},
        {"two actions", [&] { return c.Post(p.path, origin, "action=prepare&action=prepare", std::string(kForm)); },
         400, "输入无效。"},
        {"broken escape", [&] { return c.Post(p.path, origin, "action=%zz", std::string(kForm)); }, 400, "输入无效。"},
    };
    for (const auto& [why, send, status, body] : probes) {
        auto answer = send();
        ASSERT_TRUE(answer) << why;
        EXPECT_EQ(answer->status, status) << why;
        EXPECT_EQ(answer->body, body) << why;
        EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << why;
        EXPECT_EQ(answer->get_header_value("Referrer-Policy"), "same-origin") << why;
    }
    // A form the page posts at another stage (a page left open elsewhere, a
    // reload sending it again) changes nothing: the page shows its stage again
    // with the reason above it.
    for (const char* form : {"action=saved", "action=recover&code=x", "action=retry", "action=select&selection=x",
                             "action=start-recovery", "action=reconcile"}) {
        auto mismatch = p.post(form);
        ASSERT_TRUE(mismatch) << form;
        EXPECT_EQ(mismatch->status, 200) << form;
        EXPECT_EQ(shownMessage(mismatch->body), "本次操作与页面状态不匹配。") << form;
        EXPECT_NE(mismatch->body.find("准备恢复码"), std::string::npos) << form;
    }
    // A form the page never posts is refused, the message cleared and the
    // stage kept.
    for (const char* form : {"action=prepare&x=1", "action=prepare&code=x", "action=saved&code=x", "action=recover",
                             "action=select", "action=select&selection=a&selection=b", "action=other"}) {
        auto refused = c.Post(p.path, origin, form, std::string(kForm));
        ASSERT_TRUE(refused) << form;
        EXPECT_EQ(refused->status, 400) << form;
        EXPECT_EQ(refused->body, "本次操作与页面状态不匹配。") << form;
        auto shown = p.get();
        EXPECT_EQ(shownMessage(shown->body), "") << form;
        EXPECT_NE(shown->body.find("准备恢复码"), std::string::npos) << form;
    }
    EXPECT_TRUE(pendingKeys(*a).empty());
    // A form with its parameters after ";" in the content type still counts.
    auto ok = c.Post(p.path, origin, "action=prepare", "application/x-www-form-urlencoded ; charset=utf-8");
    EXPECT_EQ(ok->status, 303);
    const std::string code = shownCode(p.get()->body);
    EXPECT_EQ(code.size(), 95u);
    // A reload shows the stage again: the same code, the message cleared.
    auto reloaded = p.get();
    EXPECT_EQ(reloaded->status, 200);
    EXPECT_EQ(shownCode(reloaded->body), code);
    EXPECT_EQ(shownMessage(reloaded->body), "");
    // Another Host is refused by the server itself.
    auto host = c.Get(p.path, httplib::Headers{{"Host", "localhost"}});
    EXPECT_EQ(host->status, 403);
    // Ten minutes later the page is gone, whatever happened on it.
    pageClock_ = pageClock_.load() + 10min;
    EXPECT_EQ(p.get()->status, 404);
}

TEST_F(Recovery, OpeningRules) {
    auto fresh = makeMachine(false);
    struct opening {
        std::string mode;
        std::optional<std::string> id;
        std::string code;
    };
    for (const auto& [mode, id, code] : std::vector<opening>{
             {"set", std::nullopt, "local_identity_required"},
             {"set", "0b9f7c1e-3f4a-4c1d-9e2b-5a6d7c8e9f01", "identity_recovery_input_invalid"},
             {"recover", "0b9f7c1e-3f4a-4c1d-9e2b-5a6d7c8e9f01", "identity_recovery_input_invalid"},
             {"resume", "00000000-0000-0000-0000-000000000000", "identity_recovery_input_invalid"},
             {"other", std::nullopt, "identity_recovery_input_invalid"},
             {"resume", "0b9f7c1e-3f4a-4c1d-9e2b-5a6d7c8e9f01", "identity_recovery_material_unavailable"},
         }) {
        auto answer = recoveryPage(ctx_, *fresh->browser, fresh->service, mode, id);
        ASSERT_FALSE(answer) << mode;
        EXPECT_EQ(answer.error().code(), code) << mode;
        EXPECT_EQ(answer.error().status(), 409) << mode;
    }
    // Nothing to resume: "start-recovery" asks for a code under a new operation.
    page p = open(*fresh, "resume");
    EXPECT_NE(p.get()->body.find("开始恢复身份"), std::string::npos);
    auto started = p.post("action=start-recovery");
    EXPECT_NE(started->body.find("原恢复码"), std::string::npos);
    auto wrong = p.post("action=recover&code=" + urlEncoded("nimbra-recovery-v1:x"));
    EXPECT_EQ(shownMessage(wrong->body), "恢复码无效、已用过，或当前服务不可用。");
    EXPECT_NE(wrong->body.find("></textarea>"), std::string::npos);
    // A reload shows the same stage and message and sends no code again.
    const std::string before = logText();
    auto reloaded = p.get();
    EXPECT_EQ(reloaded->status, 200);
    EXPECT_EQ(shownMessage(reloaded->body), "恢复码无效、已用过，或当前服务不可用。");
    EXPECT_NE(reloaded->body.find("></textarea>"), std::string::npos);
    EXPECT_EQ(logText(), before);
}

TEST_F(Recovery, LostCommitAnswersAreSettledOnThePage) {
    auto a = makeMachine(true);
    const std::string code = setCode(*a);

    // The service commits, the answer is lost: every GET reconciles by status.
    auto b = makeMachine(false);
    page p = open(*b, "recover");
    double_->fault("POST", "/v2/identity/control/commit", R"("apply":true,"drop":true,"times":1)");
    auto lost = p.post("action=recover&code=" + urlEncoded(code));
    ASSERT_TRUE(lost);
    // The answer's own reconcile already settled it by the status.
    EXPECT_EQ(shownMessage(lost->body), "结果暂不明，请核对原操作；不会自动重发。");
    EXPECT_EQ(shownCode(lost->body).size(), 95u) << lost->body;
    EXPECT_EQ(testsupport::member(selection(*b), {"active", "subjectId"}).string(), a->subject);
    auto commits = [&] {
        int n = 0;
        const Value log = double_->log();
        for (const Value& entry : log.array())
            n += testsupport::member(entry, {"path"}).string() == "/v2/identity/control/commit";
        return n;
    };
    EXPECT_EQ(commits(), 3);  // first use, the set and the lost recover; nothing sent again
}

TEST_F(Recovery, CommitNeverArrivedIsRetriedAndExpires) {
    auto a = makeMachine(true);
    const std::string code = setCode(*a);
    auto b = makeMachine(false);
    page p = open(*b, "recover");
    // The commit is dropped before the service sees it: the status says "requested".
    double_->fault("POST", "/v2/identity/control/commit", R"("drop":true,"times":1)");
    auto unknown = p.post("action=recover&code=" + urlEncoded(code));
    EXPECT_EQ(shownMessage(unknown->body), "恢复尚需继续，请确认是否继续。");
    EXPECT_NE(unknown->body.find("本人确认继续"), std::string::npos);

    // Past the challenge's expiry nothing is sent again.
    ahead_ = 600s;
    const auto before = double_->log().array().size();
    auto expired = p.post("action=retry");
    // Refused (device_approval_expired), back to reconciling, which finds it still requested.
    EXPECT_EQ(shownMessage(expired->body), "恢复尚需继续，请确认是否继续。");
    const Value log = double_->log();
    ASSERT_GT(log.array().size(), before);
    for (std::size_t i = before; i < log.array().size(); ++i)
        EXPECT_NE(log.array()[i].find("path")->string(), "/v2/identity/control/commit");

    // While it is open, the journalled commit goes out again unchanged.
    ahead_ = 0s;
    auto retried = p.post("action=retry");
    EXPECT_EQ(shownCode(retried->body).size(), 95u) << retried->body;
    std::vector<std::string> bodies;
    const Value all = double_->log();
    for (const Value& entry : all.array())
        if (entry.find("path")->string() == "/v2/identity/control/commit") bodies.push_back(entry.find("body")->string());
    ASSERT_EQ(bodies.size(), 4u);  // first use, the set, the dropped recover and its retry
    EXPECT_EQ(bodies[2], bodies[3]);
}

TEST_F(Recovery, UndispatchedRecoveryIsResumedAndAsksForTheCodeAgain) {
    auto a = makeMachine(true);
    const std::string code = setCode(*a);
    auto b = makeMachine(false);
    page p = open(*b, "recover");
    double_->fault("POST", "/v2/identity/control/challenges", R"("status":503,"json":{"error":"busy"},"times":1)");
    auto failed = p.post("action=recover&code=" + urlEncoded(code));
    EXPECT_EQ(shownMessage(failed->body), "此次恢复尚未提交；可重新输入恢复码。");

    // The stale operation is listed for its original scope.
    auto listed = b->service->candidates(ctx_, *choiceScope(ctx_, b->runtime->store()));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].Label, "恢复身份，等待核对");
    EXPECT_EQ((*listed)[0].Subject, a->subject);
    page resumed = open(*b, "resume");
    EXPECT_EQ(shownMessage(resumed.get()->body), "此次恢复尚未提交；可重新输入恢复码。");

    auto again = p.post("action=recover&code=" + urlEncoded(code));
    EXPECT_EQ(shownCode(again->body).size(), 95u) << again->body;
}

TEST_F(Recovery, SetWhoseCommitNeverArrivedIsRetriedThenConfirmedByStatus) {
    auto a = makeMachine(true);
    page p = open(*a, "set");
    const std::string code = shownCode(p.post("action=prepare")->body);
    ASSERT_EQ(code.size(), 95u);
    double_->fault("POST", "/v2/identity/control/commit", R"("drop":true,"times":1)");
    auto unknown = p.post("action=saved");
    EXPECT_EQ(shownMessage(unknown->body), "结果暂不明；请再次核对原操作，不会自动重发。");
    // Still waiting: the same code, the key file kept.
    EXPECT_EQ(shownCode(unknown->body), code);
    ASSERT_EQ(pendingKeys(*a).size(), 1u);

    // The second confirmation signs nothing: it asks for the status only.
    auto requested = p.post("action=saved");
    EXPECT_EQ(shownMessage(requested->body), "恢复尚需继续，请确认是否继续。");
    auto retried = p.post("action=retry");
    EXPECT_EQ(shownMessage(retried->body), "请核对并完成保存声明。");
    EXPECT_EQ(shownCode(retried->body), code);
    auto saved = p.post("action=saved");
    EXPECT_EQ(shownMessage(saved->body), "恢复码已登记。原身份和资料保持不变。");
    EXPECT_TRUE(pendingKeys(*a).empty());
    std::vector<std::string> sent;
    const Value log = double_->log();
    for (const Value& entry : log.array())
        if (entry.find("path")->string().starts_with("/v2/identity/control/"))
            sent.push_back(entry.find("path")->string().substr(21));
    EXPECT_EQ(sent, (std::vector<std::string>{"challenges", "commit",                        // first use
                                              "challenges", "commit", "status", "status",   // set, dropped
                                              "commit", "status"}));                        // retry, confirm
    EXPECT_EQ(control(a->subject).find("recovery")->find("generation")->number().text, "1");
}

TEST_F(Recovery, ResumeOffersEveryPendingOperationOfTheScope) {
    auto a = makeMachine(true);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(shownCode(open(*a, "set").post("action=prepare")->body).size(), 95u);
    page p = open(*a, "resume");
    auto listed = p.get();
    EXPECT_NE(listed->body.find("请选择要继续的恢复："), std::string::npos);
    static const std::regex selection(R"re(name="selection" value="([0-9a-f-]{36})")re");
    std::vector<std::string> ids;
    for (std::sregex_iterator it(listed->body.begin(), listed->body.end(), selection), end; it != end; ++it)
        ids.push_back((*it)[1].str());
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(listed->body.find("设置恢复码，等待保存"), std::string::npos);
    auto unknown = p.post("action=select&selection=0b9f7c1e-3f4a-4c1d-9e2b-5a6d7c8e9f01");
    EXPECT_EQ(shownMessage(unknown->body), "该恢复项目已变化，请重新选择。");
    auto chosen = p.post("action=select&selection=" + ids[1]);
    EXPECT_EQ(shownCode(chosen->body).size(), 95u);
    EXPECT_EQ(shownMessage(p.post("action=saved")->body), "恢复码已登记。原身份和资料保持不变。");
    // The registered one is no longer offered; the other opens directly.
    page again = open(*a, "resume");
    EXPECT_EQ(shownCode(again.get()->body).size(), 95u);
}

}  // namespace
}  // namespace nimbra::native
