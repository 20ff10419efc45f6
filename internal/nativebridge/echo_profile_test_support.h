// Test support: a profile factory whose sessions echo every input line back
// prefixed with the channel, and a configuration reader for small JSON files.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nativebridge/session.h"

namespace nimbra::nativebridge::testing {

// What the echo profiles observed, shared by every profile of one factory.
struct EchoWorld {
    std::mutex mu;
    std::vector<std::string> opened;    // "local:<dir>" or "configured:<dir>|<endpoint>"
    std::vector<std::string> prepared;  // "<dir>:<channel>"
    std::vector<std::string> drained;   // data directory of each ingress round
    int closed = 0;
    std::atomic<int> hostCancelled{0};  // host sessions whose context ended early
    std::atomic<int> sessions{0};       // sessions being served now
    std::string failOpen;               // a data directory whose profile fails to open
    // What every profile reports to a handover drain.
    std::atomic<int64_t> pendingChoices{0};
    std::atomic<int64_t> pendingHostNotifications{0};
};

// Sessions answer "<channel>:<line>" for each line; a line "slow" waits
// 200 ms before its answer (to show that queued requests still finish), a line
// "hang" until the session's context ends, without an answer; a
// command answers {"command", "stage"} or fails with the command as code when
// it starts with "fail:"; "big" answers a 70,000-character text; "badnumber"
// a value that cannot be encoded.
ProfileFactory echoFactory(std::shared_ptr<EchoWorld> world);

// Reads {"dataDirectory", "endpoint", ...} from a file; the whole document is
// the configuration.
Result<ProfileConfiguration> readTestConfiguration(const std::string& path);

inline ServiceHooks echoHooks(std::shared_ptr<EchoWorld> world) {
    return ServiceHooks{readTestConfiguration, echoFactory(std::move(world))};
}

}  // namespace nimbra::nativebridge::testing
