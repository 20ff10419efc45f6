// The initialization catalog and the plans of inputs, without any directory.
#include "native/initialization/initialization_plan.h"

#include <gtest/gtest.h>

namespace nimbra::native {
namespace {

using protocol::Value;

InitializationInput inputOf(const char* json) {
    auto input = protocol::Decode<InitializationInput>(json);
    EXPECT_TRUE(input) << json;
    return input.value_or(InitializationInput{});
}

std::string encoded(const Value& value) {
    return *protocol::Encode(value);
}

// "id:impliedBy,impliedBy" per resolved module, joined by " ".
std::string resolution(const protocol::Object& plan) {
    std::string out;
    for (const auto& module : plan.at("modules").array()) {
        if (!out.empty()) out += " ";
        out += *module.findString("id") + ":";
        std::string implied;
        for (const auto& by : module.find("impliedBy")->array()) implied += (implied.empty() ? "" : ",") + by.string();
        out += implied;
    }
    return out;
}

const std::string kDefaults = R"(["nimbra-id","case-workspace","consent-controls","agent-mcp","agent-guidance"])";

TEST(InitializationCatalog, HoldsTheModulesPathsAndProfiles) {
    protocol::Object catalog = initializationCatalog();
    std::string modules;
    for (const auto& m : catalog.at("modules").array())
        modules += *m.findString("id") + "/" + *m.findString("availability") + "/" +
                   (m.find("defaultSelected")->asBool() ? "default" : "optional") + "/" +
                   (m.find("createsLocalData")->asBool() ? "data" : "nodata") + "=" + encoded(*m.find("requires")) +
                   " ";
    EXPECT_EQ(modules,
              "nimbra-id/available/default/data=[] "
              "case-workspace/available/default/data=[\"nimbra-id\"] "
              "consent-controls/available/default/data=[\"case-workspace\"] "
              "agent-mcp/available/default/nodata=[\"nimbra-id\",\"case-workspace\",\"consent-controls\"] "
              "agent-guidance/available/default/nodata=[\"agent-mcp\"] "
              "openclaw-adapter/planned/optional/nodata=[\"nimbra-id\",\"agent-mcp\"] "
              "github-ci-verification/planned/optional/nodata=[\"nimbra-id\",\"case-workspace\"] "
              "remote-sync/available/optional/nodata=[\"nimbra-id\",\"consent-controls\"] ");
    for (const auto& m : catalog.at("modules").array()) {
        EXPECT_EQ(m.object().size(), 8u) << *m.findString("id");
        EXPECT_FALSE(m.findString("description")->empty());
    }
    const auto& paths = catalog.at("initializationPaths").array();
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(
        encoded(paths[0]),
        R"({"availability":"available","category":"personal-edge","defaultSelected":true,)"
        R"("description":")" +
            *paths[0].findString("description") + R"(","doesNotMean":")" + *paths[0].findString("doesNotMean") +
            R"(","futureCapabilityIds":[],"id":"personal-nimbra","moduleIds":)" + kDefaults +
            R"(,"privacyDefault":"local-only","requiresContinuousRuntime":false,)"
            R"("serviceCommands":["open","status","setup","history","case","privacy"],"title":"Personal Nimbra"})");
    EXPECT_EQ(*paths[1].findString("title"), "Nimbra Worker");
    EXPECT_EQ(encoded(*paths[1].find("futureCapabilityIds")),
              R"(["worker-runtime","worker-pack","worker-policy","worker-health"])");
    EXPECT_EQ(encoded(*paths[1].find("serviceCommands")), R"(["open","status","setup","worker"])");
    EXPECT_EQ(*paths[1].findString("privacyDefault"), "policy-controlled");
    EXPECT_EQ(*paths[2].findString("category"), "organization-network");
    EXPECT_EQ(encoded(*paths[2].find("futureCapabilityIds")),
              R"(["hub-core","hub-policy","hub-evidence-network","hub-administration"])");
    EXPECT_EQ(*paths[2].findString("privacyDefault"), "hub-policy-controlled");
    for (const auto& p : {paths[1], paths[2]}) {
        EXPECT_EQ(*p.findString("availability"), "planned");
        EXPECT_TRUE(p.find("requiresContinuousRuntime")->asBool());
        EXPECT_FALSE(p.find("defaultSelected")->asBool());
        EXPECT_EQ(encoded(*p.find("moduleIds")), "[]");
    }
    EXPECT_EQ(encoded(catalog.at("profiles")),
              R"({"agent-workspace":)" + kDefaults +
                  R"(,"coding-case":["nimbra-id","case-workspace","consent-controls"],"minimal":["nimbra-id"]})");

    protocol::Object choices = initializationChoices();
    EXPECT_EQ(choices.at("modules").array().size(), 6u);
    ASSERT_EQ(choices.at("initializationPaths").array().size(), 1u);
    EXPECT_EQ(choices.at("profiles"), catalog.at("profiles"));
    EXPECT_TRUE(availableInitializationEntries(Value("x")).empty());
}

TEST(InitializationPlan, ResolvesModulesDepthFirstWithWhatImpliedThem) {
    struct Case {
        const char* name;
        const char* input;
        const char* operation;
        const char* requested;
        const char* resolved;
    };
    const Case cases[] = {
        {"empty input: the default path", "{}", "first-run-or-path-change", kDefaults.c_str(),
         "nimbra-id: case-workspace: consent-controls: agent-mcp: agent-guidance:"},
        {"present empty modules: the default modules, none explicit", R"({"modules":[]})", "module-change",
         kDefaults.c_str(),
         "nimbra-id:case-workspace,agent-mcp case-workspace:consent-controls,agent-mcp consent-controls:agent-mcp "
         "agent-mcp:agent-guidance agent-guidance:"},
        {"remote sync brings its requirements", R"({"modules":["remote-sync"]})", "module-change", R"(["remote-sync"])",
         "nimbra-id:remote-sync,case-workspace case-workspace:consent-controls consent-controls:remote-sync "
         "remote-sync:"},
        {"a trimmed repeat is one module", R"({"modules":[" nimbra-id","nimbra-id"]})", "module-change",
         R"(["nimbra-id"])", "nimbra-id:"},
        {"a profile names its modules explicitly", R"({"profile":"coding-case"})", "module-change",
         R"(["nimbra-id","case-workspace","consent-controls"])", "nimbra-id: case-workspace: consent-controls:"},
        {"a profile with an empty module list", R"({"profile":"minimal","modules":[]})", "module-change",
         R"(["nimbra-id"])", "nimbra-id:"},
        {"a path with an empty module list", R"({"initializationPath":" personal-nimbra","modules":[]})",
         "first-run-or-path-change", kDefaults.c_str(),
         "nimbra-id: case-workspace: consent-controls: agent-mcp: agent-guidance:"},
    };
    for (const auto& c : cases) {
        auto plan = initializationPlan(false, inputOf(c.input));
        ASSERT_TRUE(plan) << c.name << ": " << plan.error().text();
        EXPECT_EQ(plan->at("operation").string(), c.operation) << c.name;
        EXPECT_EQ(encoded(plan->at("requestedModuleIds")), c.requested) << c.name;
        EXPECT_EQ(resolution(*plan), c.resolved) << c.name;
        EXPECT_EQ(plan->at("localOnly"), Value(true)) << c.name;
        EXPECT_EQ(plan->at("remoteEffects"), Value("none")) << c.name;
        EXPECT_EQ(plan->at("subjectType"), Value("person")) << c.name;
        EXPECT_EQ(encoded(plan->at("notes")),
                  R"(["Initialization writes only local configuration and, when Nimbra ID is selected, local key )"
                  R"(material.","No selected module uploads Case content, publishes Proof, creates a remote )"
                  R"(account, or enables remote sync."])")
            << c.name;
        EXPECT_EQ(encoded(plan->at("uploadPrivacy")),
                  R"({"includeFullConversations":false,"level":"local-only","revision":0,"sessionIds":[],"version":1})")
            << c.name;
        const bool path = std::string_view(c.operation) == "first-run-or-path-change";
        EXPECT_EQ(plan->contains("capabilityProfile"), path) << c.name;
        EXPECT_EQ(plan->contains("canInitialize"), path) << c.name;
        if (path) {
            EXPECT_EQ(*plan->at("initializationPath").findString("id"), "personal-nimbra") << c.name;
            EXPECT_EQ(plan->at("capabilityProfile"), Value("l3-foundation"));
            EXPECT_EQ(plan->at("profile"), Value(nullptr));
        } else {
            EXPECT_TRUE(plan->at("initializationPath").isNull()) << c.name;
        }
        // A resolved entry is the catalog entry plus impliedBy.
        EXPECT_EQ(plan->at("modules").array()[0].object().size(), 9u) << c.name;
    }
}

TEST(InitializationPlan, PreviewsAPlannedPathAndRefusesToInitializeIt) {
    auto preview = initializationPlan(true, inputOf(R"({"initializationPath":"nimbra-hub"})"));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->at("operation"), Value("future-path-preview"));
    EXPECT_EQ(preview->at("canInitialize"), Value(false));
    EXPECT_EQ(encoded(preview->at("notes")),
              R"(["This is a read-only architecture preview. No runtime, local configuration, or Nimbra ID will be )"
              R"(created.","Nimbra Hub is planned and cannot be initialized in Keelstone."])");
    EXPECT_EQ(encoded(preview->at("modules")), "[]");
    EXPECT_EQ(encoded(preview->at("requestedModuleIds")), "[]");
    EXPECT_EQ(preview->at("profile"), Value(nullptr));
    EXPECT_FALSE(preview->contains("subjectType"));
    EXPECT_FALSE(preview->contains("uploadPrivacy"));
    EXPECT_FALSE(preview->contains("capabilityProfile"));
    EXPECT_EQ(*preview->at("initializationPath").findString("title"), "Nimbra Hub");

    auto refused = initializationPlan(false, inputOf(R"({"initializationPath":"nimbra-worker"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), "local_initialization_path_planned");
    EXPECT_EQ(refused.error().status(), 400);
}

TEST(InitializationPlan, RefusesInvalidInputInItsOrder) {
    const std::string eightyOne(81, 'x');
    struct Case {
        std::string input;
        const char* code;
        int status;
    };
    const Case cases[] = {
        {R"({"subjectType":"agent","modules":["x"]})", "local_identity_subject_type_invalid", 400},
        {R"({"subjectType":"Person"})", "local_identity_subject_type_invalid", 400},
        {R"({"modules":["a","b","c","d","e","f","g","h","i"],"uploadPrivacy":{"level":"bad"}})",
         "local_initialization_input_invalid", 400},
        {R"({"modules":["x"]})", "local_initialization_input_invalid", 400},
        {R"({"modules":[")" + eightyOne + R"("]})", "local_initialization_input_invalid", 400},
        {R"({"modules":["nimbra-id"],"uploadPrivacy":{"level":"everything"}})", "upload_privacy_level_invalid", 409},
        {R"({"profile":"coding-case","modules":["nimbra-id"]})", "local_initialization_input_invalid", 400},
        {R"({"initializationPath":"personal-nimbra","profile":"minimal"})", "local_initialization_input_invalid", 400},
        {R"({"initializationPath":"personal-nimbra","modules":["nimbra-id"]})", "local_initialization_input_invalid",
         400},
        {R"({"initializationPath":"elsewhere"})", "local_initialization_input_invalid", 400},
        {R"({"profile":"everything"})", "local_initialization_input_invalid", 400},
        {R"({"modules":["openclaw-adapter"]})", "local_initialization_input_invalid", 400},
        {R"({"modules":["nimbra-id","github-ci-verification"]})", "local_initialization_input_invalid", 400},
        {R"({"modules":["  "]})", "ok", 0},  // trimmed away: the default modules
    };
    for (const auto& c : cases) {
        auto plan = initializationPlan(true, inputOf(c.input.c_str()));
        EXPECT_EQ(plan ? "ok" : std::string(plan.error().code()), c.code) << c.input;
        if (!plan) {
            EXPECT_EQ(plan.error().status(), c.status) << c.input;
        }
    }
    // 80 bytes (40 two-byte characters) is the longest accepted name.
    std::string wide;
    for (int i = 0; i < 40; ++i) wide += "é";
    auto edge = initializationPlan(false, InitializationInput{.modules = std::vector<std::string>{wide}});
    EXPECT_EQ(edge.error().code(), "local_initialization_input_invalid");  // accepted length, unknown module
    EXPECT_EQ(initializationModules({wide}, "").error().code(), "local_initialization_input_invalid");
}

TEST(InitializationPlan, CarriesTheSubjectAndTheUploadChoice) {
    auto plan = initializationPlan(
        false, inputOf(R"({"subjectType":"organization","uploadPrivacy":{"level":"conversation-archive",)"
                       R"("includeFullConversations":true,"sessionIds":["s1"]}})"));
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->at("subjectType"), Value("organization"));
    EXPECT_EQ(encoded(plan->at("uploadPrivacy")),
              R"({"includeFullConversations":true,"level":"conversation-archive","revision":1,)"
              R"("sessionIds":["s1"],"version":1})");
}

}  // namespace
}  // namespace nimbra::native
