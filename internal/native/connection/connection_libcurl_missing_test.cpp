// The connection where libcurl cannot be loaded (CTest runs this program with a
// search path that finds a library of libcurl's name without its functions):
// every libcurl function reports its own failure and the connection says why.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "libcurl/libcurl.h"
#include "native/connection/connection_http.h"

namespace nimbra::native {
namespace {

constexpr std::string_view kPrefix = "libcurl could not be loaded: ";

TEST(MissingLibcurl, EveryFunctionReportsTheLibrarysOwnFailure) {
    auto loaded = libcurl::load();
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().message().starts_with(kPrefix)) << loaded.error().message();
    EXPECT_NE(loaded.error().message().find("has no curl_global_init"), std::string::npos)
        << loaded.error().message();

    int handle = 0;  // stands for a handle: none can be made
    long number = 0;
    char* text = nullptr;
    int running = 0;
    EXPECT_EQ(curl_easy_init(), nullptr);
    EXPECT_EQ(curl_easy_duphandle(&handle), nullptr);
    EXPECT_EQ(curl_easy_setopt(&handle, CURLOPT_TIMEOUT_MS, 1L), CURLE_FAILED_INIT);
    EXPECT_EQ(curl_easy_setopt(&handle, CURLOPT_URL, "https://service.test"), CURLE_FAILED_INIT);
    EXPECT_EQ(curl_easy_getinfo(&handle, CURLINFO_RESPONSE_CODE, &number), CURLE_FAILED_INIT);
    EXPECT_EQ(curl_multi_init(), nullptr);
    EXPECT_EQ(curl_multi_setopt(&handle, CURLMOPT_MAXCONNECTS, 1L), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_add_handle(&handle, &handle), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_perform(&handle, &running), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_poll(&handle, nullptr, 0, 1, nullptr), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_wakeup(&handle), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_info_read(&handle, &running), nullptr);
    EXPECT_EQ(curl_multi_remove_handle(&handle, &handle), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_multi_cleanup(&handle), CURLM_INTERNAL_ERROR);
    EXPECT_EQ(curl_slist_append(nullptr, "one"), nullptr);
    EXPECT_EQ(curl_url(), nullptr);
    EXPECT_EQ(curl_url_set(nullptr, CURLUPART_URL, "https://service.test", 0), CURLUE_OUT_OF_MEMORY);
    EXPECT_EQ(curl_url_get(nullptr, CURLUPART_HOST, &text, 0), CURLUE_OUT_OF_MEMORY);
    EXPECT_EQ(text, nullptr);
    // What only releases does nothing.
    curl_easy_cleanup(&handle);
    curl_slist_free_all(nullptr);
    curl_url_cleanup(nullptr);
    curl_free(nullptr);
}

TEST(MissingLibcurl, TheConnectionClientSaysLibcurlCouldNotBeLoaded) {
    const std::string why = libcurl::load().error().message();
    for (auto client : {HTTPSClient::standard(), connectionClient(std::nullopt),
                        connectionClient(HTTPSClient::adopt(nullptr, std::chrono::seconds(1)))}) {
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error().message(), why);
    }
}

}  // namespace
}  // namespace nimbra::native
