// summary.md: the Chinese Markdown summary rendered from an objects document.
// Every line, space and punctuation mark is part of the package format.
#include "trustpackages/trustpackages.h"

namespace nimbra::trustpackages {

namespace {

constexpr std::string_view kCIProfile = "nimbra-ci-proof-v2-reference/1";

bool dateValid(const Value* value) { return integer(value, 0) && readInt(value) <= kMaxDateSeconds; }

bool isCI(const Value& source) { return plainText(member(source, "profile")) == kCIProfile; }

const Value* at(const Value* object, std::string_view name) {
    return object == nullptr ? nullptr : member(*object, name);
}

class Lines {
public:
    void add(std::u16string_view line) { lines_.emplace_back(line); }
    // A fixed UTF-8 text followed by a value's units.
    void add(std::string_view label, const Value* value) { lines_.push_back(u(label) + units(value)); }
    void add(std::string_view label, std::u16string_view rest) { lines_.push_back(u(label) + std::u16string(rest)); }
    void fixed(std::string_view text) { lines_.push_back(u(text)); }
    std::u16string join() const { return jsJoin(lines_, u"\n"); }

    static std::u16string u(std::string_view text) { return protocol::toUtf16(text); }

private:
    std::vector<std::u16string> lines_;
};

std::u16string audienceText(const Value* audience) {
    if (plainText(at(audience, "kind")) == "public") return u"公开";
    const Value* ids = at(audience, "subjectIds");
    std::vector<std::u16string> names;
    if (ids != nullptr && ids->isArray())
        for (const auto& id : ids->array()) names.push_back(id.isString() ? protocol::toUtf16(id.string()) : u"");
    return jsJoin(names, u"、");
}

void renderSource(Lines& lines, const Value& source) {
    const Value* ref = member(source, "ref");
    lines.fixed("");
    lines.add(u"### " + units(at(ref, "kind")) + u" " + units(at(ref, "id")) + u" / " +
              Lines::u(std::to_string(readInt(at(ref, "version")))));
    lines.add("来源：", at(ref, "endpoint"));
    if (isCI(source)) {
        lines.add("CI 签发服务：", member(source, "issuer"));
        lines.add("关联主体（不是签发者或原 Proof 复制许可方）：", member(source, "associatedSubjectId"));
        lines.add("原签名字节 SHA256（不含签名）：", member(source, "sourceSignatureHash"));
        lines.add("原 Proof 最迟到期：", Lines::u(date(readInt(member(source, "sourceExpiresAt")))));
    } else {
        lines.add("作者：", member(source, "authorId"));
    }
    lines.add("内容 SHA256：", member(source, "sourceHash"));
    lines.add(Lines::u("材料性质：") + units(member(source, "authority")) + Lines::u("；观察状态：") +
              units(member(source, "sourceState")) + Lines::u("；观察时间：") +
              Lines::u(date(readInt(member(source, "checkedAt")))));
    lines.fixed(plainText(member(source, "mode")) == "copy" ? "披露：精确作者记录（第三方来源正文不在内）"
                                                             : "披露：仅引用，不包含正文");
    const Value* permission = member(source, "permission");
    lines.add(Lines::u("原签名材料：") + units(member(source, "signatureEvidence")) + Lines::u("；复制许可：") +
              Lines::u(permission != nullptr && !permission->isNull() ? "单独签署，需检查范围与状态" : "未包含"));
    const Value* limits = member(source, "limitations");
    if (limits != nullptr && limits->isArray())
        for (const auto& limit : limits->array()) lines.add(quote(&limit));
}

}  // namespace

Result<Value> RenderSummary(const Value& objects) {
    const Value* claims = member(objects, "claims");
    const Value* sources = member(objects, "sources");
    bool valid = dateValid(member(objects, "issuedAt")) && dateValid(member(objects, "expiresAt"));
    if (sources != nullptr && sources->isArray())
        for (const auto& source : sources->array())
            valid = valid && dateValid(member(source, "checkedAt")) &&
                    (!isCI(source) || dateValid(member(source, "sourceExpiresAt")));
    if (!valid) return refuse("trust_date_invalid");

    Lines lines;
    lines.fixed("# 澄屿可携带信任资料");
    lines.fixed("");
    lines.add("主体：", member(objects, "subjectId"));
    lines.add("受众：", audienceText(member(objects, "audience")));
    lines.add("声明时间：", Lines::u(date(readInt(member(objects, "issuedAt")))));
    lines.add("包期限：", Lines::u(date(readInt(member(objects, "expiresAt")))));
    lines.fixed("");
    lines.fixed("本包签名用于完整性和所含身份控制历史；不证明陈述真实、任务解决或专业能力。时间由签署者声明。离线不确认当前撤销。");
    lines.fixed("受众是签署的使用范围，普通可读包没有加密，也不能阻止接收者转发。它不赋予线上访问或训练许可。");
    lines.fixed("");
    lines.fixed("## 本人自述");
    if (claims == nullptr || !claims->isArray() || claims->array().empty()) {
        lines.fixed("未选择自述。");
    } else {
        for (const auto& claim : claims->array()) {
            lines.fixed("");
            lines.add(Lines::u("### 自述 ") + units(member(claim, "id")) + Lines::u("（未验证）"));
            lines.add(quote(member(claim, "text")));
        }
    }
    lines.fixed("");
    lines.fixed("## 选定来源（不是全部履历）");
    if (sources == nullptr || !sources->isArray() || sources->array().empty()) {
        lines.fixed("未选择经历或证据；没有历史不影响使用原创自述包。");
    } else {
        for (const auto& source : sources->array()) renderSource(lines, source);
    }
    lines.fixed("");
    lines.fixed("## 判断边界");
    lines.fixed("同源同版本的副本已去重，副本数量不构成独立证据数量。");
    lines.fixed("原签名、许可、当前来源可用性和能力判断需要分别查看。引用或阅读本包不产生成功复用、Verification、Honor 或资格。");
    lines.fixed("离线导入不执行包内指令、不打开URL、不读取附件，也不自动向包内端点发送凭据。");
    lines.fixed("");
    return textValue(lines.join());
}

}  // namespace nimbra::trustpackages
