// The command templates document: every fixed identifier, flag, number,
// route, tool name and short title, in both languages, walked member by
// member; and that each caller gets a private copy.
#include <gtest/gtest.h>

#include "native/command/command_templates.h"
#include "native/initialization/initialization_plan.h"
#include "native/initialization/initialization_tools.h"
#include "native/privacy/upload_privacy.h"

namespace nimbra::native {
namespace {

using protocol::Array;
using protocol::Value;

Value json(std::string_view text) {
    auto parsed = protocol::Parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : Value();
}

// The member at a dotted path ("a.b.0.c"; numbers index lists); null when absent.
Value at(const Value& root, std::string_view path) {
    const Value* v = &root;
    while (!path.empty() && v != nullptr) {
        std::size_t dot = path.find('.');
        std::string_view step = path.substr(0, dot);
        path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
        if (v->isArray()) {
            std::size_t i = std::stoul(std::string(step));
            v = i < v->array().size() ? &v->array()[i] : nullptr;
        } else {
            v = v->find(step);
        }
    }
    return v != nullptr ? *v : Value(nullptr);
}

// Each (path, expected JSON) pair holds in root.
void expectMembers(const Value& root, std::string_view where,
                   std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
    for (const auto& [path, expected] : members)
        EXPECT_EQ(at(root, path), json(expected)) << where << " " << path;
}

// The ids of a list of objects.
std::vector<std::string> ids(const Value& list, std::string_view member = "id") {
    std::vector<std::string> out;
    if (list.isArray())
        for (const Value& item : list.array()) {
            const std::string* id = item.findString(member);
            out.push_back(id != nullptr ? *id : "(none)");
        }
    return out;
}

TEST(CommandTemplatesDocument, CommandsAndHelpAreExactlyTheFixedTables) {
    const Value templates = commandTemplates();
    std::vector<std::string> members;
    for (const auto& [name, _] : templates.object()) members.push_back(name);
    EXPECT_EQ(members, (std::vector<std::string>{"commands", "console", "help", "initialization", "presentation"}));
    EXPECT_EQ(at(templates, "commands"), json(R"({
        "open": {"route": "nimbra-service-home", "title": "Open Nimbra"},
        "help": {"route": "nimbra-command-help", "title": "Nimbra commands"},
        "language": {"route": "nimbra-language", "title": "Nimbra language"},
        "status": {"route": "nimbra-status", "title": "Nimbra status"},
        "connect": {"route": "nimbra-connection", "title": "Connect to Nimbra"},
        "setup": {"route": "nimbra-configuration-change", "title": "Change Nimbra setup"},
        "history": {"route": "nimbra-work-history", "title": "Local work history"},
        "work": {"route": "nimbra-work-history", "title": "Local work history"},
        "case": {"route": "nimbra-case-workspace", "title": "Nimbra Case workspace", "requires": ["case-workspace"]},
        "privacy": {"route": "nimbra-privacy-controls", "title": "Nimbra upload settings"},
        "worker": {"route": "nimbra-worker-service", "title": "Nimbra Worker", "futurePath": "nimbra-worker"},
        "hub": {"route": "nimbra-hub-service", "title": "Nimbra Hub", "futurePath": "nimbra-hub"},
        "website": {"route": "nimbra-website-entry", "title": "Open the Nimbra website"}})"));
    EXPECT_EQ(at(templates, "help"), json(R"([
        {"command": "/Nimbra", "action": "open", "title": "打开 Nimbra / Open Nimbra"},
        {"command": "/Nimbra status", "action": "status", "title": "查看本机状态 / Check local status"},
        {"command": "/Nimbra connect", "action": "connect", "title": "接入澄屿 / Connect to Nimbra"},
        {"command": "/Nimbra setup", "action": "setup", "title": "调整初始化配置 / Review setup changes"},
        {"command": "/Nimbra history", "action": "history", "title": "阅读本地工作履历 / Read local work history"},
        {"command": "/Nimbra worker", "action": "worker", "title": "独立 Worker 身份入口 / Separate Worker identity"},
        {"command": "/Nimbra case", "action": "case", "title": "进入本地 Case / Open local Cases"},
        {"command": "/Nimbra privacy", "action": "privacy", "title": "查看隐私控制 / Open privacy controls"},
        {"command": "/Nimbra language", "action": "language", "title": "切换显示语言 / Choose display language"},
        {"command": "/Nimbra website", "action": "website", "title": "打开 Nimbra 官网 / Open Nimbra website"}])"));
}

TEST(CommandTemplatesDocument, ConsolesHoldTheFixedMembersInBothLanguages) {
    const Value templates = commandTemplates();
    const Value routes = json(R"([
        {"input": "/Nimbra status", "command": "status", "effect": "show-local-status"},
        {"input": "/Nimbra history", "command": "history", "effect": "read-local-work-history"},
        {"input": "/Nimbra case", "command": "case", "effect": "open-local-case-workspace"},
        {"input": "/Nimbra privacy", "command": "privacy", "effect": "open-local-privacy-controls"},
        {"input": "/Nimbra setup", "command": "setup", "effect": "preview-configuration-change"},
        {"input": "/Nimbra language", "command": "language", "effect": "choose-conversation-language"},
        {"input": "/Nimbra website", "command": "website", "effect": "request-official-website-open"},
        {"input": "/Nimbra help", "command": "help", "effect": "show-command-directory"},
        {"input": "/Nimbra connect", "command": "connect", "effect": "show-local-connection-contract"}])");
    struct Language {
        const char* key;
        const char* header;
        const char* welcome;
        const char* summary;
        const char* available;
        const char* guidance;
    };
    for (const Language& l : {
             Language{"zh-CN", "Nimbra 控制台", "欢迎回到澄屿", "你的本地 Nimbra 已准备好承接需要更清晰路径的真实工作。",
                      "当前可用", "建议下一步"},
             Language{"en-US", "Nimbra Console", "Welcome back to Nimbra",
                      "Your local Nimbra is ready for real work that needs a clearer path forward.", "Available now",
                      "Suggested next steps"},
         }) {
        const Value console = at(templates, std::string("console.") + l.key);
        expectMembers(console, l.key,
                      {{"version", R"("2026-08-31")"},
                       {"product", R"("Nimbra")"},
                       {"type", R"("nimbra-console")"},
                       {"standaloneSurface", "false"},
                       {"localStatus", R"({"initializationPath":null,"nimbraId":null,"subjectType":null,)"
                                       R"("uploadPrivacy":null,"localOnly":true})"}});
        EXPECT_EQ(at(console, "language"), Value(l.key));
        EXPECT_EQ(at(console, "header"), Value(protocol::Object{{"title", l.header}}));
        EXPECT_EQ(at(console, "welcome.title"), Value(l.welcome));
        EXPECT_EQ(at(console, "welcome.summary"), Value(l.summary));
        for (const char* text : {"welcome.purpose", "welcome.boundary", "interactionGuide.title"})
            EXPECT_TRUE(at(console, text).isString()) << l.key << " " << text;
        EXPECT_EQ(at(console, "interactionGuide.rules").array().size(), 3u) << l.key;
        EXPECT_EQ(at(console, "interactionGuide.routes"), routes) << l.key;

        const Value sections = at(console, "sections");
        EXPECT_EQ(ids(sections), (std::vector<std::string>{"available", "guidance"})) << l.key;
        EXPECT_EQ(at(sections, "0.title"), Value(l.available));
        EXPECT_EQ(at(sections, "1.title"), Value(l.guidance));
        EXPECT_FALSE(sections.array()[0].find("guidance"));
        EXPECT_EQ(at(sections, "1.guidance").array().size(), 3u);
        struct Action {
            const char* id;
            const char* command;
            bool selectable;
            bool described;
        };
        const std::vector<std::vector<Action>> actions = {
            {{"status", "status", true, false},
             {"connect", "connect", true, false},
             {"history", "history", true, true},
             {"case", "case", false, true},
             {"privacy", "privacy", true, true},
             {"worker-identity", "worker", true, true}},
            {{"setup", "setup", true, true}, {"language", "language", true, true}, {"website", "website", true, true}},
        };
        for (std::size_t s = 0; s < actions.size(); ++s) {
            const Value list = at(sections.array()[s], "actions");
            ASSERT_EQ(list.array().size(), actions[s].size()) << l.key;
            for (std::size_t a = 0; a < actions[s].size(); ++a) {
                const Value& action = list.array()[a];
                const Action& want = actions[s][a];
                EXPECT_EQ(at(action, "id"), Value(want.id)) << l.key;
                EXPECT_EQ(at(action, "command"), Value(want.command)) << l.key;
                EXPECT_EQ(at(action, "selectable"), Value(want.selectable)) << l.key << " " << want.id;
                EXPECT_TRUE(at(action, "title").isString()) << l.key << " " << want.id;
                EXPECT_EQ(at(action, "description").isString(), want.described) << l.key << " " << want.id;
            }
        }
    }
}

TEST(CommandTemplatesDocument, LanguageSelectionContractIsFixed) {
    const Value contract = at(commandTemplates(), "initialization.language-selection");
    expectMembers(
        contract, "language-selection",
        {{"version", R"("2026-08-31")"},
         {"product", R"("Nimbra")"},
         {"phase", R"("language-selection")"},
         {"language", "null"},
         {"standaloneSurface", "false"},
         {"interaction", R"({"id":"numbered-list","capabilities":{"slashCommand":false,"nativeSingleSelect":false,)"
                         R"("nativeMultiSelect":false,"nativeConfirm":false,"richDialog":false}})"},
         {"actions", R"({"status":"nimbra_command"})"},
         {"languageSelection.id", R"("language")"},
         {"languageSelection.title", R"("选择语言 / Choose language")"},
         {"languageSelection.selection", R"("single")"},
         {"languageSelection.options.0.id", R"("zh-CN")"},
         {"languageSelection.options.0.title", R"("简体中文")"},
         {"languageSelection.options.0.inputAliases", R"(["中文","简体中文","Chinese"])"},
         {"languageSelection.options.1.id", R"("en-US")"},
         {"languageSelection.options.1.title", R"("English")"},
         {"languageSelection.options.1.inputAliases", R"(["English","英文","英语"])"},
         {"languageSelection.interactionGuide.routes",
          R"([{"input":["1","中文","简体中文"],"action":"set-language","language":"zh-CN","nextStage":1},)"
          R"({"input":["2","English","英文","英语"],"action":"set-language","language":"en-US","nextStage":1},)"
          R"({"input":["取消","cancel"],"action":"exit-without-write"}])"}});
    for (const char* text : {"languageSelection.prompt", "languageSelection.note",
                             "languageSelection.options.0.description", "languageSelection.options.1.description",
                             "languageSelection.interactionGuide.title"})
        EXPECT_TRUE(at(contract, text).isString()) << text;
    EXPECT_EQ(at(contract, "languageSelection.options").array().size(), 2u);
    EXPECT_EQ(at(contract, "languageSelection.interactionGuide.rules").array().size(), 3u);
}

TEST(CommandTemplatesDocument, InitializationContractsHoldTheFiveStages) {
    const Value templates = commandTemplates();
    Array levels;
    for (const auto& level : UploadPrivacyLevels()) levels.push_back(*protocol::ToValue(level.dataTypes));
    struct Language {
        const char* key;
        const char* header;
        const char* stage2Continue;
        const char* confirm;
    };
    for (const Language& l : {Language{"zh-CN", "Nimbra / 初始化", "继续", "确认初始化"},
                              Language{"en-US", "Nimbra / Setup", "continue", "Confirm initialization"}}) {
        const Value contract = at(templates, std::string("initialization.") + l.key);
        expectMembers(
            contract, l.key,
            {{"version", R"("2026-09-06")"},
             {"product", R"("Nimbra")"},
             {"phase", R"("initialization")"},
             {"standaloneSurface", "false"},
             {"interaction", R"({"id":"numbered-list","capabilities":{"slashCommand":false,"nativeSingleSelect":false,)"
                             R"("nativeMultiSelect":false,"nativeConfirm":false,"richDialog":false}})"},
             {"progress.current", "1"},
             {"progress.total", "5"},
             {"richLayoutHint", R"({"headerPlacement":"top-center","progressPlacement":"bottom-center",)"
                                R"("navigationPlacement":"footer-sides","characterLogo":false})"},
             {"actions", R"({"preview":"nimbra_integration_preview_initialization",)"
                         R"("confirm":"nimbra_integration_initialize","status":"nimbra_command"})"}});
        EXPECT_EQ(at(contract, "language"), Value(l.key));
        EXPECT_EQ(at(contract, "header"), Value(protocol::Object{{"title", l.header}}));
        EXPECT_TRUE(at(contract, "progress.keyboardHint").isString());
        const Value stages = at(contract, "stages");
        EXPECT_EQ(at(contract, "currentStage"), at(stages, "0")) << l.key;
        EXPECT_EQ(ids(stages), (std::vector<std::string>{"shape", "capability-package", "upload-privacy", "identity",
                                                          "confirmation"}));
        const char* selections[] = {"single", "summary", "single", "single", "confirm"};
        for (std::size_t i = 0; i < 5; ++i) {
            const Value& stage = stages.array()[i];
            EXPECT_EQ(at(stage, "number"), Value(static_cast<int64_t>(i + 1))) << l.key;
            EXPECT_EQ(at(stage, "selection"), Value(selections[i])) << l.key << " " << i;
            for (const char* text : {"title", "prompt", "interactionGuide.title"})
                EXPECT_TRUE(at(stage, text).isString()) << l.key << " " << i << " " << text;
            EXPECT_EQ(at(stage, "interactionGuide.rules").array().size(), 3u) << l.key << " " << i;
            // The last rule is the same in every stage.
            EXPECT_EQ(at(stage, "interactionGuide.rules.2"), at(stages, "0.interactionGuide.rules.2")) << l.key;
            const Value options = at(stage, "options");
            for (const Value& option : options.array())
                for (const char* member : {"id", "title", "description", "selected", "selectable", "availability"})
                    EXPECT_TRUE(option.find(member)) << l.key << " " << i << " " << member;
        }
        expectMembers(
            stages, l.key,
            {{"0.options.0.id", R"("personal-nimbra")"},
             {"0.options.0.selected", "true"},
             {"0.options.0.selectable", "true"},
             {"0.options.0.disabledReason", "null"},
             {"0.interactionGuide.routes.nextStage", "2"},
             {"0.interactionGuide.routes.backStage", R"("language-selection")"},
             {"1.capabilityProfile", R"("l3-foundation")"},
             {"1.defaultSelected", "true"},
             {"1.interactionGuide.routes.nextStage", "3"},
             {"1.interactionGuide.routes.backStage", "1"},
             {"2.uploadPrivacy", R"({"version":1,"revision":0,"level":"local-only",)"
                                 R"("includeFullConversations":false,"sessionIds":[]})"},
             {"2.fullConversationSelectionRequired", "true"},
             {"2.interactionGuide.routes", R"({"select":["1","2","3","4"],"defaultSelection":"local-only",)"
                                           R"("nextStage":4,"backStage":2})"},
             {"3.options.0.id", R"("create-local-id")"},
             {"3.options.0.selected", "true"},
             {"3.options.0.selectable", "true"},
             {"3.subjectType", R"("person")"},
             {"3.subjectTypes.0.id", R"("person")"},
             {"3.subjectTypes.0.selected", "true"},
             {"3.subjectTypes.1.id", R"("organization")"},
             {"3.subjectTypes.1.selected", "false"},
             {"3.typeImmutable", "true"},
             {"3.workerIdentityTool", R"("nimbra_local_worker_identity_create")"},
             {"3.interactionGuide.routes.nextStage", "5"},
             {"3.interactionGuide.routes.backStage", "3"},
             {"4.options", "[]"},
             {"4.confirmationRequired", "true"},
             {"4.interactionGuide.routes.backStage", "4"}});
        EXPECT_EQ(at(stages, "0.interactionGuide.routes.select"),
                  Value(Array{"1", at(stages, "0.options.0.title")}));
        EXPECT_EQ(at(stages, "3.interactionGuide.routes.select"),
                  Value(Array{"1", at(stages, "3.options.0.title")}));
        EXPECT_EQ(at(stages, "1.interactionGuide.routes.select"), Value(Array{l.stage2Continue}));
        EXPECT_EQ(at(stages, "4.interactionGuide.routes.confirm"), Value(Array{l.confirm}));
        for (const char* text : {"0.welcome.title", "0.welcome.purposeTitle", "0.welcome.purpose", "0.intro",
                                 "1.note", "2.note", "4.note", "3.subjectTypes.0.title", "3.subjectTypes.1.title"})
            EXPECT_TRUE(at(stages, text).isString()) << l.key << " " << text;
        EXPECT_EQ(ids(at(stages, "1.options")),
                  (std::vector<std::string>{"nimbra-id", "case-workspace", "consent-controls", "agent-mcp"}));
        const Value capabilities = at(stages, "1.options");
        for (const Value& option : capabilities.array())
            EXPECT_EQ(at(option, "selected") == Value(true) && at(option, "selectable") == Value(false) &&
                          at(option, "required") == Value(true),
                      true)
                << l.key;
        EXPECT_EQ(ids(at(stages, "2.options")),
                  (std::vector<std::string>{"local-only", "history-overview", "work-content", "conversation-archive"}));
        for (std::size_t i = 0; i < 4; ++i) {
            const Value option = at(stages, "2.options").array()[i];
            EXPECT_EQ(at(option, "dataTypes"), levels[i])
                << l.key << " " << i << " " << *protocol::Encode(at(option, "dataTypes")) << " "
                << *protocol::Encode(levels[i]);
            // The second level is the one shown selected.
            EXPECT_EQ(at(option, "selected"), Value(i == 1)) << l.key << " " << i;
        }
    }
    const char* english[] = {"Choose your Nimbra form", "Local work and connection tools", "Allowed upload data types",
                             "Nimbra ID", "Confirm initialization"};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(at(templates, "initialization.en-US.stages." + std::to_string(i) + ".title"), Value(english[i]));
}

// The set-up dialogue names the upload levels and the local modules as the
// level table and the initialization review do, so a person reads one name
// for one thing wherever it is shown.
TEST(CommandTemplatesDocument, LevelsAndModulesCarryTheNamesShownElsewhere) {
    const Value templates = commandTemplates();
    const auto levels = UploadPrivacyLevels();
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const std::string option = "2.options." + std::to_string(i);
        const Value zh = at(templates, "initialization.zh-CN.stages." + option);
        const Value en = at(templates, "initialization.en-US.stages." + option);
        EXPECT_EQ(at(zh, "title"), Value(levels[i].title)) << i;
        EXPECT_EQ(at(zh, "description"), Value(levels[i].description)) << i;
        EXPECT_EQ(at(en, "title"), Value(levels[i].titleEn)) << i;
        EXPECT_TRUE(at(en, "description").isString() && !at(en, "description").string().empty()) << i;
        EXPECT_NE(at(en, "description"), Value("See dataTypes.")) << i;
    }
    // The review lists one line "· <name>" per module of the plan.
    const Value chinese = at(templates, "initialization.zh-CN.stages.1.options");
    protocol::Array modules;
    std::vector<std::string> titles;
    for (const Value& option : chinese.array()) {
        modules.push_back(Value(protocol::Object{{"id", at(option, "id")}}));
        titles.push_back(at(option, "title").string());
    }
    const std::string review =
        initializationReviewMessage(Value(protocol::Object{{"modules", Value(std::move(modules))}}));
    EXPECT_EQ(titles, (std::vector<std::string>{"本机澄屿身份", "工作记录", "分享与授权", "AI宿主接入"}));
    for (const auto& title : titles) EXPECT_NE(review.find("· " + title + "\n"), std::string::npos) << review;
    EXPECT_EQ(at(templates, "initialization.zh-CN.stages.0.options.0.description"),
              Value("本机澄屿身份、工作记录，以及分享与授权。"));
    const Value englishOptions = at(templates, "initialization.en-US.stages.1.options");
    std::vector<std::string> english;
    for (const Value& option : englishOptions.array()) english.push_back(at(option, "title").string());
    EXPECT_EQ(english,
              (std::vector<std::string>{"Local Nimbra ID", "Work records", "Sharing and consent", "AI host connection"}));
}

TEST(CommandTemplatesDocument, PresentationsLayOutTheDialogue) {
    const Value templates = commandTemplates();
    Value personal;
    protocol::Object catalog = initializationCatalog();
    for (const Value& path : catalog["initializationPaths"].array())
        if (*path.findString("id") == "personal-nimbra") personal = path;
    struct Language {
        const char* key;
        const char* header;
        const char* firstScreen;
        const char* progress;
    };
    for (const Language& l : {Language{"zh-CN", "Nimbra / 初始化", "欢迎加入澄屿", "阶段 1 / 5"},
                              Language{"en-US", "Nimbra / Setup", "Welcome to Nimbra", "Step 1 / 5"}}) {
        const Value presentation = at(templates, std::string("presentation.") + l.key);
        expectMembers(presentation, l.key,
                      {{"version", R"("2026-08-31")"},
                       {"hostOwnership", R"("native-host-adapter")"},
                       {"standaloneSurface", "false"},
                       {"characterLogo", "false"},
                       {"header.placement", R"("top-center")"},
                       {"footer.placement", R"("bottom-center")"},
                       {"footer.navigationPlacement", R"("footer-sides")"},
                       {"footer.totalStages", "5"},
                       {"footer.stage", "1"}});
        EXPECT_EQ(at(presentation, "language"), Value(l.key));
        EXPECT_EQ(at(presentation, "header.title"), Value(l.header));
        EXPECT_EQ(at(presentation, "header.title"), at(templates, std::string("initialization.") + l.key + ".header.title"));
        EXPECT_EQ(at(presentation, "firstScreen.title"), Value(l.firstScreen));
        EXPECT_EQ(at(presentation, "firstScreen.selectionLabel"),
                  at(templates, std::string("initialization.") + l.key + ".stages.0.title"));
        EXPECT_EQ(at(presentation, "firstScreen.initializationPaths"), Value(Array{personal}));
        EXPECT_TRUE(at(presentation, "footer.progressText").string().starts_with(l.progress)) << l.key;
        // The key hint is Chinese in both, its separators ideographic spaces.
        EXPECT_NE(at(presentation, "footer.keyboardHint").string().find("\xE3\x80\x80"), std::string::npos) << l.key;
    }
}

TEST(CommandTemplatesDocument, EachCallerGetsItsOwnCopy) {
    Value first = commandTemplates();
    first.object().insert_or_assign("commands", Value(nullptr));
    EXPECT_TRUE(at(commandTemplates(), "commands.open").isObject());
    Value dialogue = CommandInitialization("en-US", 2);
    dialogue.object().clear();
    EXPECT_EQ(at(CommandInitialization("en-US", 2), "initializationContract.progress.current"), Value(2));
}

}  // namespace
}  // namespace nimbra::native
