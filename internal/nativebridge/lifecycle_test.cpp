#include "nativebridge/lifecycle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "nativebridge/service_test_support.h"

namespace nimbra::nativebridge {
namespace {

using namespace std::chrono_literals;

TEST(ServiceLock, OneHolderAtATimeEvenWithinOneProcess) {
    testing::TempHome home;
    std::string dir = home.path();
    auto first = acquireServiceLock(Context::background(), dir, true);
    ASSERT_TRUE(first && first->held());

    auto foreground = acquireServiceLock(Context::background(), dir, true);
    ASSERT_FALSE(foreground);
    EXPECT_EQ(foreground.error().text(), "native service already running");

    auto started = std::chrono::steady_clock::now();
    auto background = acquireServiceLock(Context::background(), dir, false, 200ms, 50ms);
    ASSERT_FALSE(background);
    EXPECT_EQ(background.error().text(), "native service lock: deadline exceeded");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);

    // A waiting background start takes the lock once the holder lets go.
    std::thread releaser([&] {
        std::this_thread::sleep_for(100ms);
        first->release();
    });
    auto waited = acquireServiceLock(Context::background(), dir, false, 5s, 50ms);
    releaser.join();
    EXPECT_TRUE(waited && waited->held());

    Context cancelled = Context::background();
    cancelled.cancel();
    auto gaveUp = acquireServiceLock(cancelled, dir, false, 5s, 50ms);
    ASSERT_FALSE(gaveUp);
    EXPECT_EQ(gaveUp.error().text(), "context canceled");
}

TEST(PauseMarker, IsEightFixedBytesOnlyTheOwnerCanRead) {
    testing::TempHome home;
    std::string marker = home.path() + "/paused";
    EXPECT_FALSE(*pauseMarkerExists(marker));
    EXPECT_TRUE(removePauseMarker(marker));  // a missing marker is fine

    std::ofstream(marker) << "something longer than the marker";
    ::chmod(marker.c_str(), 0644);
    ASSERT_TRUE(writePauseMarker(marker));
    std::stringstream content;
    content << std::ifstream(marker).rdbuf();
    EXPECT_EQ(content.str(), "stopped\n");
    struct stat st {};
    ::stat(marker.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(*pauseMarkerExists(marker));

    ASSERT_TRUE(removePauseMarker(marker));
    EXPECT_FALSE(*pauseMarkerExists(marker));
}

}  // namespace
}  // namespace nimbra::nativebridge
