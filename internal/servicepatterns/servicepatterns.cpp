#include "servicepatterns/servicepatterns.h"

namespace nimbra::servicepatterns {

const RE2& uuidPattern() {
    static const RE2 pattern(
        "(?i)^(?:[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"
        "|00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$");
    return pattern;
}

const RE2& subjectPattern() {
    static const RE2 pattern("^XQID[0-9A-Z]{28}$");
    return pattern;
}

const RE2& hashPattern() {
    static const RE2 pattern("^[a-f0-9]{64}$");
    return pattern;
}

const RE2& capabilityPattern() {
    static const RE2 pattern("^[a-zA-Z0-9][a-zA-Z0-9:._/-]{0,127}$");
    return pattern;
}

}  // namespace nimbra::servicepatterns
