// Status, export and the bare, local and worker initializations of a data directory.
#include "native/initialization/initialization_local.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "native/initialization/initialization_journal.h"
#include "native/initialization/initialization_test_support.h"
#include "native/initialization/initialization_worker.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"
#include "tests/support/missing_component.h"

namespace nimbra::native {
namespace {

using protocol::Value;
using test::fileMode;
using test::filesOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string code(const auto& r) {
    return r ? "ok" : std::string(r.error().code());
}

std::string encoded(const auto& value) {
    return *protocol::Encode(value);
}

class LocalIdentity : public ::testing::Test {
protected:
    std::string path(std::string_view name) { return dir_ / name; }
    Result<BareInitialization> init() { return InitializeFromCommandLine(ctx_, store_); }

    Context ctx_ = Context::background();
    TempDir dir_;
    Store store_ = *NewStore(dir_.path(), "");
};

TEST_F(LocalIdentity, AnEmptyDirectoryHasNoIdentity) {
    auto status = LocalStatus(ctx_, store_);
    ASSERT_TRUE(status) << status.error().text();
    EXPECT_EQ(encoded(*status), R"({"dataDir":")" + dir_.path() +
                                    R"(","identity":null,"recoveryRequired":false,"counts":{"cases":0,)"
                                    R"("disclosurePlans":0,"consentGrants":0,"localProofDrafts":0}})");
    auto out = ExportLocalData(ctx_, store_);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->state, Value(initializationState()));
    EXPECT_EQ(encoded(out->excluded),
              R"(["nimbra-id-private-key.pem","raw source files","environment variables","tokens","credentials"])");
    auto missing = LocalStatus(ctx_, *NewStore(dir_ / "absent", ""));
    ASSERT_TRUE(missing);
    EXPECT_TRUE(missing->identity.isNull());
}

TEST_F(LocalIdentity, InitCreatesAWholePrivateIdentity) {
    auto made = init();
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->dataDir, dir_.path());
    auto files = filesOf(dir_.path());
    for (std::string_view name :
         {"nimbra-id.json", "nimbra-id-private-key.pem", "nimbra-id-public-key.pem", "nimbra-local-state.json"}) {
        ASSERT_TRUE(files.contains(std::string(name))) << name;
        EXPECT_EQ(fileMode(path(name)), 0600) << name;
    }
    EXPECT_FALSE(files.contains(".nimbra-initialization.json"));
    EXPECT_EQ(made->identity, *protocol::Parse(files["nimbra-id.json"]));
    EXPECT_EQ(made->state, *protocol::Parse(files["nimbra-local-state.json"]));
    EXPECT_EQ(made->identity.find("subjectType")->string(), "person");
    if (test::havePython())
        EXPECT_EQ(test::independentIdentityCheck(dir_.path()), "ok");
    else
        NIMBRA_MISSING_COMPONENT("python3 is not installed: the independent check did not run");
}

TEST_F(LocalIdentity, ARepeatedInitChangesNothing) {
    auto first = init();
    ASSERT_TRUE(first);
    auto files = filesOf(dir_.path());
    auto times = test::timesOf(dir_.path());
    auto second = init();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(encoded(*second), encoded(*first));
    EXPECT_EQ(filesOf(dir_.path()), files);
    EXPECT_EQ(test::timesOf(dir_.path()), times);
}

TEST_F(LocalIdentity, StatusAndExportShowThePublicDocumentsOnly) {
    ASSERT_TRUE(init());
    auto status = LocalStatus(ctx_, store_);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->identity, *protocol::Parse(readFile(path("nimbra-id.json"))));
    auto out = ExportLocalData(ctx_, store_);
    ASSERT_TRUE(out);
    const std::string text = encoded(*out);
    EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    EXPECT_EQ(text.find(dir_.path()), std::string::npos);
    EXPECT_TRUE(text.starts_with(R"({"exportVersion":2,"exportedAt":")")) << text;
    EXPECT_EQ(out->identity, status->identity);

    // Counts come from the lists of the local state.
    auto state = *protocol::Parse(readFile(path("nimbra-local-state.json")));
    state.object()["cases"] = *protocol::Parse("[1,2,3]");
    state.object()["consentGrants"] = Value("not a list");
    writeFile(path("nimbra-local-state.json"), encoded(state));
    EXPECT_EQ(encoded(LocalStatus(ctx_, store_)->counts),
              R"({"cases":3,"disclosurePlans":0,"consentGrants":0,"localProofDrafts":0})");
}

TEST_F(LocalIdentity, ALeftOverJournalMeansRecoveryUntilInitCompletesIt) {
    auto record = *initializationNew("");
    auto texts = *initializationTexts(record);
    testhooks::initializationFault = [](std::string_view step) { return step == "write:nimbra-id.json"; };
    auto scope = choiceScope(ctx_, store_);
    ASSERT_TRUE(scope);
    auto failed =
        store_.With(ctx_, Access::Write, [&](const std::string& d) { return initializationPublish(d, record); });
    testhooks::initializationFault = nullptr;
    ASSERT_FALSE(failed);

    auto status = LocalStatus(ctx_, store_);
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->identity.isNull());
    EXPECT_TRUE(status->recoveryRequired);
    auto out = ExportLocalData(ctx_, store_);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->state, Value(initializationState()));
    EXPECT_EQ(encoded(*out).find("PRIVATE KEY"), std::string::npos);

    EXPECT_EQ(code(InitializeLocalIdentity(ctx_, store_, "", true, *scope)), "local_work_identity_recovery_required");
    EXPECT_EQ(code(choiceScope(ctx_, store_)), "local_work_identity_recovery_required");
    auto done = init();
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->identity, record.identity);
    EXPECT_EQ(readFile(path("nimbra-id.json")), texts.identity);
    EXPECT_EQ(readFile(path("nimbra-local-state.json")), texts.state);
    EXPECT_FALSE(LocalStatus(ctx_, store_)->recoveryRequired);
}

TEST_F(LocalIdentity, AResetInProgressIsRefused) {
    writeFile(path(".nimbra-reset.json"), "{}");
    EXPECT_EQ(code(init()), "local_initialization_requires_recovery");
    EXPECT_TRUE(LocalStatus(ctx_, store_)->recoveryRequired);
    EXPECT_FALSE(std::filesystem::exists(path("nimbra-id.json")));
}

TEST_F(LocalIdentity, RefusesWhatItMustNotCompleteOrChange) {
    EXPECT_EQ(code(InitializeLocalIdentity(ctx_, store_, "", false, std::nullopt)),
              "local_initialization_choice_required");
    EXPECT_EQ(InitializeLocalIdentity(ctx_, store_, "", false, std::nullopt).error().status(), 403);
    EXPECT_EQ(code(InitializeLocalIdentity(ctx_, store_, "agent", true, std::nullopt)),
              "local_identity_subject_type_invalid");

    writeFile(path("nimbra-id-private-key.pem"), "key");
    EXPECT_EQ(code(init()), "local_initialization_incomplete");
    EXPECT_EQ(filesOf(dir_.path()).count("nimbra-id.json"), 0u);
    std::filesystem::remove(path("nimbra-id-private-key.pem"));

    ASSERT_TRUE(InitializeLocalIdentity(ctx_, store_, "person", true, std::nullopt));
    EXPECT_EQ(code(InitializeLocalIdentity(ctx_, store_, "organization", true, std::nullopt)),
              "local_identity_type_immutable");
    EXPECT_EQ(code(InitializeLocalIdentity(ctx_, store_, "", true, std::nullopt)), "ok");

    auto doc = *protocol::Parse(readFile(path("nimbra-id.json")));
    doc.object().erase(doc.object().find("subjectType"));
    writeFile(path("nimbra-id.json"), encoded(doc));
    EXPECT_EQ(code(InitializeLocalIdentity(ctx_, store_, "person", true, std::nullopt)),
              "local_identity_legacy_type_unconfirmed");
    doc.object()["clientKind"] = Value("worker");
    writeFile(path("nimbra-id.json"), encoded(doc));
    EXPECT_EQ(code(init()), "local_identity_client_kind_mismatch");
}

TEST_F(LocalIdentity, AnEndpointBoundToAnotherIdentityIsNotInitialized) {
    Store bound = *NewStore(dir_.path(), "https://service.example");
    ASSERT_TRUE(bound.With(ctx_, Access::Write, [](const std::string& d) {
        return uploadNativeRecordWithin(d, "native-active:https://service.example",
                                        protocol::Object{{"subjectId", Value("XQID1adopted")}});
    }));
    EXPECT_EQ(code(InitializeLocalIdentity(ctx_, bound, "", true, std::nullopt)), "local_identity_already_adopted");
    EXPECT_FALSE(std::filesystem::exists(path("nimbra-id.json")));
    EXPECT_EQ(code(InitializeLocalIdentity(ctx_, store_, "", true, std::nullopt)), "ok");
}

TEST_F(LocalIdentity, OlderFileNamesAreReadAndThenMoved) {
    TempDir source;
    ASSERT_TRUE(InitializeFromCommandLine(ctx_, *NewStore(source.path(), "")));
    const std::string identity = readFile(source / "nimbra-id.json");
    writeFile(path("node.json"), identity);
    writeFile(path("node-private-key.pem"), readFile(source / "nimbra-id-private-key.pem"));
    writeFile(path("node-public-key.pem"), readFile(source / "nimbra-id-public-key.pem"));
    writeFile(path("local-state.json"), readFile(source / "nimbra-local-state.json"));

    auto status = LocalStatus(ctx_, store_);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->identity, *protocol::Parse(identity));
    EXPECT_TRUE(std::filesystem::exists(path("node.json")));

    auto made = init();
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(made->identity, *protocol::Parse(identity));
    auto files = filesOf(dir_.path());
    EXPECT_FALSE(files.contains("node.json"));
    EXPECT_EQ(files["nimbra-id.json"], identity);
}

TEST_F(LocalIdentity, AStateToNormaliseIsRewrittenAndAMissingOneCreated) {
    ASSERT_TRUE(init());
    auto state = *protocol::Parse(readFile(path("nimbra-local-state.json")));
    state.object()["cases"] = Value(protocol::Object{});
    writeFile(path("nimbra-local-state.json"), encoded(state));
    ASSERT_TRUE(init());
    auto rewritten = readFile(path("nimbra-local-state.json"));
    EXPECT_NE(rewritten.find("\"cases\":[],\"consentGrants\""), std::string::npos) << rewritten;
    EXPECT_EQ(rewritten.find('\n'), rewritten.size() - 1);  // compact, one final newline
    EXPECT_EQ(fileMode(path("nimbra-local-state.json")), 0600);

    std::filesystem::remove(path("nimbra-local-state.json"));
    auto made = init();
    ASSERT_TRUE(made);
    const auto& events = made->state.find("auditEvents")->array();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].find("subjectId")->string(), made->identity.find("id")->string());
}

TEST(LocalWorkerId, AcceptsOnlyTheIdentifierPattern) {
    EXPECT_TRUE(localWorkerId("a"));
    EXPECT_TRUE(localWorkerId("7"));
    EXPECT_TRUE(localWorkerId("A-b_9" + std::string(59, 'x')));
    for (std::string_view bad : {"", "-a", "_a", "a.b", "a/b", "ä"}) EXPECT_FALSE(localWorkerId(bad)) << bad;
    EXPECT_FALSE(localWorkerId(std::string(65, 'a')));
}

TEST_F(LocalIdentity, WorkersGetTheirOwnIdentityDirectory) {
    ASSERT_TRUE(init());
    auto scope = *choiceScope(ctx_, store_);
    EXPECT_EQ(code(InitializeWorkerIdentity(ctx_, store_, "w1", false, scope)), "local_initialization_choice_required");
    EXPECT_EQ(code(InitializeWorkerIdentity(ctx_, store_, "-w", true, scope)), "local_worker_id_invalid");
    EXPECT_EQ(code(InitializeWorkerIdentity(ctx_, store_, "w1", true, std::nullopt)), "native_choice_binding_required");

    const auto person = filesOf(dir_.path());
    auto worker = InitializeWorkerIdentity(ctx_, store_, "w1", true, scope);
    ASSERT_TRUE(worker) << worker.error().text();
    const std::string workerDir = dir_ / "workers/w1";
    EXPECT_EQ(worker->dataDir, workerDir);
    EXPECT_EQ(worker->workerId, "w1");
    EXPECT_EQ(worker->identity.find("subjectType")->string(), "agent");
    EXPECT_EQ(worker->identity.find("clientKind")->string(), "worker");
    EXPECT_NE(worker->identity.find("id")->string(), scope.Owner);
    EXPECT_EQ(fileMode(dir_ / "workers"), 0700);
    EXPECT_EQ(fileMode(workerDir), 0700);
    EXPECT_EQ(filesOf(dir_.path()), person);
    auto files = filesOf(workerDir);
    EXPECT_TRUE(files.contains(".nimbra-coordination.sqlite"));
    EXPECT_EQ(files.size(), 5u);
    EXPECT_TRUE(encoded(*worker).ends_with(R"(,"workerId":"w1","runtimeStarted":false,"localOnly":true})"));

    auto again = InitializeWorkerIdentity(ctx_, store_, "w1", true, scope);
    ASSERT_TRUE(again);
    EXPECT_EQ(encoded(*again), encoded(*worker));
    if (test::havePython()) {
        EXPECT_EQ(test::independentIdentityCheck(workerDir), "ok");
    }

    // A worker directory whose identity belongs to the ordinary client.
    auto doc = *protocol::Parse(files["nimbra-id.json"]);
    doc.object()["clientKind"] = Value("normal");
    writeFile(workerDir + "/nimbra-id.json", encoded(doc));
    EXPECT_EQ(code(InitializeWorkerIdentity(ctx_, store_, "w1", true, scope)), "local_identity_client_kind_mismatch");

    ChoiceScope stale = scope;
    stale.Owner = "XQID1other";
    EXPECT_EQ(code(InitializeWorkerIdentity(ctx_, store_, "w2", true, stale)), "native_choice_binding_changed");
}

TEST_F(LocalIdentity, WorkerPathsMustBeRealDirectories) {
    ASSERT_TRUE(init());
    auto scope = *choiceScope(ctx_, store_);
    TempDir elsewhere;
    std::filesystem::create_symlink(elsewhere.path(), path("workers"));
    EXPECT_EQ(code(InitializeWorkerIdentity(ctx_, store_, "w1", true, scope)), "local_worker_directory_invalid");
    std::filesystem::remove(path("workers"));
    writeFile(path("workers"), "file");
    EXPECT_EQ(code(InitializeWorkerIdentity(ctx_, store_, "w1", true, scope)), "local_worker_directory_invalid");
    std::filesystem::remove(path("workers"));
    std::filesystem::create_directory(path("workers"));
    std::filesystem::create_symlink(elsewhere.path(), path("workers/w1"));
    EXPECT_EQ(code(InitializeWorkerIdentity(ctx_, store_, "w1", true, scope)), "local_worker_directory_invalid");
    EXPECT_TRUE(filesOf(elsewhere.path()).empty());
}

}  // namespace
}  // namespace nimbra::native
