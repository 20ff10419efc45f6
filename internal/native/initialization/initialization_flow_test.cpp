// The confirmed initialization of a data directory: first runs, later
// changes, refusals that leave every file alone, the choice scope, the lock,
// the journal, and the trusted host's native.initialize.
#include "native/initialization/initialization_flow.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "native/host/host_protocol.h"
#include "native/initialization/initialization_identity.h"
#include "native/initialization/initialization_journal.h"
#include "native/initialization/initialization_test_support.h"
#include "native/store/native_record.h"
#include "native/store/preparation.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using protocol::Object;
using protocol::Value;
using test::filesOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

constexpr std::string_view kEndpoint = "https://service.test";
constexpr std::string_view kOther = "XQID10000000000000000000000000000";

std::string encoded(const Value& value) {
    return *protocol::Encode(value);
}

std::string code(const Result<Value>& r) {
    return r ? "ok" : std::string(r.error().code());
}

InitializationInput inputOf(const char* json) {
    auto input = protocol::Decode<InitializationInput>(json);
    EXPECT_TRUE(input) << json;
    return input.value_or(InitializationInput{});
}

std::vector<std::string> ids(const Value& list) {
    std::vector<std::string> out;
    for (const auto& item : list.array()) out.push_back(item.isString() ? item.string() : *item.findString("id"));
    return out;
}

const std::vector<std::string> kDefaults = {"nimbra-id", "case-workspace", "consent-controls", "agent-mcp",
                                            "agent-guidance"};

class InitializationFlow : public ::testing::Test {
protected:
    Result<Value> run(const char* input, std::optional<ChoiceScope> scope = std::nullopt) {
        return Initialize(ctx_, store_, true, scope, inputOf(input));
    }
    Value state() { return *protocol::Parse(readFile(dir_ / "nimbra-local-state.json")); }
    // Every file of the directory and of its record folder, with its bytes.
    std::map<std::string, std::string> everything() {
        auto files = filesOf(dir_.path());
        const std::string records = dir_ / "native-v2/records";
        if (std::filesystem::exists(records))
            for (auto& [name, bytes] : filesOf(records)) files["records/" + name] = bytes;
        return files;
    }

    Context ctx_ = Context::background();
    TempDir dir_;
    Store store_ = *NewStore(dir_.path(), "");
};

TEST_F(InitializationFlow, AFirstRunCreatesTheIdentityAndRecordsThePath) {
    auto made = run("{}");
    ASSERT_TRUE(made) << made.error().text();
    const Value& result = *made->find("result");
    const std::string id = *made->findString("identity");
    EXPECT_EQ(made->find("initialized")->asBool(), true);
    EXPECT_EQ(made->find("localOnly")->asBool(), true);
    EXPECT_EQ(made->find("connectionCreated")->asBool(), false);
    EXPECT_FALSE(made->find("existingIdentityPreserved"));
    EXPECT_EQ(*result.findString("dataDir"), dir_.path());
    EXPECT_EQ(*result.find("nimbraId"), *protocol::Parse(readFile(dir_ / "nimbra-id.json")));
    EXPECT_EQ(*result.find("nimbraId")->findString("id"), id);
    EXPECT_EQ(ids(*result.find("addedModuleIds")), kDefaults);
    EXPECT_EQ(encoded(*result.find("change")),
              R"({"fromInitializationPathId":null,"kind":"first-initialization","toInitializationPathId":)"
              R"("personal-nimbra"})");
    EXPECT_EQ(*result.find("plan")->findString("operation"), "module-change");
    EXPECT_EQ(ids(*result.find("plan")->find("modules")), kDefaults);
    if (test::havePython()) {
        EXPECT_EQ(test::independentIdentityCheck(dir_.path()), "ok");
    }

    Value saved = state();
    const Value& integration = *saved.find("integration");
    EXPECT_EQ(integration, *result.find("integration"));
    EXPECT_EQ(*result.find("uploadPrivacy"), *saved.find("uploadPrivacy"));
    const std::string now = *integration.findString("updatedAt");
    EXPECT_EQ(*integration.findString("initializedAt"), now);
    Value withoutPath = integration;
    EXPECT_EQ(*withoutPath.find("initializationPath"), initializationCatalog().at("initializationPaths").array()[0]);
    withoutPath.object().erase("initializationPath");
    std::string modules;
    for (const auto& m : kDefaults)
        modules += std::string(modules.empty() ? "" : ",") + R"({"enabledAt":")" + now + R"(","id":")" + m +
                   R"(","selectedExplicitly":true})";
    EXPECT_EQ(encoded(withoutPath),
              R"({"capabilityProfile":"l3-foundation","connectionProfile":{"audit":[{"action":"profile-created",)"
              R"("at":")" +
                  now +
                  R"("}],"capabilityProfile":"l3-foundation","scopes":[],"targets":[],"version":1},)"
                  R"("enabledModuleSnapshot":["nimbra-id","case-workspace","consent-controls","agent-mcp",)"
                  R"("agent-guidance"],"initializedAt":")" +
                  now +
                  R"(","lastChange":{"fromInitializationPathId":null,)"
                  R"("kind":"first-initialization","occurredAt":")" +
                  now +
                  R"(","toInitializationPathId":)"
                  R"("personal-nimbra"},"localOnly":true,"modules":[)" +
                  modules + R"(],"profile":null,"remoteEffects":"none","source":"native-v2","updatedAt":")" + now +
                  R"(","version":2})");

    const auto& events = saved.find("auditEvents")->array();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(*events[0].findString("action"), "nimbra_id.initialized");
    EXPECT_EQ(*events[1].findString("action"), "integration.initialized");
    EXPECT_EQ(*events[1].findString("subjectId"), id);
    EXPECT_EQ(*events[1].findString("occurredAt"), now);
    EXPECT_EQ(encoded(*events[1].find("details")),
              R"({"addedModuleIds":["nimbra-id","case-workspace","consent-controls","agent-mcp","agent-guidance"],)"
              R"("capabilityProfile":"l3-foundation","change":{"fromInitializationPathId":null,"kind":)"
              R"("first-initialization","toInitializationPathId":"personal-nimbra"},"initializationPathId":)"
              R"("personal-nimbra","localOnly":true,"requestedModuleIds":["nimbra-id","case-workspace",)"
              R"("consent-controls","agent-mcp","agent-guidance"]})");
    EXPECT_EQ(readFile(dir_ / "nimbra-local-state.json"), encoded(saved) + "\n");
}

TEST_F(InitializationFlow, AProfileLaterKeepsEverythingAndAddsNothing) {
    auto first = run("{}");
    ASSERT_TRUE(first) << first.error().text();
    const Value before = *first->find("result")->find("integration");
    auto second = run(R"({"profile":"minimal"})");
    ASSERT_TRUE(second) << second.error().text();
    const Value& result = *second->find("result");
    const Value& after = *result.find("integration");
    EXPECT_EQ(*second->findString("identity"), *first->findString("identity"));
    EXPECT_EQ(encoded(*result.find("addedModuleIds")), "[]");
    EXPECT_EQ(encoded(*result.find("change")),
              R"({"fromInitializationPathId":"personal-nimbra","kind":"configuration-change",)"
              R"("toInitializationPathId":"personal-nimbra"})");
    EXPECT_EQ(*after.find("profile"), Value("minimal"));
    for (const char* kept : {"initializedAt", "initializationPath", "capabilityProfile", "enabledModuleSnapshot",
                             "connectionProfile", "modules"})
        EXPECT_EQ(*after.find(kept), *before.find(kept)) << kept;
    EXPECT_NE(*after.findString("updatedAt"), *before.findString("updatedAt"));
    EXPECT_EQ(state().find("auditEvents")->array().size(), 3u);
}

TEST_F(InitializationFlow, APathAfterAModuleChangeSetsTheCapabilityProfile) {
    auto modules = run(R"({"modules":["remote-sync"],"subjectType":"organization"})");
    ASSERT_TRUE(modules) << modules.error().text();
    const Value first = *modules->find("result")->find("integration");
    EXPECT_EQ(encoded(*first.find("lastChange")->find("toInitializationPathId")), "null");
    for (const char* empty : {"capabilityProfile", "enabledModuleSnapshot", "connectionProfile", "initializationPath"})
        EXPECT_TRUE(first.find(empty)->isNull()) << empty;
    std::string explicitly;
    for (const auto& m : first.find("modules")->array())
        explicitly += *m.findString("id") + "=" + encoded(*m.find("selectedExplicitly")) + " ";
    EXPECT_EQ(explicitly, "nimbra-id=false case-workspace=false consent-controls=false remote-sync=true ");
    EXPECT_EQ(*modules->find("result")->find("nimbraId")->findString("subjectType"), "organization");

    auto path = run(R"({"initializationPath":"personal-nimbra"})");
    ASSERT_TRUE(path) << path.error().text();
    const Value& result = *path->find("result");
    const Value& after = *result.find("integration");
    EXPECT_EQ(ids(*result.find("addedModuleIds")), (std::vector<std::string>{"agent-mcp", "agent-guidance"}));
    EXPECT_EQ(*after.find("capabilityProfile"), Value("l3-foundation"));
    EXPECT_EQ(ids(*after.find("enabledModuleSnapshot")),
              (std::vector<std::string>{"nimbra-id", "case-workspace", "consent-controls", "remote-sync", "agent-mcp",
                                        "agent-guidance"}));
    EXPECT_EQ(*after.find("connectionProfile")->find("audit")->array()[0].findString("at"),
              *after.findString("updatedAt"));
    EXPECT_EQ(*after.find("initializedAt"), *first.find("initializedAt"));
    EXPECT_EQ(*after.find("profile"), Value(nullptr));
    const auto& entries = after.find("modules")->array();
    ASSERT_EQ(entries.size(), 6u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(entries[i], first.find("modules")->array()[i]);
    EXPECT_EQ(*entries[4].find("selectedExplicitly"), Value(true));
    EXPECT_EQ(*entries[4].findString("enabledAt"), *after.findString("updatedAt"));
    EXPECT_EQ(*result.find("change")->find("kind"), Value("configuration-change"));
}

TEST_F(InitializationFlow, UploadChoicesApplyAtCreationAndOnAnExistingIdentity) {
    auto made = run(R"({"uploadPrivacy":{"level":"history-overview"}})");
    ASSERT_TRUE(made) << made.error().text();
    Value privacy = *state().find("uploadPrivacy");
    EXPECT_EQ(*privacy.findString("level"), "history-overview");
    EXPECT_EQ(encoded(*privacy.find("revision")), "1");
    EXPECT_EQ(*made->find("result")->find("uploadPrivacy"), privacy);

    auto changed = run(R"({"modules":[],"uploadPrivacy":{"level":"work-content"}})");
    ASSERT_TRUE(changed) << changed.error().text();
    privacy = *state().find("uploadPrivacy");
    EXPECT_EQ(*privacy.findString("level"), "work-content");
    EXPECT_EQ(encoded(*privacy.find("revision")), "2");
    EXPECT_EQ(*privacy.findString("updatedAt"), *state().find("integration")->findString("updatedAt"));
    // The same choice again changes nothing.
    ASSERT_TRUE(run(R"({"modules":[],"uploadPrivacy":{"level":"work-content"}})"));
    EXPECT_EQ(*state().find("uploadPrivacy"), privacy);
}

TEST_F(InitializationFlow, RefusalsLeaveEveryFileAsItWas) {
    const std::string person = R"({"id":"XQID1","subjectType":"person","clientKind":"normal"})";
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        const char* input;
        const char* code;
        int status;
    };
    const Case cases[] = {
        {"a stray public key", {{"nimbra-id-public-key.pem", "key"}}, "{}", "local_initialization_incomplete", 409},
        {"a stray state", {{"nimbra-local-state.json", "{}"}}, "{}", "local_initialization_incomplete", 409},
        {"a reset in progress", {{".nimbra-reset.json", "{}"}}, "{}", "local_initialization_requires_recovery", 409},
        {"another subject type",
         {{"nimbra-id.json", person}},
         R"({"subjectType":"organization"})",
         "local_identity_type_immutable",
         409},
        {"a subject type for a legacy identity",
         {{"nimbra-id.json", R"({"id":"XQID1"})"}},
         R"({"subjectType":"person"})",
         "local_identity_legacy_type_unconfirmed",
         409},
        {"a worker identity",
         {{"nimbra-id.json", R"({"id":"XQID1","clientKind":"worker"})"}},
         "{}",
         "local_identity_client_kind_mismatch",
         409},
        {"a module entry that is no object",
         {{"nimbra-id.json", person},
          {"nimbra-local-state.json", R"({"integration":{"modules":[{"id":"nimbra-id"},"case-workspace"]}})"}},
         "{}",
         "local_initialization_incomplete",
         409},
        {"a merged list that is too long",
         {{"nimbra-id.json", person},
          {"nimbra-local-state.json",
           R"({"integration":{"modules":[{"id":"a1"},{"id":"a2"},{"id":"a3"},{"id":"a4"}]}})"}},
         "{}",
         "local_initialization_input_invalid",
         400},
        {"a state with trailing data",
         {{"nimbra-id.json", person}, {"nimbra-local-state.json", "{} {}"}},
         "{}",
         "native_record_invalid",
         409},
        {"a planned path",
         {{"nimbra-id.json", person}},
         R"({"initializationPath":"nimbra-worker"})",
         "local_initialization_path_planned",
         400},
        {"an invalid upload choice",
         {},
         R"({"uploadPrivacy":{"level":"local-only","includeFullConversations":true}})",
         "upload_privacy_conversation_level_required",
         409},
    };
    for (const auto& c : cases) {
        TempDir dir;
        for (const auto& [name, bytes] : c.files) writeFile(dir / name, bytes);
        const auto before = filesOf(dir.path());
        auto answer = Initialize(ctx_, *NewStore(dir.path(), ""), true, std::nullopt, inputOf(c.input));
        EXPECT_EQ(code(answer), c.code) << c.name;
        if (!answer) {
            EXPECT_EQ(answer.error().status(), c.status) << c.name;
        }
        auto after = filesOf(dir.path());
        after.erase(std::string(kCoordinationFile));
        EXPECT_EQ(after, before) << c.name;
    }
    // Without the person's choice nothing runs, not even the directory's creation.
    auto unconfirmed = Initialize(ctx_, *NewStore(dir_ / "new", ""), false, std::nullopt, inputOf("{}"));
    EXPECT_EQ(code(unconfirmed), "local_initialization_choice_required");
    EXPECT_EQ(unconfirmed.error().status(), 403);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));
}

TEST_F(InitializationFlow, AnIdentityWithoutGenesisProofIsKeptButNotAnswered) {
    writeFile(dir_ / "node.json", R"({"id":"XQID1","subjectType":"person"})");
    EXPECT_EQ(code(run("{}")), "local_identity_required");
    // The legacy document moved to its current name and the state was written.
    EXPECT_TRUE(std::filesystem::exists(dir_ / "nimbra-id.json"));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "node.json"));
    EXPECT_EQ(*state().find("integration")->find("lastChange")->findString("kind"), "first-initialization");
    EXPECT_EQ(*state().find("auditEvents")->array()[0].findString("subjectId"), "XQID1");
}

TEST_F(InitializationFlow, TheChoiceScopeMustStillHoldAndAJournalIsReplayedOnlyWithoutOne) {
    auto empty = choiceScope(ctx_, store_);
    ASSERT_TRUE(empty);
    ASSERT_TRUE(run("{}", *empty));
    // The scope the person chose under no longer holds: there is an owner now.
    auto stale = run(R"({"modules":[]})", *empty);
    EXPECT_EQ(code(stale), "native_choice_binding_changed");

    // A journal left by a crash: a scope cannot be read, and a run without one
    // completes the journal's identity first.
    TempDir crashed;
    InitializationRecord record = *initializationNew("");
    auto texts = *initializationTexts(record);
    writeFile(crashed / ".nimbra-initialization.json", texts.journal);
    ::chmod((crashed / ".nimbra-initialization.json").c_str(), 0600);
    writeFile(crashed / "nimbra-id-private-key.pem", texts.privateKey);
    ::chmod((crashed / "nimbra-id-private-key.pem").c_str(), 0600);
    Store store = *NewStore(crashed.path(), "");
    EXPECT_EQ(choiceScope(ctx_, store).error().code(), "local_work_identity_recovery_required");
    EXPECT_EQ(code(Initialize(ctx_, store, true, ChoiceScope{}, inputOf("{}"))),
              "local_work_identity_recovery_required");
    auto replayed = Initialize(ctx_, store, true, std::nullopt, inputOf("{}"));
    ASSERT_TRUE(replayed) << replayed.error().text();
    EXPECT_EQ(*replayed->findString("identity"), *record.identity.findString("id"));
    EXPECT_FALSE(std::filesystem::exists(crashed / ".nimbra-initialization.json"));
    EXPECT_EQ(*replayed->find("result")->find("change")->findString("kind"), "first-initialization");
}

TEST_F(InitializationFlow, AnotherSelectedIdentityGetsOnlyItsModulesRecord) {
    Store store = *NewStore(dir_.path(), kEndpoint);
    ASSERT_TRUE(Initialize(ctx_, store, true, std::nullopt, inputOf("{}")));
    ASSERT_TRUE(store.With(ctx_, Access::Write, [&](const std::string& directory) -> Result<void> {
        Object active{{"subjectId", Value(kOther)}, {"deviceId", "device-1"}};
        Object selection{{"version", 1}, {"revision", 1}, {"active", active}, {"permission", Value(nullptr)}};
        return uploadNativeRecordWithin(directory, "native-selection:" + std::string(kEndpoint), selection);
    }));
    const auto before = everything();
    auto scope = choiceScope(ctx_, store);
    ASSERT_TRUE(scope);
    EXPECT_EQ(scope->Owner, kOther);
    auto kept = Initialize(ctx_, store, true, *scope, inputOf(R"({"modules":["remote-sync"]})"));
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_EQ(*kept->findString("identity"), kOther);
    EXPECT_EQ(*kept->find("existingIdentityPreserved"), Value(true));
    EXPECT_EQ(*kept->find("result")->findString("operation"), "module-change");

    auto after = everything();
    const std::string key = "native-modules:" + std::string(kEndpoint) + ":" + std::string(kOther);
    const std::string recordName =
        "records/" + connectionRecordPath("", key).substr(std::string("/native-v2/records/").size());
    ASSERT_TRUE(after.contains(recordName));
    Value record = *protocol::Parse(after[recordName]);
    EXPECT_EQ(*record.find("plan"), *kept->find("result"));
    EXPECT_EQ(record.findString("selectedAt")->size(), 24u);
    after.erase(recordName);
    EXPECT_EQ(after, before);
}

TEST_F(InitializationFlow, ConcurrentRunsCreateOneIdentity) {
    constexpr int kRuns = 4;
    std::vector<Result<Value>> answers(kRuns, fail("not_run", 500));
    std::vector<std::thread> threads;
    for (int i = 0; i < kRuns; ++i)
        threads.emplace_back([&, i] { answers[i] = Initialize(ctx_, store_, true, std::nullopt, inputOf("{}")); });
    for (auto& t : threads) t.join();
    int first = 0;
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer) << answer.error().text();
        EXPECT_EQ(*answer->findString("identity"), *answers[0]->findString("identity"));
        first += *answer->find("result")->find("change")->findString("kind") == "first-initialization";
    }
    EXPECT_EQ(first, 1);
    EXPECT_EQ(state().find("auditEvents")->array().size(), kRuns + 1u);
}

// A trusted host's request, served line by line on a pipe.
std::string serveHost(const Store& store, const std::string& input) {
    auto [client, server] = mcp::memoryPipe();
    std::string output;
    std::thread reader([&, c = client.get()] {
        char buf[4096];
        for (;;) {
            auto n = c->read(buf);
            if (!n || *n == 0) return;
            output.append(buf, *n);
        }
    });
    (void)client->write(input);
    client->closeWrite();
    EXPECT_TRUE(ServeHost(Context::background(), store, *server));
    server->close();
    reader.join();
    return output;
}

TEST_F(InitializationFlow, AHostInitializesWithoutAskingAndMarksItsPreparationDone) {
    ASSERT_TRUE(SetOpenCodePreparationDeferred(ctx_, store_, true));
    std::string output =
        serveHost(store_,
                  "{\"id\":\"1\",\"method\":\"native.initialize\",\"params\":{\"profile\":\"coding-case\"}}\n"
                  "{\"id\":\"2\",\"method\":\"native.initialize\"}\n"
                  "{\"id\":\"3\",\"method\":\"native.initialize\",\"params\":{\"bogus\":1}}\n"
                  "{\"id\":\"4\",\"method\":\"native.initialize\",\"params\":{\"subjectType\":\"agent\"}}\n");
    auto lines = std::vector<std::string>{};
    for (std::size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(output.substr(at, end - at));
    ASSERT_EQ(lines.size(), 4u) << output;
    Value first = *protocol::Parse(lines[0]);
    const Value* result = first.find("result");
    ASSERT_NE(result, nullptr) << lines[0];
    EXPECT_EQ(*result->find("result")->find("integration")->find("profile"), Value("coding-case"));
    EXPECT_EQ(*result->find("result")->findString("dataDir"), dir_.path());
    EXPECT_EQ(lines[1], R"({"error":{"code":"native_host_params_invalid"},"id":"2"})");
    EXPECT_EQ(lines[2], R"({"error":{"code":"invalid_request"},"id":"3"})");
    EXPECT_EQ(lines[3], R"({"error":{"code":"local_identity_subject_type_invalid"},"id":"4"})");
    auto status = OpenCodePreparationStatus(ctx_, store_);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->deferred);
    EXPECT_EQ(readFile(dir_ / std::string(kOpenCodePreparationFile)), "{\"deferred\":false,\"version\":1}\n");

    // A marker that cannot be written fails the request; the identity stays.
    TempDir blocked;
    std::filesystem::create_directories(blocked / std::string(kOpenCodePreparationFile) + "/x");
    Store other = *NewStore(blocked.path(), "");
    auto answer = InitializeForHost(ctx_, other, inputOf("{}"));
    EXPECT_FALSE(answer);
    EXPECT_TRUE(std::filesystem::exists(blocked / "nimbra-id.json"));
}

}  // namespace
}  // namespace nimbra::native
