// Recovery codes against the service double on loopback: one GET of a
// recovery page at "set-save" (the scope check, the record and key-file read
// and the page itself), and a whole recovery onto a new machine (the control
// read and chain check, key and record writes, challenge, commit, the fresh
// control read and the activation), each through the page's HTTP server.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <string>

#include "native/interaction/interaction_browser.h"
#include "native/recovery/recovery.h"
#include "native/recovery/recovery_page.h"
#include "native/runtime/runtime.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/testing/service_double.h"

namespace {

using namespace nimbra;
using protocol::Value;

struct Directory {
    std::string path;
    Directory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nimbra-recovery-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path = pattern;
    }
    ~Directory() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

native::test::ServiceDouble& service() {
    static native::test::ServiceDouble double_;
    return double_;
}

struct machine {
    Directory dir;
    std::shared_ptr<native::Runtime> runtime;
    std::shared_ptr<native::NativeRecovery> recovery;
    std::shared_ptr<native::BrowserChoices> browser;
    ~machine() {
        if (browser) (void)browser->Close();
        if (runtime) runtime->Close();
    }
};

// A machine; with identity a fresh identity connected through first use.
std::unique_ptr<machine> makeMachine(bool identity) {
    auto m = std::make_unique<machine>();
    if (identity) {
        auto made = service().control("/control/identity", "{}");
        const Value document(
            protocol::Object{{"id", *made.find("subjectId")}, {"genesisProof", *made.find("genesisProof")}});
        native::test::writeFile(native::joinPath(m->dir.path, "nimbra-id.json"), *protocol::Encode(document));
        native::test::writeFile(native::joinPath(m->dir.path, "nimbra-id-private-key.pem"),
                                made.find("privateKeyPem")->string());
    }
    native::Configuration config;
    config.version = 2;
    config.endpoint = service().endpoint();
    config.website = "https://www.service.test";
    config.dataDirectory = m->dir.path;
    config.trustedKeys = service().pins();
    auto store = *native::NewStore(m->dir.path, config.endpoint);
    m->runtime = *native::NewRuntime(store, config, native::ConnectionOptions{.HTTPClient = service().client()});
    m->recovery = std::make_shared<native::NativeRecovery>(m->runtime.get());
    m->browser = std::make_shared<native::BrowserChoices>(store);
    if (identity) (void)m->runtime->ConnectService(Context::background());
    return m;
}

// A page as a browser holds it: its address, and the cookie its first load
// exchanged for the one-time token of the address it was opened at.
struct page {
    std::string address, path, cookie;
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", std::stoi(address.substr(address.find(':') + 1)));
        c.set_default_headers({{"Cookie", cookie}});
        return c;
    }
    // A form submission and the page it sends the browser back to.
    std::string post(const std::string& body) const {
        auto c = client();
        auto r = c.Post(path, httplib::Headers{{"Origin", "http://" + address}}, body,
                        "application/x-www-form-urlencoded");
        if (!r || r->status != 303) return {};
        auto shown = c.Get(r->get_header_value("Location"));
        return shown && shown->status == 200 ? shown->body : std::string();
    }
};

page open(machine& m, std::string_view mode) {
    auto answer = native::recoveryPage(Context::background(), *m.browser, m.recovery, mode, std::nullopt);
    if (!answer) return {};
    const std::string url = *answer->findString("url");
    const std::string rest = url.substr(std::string("http://").size());
    const std::string target = rest.substr(rest.find('/'));
    page p{rest.substr(0, rest.find('/')), target.substr(0, target.find('?')), {}};
    // The first load: the page and its cookie, as the person's browser gets them.
    httplib::Client first("127.0.0.1", std::stoi(p.address.substr(p.address.find(':') + 1)));
    auto opened = first.Get(target);
    if (!opened || opened->status != 200) return {};
    const std::string setCookie = opened->get_header_value("Set-Cookie");
    p.cookie = setCookie.substr(0, setCookie.find(';'));
    return p;
}

std::string codeIn(const std::string& html) {
    const std::string open = "<p class=\"code\" id=\"code\">";
    const auto at = html.find(open);
    if (at == std::string::npos) return {};
    const auto from = at + open.size();
    return html.substr(from, html.find('<', from) - from);
}

std::string encoded(const std::string& text) {
    std::string out;
    for (char c : text) out += c == ':' ? std::string("%3A") : std::string(1, c);
    return out;
}

bool ready(benchmark::State& state) {
    if (auto why = native::test::ServiceDouble::unavailable(); !why.empty()) {
        state.SkipWithError(why.c_str());
        return false;
    }
    if (!service().running()) {
        state.SkipWithError(service().error().c_str());
        return false;
    }
    return true;
}

void BM_PageAtSetSave(benchmark::State& state) {
    if (!ready(state)) return;
    service().reset();
    auto m = makeMachine(true);
    page p = open(*m, "set");
    if (codeIn(p.post("action=prepare")).size() != 95) return state.SkipWithError("no code shown");
    auto client = p.client();
    client.set_keep_alive(true);
    for (auto _ : state) {
        auto r = client.Get(p.path);
        if (!r || r->status != 200 || r->body.find("id=\"code\"") == std::string::npos)
            return state.SkipWithError("page failed");
    }
}
BENCHMARK(BM_PageAtSetSave)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_RecoverOntoANewMachine(benchmark::State& state) {
    if (!ready(state)) return;
    for (auto _ : state) {
        state.PauseTiming();
        service().reset();
        auto a = makeMachine(true);
        page set = open(*a, "set");
        const std::string code = codeIn(set.post("action=prepare"));
        set.post("action=saved");
        auto b = makeMachine(false);
        page p = open(*b, "recover");
        state.ResumeTiming();
        const std::string next = codeIn(p.post("action=recover&code=" + encoded(code)));
        state.PauseTiming();
        if (next.size() != 95) state.SkipWithError("recovery failed");
        b.reset();
        a.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RecoverOntoANewMachine)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
