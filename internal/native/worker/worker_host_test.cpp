// The Worker host and its tools against the service double, with the peer
// side of the A2A client replaced by a recording stand-in.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "builders/packuse.h"
#include "identityformat/sign.h"
#include "native/a2a/a2a_codec.h"
#include "native/remote/remote_double_fixture.h"
#include "native/store/store.h"
#include "native/worker/worker_host.h"
#include "protocol/ordered.h"

namespace nimbra::native {
namespace {

using namespace std::chrono_literals;
using protocol::Array;
using protocol::Object;
using protocol::Value;

constexpr std::string_view kBuilder = "66666666-6666-4666-8666-666666666666";
constexpr std::string_view kManifest = "55555555-5555-4555-8555-555555555555";
const std::string kManifestHash(64, 'a');
const std::string kSourceHash(64, 'b');
constexpr std::string_view kCase = "44444444-4444-4444-8444-444444444444";
constexpr std::string_view kAttempt = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kConfiguration = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kEvent = "11111111-1111-4111-8111-111111111111";

std::string peerSection() {
    const std::string card =
        R"({"supportedInterfaces":[{"url":"https://peer.example/","protocolBinding":"JSONRPC","protocolVersion":"1.0"}]})";
    const std::string hash = a2aHash(*protocol::EncodeJSValue(*protocol::DecodeOrdered(card)));
    return R"({"peers":[{"id":"p1","endpoint":"https://peer.example/","peerPrincipal":"Peer Inc","agentCard":)" + card +
           R"(,"cardHash":")" + hash + R"(","trustExpiresAt":9999999999999}]})";
}

std::string workerJSON(std::string_view id, std::string_view peer, std::string_view extra = "") {
    return R"({"id":")" + std::string(id) + R"(","peerId":")" + std::string(peer) + R"(","pack":{"builderId":")" +
           std::string(kBuilder) + R"(","manifestId":")" + std::string(kManifest) + R"(","manifestHash":")" +
           kManifestHash + R"("},"sourceHash":")" + kSourceHash + R"(","version":"1.0.0")" + std::string(extra) + "}";
}

Value json(std::string_view text) { return *protocol::DecodeOrdered(text); }

bool temporaryName(const std::string& name) { return name.starts_with(".nimbra-") && name.ends_with(".tmp"); }

std::vector<std::string> temporaries(const std::string& directory) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(directory))
        if (temporaryName(entry.path().filename().string())) out.push_back(entry.path().string());
    return out;
}

// The data directory copied at the moment the write of the PackUse journal
// that records the Consent and its attempt mark is about to land (flushed,
// not yet renamed into place): what a kill -9 there leaves behind.
struct BoundaryCopy {
    std::string from, to;
    bool taken = false;
};
BoundaryCopy boundary;

void copyBeforeTheMarkLands() {
    if (boundary.taken) return;
    for (const std::string& path : temporaries(boundary.from)) {
        std::ifstream in(path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("\"authorizationAttempted\"") == std::string::npos) continue;
        std::filesystem::copy(boundary.from, boundary.to, std::filesystem::copy_options::recursive);
        boundary.taken = true;
        return;
    }
}

// The peer side: records what reaches it and answers as a peer that completes.
struct FakePeers {
    std::mutex mu;
    int sends = 0;
    int aborts = 0;
    int association = 0;
    std::string subject;
    bool imported = false;
    std::vector<std::string> associations;
    // The consent request of the Result import, replaced by a renewal.
    std::string requestId = "0b000000-0000-4000-8000-000000000001";
    int renewals = 0;

    std::string nextAssociation() {
        std::lock_guard lock(mu);
        std::string id = "a0000000-0000-4000-8000-00000000000" + std::to_string(association++);
        associations.push_back(id);
        return id;
    }

    WorkerPeerHooks hooks() {
        WorkerPeerHooks hooks;
        hooks.prepare = [this](const Context&, const Value& input) -> Result<std::shared_ptr<workerInner>> {
            auto inner = std::make_shared<workerInner>();
            const std::string action = *input.findString("action");
            if (action == "send") {
                Object value{{"associationId", nextAssociation()}, {"operationId", "op-send"},
                             {"payloadJson", *protocol::Encode(Object{{"text", *input.find("text")}})},
                             {"endpoint", "https://peer.example/"}, {"peerPrincipal", "Peer Inc"}};
                inner->value = Value(std::move(value));
            } else if (action == "result") {
                std::lock_guard lock(mu);
                if (imported) {
                    inner->value = Value(Object{{"state", "acknowledged"}, {"receipt", Object{{"eventId", kEvent}}}});
                    return inner;
                }
                const std::string event = R"({"kind":"result-recorded","eventId":")" + std::string(kEvent) +
                                          R"(","actorId":")" + subject + R"(","summary":)" +
                                          *protocol::Encode(*input.find("summary")) + "}";
                Object authorization{{"requestId", requestId},
                                     {"action", "case.teaser.publish"}, {"objectId", kEvent},
                                     {"payloadJson", event}, {"visibility", *input.find("visibility")},
                                     {"viewers", *input.find("viewers")}};
                inner->value = Value(Object{{"authorization", Value(std::move(authorization))},
                                            {"draft", Object{{"event", Object{{"eventId", kEvent}}},
                                                             {"source", Object{{"kind", "a2a-peer"}}}}}});
            } else {
                inner->value = Value(Object{{"operationId", "op-cancel"}, {"payloadJson", "{}"},
                                            {"endpoint", "https://peer.example/"}, {"peerPrincipal", "Peer Inc"}});
            }
            return inner;
        };
        hooks.execute = [this](const Context&, workerInner&, const ChoiceScope&) -> Result<Value> {
            std::lock_guard lock(mu);
            ++sends;
            return Value(Object{{"status", "observed"}});
        };
        hooks.read = [this](const Context&, const Value& input) -> Result<Value> {
            std::lock_guard lock(mu);
            Object imported_{{"state", imported ? "acknowledged" : "prepared"},
                             {"draft", Object{{"event", Object{{"eventId", kEvent}}}}}};
            return Value(Object{{"status", "observed"},
                                {"peer", Object{{"state", "TASK_STATE_COMPLETED"}}},
                                {"associationId", *input.find("associationId")},
                                {"resultImportV2", Value(std::move(imported_))}});
        };
        hooks.abort = [this](workerInner&) -> Result<Value> {
            std::lock_guard lock(mu);
            ++aborts;
            return Value(Object{{"localStopped", true}});
        };
        hooks.resultState = [this](const Context&, workerInner&) -> Result<Value> {
            std::lock_guard lock(mu);
            if (imported) return Value(Object{{"state", "acknowledged"}, {"receipt", Object{{"eventId", kEvent}}}});
            return Value(Object{{"state", "absent"}});
        };
        hooks.resultAccess = [](const Context&, workerInner&) -> Result<void> { return {}; };
        hooks.recordResult = [this](const Context&, workerInner&, const Value&) -> Result<void> {
            std::lock_guard lock(mu);
            imported = true;
            return {};
        };
        hooks.renewAuthorization = [this](const Context&, workerInner&, std::string_view previous,
                                          const Value& renewed) -> Result<void> {
            std::lock_guard lock(mu);
            if (previous != requestId) return a2aFail("original Result authorization changed");
            requestId = *renewed.findString("requestId");
            ++renewals;
            return {};
        };
        return hooks;
    }
};

class WorkerHostTest : public testing::RemoteFamilyFixture {
protected:
    WorkerHostTest()
        : RemoteFamilyFixture(
              [this](mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
                  A2aOptions options;
                  options.Now = [this] { return clock(); };
                  auto host = NewNativeWorkerHost(runtime, json(R"({"workers":[)" + workerJSON("w1", "p1") + "]}"),
                                                  json(peerSection()), options, peers_.hooks());
                  ASSERT_TRUE(host) << host.error().text();
                  host_ = *host;
                  stop_ = registerNativeWorkerTools(server, tools, host_, {});
              },
              {"/v2/builders", "/v2/cases", "/v2/consents", "/v1/consents"},
              {.timeout = 10s, .toolRuntime = true, .capabilities = R"({"elicitation":{}})"}) {}

    void SetUp() override {
        RemoteFamilyFixture::SetUp();
        if (!ready()) return;
        peers_.subject = identity_.subject;
        ASSERT_TRUE(runtime_->Restore(Context::background()));
        seedManifest(false);
        seedCase(identity_.subject);
        answerReviews();
    }
    // The person accepts every review they are asked.
    void answerReviews() {
        client_->onRequest([this](const std::string& method, const Value&) {
            EXPECT_EQ(method, "elicitation/create");
            ++asked_;
            if (onAsk_) onAsk_();
            return Value(Object{{"result", Object{{"action", "accept"}, {"content", Object{{"confirm", true}}}}}});
        });
    }
    // A new service process over the data directory at directory (a copy of
    // what a killed one left there): a fresh runtime that nothing has
    // connected yet, its own Worker host and tools, and a new client.
    void restart(const std::string& directory) {
        client_.reset();
        if (stop_) stop_();
        lease_.reset();
        host_.reset();
        Configuration config = runtime_->config();
        runtime_->Close();
        config.dataDirectory = directory;
        auto store = NewStore(directory, config.endpoint);
        ASSERT_TRUE(store) << store.error().text();
        auto made = NewRuntime(*store, config, ConnectionOptions{.HTTPClient = double_->client(10s)});
        ASSERT_TRUE(made) << made.error().text();
        runtime_ = *made;
        ASSERT_FALSE(*runtime_->connection().Snapshot(Context::background()));
        tools_ = *newToolRuntime(*store);
        restarted_ = std::make_unique<mcp::Server>(mcp::Implementation{.name = "test", .version = "1"});
        A2aOptions options;
        options.Now = [this] { return clock(); };
        auto host = NewNativeWorkerHost(runtime_, json(R"({"workers":[)" + workerJSON("w1", "p1") + "]}"),
                                        json(peerSection()), options, peers_.hooks());
        ASSERT_TRUE(host) << host.error().text();
        host_ = *host;
        stop_ = registerNativeWorkerTools(*restarted_, tools_, host_, {});
        client_ = std::make_unique<testing::TestClient>(*restarted_, "2025-06-18", R"({"elicitation":{}})");
        answerReviews();
    }
    void TearDown() override {
        if (stop_) stop_();
        lease_.reset();
        RemoteFamilyFixture::TearDown();
    }

    std::chrono::system_clock::time_point clock() {
        const auto now = std::chrono::system_clock::now() + std::chrono::milliseconds(offset_.load());
        if (jumpAfter_ > 0 && --jumpAfter_ == 0) offset_ += 301'000;
        return now;
    }

    void seedManifest(bool delisted) {
        Object reply{{"builderId", kBuilder}, {"manifestId", kManifest}, {"manifestHash", kManifestHash},
                     {"manifest", Object{{"sha256", kSourceHash}, {"version", "1.0.0"}}},
                     {"delisted", delisted}, {"securityIssue", false}};
        double_->control("/control/state",
                         *protocol::Encode(Object{{"workerPacks", Object{{"manifests", Object{{std::string(kManifest), Value(std::move(reply))}}},
                                                                           {"uses", Object{}}, {"events", Array{}},
                                                                           {"rejections", Array{}}, {"receipt", Object{}}}}}));
    }
    void seedCase(const std::string& actor) {
        Object attempt{{"id", kAttempt}, {"version", 1}, {"actorId", actor},
                       {"configurationRef", Object{{"id", kConfiguration}, {"version", 2}}}};
        Object result{{"id", kEvent}, {"version", 1},
                      {"origin", Object{{"kind", "attempt"}, {"id", kAttempt}, {"version", 1}}}};
        Object answer{{"caseId", kCase}, {"attempts", Array{Value(std::move(attempt))}},
                      {"results", Array{Value(std::move(result))}}};
        double_->control("/control/answer", *protocol::Encode(Object{{"method", "POST"},
                                                                      {"path", "/v2/cases/" + std::string(kCase) + "/read"},
                                                                      {"json", Value(std::move(answer))}}));
    }
    void seedWorkerPacks(std::string_view member, const Value& value) {
        double_->control("/control/state", *protocol::Encode(Object{{"workerPacks", Object{{std::string(member), value}}}}));
    }
    Value workerPacks() { return *double_->controlGet("/control/state").find("workerPacks"); }

    Value call(const char* tool, const std::string& arguments) { return client_->call(tool, arguments.c_str()); }
    static const Value& content(const Value& result) { return *result.find("structuredContent"); }
    std::string startArguments() const {
        return R"({"action":"start","workerId":"w1","caseId":")" + std::string(kCase) + R"(","attemptId":")" +
               std::string(kAttempt) + R"(","attemptVersion":1,"purpose":"  review the draft \n","text":"Please review."})";
    }
    // Prepares and executes one action; the execute result.
    Value prepareAndExecute(const std::string& arguments) {
        const Value prepared = call("nimbra_worker_host_prepare", arguments);
        EXPECT_FALSE(prepared.find("isError")) << *protocol::Encode(prepared);
        const Value* preview = content(prepared).find("preview");
        if (preview == nullptr) return prepared;
        return call("nimbra_worker_host_execute", R"({"handle":")" + *preview->findString("handle") +
                                                      R"(","previewHash":")" + *preview->findString("previewHash") + R"("})");
    }
    std::string started() {
        const Value done = prepareAndExecute(startArguments());
        EXPECT_FALSE(done.find("isError")) << *protocol::Encode(done);
        return peers_.associations.back();
    }
    std::vector<std::string> paths() {
        std::vector<std::string> out;
        for (const Value& entry : sent()) out.push_back(entry.find("path")->string());
        return out;
    }
    // Read under a lease of its own, so that a connection restored since
    // the last read does not refuse it.
    Value journal() {
        auto held = runtime_->identityLease(Context::background(), false);
        EXPECT_TRUE(held) << held.error().text();
        if (!held) return Value();
        auto record = host_->workerRead(Context::background(), held->lease, host_->useKey(held->lease));
        EXPECT_TRUE(record) << record.error().text();
        return record && *record ? **record : Value();
    }
    const nativeIdentityLease& lease() {
        if (!lease_) lease_.emplace(*runtime_->identityLease(Context::background(), false));
        return lease_->lease;
    }

    FakePeers peers_;
    std::shared_ptr<NativeWorkerHost> host_;
    stopFunction stop_;
    std::atomic<int64_t> offset_{0};
    std::atomic<int> jumpAfter_{0};
    std::atomic<int> asked_{0};
    std::function<void()> onAsk_;
    std::optional<identityLeaseHandle> lease_;
    std::unique_ptr<mcp::Server> restarted_;
};

TEST_F(WorkerHostTest, ConfigurationIsCheckedAsDataThenIdsBeforePeersPerWorker) {
    const std::string good = workerJSON("w1", "p1");
    std::string many;
    for (int i = 0; i < 33; ++i) many += (i ? "," : "") + workerJSON("w" + std::to_string(i), "p1");
    struct Case {
        std::string section, expected;
    };
    const Case cases[] = {
        {"null", "A2A: invalid configured Workers"},
        {"{}", "A2A: invalid configured Workers"},
        {R"({"workers":[]})", "A2A: invalid configured Workers"},
        {R"({"workers":[)" + many + "]}", "A2A: invalid configured Workers"},
        {R"({"workers":[)" + good + R"(],"more":1})", "A2A: invalid configured Workers"},
        {R"({"workers":[)" + workerJSON("w1", "p1", R"(,"colour":"red")") + "]}", "A2A: invalid configured Workers"},
        {R"({"workers":[)" + workerJSON("w 1", "p1") + "]}", "A2A: invalid configured Workers"},
        {R"({"workers":[)" + std::string(good).replace(good.find("1.0.0"), 5, std::string(81, 'v')) + "]}",
         "A2A: invalid configured Workers"},
        {R"({"workers":[)" + std::string(good).replace(good.find(kSourceHash), 1, "B") + "]}",
         "A2A: invalid configured Workers"},
        {R"({"workers":[)" + good + "," + good + "]}", "A2A: unique configured Worker IDs required"},
        {R"({"workers":[)" + workerJSON("w1", "nope") + "]}", "A2A: configured Worker peer required"},
        // Per Worker in order, the id first: the repeated id of a Worker with an
        // unknown peer is reported as the repeat.
        {R"({"workers":[)" + good + "," + workerJSON("w1", "nope") + "]}", "A2A: unique configured Worker IDs required"},
        {R"({"workers":[)" + workerJSON("w0", "nope") + "," + good + "," + good + "]}",
         "A2A: configured Worker peer required"},
        {R"({"workers":[)" + many.substr(0, many.rfind(",{")) + "]}", "ok"},
    };
    for (const auto& c : cases) {
        auto host = NewNativeWorkerHost(runtime_, json(c.section), json(peerSection()), {});
        EXPECT_EQ(host ? "ok" : host.error().text(), c.expected) << c.section.substr(0, 120);
    }
    EXPECT_EQ(NewNativeWorkerHost(nullptr, json(good), std::nullopt, {}).error().text(),
              "A2A: Worker Native runtime required");
    // Copies: changing them changes nothing in the host.
    Array workers = host_->Workers();
    workers.front().object()["id"] = "changed";
    EXPECT_EQ(*host_->Workers().front().findString("id"), "w1");
}

TEST_F(WorkerHostTest, ToolsAreRegisteredInNameOrderWithTheTrimmedPurposeSchema) {
    const Value tools = client_->listTools();
    std::vector<std::string> names;
    for (const Value& tool : tools.find("tools")->array()) names.push_back(tool.find("name")->string());
    EXPECT_EQ(names, (std::vector<std::string>{"nimbra_worker_host_abort_local", "nimbra_worker_host_execute",
                                               "nimbra_worker_host_prepare", "nimbra_worker_host_read"}));
    EXPECT_EQ(refusal("nimbra_worker_host_read", R"({"action":"other"})"), "native_remote_input_invalid");
    // White space only passes the published schema and fails the trimmed check.
    const Value blank = call("nimbra_worker_host_prepare",
                             R"({"action":"start","workerId":"w1","caseId":")" + std::string(kCase) +
                                 R"(","attemptId":")" + std::string(kAttempt) +
                                 R"(","attemptVersion":1,"purpose":" \n ","text":"x"})");
    ASSERT_TRUE(blank.find("isError"));
    EXPECT_EQ(*content(blank).findString("reason"), "A2A: invalid Worker input");
    EXPECT_EQ(*content(blank).findString("error"), "worker_host_action_incomplete");
}

TEST_F(WorkerHostTest, StartDispatchesOnceAfterTheChoiceAndStoresTheRowFirst) {
    const Value prepared = call("nimbra_worker_host_prepare", startArguments());
    ASSERT_FALSE(prepared.find("isError")) << *protocol::Encode(prepared);
    const Value& preview = *content(prepared).find("preview");
    EXPECT_EQ(*preview.findString("purpose"), "review the draft");
    EXPECT_EQ(*preview.findString("visibility"), "selected-peer");
    EXPECT_EQ(peers_.sends, 0);
    // Nothing is stored while the row lives in the preview.
    EXPECT_EQ(content(call("nimbra_worker_host_read", R"({"action":"list"})")).find("associations")->array().size(), 0u);

    const std::string execute = R"({"handle":")" + *preview.findString("handle") + R"(","previewHash":")" +
                                *preview.findString("previewHash") + R"("})";
    const Value done = call("nimbra_worker_host_execute", execute);
    ASSERT_FALSE(done.find("isError")) << *protocol::Encode(done);
    const Value& result = *content(done).find("actionResult");
    EXPECT_EQ(*result.findString("state"), "completed");
    EXPECT_FALSE(result.find("remoteResent")->asBool());
    EXPECT_EQ(peers_.sends, 1);
    EXPECT_EQ(asked_, 1);

    auto row = host_->workerSelected(Context::background(), lease(), peers_.associations.back());
    ASSERT_TRUE(row) << row.error().text();
    EXPECT_EQ(*row->findString("state"), "dispatching");
    EXPECT_EQ(*row->find("configuration")->findString("id"), kConfiguration);
    EXPECT_EQ(*row->find("owner")->findString("subjectId"), identity_.subject);

    // Again: the completed report, nothing sent, nobody asked.
    const Value again = call("nimbra_worker_host_execute", execute);
    EXPECT_EQ(*content(again).find("actionResult")->findString("state"), "completed");
    EXPECT_EQ(peers_.sends, 1);
    EXPECT_EQ(asked_, 1);
    // A wrong hash and an unknown handle read alike.
    for (const std::string& wrong :
         {R"({"handle":")" + *preview.findString("handle") + R"(","previewHash":")" + std::string(64, '0') + R"("})",
          R"({"handle":"99999999-9999-4999-8999-999999999999","previewHash":")" + std::string(64, '0') + R"("})"}) {
        const Value refused = call("nimbra_worker_host_execute", wrong);
        EXPECT_EQ(*content(refused).findString("reason"), "A2A: Worker preview changed or expired");
    }
}

TEST_F(WorkerHostTest, AStartIsRefusedForAnAttemptThatIsNotTheOwnersOrAPackDelistedBeforeExecution) {
    seedCase("XQID0000000000000000000000000000");
    Value refused = call("nimbra_worker_host_prepare", startArguments());
    EXPECT_EQ(*content(refused).findString("reason"),
              "A2A: actual current owned Attempt and exact Configuration required");
    seedCase(identity_.subject);

    const Value prepared = call("nimbra_worker_host_prepare", startArguments());
    const Value& preview = *content(prepared).find("preview");
    seedManifest(true);
    clearLog();
    const Value done = call("nimbra_worker_host_execute", R"({"handle":")" + *preview.findString("handle") +
                                                             R"(","previewHash":")" +
                                                             *preview.findString("previewHash") + R"("})");
    ASSERT_TRUE(done.find("isError"));
    EXPECT_EQ(*content(done).findString("error"), "worker_host_action_incomplete");
    EXPECT_EQ(*content(done).findString("reason"), "A2A: selected Worker Pack version or permission changed");
    EXPECT_EQ(peers_.sends, 0);
    EXPECT_EQ(paths(), std::vector<std::string>{"/v2/builders/pack/manifest"});
    auto list = host_->Read(Context::background(), json(R"({"action":"list"})"));
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->find("associations")->array().empty());
    std::lock_guard lock(host_->mu());
    EXPECT_EQ(host_->previews().begin()->second->state, "original-operation-needs-reconciliation");
}

TEST_F(WorkerHostTest, ResultIsImportedUnderTheHostsOwnConsentBeforeTheEvent) {
    const std::string association = started();
    // Case events carry a work summary, which the person's upload level must allow.
    {
        const std::string path = dir_.path() + "/nimbra-upload-privacy.json";
        std::ofstream(path) << R"({"version":1,"identities":{")" << identity_.subject << R"(":{"level":"work-content"}}})";
        ::chmod(path.c_str(), 0600);
    }
    clearLog();
    double_->control("/control/answer", *protocol::Encode(Object{{"method", "POST"}, {"path", "/v2/cases/events"},
                                                                  {"json", Object{{"eventId", kEvent}, {"version", 2}}}}));
    const Value done = prepareAndExecute(R"({"action":"result","associationId":")" + association +
                                         R"(","summary":"Done.","reportedOutcome":"succeeded"})");
    ASSERT_FALSE(done.find("isError")) << *protocol::Encode(done);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v2/consents/receipt", "/v1/consents", "/v2/cases/events"}));
    const Value body = *protocol::Parse(this->body(sent().back()));
    EXPECT_EQ(*body.findString("consentId"), "0b000000-0000-4000-8000-000000000001");
    const Value& result = *content(done).find("actionResult")->find("result");
    EXPECT_EQ(*result.find("externalSource")->findString("kind"), "a2a-peer");

    auto record = host_->workerRead(Context::background(), lease(),
                                    host_->resultAuthorizationKey(lease(), "0b000000-0000-4000-8000-000000000001"));
    ASSERT_TRUE(record && *record);
    EXPECT_EQ(*(*record)->findString("state"), "active");
    EXPECT_EQ((*record)->ordered().insertionOrder(),
              (std::vector<std::string>{"owner", "endpoint", "input", "prepared", "state", "receipt"}));
    // Prepared again after the import: acknowledged, no preview, nothing sent.
    clearLog();
    const Value again = call("nimbra_worker_host_prepare", R"({"action":"result","associationId":")" + association +
                                                                R"(","summary":"Done.","reportedOutcome":"succeeded"})");
    EXPECT_EQ(*content(again).find("actionResult")->findString("state"), "acknowledged");
    EXPECT_FALSE(content(again).find("preview"));
    EXPECT_TRUE(paths().empty());
}

TEST_F(WorkerHostTest, AResultWhoseConsentNeverArrivedIsImportedOnceUnderARenewedRequestAfterARestart) {
    const std::string association = started();
    {
        const std::string path = dir_.path() + "/nimbra-upload-privacy.json";
        std::ofstream(path) << R"({"version":1,"identities":{")" << identity_.subject << R"(":{"level":"work-content"}}})";
        ::chmod(path.c_str(), 0600);
    }
    double_->control("/control/answer", *protocol::Encode(Object{{"method", "POST"}, {"path", "/v2/cases/events"},
                                                                  {"json", Object{{"eventId", kEvent}, {"version", 2}}}}));
    const std::string result = R"({"action":"result","associationId":")" + association +
                               R"(","summary":"Done.","reportedOutcome":"succeeded"})";
    const std::string first = peers_.requestId;
    clearLog();
    // The service drops the Consent before applying it; then the idle service
    // is killed.
    double_->fault("POST", "/v1/consents", R"("drop":true,"times":1)");
    const Value dropped = prepareAndExecute(result);
    ASSERT_TRUE(dropped.find("isError"));
    EXPECT_EQ(*content(dropped).findString("error"), "native_request_transport_failed");
    auto record = [&](const std::string& requestId) {
        auto held = runtime_->identityLease(Context::background(), false);
        auto read = host_->workerRead(Context::background(), held->lease,
                                      host_->resultAuthorizationKey(held->lease, requestId));
        return read && *read ? **read : Value();
    };
    EXPECT_EQ(*record(first).findString("state"), "result-unknown");
    restart(dir_.path());

    // The new prepare offers a renewal for review: a new request id for the
    // same event bytes, and what a late first Consent can do.
    const Value prepared = call("nimbra_worker_host_prepare", result);
    ASSERT_FALSE(prepared.find("isError")) << *protocol::Encode(prepared);
    const Value& preview = *content(prepared).find("preview");
    const Value& exact = *preview.find("exact");
    ASSERT_TRUE(exact.find("authorizationRenewal")) << *protocol::Encode(exact);
    const Value& renewal = *exact.find("authorizationRenewal");
    EXPECT_EQ(*renewal.findString("replacesRequestId"), first);
    EXPECT_NE(renewal.findString("note")->find("cannot apply twice"), std::string::npos);
    const std::string renewed = *exact.find("authorization")->findString("requestId");
    EXPECT_NE(renewed, first);
    EXPECT_EQ(peers_.renewals, 0);
    const Value done = call("nimbra_worker_host_execute", R"({"handle":")" + *preview.findString("handle") +
                                                             R"(","previewHash":")" +
                                                             *preview.findString("previewHash") + R"("})");
    ASSERT_FALSE(done.find("isError")) << *protocol::Encode(done);
    EXPECT_EQ(peers_.renewals, 1);
    EXPECT_EQ(peers_.requestId, renewed);
    EXPECT_EQ(*record(renewed).findString("state"), "active");
    EXPECT_EQ(*record(first).findString("state"), "result-unknown");
    // Exactly one Case event, under the renewed Consent.
    std::vector<std::string> events;
    for (const Value& entry : sent())
        if (entry.find("path")->string() == "/v2/cases/events") events.push_back(body(entry));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*protocol::Parse(events.front())->findString("consentId"), renewed);
    // Settled: a later prepare reports the import, and the PackUse may follow.
    EXPECT_EQ(*content(call("nimbra_worker_host_prepare", result)).find("actionResult")->findString("state"),
              "acknowledged");
    const Value use = call("nimbra_worker_host_prepare", R"({"action":"use","associationId":")" + association + R"("})");
    EXPECT_FALSE(use.find("isError")) << *protocol::Encode(use);
}

TEST_F(WorkerHostTest, ResultConsentChecksTheIntent) {
    const std::string event = R"({"kind":"result-recorded","eventId":")" + std::string(kEvent) + R"(","actorId":")" +
                              identity_.subject + R"("})";
    auto request = [&](std::string_view visibility, const std::string& payload, std::string_view object) {
        return Value(Object{{"requestId", "0b000000-0000-4000-8000-000000000002"}, {"action", "case.teaser.publish"},
                            {"objectId", object}, {"payloadJson", payload}, {"visibility", visibility}});
    };
    const std::string padded = event.substr(0, event.size() - 1) + R"(,"pad":")";
    auto sized = [&](std::size_t total) { return padded + std::string(total - padded.size() - 2, 'x') + "\"}"; };
    struct Case {
        Value input;
        std::string expected;
    };
    const Case cases[] = {
        {request("Hub-scoped", event, kEvent), "A2A: Worker result intent mismatch"},
        {request("Proof-only", event, kEvent), "A2A: Worker result intent mismatch"},
        {request("Private", event, "other"), "A2A: Worker result intent mismatch"},
        {request("Private", R"({"kind":"result-recorded","eventId":")" + std::string(kEvent) +
                                R"(","actorId":"XQID0000000000000000000000000000"})",
                 kEvent),
         "A2A: Worker result intent mismatch"},
        {request("Private", sized(16'001), kEvent), "A2A: Worker result intent mismatch"},
    };
    auto admission = host_->enter(Context::background());
    ASSERT_TRUE(admission) << admission.error().text();
    for (const auto& c : cases) {
        auto answer = host_->authorizeResult((*admission)->context(), (*admission)->lease(), c.input);
        EXPECT_EQ(answer ? "ok" : answer.error().text(), c.expected);
    }
    clearLog();
    auto accepted = host_->authorizeResult((*admission)->context(), (*admission)->lease(),
                                           request("Public", sized(16'000), kEvent));
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_EQ(*accepted->findString("consentId"), "0b000000-0000-4000-8000-000000000002");
    const Value consents = *double_->controlGet("/control/state").find("consents");
    EXPECT_EQ(*consents.find("0b000000-0000-4000-8000-000000000002")->find("intent")->findString("purpose"),
              "public-profile");
}

TEST_F(WorkerHostTest, PackUseIsJournalledSignedSentAndClearedByItsReceipt) {
    const std::string association = started();
    // Not before the Worker Result is acknowledged.
    Value early = call("nimbra_worker_host_prepare", R"({"action":"use","associationId":")" + association + R"("})");
    EXPECT_EQ(*content(early).findString("reason"), "A2A: reconcile separately accepted original Worker Result first");
    peers_.imported = true;

    const Value prepared = call("nimbra_worker_host_prepare", R"({"action":"use","associationId":")" + association +
                                                                  R"(","viewers":["XQID1111111111111111111111111111","XQID1111111111111111111111111111"]})");
    ASSERT_FALSE(prepared.find("isError")) << *protocol::Encode(prepared);
    const Value& preview = *content(prepared).find("preview");
    EXPECT_EQ(*protocol::Encode(*preview.find("recipients")), R"(["XQID1111111111111111111111111111"])");
    const Value& payload = *preview.find("exact")->find("payload");
    EXPECT_EQ(payload.object().size(), 13u);
    EXPECT_EQ(*preview.find("exact")->findString("payloadJson"), *builders::PackUseWire(payload));
    // A second prepare pins the same fact, whatever the new disclosure.
    const Value second = call("nimbra_worker_host_prepare", R"({"action":"use","associationId":")" + association +
                                                                R"(","visibility":"Public"})");
    EXPECT_EQ(*content(second).find("preview")->findString("previewHash"), *preview.findString("previewHash"));

    clearLog();
    const Value done = call("nimbra_worker_host_execute", R"({"handle":")" + *preview.findString("handle") +
                                                             R"(","previewHash":")" +
                                                             *preview.findString("previewHash") + R"("})");
    ASSERT_FALSE(done.find("isError")) << *protocol::Encode(done);
    EXPECT_EQ(paths(), (std::vector<std::string>{"/v2/consents/receipt", "/v1/consents", "/v2/builders/pack-uses/events",
                                                 "/v2/builders/pack-uses/receipt"}));
    EXPECT_EQ(*content(done).find("actionResult")->find("result")->findString("state"), "acknowledged");
    EXPECT_TRUE(journal().find("active")->isNull());
    EXPECT_EQ(workerPacks().find("events")->array().size(), 1u);
    // Listed with its fact; a later prepare reports it acknowledged.
    const Value list = call("nimbra_worker_host_read", R"({"action":"list"})");
    EXPECT_TRUE(content(list).find("associations")->array().front().find("packUse"));
    const Value after = call("nimbra_worker_host_prepare", R"({"action":"use","associationId":")" + association + R"("})");
    EXPECT_EQ(*content(after).find("actionResult")->findString("state"), "acknowledged");
}

TEST_F(WorkerHostTest, ABusinessRejectionBlocksOtherUsesUntilAReviewedRetrySendsTheSameSubmission) {
    const std::string first = started();
    const std::string second = started();
    peers_.imported = true;
    seedWorkerPacks("rejections", json(R"([{"status":409,"error":"pack_use_window_closed"}])"));
    const Value rejected = prepareAndExecute(R"({"action":"use","associationId":")" + first + R"("})");
    ASSERT_TRUE(rejected.find("isError"));
    EXPECT_EQ(*content(rejected).findString("error"), "pack_use_window_closed");
    const Value active = *journal().find("active");
    EXPECT_EQ(*active.findString("state"), "business-rejected");
    EXPECT_EQ(*active.find("automaticRetryBlock")->findString("code"), "pack_use_window_closed");

    // Another association's PackUse is refused before anything is signed.
    clearLog();
    const Value blocked = prepareAndExecute(R"({"action":"use","associationId":")" + second + R"("})");
    ASSERT_TRUE(blocked.find("isError"));
    for (const std::string& path : paths()) EXPECT_FALSE(path.find("consents") != std::string::npos) << path;
    EXPECT_EQ(*journal().find("active")->findString("operationId"), *active.findString("operationId"));

    // The reviewed retry of the first sends byte for byte the same submission.
    clearLog();
    const Value retried = prepareAndExecute(R"({"action":"use","associationId":")" + first + R"("})");
    ASSERT_FALSE(retried.find("isError")) << *protocol::Encode(retried);
    std::vector<std::string> bodies;
    for (const Value& entry : sent())
        if (entry.find("path")->string() == "/v2/builders/pack-uses/events") bodies.push_back(body(entry));
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies.front(), *protocol::Encode(*active.find("submission")));
    EXPECT_TRUE(journal().find("active")->isNull());
}

TEST_F(WorkerHostTest, APackUseThatAnotherProcessMadeActiveWhileThePersonWasAskedIsRefusedByName) {
    const std::string association = started();
    peers_.imported = true;
    const Value prepared = call("nimbra_worker_host_prepare", R"({"action":"use","associationId":")" + association + R"("})");
    ASSERT_FALSE(prepared.find("isError")) << *protocol::Encode(prepared);
    const Value& preview = *content(prepared).find("preview");
    // Past the check before the person is asked, another process journals
    // a PackUse of its own.
    const Value other = json(R"({"type":"worker-pack","operationId":"c0000000-0000-4000-8000-000000000001"})");
    onAsk_ = [&] {
        auto inserted = host_->workerUpdate(Context::background(), lease(), host_->useKey(lease()),
                                            [&](std::optional<Value> current) -> Result<Value> {
                                                Value state = current ? *current : json(R"({"active":null,"stopped":[]})");
                                                state.ordered().set("active", other);
                                                return state;
                                            });
        ASSERT_TRUE(inserted) << inserted.error().text();
    };
    clearLog();
    const int asked = asked_;
    const Value refused = call("nimbra_worker_host_execute", R"({"handle":")" + *preview.findString("handle") +
                                                                R"(","previewHash":")" +
                                                                *preview.findString("previewHash") + R"("})");
    onAsk_ = nullptr;
    ASSERT_TRUE(refused.find("isError"));
    EXPECT_EQ(asked_, asked + 1);
    EXPECT_EQ(*content(refused).findString("error"), "worker_host_action_incomplete");
    EXPECT_EQ(*content(refused).findString("reason"), "A2A: inspect or stop previous original PackUse before another");
    EXPECT_EQ(*journal().find("active"), other);
    for (const std::string& path : paths())
        EXPECT_TRUE(path.find("consents") == std::string::npos && path.find("pack-uses") == std::string::npos) << path;
}

TEST_F(WorkerHostTest, ARetryAfterTheConsentDeadlineOnlyReportsAndAReceiptMustDenyReadPermission) {
    const std::string association = started();
    peers_.imported = true;
    seedWorkerPacks("rejections", json(R"([{"status":409,"error":"pack_use_window_closed"}])"));
    ASSERT_TRUE(prepareAndExecute(R"({"action":"use","associationId":")" + association + R"("})").find("isError"));
    const std::string before = *protocol::EncodeJSValue(journal());

    // A receipt that does not deny current read permission is no receipt.
    for (const char* receipt : {R"({"currentReadPermissionConfirmed":true})", R"({"currentReadPermissionConfirmed":null})"}) {
        seedWorkerPacks("receipt", json(receipt));
        const Value read = call("nimbra_worker_host_read", R"({"action":"reconcile-use","associationId":")" + association + R"("})");
        EXPECT_EQ(*content(read).findString("reason"), "A2A: original PackUse receipt mismatch or conflict") << receipt;
    }
    seedWorkerPacks("receipt", Value(Object{}));

    // Past the deadline a reviewed retry answers the receipt with its reason
    // and leaves the journal as it was.
    offset_ += 2'592'000'000LL;
    clearLog();
    const Value expired = prepareAndExecute(R"({"action":"use","associationId":")" + association + R"("})");
    ASSERT_FALSE(expired.find("isError")) << *protocol::Encode(expired);
    const Value& result = *content(expired).find("actionResult")->find("result");
    EXPECT_EQ(*result.findString("reason"), "authorization-expired");
    EXPECT_EQ(*result.findString("state"), "absent");
    EXPECT_EQ(*protocol::EncodeJSValue(journal()), before);
    for (const std::string& path : paths()) EXPECT_NE(path, "/v2/builders/pack-uses/events");
}

TEST_F(WorkerHostTest, AfterARestartTheFirstWorkerCallRestoresTheSavedConnection) {
    const std::string association = started();
    restart(dir_.path());
    // No other tool connected first: each of these is the first call of a
    // session on a new service.
    struct Case {
        const char* tool;
        std::string arguments;
    };
    const Case cases[] = {
        {"nimbra_worker_host_read", R"({"action":"list"})"},
        {"nimbra_worker_host_read", R"({"action":"get","associationId":")" + association + R"("})"},
        {"nimbra_worker_host_prepare", startArguments()},
    };
    for (const auto& c : cases) {
        restart(dir_.path());
        const Value answer = call(c.tool, c.arguments);
        EXPECT_FALSE(answer.find("isError")) << c.tool << " " << *protocol::Encode(answer);
        EXPECT_EQ(*content(answer).findString("kind"), "nimbra-worker-panel") << c.tool;
    }
}

TEST_F(WorkerHostTest, APackUseKilledAroundItsConsentMarkIsStoppedByAReviewedChoiceAndFreesTheNextOne) {
    const std::string first = started();
    const std::string second = started();
    peers_.imported = true;
    auto use = [](const std::string& association, std::string_view action = "use") {
        return R"({"action":")" + std::string(action) + R"(","associationId":")" + association + R"("})";
    };
    const Value prepared = call("nimbra_worker_host_prepare", use(first));
    ASSERT_FALSE(prepared.find("isError")) << *protocol::Encode(prepared);
    const Value& preview = *content(prepared).find("preview");

    test::TempDir beforeMark, afterMark;
    boundary = {dir_.path(), beforeMark.path()};
    // The Consent's receipt is refused unanswered, so the data directory is
    // afterwards what a kill right after the mark leaves: nothing of the
    // Consent reached the service.
    double_->fault("POST", "/v2/consents/receipt", R"("status":503,"json":{"error":"unavailable"},"times":1)");
    testhooks::beforeAtomicRename = copyBeforeTheMarkLands;
    const Value cut = call("nimbra_worker_host_execute", R"({"handle":")" + *preview.findString("handle") +
                                                             R"(","previewHash":")" +
                                                             *preview.findString("previewHash") + R"("})");
    testhooks::beforeAtomicRename = nullptr;
    ASSERT_TRUE(cut.find("isError"));
    ASSERT_TRUE(boundary.taken);
    std::filesystem::copy(dir_.path(), afterMark.path(), std::filesystem::copy_options::recursive);

    struct Boundary {
        const char* name;
        std::string directory;
        bool marked;
    };
    for (const Boundary& b : {Boundary{"killed before the mark", beforeMark.path(), false},
                              Boundary{"killed after the mark", afterMark.path(), true}}) {
        SCOPED_TRACE(b.name);
        restart(b.directory);
        const Value held = *journal().find("active");
        ASSERT_TRUE(held.isAnyObject());
        EXPECT_EQ(held.find("authorizationAttempted") != nullptr, b.marked);
        EXPECT_EQ(held.find("prepared") != nullptr, b.marked);

        // Another association's PackUse is refused by name before the person
        // is asked or anything is signed.
        clearLog();
        const int asked = asked_;
        const Value blocked = prepareAndExecute(use(second));
        ASSERT_TRUE(blocked.find("isError"));
        EXPECT_EQ(*content(blocked).findString("error"), "worker_host_action_incomplete");
        EXPECT_EQ(*content(blocked).findString("reason"), "A2A: inspect or stop previous original PackUse before another");
        EXPECT_EQ(asked_, asked);
        // The reviewed retry only reports: the new service's binding may not
        // send what the killed one signed.
        const Value retried = prepareAndExecute(use(first));
        ASSERT_FALSE(retried.find("isError")) << *protocol::Encode(retried);
        EXPECT_EQ(*content(retried).find("actionResult")->find("result")->findString("reason"),
                  "original-binding-changed");
        for (const std::string& path : paths()) EXPECT_TRUE(path.find("/v1/consents") == std::string::npos) << path;

        // The person's reviewed stop takes it out of play.
        const Value stop = call("nimbra_worker_host_prepare", use(first, "stop-use"));
        ASSERT_FALSE(stop.find("isError")) << *protocol::Encode(stop);
        ASSERT_TRUE(content(stop).find("preview")) << *protocol::Encode(stop);
        const Value& shown = *content(stop).find("preview");
        EXPECT_EQ(*shown.findString("operationId"), *held.findString("operationId"));
        EXPECT_NE(shown.findString("note")->find("nothing can apply twice"), std::string::npos);
        const Value stopped = call("nimbra_worker_host_execute", R"({"handle":")" + *shown.findString("handle") +
                                                                     R"(","previewHash":")" +
                                                                     *shown.findString("previewHash") + R"("})");
        ASSERT_FALSE(stopped.find("isError")) << *protocol::Encode(stopped);
        EXPECT_EQ(*content(stopped).find("actionResult")->find("result")->findString("state"), "stopped-local");
        const Value after = journal();
        EXPECT_TRUE(after.find("active")->isNull());
        ASSERT_EQ(after.find("stopped")->array().size(), 1u);
        EXPECT_EQ(*after.find("stopped")->array().front().findString("state"), "stopped-local");
        EXPECT_EQ(*content(call("nimbra_worker_host_prepare", use(first))).findString("reason"),
                  "A2A: local PackUse retry stopped; only query original receipt");

        // The next PackUse is journalled, sent once and acknowledged.
        clearLog();
        const Value next = prepareAndExecute(use(second));
        ASSERT_FALSE(next.find("isError")) << *protocol::Encode(next);
        EXPECT_EQ(*content(next).find("actionResult")->find("result")->findString("state"), "acknowledged");
        const std::vector<std::string> sentPaths = paths();
        EXPECT_EQ(std::count(sentPaths.begin(), sentPaths.end(), "/v2/builders/pack-uses/events"), 1);
        EXPECT_TRUE(journal().find("active")->isNull());
        const Value packs = workerPacks();
        for (const Value& event : packs.find("events")->array())
            EXPECT_NE(*protocol::Encode(event), *protocol::Encode(*held.find("operationId")));
        EXPECT_EQ(temporaries(b.directory), std::vector<std::string>{});
    }
}

TEST_F(WorkerHostTest, OnlyAPackUseWhoseConsentNeverReachedTheServiceCanBeStopped) {
    const std::string unused = started();
    const std::string pinned = started();
    const std::string rejected = started();
    peers_.imported = true;
    auto input = [](const std::string& association, std::string_view action) {
        return R"({"action":")" + std::string(action) + R"(","associationId":")" + association + R"("})";
    };
    ASSERT_FALSE(call("nimbra_worker_host_prepare", input(pinned, "use")).find("isError"));
    // A rejected send: its Consent is active at the service, so the event may
    // be sent under it again; only a retry or the receipt settles it.
    seedWorkerPacks("rejections", json(R"([{"status":409,"error":"pack_use_window_closed"}])"));
    ASSERT_TRUE(prepareAndExecute(input(rejected, "use")).find("isError"));
    const std::string before = *protocol::EncodeJSValue(journal());
    struct Case {
        std::string association, reason;
    };
    const Case cases[] = {
        {unused, "A2A: no original PackUse prepared"},
        {pinned, "A2A: no active original PackUse to stop"},
        {rejected, "A2A: original PackUse Consent reached the service; retry it or query its receipt"},
    };
    for (const auto& c : cases) {
        const Value refused = call("nimbra_worker_host_prepare", input(c.association, "stop-use"));
        ASSERT_TRUE(refused.find("isError")) << *protocol::Encode(refused);
        EXPECT_EQ(*content(refused).findString("reason"), c.reason);
    }
    EXPECT_EQ(*protocol::EncodeJSValue(journal()), before);
}

TEST_F(WorkerHostTest, TheGateAdmitsOneOperationAndACancelledWaiterLeavesTheHolderAlone) {
    auto holder = host_->enter(Context::background());
    ASSERT_TRUE(holder) << holder.error().text();
    Context waiting = Context::background();
    auto waiter = std::async(std::launch::async, [&] { return host_->enter(waiting); });
    EXPECT_EQ(waiter.wait_for(200ms), std::future_status::timeout);
    waiting.cancel();
    auto refused = waiter.get();
    ASSERT_FALSE(refused);
    // The holder still works and, once released, the next caller enters at once.
    EXPECT_TRUE(host_->workerRead((*holder)->context(), (*holder)->lease(), host_->useKey((*holder)->lease())));
    auto racing = std::async(std::launch::async, [&] { return host_->Read(Context::background(), json(R"({"action":"list"})")); });
    EXPECT_EQ(racing.wait_for(200ms), std::future_status::timeout);
    holder->reset();
    EXPECT_TRUE(racing.get());
    EXPECT_TRUE(host_->enter(Context::background()));
}

TEST_F(WorkerHostTest, RecordsStayPerOwnerAndANewRowIsWrittenOnce) {
    auto admission = host_->enter(Context::background());
    ASSERT_TRUE(admission);
    const Context& ctx = (*admission)->context();
    const nativeIdentityLease& held = (*admission)->lease();
    EXPECT_EQ(host_->associationsKey(held), "native-worker-pack:" + double_->endpoint() + ":" + identity_.subject +
                                               ":worker-pack-host-v2:" + double_->endpoint() + ":" + identity_.subject);
    EXPECT_EQ(host_->workerSelected(ctx, held, "a0000000-0000-4000-8000-000000000009").error().text(),
              "A2A: original Worker association unavailable for owner");
    auto row = [&](std::string_view id, std::string_view owner) {
        return json(R"({"associationId":")" + std::string(id) + R"(","owner":{"subjectId":")" + std::string(owner) +
                    R"(","endpoint":")" + double_->endpoint() + R"("}})");
    };
    ASSERT_TRUE(host_->workerPutRow(ctx, held, row("a0000000-0000-4000-8000-000000000001", identity_.subject),
                                    std::nullopt, true));
    EXPECT_EQ(host_->workerPutRow(ctx, held, row("a0000000-0000-4000-8000-000000000001", identity_.subject),
                                  std::nullopt, true)
                  .error()
                  .text(),
              "A2A: original Worker association changed");
    ASSERT_TRUE(host_->workerPutRow(ctx, held, row("a0000000-0000-4000-8000-000000000002", "XQIDOTHER"), std::nullopt, true));
    EXPECT_TRUE(host_->workerSelected(ctx, held, "a0000000-0000-4000-8000-000000000001"));
    EXPECT_EQ(host_->workerSelected(ctx, held, "a0000000-0000-4000-8000-000000000002").error().text(),
              "A2A: original Worker association unavailable for owner");
    admission->reset();
    auto list = host_->Read(Context::background(), json(R"({"action":"list"})"));
    EXPECT_EQ(list ? "ok" : list.error().text(), "A2A: original Worker association owner changed");
}

TEST_F(WorkerHostTest, TheManifestMustMatchTheConfiguredVersionAndStayListed) {
    auto admission = host_->enter(Context::background());
    ASSERT_TRUE(admission);
    const auto worker = host_->worker("w1");
    auto check = [&](Object changes) {
        Object reply{{"builderId", kBuilder}, {"manifestId", kManifest}, {"manifestHash", kManifestHash},
                     {"manifest", Object{{"sha256", kSourceHash}, {"version", "1.0.0"}}}};
        for (auto& [name, value] : changes) reply[name] = value;
        seedWorkerPacks("manifests", Value(Object{{std::string(kManifest), Value(std::move(reply))}}));
        auto answer = host_->manifest((*admission)->context(), (*admission)->lease(), worker);
        return answer ? std::string("ok") : answer.error().text();
    };
    const std::string changed = "A2A: selected Worker Pack version or permission changed";
    EXPECT_EQ(check({}), "ok");
    EXPECT_EQ(check({{"delisted", "yes"}, {"securityIssue", 1}}), "ok");
    EXPECT_EQ(check({{"delisted", true}}), changed);
    EXPECT_EQ(check({{"securityIssue", true}}), changed);
    EXPECT_EQ(check({{"manifest", Object{{"sha256", kSourceHash}, {"version", "1.0.1"}}}}), changed);
    EXPECT_EQ(check({{"manifest", Object{{"sha256", kManifestHash}, {"version", "1.0.0"}}}}), changed);
    EXPECT_EQ(check({{"manifestHash", kSourceHash}}), changed);
    EXPECT_EQ(host_->manifest((*admission)->context(), (*admission)->lease(), std::nullopt).error().text(),
              "A2A: configured Worker unavailable");
}

TEST_F(WorkerHostTest, APreviewThatExpiresBetweenApprovalAndPerformanceIsSettledAndItsSlotFreed) {
    const Value prepared = call("nimbra_worker_host_prepare", startArguments());
    const Value& preview = *content(prepared).find("preview");
    // The first clock read after the person answers is the in-time check; the
    // next one, right before the performance, finds the preview expired.
    onAsk_ = [this] { jumpAfter_ = 1; };
    const Value done = call("nimbra_worker_host_execute", R"({"handle":")" + *preview.findString("handle") +
                                                             R"(","previewHash":")" +
                                                             *preview.findString("previewHash") + R"("})");
    ASSERT_TRUE(done.find("isError"));
    EXPECT_EQ(*content(done).findString("error"), "worker_host_action_incomplete");
    EXPECT_EQ(*content(done).findString("reason"), "A2A: Worker preview expired");
    EXPECT_EQ(peers_.sends, 0);
    {
        std::lock_guard lock(host_->mu());
        ASSERT_EQ(host_->previews().size(), 1u);
        EXPECT_EQ(host_->previews().begin()->second->state, "original-operation-needs-reconciliation");
    }
    EXPECT_EQ(host_->pendingInteractions(), 0);
    // The next prepare prunes it: the slot is free again.
    call("nimbra_worker_host_prepare", startArguments());
    std::lock_guard lock(host_->mu());
    ASSERT_EQ(host_->previews().size(), 1u);
    EXPECT_EQ(host_->previews().begin()->second->state, "prepared");
}

TEST_F(WorkerHostTest, CloseEndsACallWaitingForThePersonAndPerformsNothing) {
    const Value prepared = call("nimbra_worker_host_prepare", startArguments());
    const Value& preview = *content(prepared).find("preview");
    std::future<void> closing;
    std::atomic<bool> closed{false};
    bool closedBeforeTheAnswer = false;
    onAsk_ = [&] {
        closing = std::async(std::launch::async, [&] {
            host_->Close();
            closed = true;
        });
        // The person has not answered when the host closes.
        for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(20ms);
        closedBeforeTheAnswer = closed;
    };
    const Value done = call("nimbra_worker_host_execute", R"({"handle":")" + *preview.findString("handle") +
                                                             R"(","previewHash":")" +
                                                             *preview.findString("previewHash") + R"("})");
    closing.wait();
    EXPECT_TRUE(closedBeforeTheAnswer);
    EXPECT_TRUE(done.find("isError"));
    EXPECT_EQ(peers_.sends, 0);
    const Value after = call("nimbra_worker_host_read", R"({"action":"list"})");
    EXPECT_EQ(*content(after).findString("reason"), "A2A: Worker host closed");
}

TEST_F(WorkerHostTest, PreviewCapacityCountsUnexpiredPreviews) {
    {
        std::lock_guard lock(host_->mu());
        for (int i = 0; i < 128; ++i) {
            auto preview = std::make_shared<WorkerPreview>();
            preview->expiresAt = host_->nowMillis() + 300'000;
            host_->previews()["h" + std::to_string(i)] = preview;
        }
    }
    const Value full = call("nimbra_worker_host_prepare", startArguments());
    EXPECT_EQ(*content(full).findString("reason"), "A2A: Worker preview capacity");
    offset_ += 300'001;
    const Value room = call("nimbra_worker_host_prepare", startArguments());
    EXPECT_FALSE(room.find("isError")) << *protocol::Encode(room);
}

TEST_F(WorkerHostTest, AbortOfAPackUsePreviewDiscardsOnlyThePreview) {
    const std::string association = started();
    peers_.imported = true;
    const Value prepared = call("nimbra_worker_host_prepare", R"({"action":"use","associationId":")" + association + R"("})");
    const std::string handle = *content(prepared).find("preview")->findString("handle");
    const Value aborted = call("nimbra_worker_host_abort_local", R"({"handle":")" + handle + R"("})");
    const Value& result = *content(aborted).find("actionResult");
    EXPECT_TRUE(result.find("previewDiscarded")->asBool());
    EXPECT_FALSE(result.find("remoteCanceled")->asBool());
    EXPECT_TRUE(journal().find("active") == nullptr || journal().find("active")->isNull());
    const Value unknown = call("nimbra_worker_host_abort_local", R"({"handle":"99999999-9999-4999-8999-999999999999"})");
    EXPECT_EQ(*content(unknown).findString("reason"), "A2A: unknown Worker preview");
}

}  // namespace
}  // namespace nimbra::native
