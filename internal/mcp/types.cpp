// Protocol versions and the reading of declared client capabilities.
#include "mcp/types.h"

#include <algorithm>

namespace nimbra::mcp {

const std::vector<std::string>& supportedProtocolVersions() {
    static const std::vector<std::string> versions = {
        std::string(kModernProtocolVersion), "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05",
    };
    return versions;
}

bool isHandshakeVersion(std::string_view version) {
    const auto& all = supportedProtocolVersions();
    return !isModernVersion(version) && std::find(all.begin(), all.end(), version) != all.end();
}

bool isVersionText(std::string_view version) {
    if (version.size() != 10) return false;
    for (std::size_t i = 0; i < version.size(); ++i) {
        bool dash = i == 4 || i == 7;
        if (dash ? version[i] != '-' : (version[i] < '0' || version[i] > '9')) return false;
    }
    return true;
}

bool isModernVersion(std::string_view version) {
    // Versions are dates, so their texts sort in time order.
    return isVersionText(version) && version >= kModernProtocolVersion;
}

bool lacksStructuredContent(std::string_view version) {
    return version == "2024-11-05" || version == "2025-03-26";
}

bool acceptsBatches(std::string_view version) {
    return version == "2025-03-26";
}

bool ClientCapabilities::elicitation() const {
    const protocol::Value* e = value_.find("elicitation");
    return e != nullptr && e->isAnyObject();
}

bool ClientCapabilities::formElicitation() const {
    if (!elicitation()) return false;
    const protocol::Value* e = value_.find("elicitation");
    return e->find("form") != nullptr || e->find("url") == nullptr;
}

bool ClientCapabilities::urlElicitation() const {
    return elicitation() && value_.find("elicitation")->find("url");
}

const protocol::Value* ClientCapabilities::extension(std::string_view name) const {
    const protocol::Value* extensions = value_.find("extensions");
    return extensions != nullptr ? extensions->find(name) : nullptr;
}

}  // namespace nimbra::mcp
