// Continuation readings per kind on small answers, the kept subsets and the
// text functions, one table per behaviour.
#include <gtest/gtest.h>

#include "native/work/work_continuation_projection.h"

namespace nimbra::native {
namespace {

using protocol::Value;

Value json(std::string_view text) { return *protocol::Parse(text); }

// "mismatch", "none", or title|content|notes joined by ";"|until|deadline.
std::string reading(const char* object, const char* answer) {
    auto read = sourceContinuationReading(json(object), json(answer));
    if (!read) return std::string(read.error().code()) + " " + std::to_string(read.error().status());
    if (!*read) return "none";
    std::string notes;
    for (const auto& note : (*read)->notes) notes += (notes.empty() ? "" : ";") + note;
    return (*read)->title + "|" + (*read)->content + "|" + notes + "|" +
           ((*read)->until ? *protocol::Encode(*(*read)->until) : "-") + "|" + (*read)->deadline;
}

TEST(ContinuationReading, ReadsEachKindOnlyForItsOwnObject) {
    const struct {
        const char* name;
        const char* object;
        const char* answer;
        const char* expected;
    } cases[] = {
        {"task without request", R"({"kind":"task","id":"t"})", R"({"taskId":"t"})", "work_continuation_source_mismatch 409"},
        {"task of another id", R"({"kind":"task","id":"t"})", R"({"taskId":"u","request":{}})", "work_continuation_source_mismatch 409"},
        {"task", R"({"kind":"task","id":"t"})",
         R"({"taskId":"t","request":{"title":" Fix ","summary":"s","expectedOutcome":"e","workContext":{"goal":"g","currentSituation":" "}},
             "textView":{"fields":{"a":{"availableUntil":300},"b":{"availableUntil":250},"c":{"availableUntil":"200"}}}})",
         "Fix|需要的帮助\ns\n\n目标\ng\n\n希望取得\ne|只使用这次服务返回的当前正文；这是阅读，不代表已参与或已完成。|250|temporarily-unavailable"},
        {"task defaults", R"({"kind":"task","id":"t"})", R"({"taskId":"t","request":{}})",
         "这项求助||只使用这次服务返回的当前正文；这是阅读，不代表已参与或已完成。|-|temporarily-unavailable"},
        {"person without selfDeclared", R"({"kind":"person","id":"p"})", R"({"subjectId":"p"})", "none"},
        {"person with blank name and about", R"({"kind":"person","id":"p"})",
         R"({"subjectId":"p","selfDeclared":{"displayName":" ","about":"\u3000","claimedCapabilities":["x"]}})", "none"},
        {"person", R"({"kind":"person","id":"p"})",
         R"({"subjectId":"p","selfDeclaredReadExpiresAt":"99","selfDeclared":{"about":"a","claimedCapabilities":["x",1,"y"]}})",
         "这位作者|a|本人介绍的方向：x、y|\"99\"|temporarily-unavailable"},
        {"person of another id", R"({"kind":"person","id":"p"})", R"({"subjectId":null})", "work_continuation_source_mismatch 409"},
        {"project without document", R"({"kind":"project","id":"p"})", R"({"projectId":"p"})", "none"},
        {"project", R"({"kind":"project","id":"p"})", R"({"projectId":"p","document":{"summary":"s","functions":["a","b"]}})",
         "这个项目|s|适用方向：a、b|-|source-expired"},
        {"post version missing in locator", R"({"kind":"post","id":"p","versionId":"v"})",
         R"({"locator":{"postId":"p"},"availability":"available","payload":{}})", "work_continuation_source_mismatch 409"},
        {"post without version, any version", R"({"kind":"post","id":"p"})",
         R"({"locator":{"postId":"p","versionId":"w"},"availability":"available","payload":{"title":"\u3000","body":"b"},"publishedUntil":5})",
         "这篇帖子|b||5|source-expired"},
        {"post title ending in U+0085", R"({"kind":"post","id":"p"})",
         R"({"locator":{"postId":"p"},"availability":"available","payload":{"title":"T\u0085"}})", "T\u0085|||-|source-expired"},
        {"post not available", R"({"kind":"post","id":"p"})", R"({"locator":{"postId":"p"},"availability":"expired","payload":{}})", "none"},
        {"room", R"({"kind":"room","id":"r"})", R"({"roomId":"r","title":"Launch","messages":["never read"]})",
         "Launch|已定位这段对话。请只按当前问题和已有对话授权取得所需消息；这次链接没有选择完整历史或附件。||-|source-expired"},
        {"room of another id", R"({"kind":"room","id":"r"})", R"({"roomId":7})", "work_continuation_source_mismatch 409"},
        {"context not granted", R"({"kind":"context","id":"c"})",
         R"({"metadata":{"grantId":"c"},"contextAccessGranted":false,"materials":[{"content":"x"}]})", "none"},
        {"context", R"({"kind":"context","id":"c"})",
         R"({"metadata":{"grantId":"c","expiresAt":""},"contextAccessGranted":true,"materials":[{"label":"L","content":"x"},{"label":"M","content":" "},{"content":"y"}]})",
         "本次选定的工作材料|L\nx\n\n所选材料\ny|材料只按现有许可读取，不附带执行或再次分享授权。|\"\"|source-expired"},
        {"capsule without versionId, version has one", R"({"kind":"capsule","id":"c"})",
         R"({"capsuleId":"c","version":{"id":"v"},"versionId":"v"})", "work_continuation_source_mismatch 409"},
        {"capsule without versionId, none given", R"({"kind":"capsule","id":"c"})",
         R"({"capsuleId":"c","version":{"title":"M"},"versionId":null})",
         "M||阅读或下载不表示这次已成功复用。|-|temporarily-unavailable"},
        {"capsule source unavailable", R"({"kind":"capsule","id":"c","versionId":"v"})",
         R"({"capsuleId":"c","versionId":"v","sourceStatus":"source-unavailable","version":{"payload":{"title":"M"}}})", "none"},
        {"capsule", R"({"kind":"capsule","id":"c","versionId":"v"})",
         R"({"capsuleId":"c","versionId":"x","deprecated":true,"securityIssue":true,"readExpiresAt":70,
             "version":{"id":"v","payload":{"title":"M","version":3,"license":"MIT","problemPattern":"p","limitations":["l1",2,"l2"]}},
             "sourceReading":{"case":{"status":"available","title":"Case","summary":"cs","secret":"no"},
                              "result":{"status":"available","reportedOutcome":"partial","summary":"rs"}}})",
         "M|适用问题\np\n\n限制\nl1\nl2\n\n方法来自的工作\nCase\ncs\n\n原工作结果 · 部分完成\nrs|方法第 3 版;这一版本已弃用。;"
         "这一版本有尚未处理的安全问题。;许可证：MIT;阅读或下载不表示这次已成功复用。|70|temporarily-unavailable"},
        {"capsule origin unavailable, unknown outcome", R"({"kind":"capsule","id":"c","versionId":"v"})",
         R"({"capsuleId":"c","versionId":"v","availableUntil":9,"version":{"title":"M","version":"3"},
             "sourceReading":{"case":{"status":"gone"},"result":{"status":"available","reportedOutcome":"odd","summary":"rs"}}})",
         "M|方法来自的工作当前不可读。\n\n原工作结果 · 原作者的结果说明\nrs|阅读或下载不表示这次已成功复用。|9|temporarily-unavailable"},
        {"capsule result unavailable", R"({"kind":"capsule","id":"c","versionId":"v"})",
         R"({"capsuleId":"c","versionId":"v","version":{"title":"M"},"sourceReading":{"result":{"status":"x","summary":"hidden"}}})",
         "M|方法来自的工作当前不可读。\n\n原工作结果当前不可读，保持未知。|阅读或下载不表示这次已成功复用。|-|temporarily-unavailable"},
        {"unknown kind", R"({"kind":"other","id":"c"})", R"({})", "none"},
    };
    for (const auto& c : cases) EXPECT_EQ(reading(c.object, c.answer), c.expected) << c.name;
}

TEST(ContinuationSourceData, CopiesOnlyPresentMembers) {
    const struct {
        const char* object;
        const char* answer;
        const char* expected;
    } cases[] = {
        {R"({"kind":"task","id":"t"})", R"({"taskId":"t","caseId":null,"secret":1})",
         R"({"caseId":null,"participations":[],"request":{"workContext":{}},"taskId":"t"})"},
        {R"({"kind":"task","id":"t"})",
         R"({"taskId":"t","request":{"title":"T","private":1,"workContext":{"goal":null,"x":1}},
             "participations":[{"participationId":"p","x":1,"deliveries":[{"deliveryId":"d","acceptance":{"eventId":"e","x":1}},{"summary":"s","acceptance":null}]},7]})",
         R"({"participations":[{"deliveries":[{"acceptance":{"eventId":"e"},"deliveryId":"d"},{"acceptance":null,"summary":"s"}],"participationId":"p"},{"deliveries":[]}],"request":{"title":"T","workContext":{"goal":null}},"taskId":"t"})"},
        {R"({"kind":"person","id":"p"})", R"({"subjectId":"p","checkedAt":1,"selfDeclared":{"about":"a","x":1}})",
         R"({"checkedAt":1,"selfDeclared":{"about":"a"},"subjectId":"p"})"},
        {R"({"kind":"person","id":"p"})", R"({"subjectId":"p"})", R"({"selfDeclared":{},"subjectId":"p"})"},
        {R"({"kind":"capsule","id":"c"})", R"({"capsuleId":"c","sourceReading":null})", R"({"capsuleId":"c"})"},
        {R"({"kind":"capsule","id":"c"})", R"({"capsuleId":"c","sourceReading":7})", R"({"capsuleId":"c","sourceReading":null})"},
        {R"({"kind":"capsule","id":"c"})",
         R"({"sourceReading":{"case":{"status":"available","title":"T","ref":{"id":"i","x":1},"y":2},"result":{"status":"gone","summary":"s","ref":null}}})",
         R"({"sourceReading":{"case":{"ref":{"id":"i"},"status":"available","title":"T"},"result":{"status":"unavailable"}}})"},
        {R"({"kind":"room","id":"r"})", R"({"roomId":"r","messages":[1],"title":null})", R"({"roomId":"r","title":null})"},
        {R"({"kind":"other","id":"r"})", R"({"roomId":"r"})", "none"},
    };
    for (const auto& c : cases) {
        auto data = continuationSourceData(json(c.object), json(c.answer));
        EXPECT_EQ(data ? *protocol::Encode(*data) : std::string("none"), c.expected) << c.answer;
    }
}

TEST(ContinuationText, TrimsJoinsAndCountsAsTheReadersDo) {
    EXPECT_EQ(continuationText(nullptr), "");
    const Value spaced = json(R"(" \u3000a b\ufeff\n")");
    EXPECT_EQ(continuationText(&spaced), "a b");
    const Value nel = json(R"("\u0085a\u0085")");
    EXPECT_EQ(continuationText(&nel), "\u0085a\u0085");
    const Value lone(std::u16string(u" a\xD800 "));
    EXPECT_EQ(continuationText(&lone), "a\uFFFD");
    const Value number = json("7");
    EXPECT_EQ(continuationText(&number), "");
    EXPECT_EQ(continuationLines("H", {" ", "a", "\u3000", " b "}), "H\na\n b ");
    EXPECT_EQ(continuationLines("H", {" ", ""}), "");
    EXPECT_EQ(continuationJoin({"", "a", " ", "b"}), "a\n\n \n\nb");
    EXPECT_EQ(continuationJoin({}), "");
}

TEST(ContinuationNumber, CoercesOnlyWhereAsked) {
    const struct {
        const char* value;
        bool coerce;
        double number;
        bool ok;
    } cases[] = {
        {"7", false, 7, true},         {"-2.5", false, -2.5, true},  {"1e400", false, 0, false},
        {"\"7\"", false, 0, false},    {"\"7\"", true, 7, true},     {"\"\"", true, 0, true},
        {"\"  \"", true, 0, true},     {"true", true, 1, true},      {"false", true, 0, true},
        {"true", false, 0, false},     {"\"NaN\"", true, 0, false},  {"\"Inf\"", true, 0, false},
        {"\"1e400\"", true, 0, false}, {"\" 12 \"", true, 12, true}, {"\"12a\"", true, 0, false},
        {"null", true, 0, false},      {"[1]", true, 0, false},      {"{}", true, 0, false},
    };
    for (const auto& c : cases) {
        const Value value = json(c.value);
        auto [n, good] = continuationNumber(&value, c.coerce);
        EXPECT_EQ(good, c.ok) << c.value << " " << c.coerce;
        EXPECT_EQ(n, c.number) << c.value;
    }
    EXPECT_FALSE(continuationNumber(nullptr, true).second);
}

TEST(ContinuationTaskDeadline, TakesTheSmallestNumber) {
    EXPECT_EQ(continuationTaskDeadline(json(R"({"textView":{"fields":{"a":{"availableUntil":300},
        "b":{"availableUntil":250},"c":{"availableUntil":"200"},"d":7}}})")),
              250);
    EXPECT_FALSE(continuationTaskDeadline(json(R"({"textView":{"fields":{}}})")).has_value());
    EXPECT_FALSE(continuationTaskDeadline(json(R"({"textView":7})")).has_value());
}

}  // namespace
}  // namespace nimbra::native
