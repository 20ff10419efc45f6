// The command templates document and the initialization dialogue built from it.
#include "native/command/command_templates.h"

#include <cstdio>
#include <cstdlib>

#include "jstext/jstext.h"

namespace nimbra::embedded {
extern const std::string_view commandTemplates;
}  // namespace nimbra::embedded

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

void replaceFirst(std::string& text, std::string_view from, std::string_view to) {
    if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

}  // namespace

Value commandTemplates() {
    auto parsed = protocol::Parse(embedded::commandTemplates);
    if (!parsed || !parsed->isObject()) {
        // The document is part of the program; a build carrying a broken one must not run.
        std::fprintf(stderr, "the embedded command templates are not a JSON object\n");
        std::abort();
    }
    return std::move(*parsed);
}

std::string commandNormalize(std::string_view command) {
    const jstext::String trimmed = jstext::From(command).Trim();
    const std::string text = protocol::fromUtf16(trimmed.units());
    // The command words are ASCII. Of the letters outside ASCII only the
    // Kelvin sign lower-cases to ASCII alone ("k"); every other one stays
    // non-ASCII in lower case and matches no word either way.
    constexpr std::string_view kKelvin = "\xE2\x84\xAA";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            out += static_cast<char>(c - 'A' + 'a');
        } else if (text.compare(i, kKelvin.size(), kKelvin) == 0) {
            out += 'k';
            i += kKelvin.size() - 1;
        } else {
            out += c;
        }
    }
    return out.empty() ? "open" : out;
}

Value CommandInitialization(std::string_view language, int64_t stage) {
    Value templates = commandTemplates();
    const std::string text = language == "en-US" ? "en-US" : "zh-CN";
    if (stage < 1 || stage > 5) stage = 1;
    Value& initialization = *templates.find("initialization");
    Value contract;
    if (language.empty()) {
        contract = *initialization.find("language-selection");
    } else {
        contract = *initialization.find(text);
        if (Value* progress = contract.find("progress"); progress != nullptr && progress->isObject())
            progress->object()["current"] = Value(stage);
        if (const Value* stages = contract.find("stages"); stages != nullptr && stages->isArray() &&
                                                            stages->array().size() >= static_cast<std::size_t>(stage))
            contract.object()["currentStage"] = stages->array()[static_cast<std::size_t>(stage - 1)];
    }
    Value presentation = *templates.find("presentation")->find(text);
    if (Value* footer = presentation.find("footer"); footer != nullptr && footer->isObject()) {
        footer->object()["stage"] = Value(stage);
        if (Value* progress = footer->find("progressText"); progress != nullptr && progress->isString()) {
            if (text == "en-US")
                replaceFirst(progress->string(), "Step 1 /", "Step " + std::to_string(stage) + " /");
            else
                replaceFirst(progress->string(), "阶段 1 /", "阶段 " + std::to_string(stage) + " /");
        }
    }
    Value out(Object{{"initializationContract", std::move(contract)},
                     {"initializationPresentation", std::move(presentation)}});
    commandNativeReferences(out);
    return out;
}

void commandNativeReferences(Value& value) {
    if (value.isObject()) {
        for (auto& [name, member] : value.object()) commandNativeReferences(member);
    } else if (value.isArray()) {
        for (Value& item : value.array()) commandNativeReferences(item);
    } else if (value.isString()) {
        std::string& text = value.string();
        if (text == "nimbra_connection_status") text = "nimbra_native_status";
        else if (text == "nimbra_connection_preview") text = "nimbra_native_connect";
        else if (text == "nimbra_integration_initialize") text = "nimbra_native_initialize";
        else if (text == "nimbra_integration_preview_initialization") text = "nimbra_native_initialize_preview";
    }
}

}  // namespace nimbra::native
