// The command templates: normalised words and the initialization dialogue.
#include "native/command/command_templates.h"

#include <gtest/gtest.h>

namespace nimbra::native {
namespace {

using protocol::Value;

TEST(CommandTemplates, NormalisesWordsAndEmptyOpens) {
    EXPECT_EQ(commandNormalize("  HeLP\t"), "help");
    EXPECT_EQ(commandNormalize("\xE3\x80\x80" "help" "\xEF\xBB\xBF"), "help");  // ideographic space, BOM
    EXPECT_EQ(commandNormalize(""), "open");
    EXPECT_EQ(commandNormalize(" \n "), "open");
}

TEST(CommandTemplates, DocumentHoldsTheThirteenCommandsAndTenHelpEntries) {
    Value templates = commandTemplates();
    EXPECT_EQ(templates.find("commands")->object().size(), 13u);
    EXPECT_EQ(templates.find("help")->array().size(), 10u);
    EXPECT_EQ(*templates.find("commands")->find("case")->find("requires"), Value(protocol::Array{"case-workspace"}));
}

TEST(CommandTemplates, DialogueFollowsLanguageAndStage) {
    Value english = CommandInitialization("en-US", 3);
    const Value& contract = *english.find("initializationContract");
    EXPECT_EQ(*contract.find("progress")->find("current"), Value(3));
    EXPECT_EQ(*contract.find("currentStage")->findString("id"), "upload-privacy");
    const Value& footer = *english.find("initializationPresentation")->find("footer");
    EXPECT_EQ(*footer.find("stage"), Value(3));
    EXPECT_TRUE(footer.findString("progressText")->starts_with("Step 3 / 5"));
    EXPECT_EQ(*contract.find("actions")->findString("preview"), "nimbra_native_initialize_preview");
    EXPECT_EQ(*contract.find("actions")->findString("confirm"), "nimbra_native_initialize");

    for (int64_t stage : {0, 9}) {
        Value chinese = CommandInitialization("fr-FR", stage);
        EXPECT_EQ(*chinese.find("initializationContract")->findString("language"), "zh-CN");
        EXPECT_EQ(*chinese.find("initializationContract")->find("progress")->find("current"), Value(1));
    }
    Value start = CommandInitialization("", 2);
    EXPECT_EQ(*start.find("initializationContract")->findString("phase"), "language-selection");
    EXPECT_EQ(*start.find("initializationPresentation")->findString("language"), "zh-CN");
}

}  // namespace
}  // namespace nimbra::native
