// The full server's /Nimbra menu: the surface of every command against small
// data directories (empty, an identity without integration, initialized with
// and without the Case workspace, a journal left over, a scope owner other
// than the local identity), the dialogue's languages and stages, and the
// checks that refuse an answer from mixed states.
#include "native/command/command_menu.h"

#include <gtest/gtest.h>

#include "native/command/command_templates.h"
#include "native/initialization/initialization_plan.h"
#include "native/runtime/runtime_test_support.h"
#include "native/server/runtime_assembly.h"
#include "native/store/native_record.h"
#include "native/store/store_test_util.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Object;
using protocol::Value;

constexpr std::string_view kLocalId = "XQID1LOCAL";
constexpr std::string_view kPreview = "nimbra_native_initialize_preview";
constexpr std::string_view kInitialize = "nimbra_native_initialize";

Value json(std::string_view text) {
    auto parsed = protocol::Parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Value();
}

std::string encoded(const Value& value) {
    return *protocol::Encode(value);
}

std::vector<std::string> keys(const Value& value) {
    std::vector<std::string> out;
    if (value.isObject())
        for (const auto& [name, _] : value.object()) out.push_back(name);
    return out;
}

Value availablePaths() {
    return Value(availableInitializationEntries(initializationCatalog()["initializationPaths"]));
}

Value catalogPath(std::string_view id) {
    protocol::Object catalog = initializationCatalog();
    for (const Value& path : catalog["initializationPaths"].array())
        if (*path.findString("id") == id) return path;
    return Value();
}

// The data directories the menu answers differently for.
enum class Directory { Empty, IdentityOnly, WithoutCase, Initialized, Journal, Adopted };

class CommandMenu : public ::testing::Test {
protected:
    void SetUp() override { open(std::string(test::kEndpoint)); }
    void TearDown() override { runtime_->Close(); }

    void open(const std::string& endpoint) {
        if (runtime_) runtime_->Close();
        connection_ = std::make_shared<test::FakeConnection>();
        Configuration configuration = test::configurationFor(dir_->path());
        configuration.endpoint = endpoint;
        runtime_ = *newRuntimeOn(*NewStore(dir_->path(), endpoint), configuration, connection_);
    }

    void prepare(Directory directory) {
        if (directory == Directory::Empty) return;
        if (directory == Directory::Journal) {
            test::writeFile(*dir_ / std::string(kInitializationJournal), "{}");
            return;
        }
        test::writeFile(*dir_ / "nimbra-id.json", R"({"id":")" + std::string(kLocalId) + R"(","subjectType":"person"})");
        if (directory == Directory::WithoutCase || directory == Directory::Adopted) {
            test::writeFile(*dir_ / "nimbra-local-state.json",
                            R"({"integration":{"initializationPath":"personal-nimbra",)"
                            R"("modules":[{"id":"nimbra-id"},{"id":"consent-controls"}]}})");
        }
        if (directory == Directory::Initialized) {
            test::writeFile(*dir_ / "nimbra-local-state.json",
                            R"({"integration":{"initializationPath":"personal-nimbra",)"
                            R"("modules":[{"id":"nimbra-id"},{"id":"case-workspace"}]}})");
        }
        if (directory == Directory::Adopted) adopt("XQID1ADOPTED");
    }

    // The endpoint's active identity becomes subject.
    void adopt(std::string_view subject) {
        test::writeFile(connectionRecordPath(dir_->path(), "native-active:" + runtime_->store().endpoint()),
                        R"({"subjectId":")" + std::string(subject) + R"(","deviceId":"device-1"})");
    }

    Result<Value> command(std::string_view word, std::string_view language = "", int64_t stage = 0) {
        return Command(Context::background(), *runtime_, word, language, stage);
    }

    // A new empty directory with a runtime on it.
    void fresh() {
        runtime_->Close();
        runtime_.reset();
        dir_ = std::make_unique<test::TempDir>();
        open(std::string(test::kEndpoint));
    }

    std::unique_ptr<test::TempDir> dir_ = std::make_unique<test::TempDir>();
    std::shared_ptr<test::FakeConnection> connection_;
    std::shared_ptr<Runtime> runtime_;
};

struct SurfaceCase {
    Directory directory;
    const char* command;
    const char* language;
    // Every member of the surface, in order.
    std::vector<std::string> members;
    // Exact values of some members (JSON).
    std::vector<std::pair<std::string, std::string>> values;
};

const std::vector<std::string> kNeedsInitialization = {
    "command",  "initializationContract", "initializationPaths", "initializationPresentation", "localOnly",
    "message",  "nextTools",              "route",               "state",                      "title"};
const std::vector<std::string> kReady = {"command", "console",   "currentInitializationPath", "enabledModules",
                                         "localOnly", "message", "route",                     "state",
                                         "title"};

const std::string kNotInitializedMessage =
    R"("Nimbra has not been initialized on this device. Choose an initialization path, preview its local effects, )"
    R"(then confirm once.")";
const std::string kIdentityExistsMessage =
    R"("A local Nimbra ID already exists. Review and confirm the local module configuration without creating )"
    R"(another ID.")";

TEST_F(CommandMenu, AnswersTheSurfaceOfEachCommandForEachDirectory) {
    const std::string initTools = R"(["nimbra_native_initialize_preview","nimbra_native_initialize"])";
    const std::vector<SurfaceCase> cases = {
        {Directory::Empty,
         "open",
         "",
         kNeedsInitialization,
         {{"route", R"("nimbra-initialization")"},
          {"state", R"("needs-initialization")"},
          {"title", R"("Set up Nimbra once")"},
          {"message", kNotInitializedMessage},
          {"nextTools", initTools},
          {"command", R"("open")"},
          {"localOnly", "true"}}},
        {Directory::Empty, "case", "", kNeedsInitialization, {{"message", kNotInitializedMessage}}},
        {Directory::Empty, "setup", "en-US", kNeedsInitialization, {{"state", R"("needs-initialization")"}}},
        {Directory::Empty,
         "status",
         "",
         {"command", "initializationPaths", "localOnly", "message", "nextTools", "route", "state", "title"},
         {{"route", R"("nimbra-status")"},
          {"state", R"("not-initialized")"},
          {"title", R"("Nimbra status")"},
          {"message", R"("Nimbra is not initialized on this device. No Nimbra ID, remote account, sync, Worker, )"
                      R"(Hub, or uploaded data exists.")"},
          {"nextTools", R"(["nimbra_command","nimbra_native_initialize_preview"])"}}},
        {Directory::IdentityOnly, "open", "", kNeedsInitialization, {{"message", kIdentityExistsMessage}}},
        {Directory::IdentityOnly,
         "status",
         "",
         {"command", "initializationPaths", "localOnly", "message", "nextTools", "route", "state", "title"},
         {{"message", R"("A local Nimbra ID already exists. Integration modules are not initialized; this read )"
                      R"(creates no identity, connection or upload.")"}}},
        {Directory::Empty,
         "worker",
         "",
         {"command", "localOnly", "message", "nextTools", "route", "runtimeStarted", "state"},
         {{"route", R"("nimbra-worker-identity")"},
          {"state", R"("identity-setup-available")"},
          {"message", R"("通过独立 Worker 目录创建 Agent 主体，保留普通客户端身份与履历；本操作不启动 Worker 或模型。")"},
          {"nextTools", R"(["nimbra_local_worker_identity_create"])"},
          {"runtimeStarted", "false"}}},
        {Directory::WithoutCase,
         "worker",
         "en-US",
         {"command", "localOnly", "message", "nextTools", "route", "runtimeStarted", "state"},
         {{"message", R"("Create an Agent identity in a separate Worker directory while retaining the ordinary )"
                      R"(client identity and history. This does not start a Worker or model.")"}}},
        {Directory::Empty,
         "hub",
         "zh-CN",
         {"command", "localOnly", "message", "nextTools", "route", "state"},
         {{"route", R"("nimbra-hub-client")"},
          {"state", R"("client-tools-available")"},
          {"message", R"("可连接所选澄屿服务，并按权限查询和参与 Hub。独立 Hub 的运营初始化仍在规划中。")"},
          {"nextTools", R"(["nimbra_native_status","nimbra_native_connect","nimbra_hub_status",)"
                        R"("nimbra_hub_query","nimbra_hub_read"])"}}},
        {Directory::WithoutCase,
         "hub",
         "en-US",
         {"command", "localOnly", "message", "nextTools", "route", "state"},
         {{"message", R"("Connect to the selected Nimbra service and query or participate in a Hub according to )"
                      R"(your permissions. Initialization for operating an independent Hub is still planned.")"}}},
        {Directory::Empty,
         "website",
         "",
         {"command", "localOnly", "message", "nextTools", "opened", "route", "state", "title", "website"},
         {{"route", R"("nimbra-website-entry")"},
          {"state", R"("website-entry")"},
          {"title", R"("Open the Nimbra website")"},
          {"message", R"("Use the explicitly configured official website in your host. This local command does )"
                      R"(not open a browser.")"},
          {"nextTools", "[]"},
          {"website", R"("https://www.service.test")"},
          {"opened", "false"}}},
        {Directory::Initialized,
         "language",
         "en-US",
         {"command", "initializationContract", "localOnly", "message", "route", "state", "title"},
         {{"route", R"("nimbra-language")"},
          {"state", R"("language-selection")"},
          {"title", R"("Nimbra language")"},
          {"message", R"("Choose the display language for this Nimbra interaction. This choice is not stored in )"
                      R"(your Nimbra ID or local initialization state.")"}}},
        {Directory::WithoutCase,
         "case",
         "",
         {"command", "currentInitializationPath", "localOnly", "message", "missingModules", "nextTools", "route",
          "state", "title"},
         {{"route", R"("nimbra-case-workspace")"},
          {"state", R"("needs-configuration-change")"},
          {"title", R"("Nimbra Case workspace")"},
          {"message", R"("This local Nimbra is initialized, but the requested service is not enabled. Preview a )"
                      R"(configuration change before enabling it.")"},
          {"nextTools", initTools},
          {"missingModules", R"(["case-workspace"])"},
          {"currentInitializationPath", R"("personal-nimbra")"}}},
        {Directory::Initialized,
         "case",
         "",
         kReady,
         {{"route", R"("nimbra-case-workspace")"},
          {"state", R"("ready")"},
          {"message", R"("Nimbra is already initialized. Continue with the requested local service without )"
                      R"(rerunning setup.")"},
          {"console", "null"},
          {"enabledModules", R"([{"id":"nimbra-id"},{"id":"case-workspace"}])"}}},
        {Directory::WithoutCase,
         "setup",
         "",
         kReady,
         {{"route", R"("nimbra-configuration-change")"},
          {"title", R"("Change Nimbra setup")"},
          {"message", R"("Nimbra is already initialized. Use setup only to preview and confirm a configuration )"
                      R"(change; normal work does not rerun initialization.")"}}},
        {Directory::WithoutCase, "status", "", kReady, {{"route", R"("nimbra-status")"}}},
        {Directory::Adopted,
         "connect",
         "",
         {"command", "connectionContract", "localOnly", "nextTools", "route", "state", "title"},
         {{"route", R"("nimbra-connection")"},
          {"state", R"("disconnected")"},
          {"title", R"("Connect to Nimbra")"},
          {"nextTools", R"(["nimbra_native_connect","nimbra_native_status"])"}}},
        {Directory::Adopted,
         "history",
         "",
         {"command", "history", "localOnly", "nextTools", "route", "state"},
         {{"route", R"("nimbra-work-history")"},
          {"state", R"("ready")"},
          {"nextTools", R"(["nimbra_local_work_get","nimbra_local_work_pending","nimbra_local_work_summary",)"
                        R"("nimbra_local_work_note"])"}}},
        {Directory::Empty,
         "privacy",
         "",
         {"command", "localOnly", "nextTools", "privacy", "route", "state"},
         {{"route", R"("nimbra-privacy-controls")"},
          {"state", R"("ready")"},
          {"nextTools", R"(["nimbra_local_upload_privacy_set","nimbra_local_archive_settings",)"
                        R"("nimbra_local_archive_list"])"},
          {"privacy.nimbraId", "null"},
          {"privacy.initialized", "false"},
          {"privacy.recoveryRequired", "false"},
          {"privacy.allowedDataTypes", "[]"},
          {"privacy.uploadStarted", "false"},
          {"privacy.changesOnlineVisibility", "false"},
          {"privacy.localOnly", "true"}}},
        {Directory::Adopted,
         "privacy",
         "",
         {"command", "localOnly", "nextTools", "privacy", "route", "state"},
         {{"privacy.nimbraId", R"("XQID1ADOPTED")"}, {"privacy.initialized", "true"}}},
    };
    for (const SurfaceCase& c : cases) {
        fresh();
        prepare(c.directory);
        auto surface = command(c.command, c.language);
        const std::string where = std::string(c.command) + " " + c.language + " in directory " +
                                  std::to_string(static_cast<int>(c.directory));
        ASSERT_TRUE(surface) << where << ": " << surface.error().text();
        EXPECT_EQ(keys(*surface), c.members) << where << "\n" << encoded(*surface);
        for (const auto& [path, expected] : c.values) {
            const Value* v = &*surface;
            std::string_view rest = path;
            while (v != nullptr && !rest.empty()) {
                std::size_t dot = rest.find('.');
                v = v->find(rest.substr(0, dot));
                rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
            }
            ASSERT_NE(v, nullptr) << where << " " << path;
            EXPECT_EQ(*v, json(expected)) << where << " " << path;
        }
        EXPECT_EQ(*surface->findString("command"), c.command) << where;
    }
}

TEST_F(CommandMenu, NeedsInitializationCarriesTheDialogueWithTheFullServersTools) {
    auto surface = command("open", "en-US", 3);
    ASSERT_TRUE(surface) << surface.error().text();
    EXPECT_EQ(*surface->find("initializationPaths"), availablePaths());
    Value dialogue = CommandInitialization("en-US", 3);
    EXPECT_EQ(*surface->find("initializationContract"), *dialogue.find("initializationContract"));
    EXPECT_EQ(*surface->find("initializationPresentation"), *dialogue.find("initializationPresentation"));
    EXPECT_EQ(*surface->find("initializationContract")->find("actions"),
              json(R"({"preview":"nimbra_native_initialize_preview","confirm":"nimbra_native_initialize",)"
                   R"("status":"nimbra_command"})"));
    EXPECT_EQ(encoded(*surface).find("nimbra_integration_"), std::string::npos);

    auto language = command("language");
    ASSERT_TRUE(language);
    EXPECT_EQ(*language->find("initializationContract")->findString("phase"), "language-selection");
}

TEST_F(CommandMenu, TheDialogueFollowsLanguageAndStage) {
    struct Case {
        const char* language;
        int64_t stage;
        const char* phase;
        int64_t shown;           // current, footer stage
        const char* stageId;     // currentStage id, nullptr for language selection
        const char* text;        // presentation language
        const char* progress;    // start of the footer's progressText
    };
    for (const Case& c : {
             Case{"en-US", 3, "initialization", 3, "upload-privacy", "en-US", "Step 3 / 5"},
             Case{"zh-CN", 2, "initialization", 2, "capability-package", "zh-CN", "阶段 2 / 5"},
             Case{"zh-CN", 5, "initialization", 5, "confirmation", "zh-CN", "阶段 5 / 5"},
             Case{"en-US", 0, "initialization", 1, "shape", "en-US", "Step 1 / 5"},
             Case{"en-US", 9, "initialization", 1, "shape", "en-US", "Step 1 / 5"},
             Case{"fr-FR", 4, "initialization", 4, "identity", "zh-CN", "阶段 4 / 5"},
             Case{"en-us", 2, "initialization", 2, "capability-package", "zh-CN", "阶段 2 / 5"},
             Case{"", 3, "language-selection", 3, nullptr, "zh-CN", "阶段 3 / 5"},
         }) {
        const std::string where = std::string(c.language) + " " + std::to_string(c.stage);
        Value dialogue = CommandInitialization(c.language, c.stage);
        const Value& contract = *dialogue.find("initializationContract");
        const Value& presentation = *dialogue.find("initializationPresentation");
        EXPECT_EQ(*contract.findString("phase"), c.phase) << where;
        if (c.stageId != nullptr) {
            EXPECT_EQ(*contract.findString("language"), c.text) << where;
            EXPECT_EQ(*contract.find("progress")->find("current"), Value(c.shown)) << where;
            EXPECT_EQ(*contract.find("currentStage")->findString("id"), c.stageId) << where;
            EXPECT_EQ(*contract.find("currentStage")->find("number"), Value(c.shown)) << where;
            EXPECT_EQ(*contract.find("actions")->findString("preview"), kPreview) << where;
            EXPECT_EQ(*contract.find("actions")->findString("confirm"), kInitialize) << where;
        } else {
            EXPECT_EQ(contract, [] {
                Value templates = commandTemplates();
                return *templates.find("initialization")->find("language-selection");
            }()) << where;
        }
        EXPECT_EQ(*presentation.findString("language"), c.text) << where;
        EXPECT_EQ(*presentation.find("footer")->find("stage"), Value(c.shown)) << where;
        const std::string& progress = *presentation.find("footer")->findString("progressText");
        EXPECT_TRUE(progress.starts_with(c.progress)) << where << ": " << progress;
    }
}

TEST_F(CommandMenu, NamesTheFullServersToolsInWholeTextsOnly) {
    Value value = json(R"({"a":["nimbra_connection_status","nimbra_connection_preview"],)"
                       R"("b":{"c":"nimbra_integration_initialize","d":"nimbra_integration_preview_initialization"},)"
                       R"("e":"use nimbra_integration_initialize","f":3,"g":null})");
    commandNativeReferences(value);
    EXPECT_EQ(value, json(R"({"a":["nimbra_native_status","nimbra_native_connect"],)"
                          R"("b":{"c":"nimbra_native_initialize","d":"nimbra_native_initialize_preview"},)"
                          R"("e":"use nimbra_integration_initialize","f":3,"g":null})"));
}

TEST_F(CommandMenu, NormalisesTheWordBeforeLookingItUp) {
    for (const char* word : {"help", "  HELP\t", "\xE3\x80\x80Help\xE3\x80\x80", "\xEF\xBB\xBFHELP\r\n",
                             "\xC2\xA0help\xE2\x80\xAF"}) {
        auto surface = command(word);
        ASSERT_TRUE(surface) << word << ": " << surface.error().text();
        EXPECT_EQ(*surface->findString("command"), "help") << word;
        EXPECT_EQ(*surface->findString("route"), "nimbra-command-help") << word;
        EXPECT_EQ(*surface->findString("message"),
                  "Choose a Nimbra command. Commands do not create a Nimbra ID unless the final initialization "
                  "confirmation is completed.");
        EXPECT_EQ(*surface->find("commands"), *commandTemplates().find("help"));
    }
    for (const char* word : {"", " ", "\t\xE3\x80\x80"}) EXPECT_EQ(*command(word)->findString("command"), "open");
    // The Kelvin sign lower-cases to an ASCII k.
    EXPECT_EQ(*command("WOR\xE2\x84\xAA" "ER")->findString("command"), "worker");
    for (const char* word : {"review", "help me", "he\xE2\x80\x8Blp", "ｈｅｌｐ"}) {
        auto refused = command(word);
        ASSERT_FALSE(refused) << word;
        EXPECT_EQ(refused.error().code(), "native_command_unknown") << word;
        EXPECT_EQ(refused.error().status(), 400) << word;
    }
}

TEST_F(CommandMenu, AnInterruptedOperationAnswersRecoveryForEveryCommand) {
    prepare(Directory::Journal);
    const Value recovery = json(
        R"({"route":"nimbra-local-recovery","state":"recovery-required","title":"Local Nimbra recovery required",)"
        R"("message":"A local initialization or reset was interrupted. Preserve the local files and explicitly )"
        R"(resume initialization or reset after reviewing the pending operation. This read performs no recovery.",)"
        R"("nextTools":[],"recoveryRequired":true,"localOnly":true})");
    for (const char* word : {"open", "help", "language", "status", "connect", "setup", "history", "work", "case",
                             "privacy", "worker", "hub", "website"}) {
        auto surface = command(word);
        ASSERT_TRUE(surface) << word << ": " << surface.error().text();
        Value expected = recovery;
        expected.object().insert_or_assign("command", Value(word));
        EXPECT_EQ(*surface, expected) << word;
    }
    test::writeFile(*dir_ / std::string(kResetJournal), "{}");
    std::filesystem::remove(*dir_ / std::string(kInitializationJournal));
    EXPECT_EQ(*command("help")->findString("state"), "recovery-required");
}

TEST_F(CommandMenu, TheConsoleShowsTheLocalStatusAndTheCaseActionOnlyWithItsModule) {
    for (bool withCase : {false, true}) {
        fresh();
        prepare(withCase ? Directory::Initialized : Directory::WithoutCase);
        for (const char* language : {"en-US", "zh-CN"}) {
            auto surface = command("open", language);
            ASSERT_TRUE(surface) << surface.error().text();
            EXPECT_EQ(keys(*surface), kReady);
            Value console = *commandTemplates().find("console")->find(language);
            EXPECT_EQ(*surface->find("title"), *console.find("header")->find("title"));
            EXPECT_EQ(*surface->find("message"), *console.find("welcome")->find("summary"));
            EXPECT_EQ(*surface->findString("route"), "nimbra-service-home");
            EXPECT_EQ(*surface->findString("currentInitializationPath"), "personal-nimbra");
            const Value& shown = *surface->find("console");
            EXPECT_EQ(*shown.find("localStatus"),
                      json(R"({"initializationPath":"personal-nimbra","nimbraId":"XQID1LOCAL","subjectType":"person",)"
                           R"("uploadPrivacy":{"version":1,"revision":0,"level":"local-only",)"
                           R"("includeFullConversations":false,"sessionIds":[]},"localOnly":true})"));
            for (const Value& section : shown.find("sections")->array())
                for (const Value& action : section.find("actions")->array())
                    EXPECT_EQ(*action.find("selectable"), Value(*action.findString("id") != "case" || withCase))
                        << *action.findString("id");
            // Only the filled members differ from the document.
            console.find("localStatus")->object() = shown.find("localStatus")->object();
            console.find("sections")->array()[0].find("actions")->array()[3].object().insert_or_assign(
                "selectable", Value(withCase));
            EXPECT_EQ(shown, console);
        }
    }
}

TEST_F(CommandMenu, PlannedPathsAreNotReachedFromTheFullMenu) {
    // worker and hub have rules of their own before the service routing.
    prepare(Directory::Initialized);
    EXPECT_EQ(*command("worker")->findString("route"), "nimbra-worker-identity");
    EXPECT_EQ(*command("hub")->findString("route"), "nimbra-hub-client");
    EXPECT_TRUE(catalogPath("nimbra-hub").isObject());
}

TEST_F(CommandMenu, AnAdoptedIdentityIsKeptForEverythingButConnect) {
    prepare(Directory::Adopted);
    for (const char* word : {"open", "status", "setup", "case", "help", "language", "website"}) {
        auto surface = command(word);
        ASSERT_TRUE(surface) << word << ": " << surface.error().text();
        Value status = *runtime_->Status(Context::background(), {});
        status.object().insert_or_assign("command", Value(word));
        status.object().insert_or_assign("interface", Value("chat"));
        status.object().insert_or_assign("identityAlreadyAdopted", Value(true));
        status.object().insert_or_assign(
            "instruction", Value("Use this adopted identity. Setup changes local modules only; do not create another "
                                 "XQID. Full rooms open through nimbra_open."));
        EXPECT_EQ(*surface, status) << word;
    }
    EXPECT_EQ(*command("connect")->find("connectionContract"), *runtime_->Status(Context::background(), {}));
    // Without an identity document the adopted identity is still another one.
    std::filesystem::remove(*dir_ / "nimbra-id.json");
    EXPECT_EQ(*command("status")->find("identityAlreadyAdopted"), Value(true));
}

TEST_F(CommandMenu, AModuleEntryThatIsNoObjectFailsTheCall) {
    test::writeFile(*dir_ / "nimbra-id.json", R"({"id":"XQID1LOCAL"})");
    test::writeFile(*dir_ / "nimbra-local-state.json", R"({"integration":{"modules":[{"id":"nimbra-id"},"case"]}})");
    for (const char* word : {"open", "case", "status"}) {
        auto surface = command(word);
        ASSERT_FALSE(surface) << word;
        EXPECT_EQ(surface.error().code(), "native_local_state_invalid");
        EXPECT_EQ(surface.error().status(), 409);
    }
    EXPECT_TRUE(command("help"));
}

// The fake connection with a hook that runs whenever the runtime reads the
// live session, that is while the menu reads the runtime's status.
class HookedConnection final : public Connection {
public:
    std::shared_ptr<test::FakeConnection> inner = std::make_shared<test::FakeConnection>();
    std::function<void()> onSnapshot;

    Result<connectionSelection> selection(const Context& ctx) override { return inner->selection(ctx); }
    Result<connectionSelection> selectionWithin(const std::string& directory) override {
        return inner->selectionWithin(directory);
    }
    Result<std::optional<ConnectionSnapshot>> Snapshot(const Context& ctx) override {
        if (onSnapshot) std::exchange(onSnapshot, nullptr)();
        return inner->Snapshot(ctx);
    }
    Result<ConnectionSnapshot> connectWithPermission(const Context& ctx,
                                                     const std::optional<connectionPermission>& approved) override {
        return inner->connectWithPermission(ctx, approved);
    }
    Result<Value> Call(const Context& ctx, std::string_view path, const std::optional<Value>& input,
                       const ConnectionCallOptions& options) override {
        return inner->Call(ctx, path, input, options);
    }
    Result<connectionLease> lease(const Context& ctx, bool requireSession) override {
        return inner->lease(ctx, requireSession);
    }
    Result<void> check(const Context& ctx, const connectionLease& lease) override { return inner->check(ctx, lease); }
    Result<connectionControl> rememberControl(const Context& ctx, const connectionLease& lease,
                                              const Value& control) override {
        return inner->rememberControl(ctx, lease, control);
    }
    Result<std::string> sign(const Context& ctx, std::string_view payload, std::string_view typ,
                             const connectionLease& lease) override {
        return inner->sign(ctx, payload, typ, lease);
    }
    Result<Value> QueryReceipt(const Context& ctx, const ReceiptOperation& operation) override {
        return inner->QueryReceipt(ctx, operation);
    }
    void Disconnect() override { inner->Disconnect(); }
    void Close() override { inner->Close(); }
    std::chrono::system_clock::time_point now() const override { return inner->now(); }
};

TEST_F(CommandMenu, RefusesToAnswerFromMixedStates) {
    runtime_->Close();
    EXPECT_EQ(command("help").error().code(), "native_runtime_closed");

    prepare(Directory::IdentityOnly);
    auto hooked = std::make_shared<HookedConnection>();
    runtime_ = *newRuntimeOn(runtime_->store(), test::configurationFor(dir_->path()), hooked);
    ASSERT_TRUE(command("connect")) << command("connect").error().text();

    // Another identity is adopted while the status is read.
    hooked->onSnapshot = [this] { adopt("XQID1OTHER"); };
    auto changed = command("connect");
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code(), "native_choice_binding_changed");
    EXPECT_EQ(changed.error().status(), 409);

    // The connection moves to a new generation meanwhile.
    std::filesystem::remove(connectionRecordPath(dir_->path(), "native-active:" + runtime_->store().endpoint()));
    hooked->onSnapshot = [this] { runtimeTestAccess::rotate(*runtime_); };
    auto rotated = command("connect");
    ASSERT_FALSE(rotated);
    EXPECT_EQ(rotated.error().code(), "native_connection_selection_changed");
    EXPECT_TRUE(command("connect"));

    // The runtime closes during the call.
    hooked->onSnapshot = [this] { runtime_->Close(); };
    auto closed = command("connect");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().code(), "native_runtime_closed");
}

TEST_F(CommandMenu, AStoppedConnectionDoesNotStopTheMenu) {
    runtimeTestAccess::setConnecting(*runtime_, true);
    auto surface = command("status");
    ASSERT_TRUE(surface) << surface.error().text();
    EXPECT_EQ(*surface->findString("state"), "not-initialized");
}

}  // namespace
}  // namespace nimbra::native
