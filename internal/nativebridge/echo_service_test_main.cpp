// A native service whose profiles echo lines, for process-level tests: it
// runs like "nimbra native-service" (bootstrap environment, background lock).
// NIMBRA_ECHO_PENDING_CHOICES sets the open person choices every profile reports.
#include <signal.h>

#include <cstdlib>

#include "nativebridge/bridge.h"
#include "nativebridge/echo_profile_test_support.h"
#include "nativebridge/service.h"

int main() {
    using namespace nimbra::nativebridge;
    ::signal(SIGPIPE, SIG_IGN);
    auto world = std::make_shared<testing::EchoWorld>();
    if (const char* choices = std::getenv("NIMBRA_ECHO_PENDING_CHOICES")) world->pendingChoices = std::atoll(choices);
    auto result = Run(nimbra::Context::background(), testing::echoHooks(world));
    if (result) return 0;
    if (isPaused(result.error())) return 75;
    logLine("ERROR", "echo service failed", result.error().text());
    return 1;
}
