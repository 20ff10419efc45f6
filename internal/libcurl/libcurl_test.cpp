// The forwarding of every libcurl function through the loader, on real
// handles: options of each argument type and information of each kind go in
// and come back out of a local file transfer.
#include "libcurl/libcurl.h"
#include "tests/support/temp_root.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace nimbra::libcurl {
namespace {

namespace fs = std::filesystem;

constexpr long kFileTime = 1'000'000'000;

class Libcurl : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (nimbra::testsupport::tempRoot() / "nimbra-libcurl-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // libcurl reads nothing from the home here; it stays private all the same.
        ::setenv("HOME", root_.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
        file_ = root_ + "/digits";
        std::ofstream(file_) << "0123456789";
        const timeval times[2] = {{kFileTime, 0}, {kFileTime, 0}};
        ASSERT_EQ(::utimes(file_.c_str(), times), 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string url() const { return "file://" + file_; }

    std::string root_;
    std::string file_;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

int countTimer(CURLM*, long, void* user) {
    ++*static_cast<int*>(user);
    return 0;
}

// Runs one transfer of the easy handle on a multi handle to its end.
CURLcode transfer(CURL* easy, int* timerCalls) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return CURLE_FAILED_INIT;
    EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 2L), CURLM_OK);
    EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, countTimer), CURLM_OK);
    EXPECT_EQ(curl_multi_setopt(multi, CURLMOPT_TIMERDATA, timerCalls), CURLM_OK);
    EXPECT_EQ(curl_multi_setopt(multi, static_cast<CURLMoption>(CURLOPTTYPE_BLOB + 10000), 0L),
              CURLM_UNKNOWN_OPTION);
    EXPECT_EQ(curl_multi_add_handle(multi, easy), CURLM_OK);
    CURLcode result = CURLE_FAILED_INIT;
    for (int round = 0; round < 1000; ++round) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        if (running == 0) {
            int queued = 0;
            CURLMsg* msg = curl_multi_info_read(multi, &queued);
            if (msg != nullptr && msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) break;
    }
    EXPECT_EQ(curl_multi_wakeup(multi), CURLM_OK);
    EXPECT_EQ(curl_multi_remove_handle(multi, easy), CURLM_OK);
    EXPECT_EQ(curl_multi_cleanup(multi), CURLM_OK);
    return result;
}

TEST_F(Libcurl, ForwardsOptionsOfEveryTypeAndReadsBackEveryKindOfInformation) {
    ASSERT_TRUE(load());
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    std::string body;
    const std::string u = url();
    char marker = 0;
    static constexpr char kCertificate[] = "not a certificate";
    curl_blob blob{const_cast<char*>(kCertificate), sizeof kCertificate - 1, CURL_BLOB_COPY};
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, u.c_str()), CURLE_OK);               // object pointer
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_PRIVATE, &marker), CURLE_OK);             // object pointer
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect), CURLE_OK);       // function pointer
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);             // object pointer
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_FILETIME, 1L), CURLE_OK);                 // long
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM, 2L), CURLE_OK);              // long
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob), CURLE_OK);           // blob
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_COOKIELIST, "Set-Cookie: a=b; domain=service.test"), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, static_cast<CURLoption>(CURLOPTTYPE_BLOB + 10000), 0L), CURLE_UNKNOWN_OPTION);

    // The copy carries every option; the later curl_off_t one wins over the long.
    CURL* copy = curl_easy_duphandle(easy);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(curl_easy_setopt(copy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(7)), CURLE_OK);  // off_t
    int timerCalls = 0;
    ASSERT_EQ(transfer(copy, &timerCalls), CURLE_OK);
    EXPECT_EQ(body, "789");
    EXPECT_GT(timerCalls, 0);
    body.clear();
    ASSERT_EQ(transfer(easy, &timerCalls), CURLE_OK);
    EXPECT_EQ(body, "23456789");

    char* privateData = nullptr;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_PRIVATE, &privateData), CURLE_OK);
    EXPECT_EQ(privateData, &marker);
    char* effective = nullptr;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective), CURLE_OK);
    EXPECT_STREQ(effective, u.c_str());
    long fileTime = 0;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_FILETIME, &fileTime), CURLE_OK);
    EXPECT_EQ(fileTime, kFileTime);
    curl_off_t size = 0;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
    EXPECT_EQ(size, 8);
    double seconds = -1;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME, &seconds), CURLE_OK);
    EXPECT_GE(seconds, 0);
    curl_slist* cookies = nullptr;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_COOKIELIST, &cookies), CURLE_OK);
    ASSERT_NE(cookies, nullptr);
    EXPECT_NE(std::string(cookies->data).find("service.test"), std::string::npos) << cookies->data;
    curl_slist_free_all(cookies);
    curl_socket_t socket = 12345;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket), CURLE_OK);
    EXPECT_EQ(socket, CURL_SOCKET_BAD);
    EXPECT_EQ(curl_easy_getinfo(easy, static_cast<CURLINFO>(0x700000 + 1), &socket), CURLE_UNKNOWN_OPTION);

    curl_easy_cleanup(copy);
    curl_easy_cleanup(easy);
}

TEST_F(Libcurl, ForwardsListsAndURLs) {
    curl_slist* list = curl_slist_append(nullptr, "one");
    ASSERT_NE(list, nullptr);
    curl_slist* longer = curl_slist_append(list, "two");
    ASSERT_EQ(longer, list);
    EXPECT_STREQ(list->next->data, "two");
    curl_slist_free_all(list);

    CURLU* parsed = curl_url();
    ASSERT_NE(parsed, nullptr);
    EXPECT_EQ(curl_url_set(parsed, CURLUPART_URL, "https://service.test:8443/v1?x#f", 0), CURLUE_OK);
    char* host = nullptr;
    EXPECT_EQ(curl_url_get(parsed, CURLUPART_HOST, &host, 0), CURLUE_OK);
    ASSERT_NE(host, nullptr);
    EXPECT_STREQ(host, "service.test");
    curl_free(host);
    char* user = nullptr;
    EXPECT_EQ(curl_url_get(parsed, CURLUPART_USER, &user, 0), CURLUE_NO_USER);
    char* port = nullptr;
    EXPECT_EQ(curl_url_get(parsed, CURLUPART_PORT, &port, 0), CURLUE_OK);
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(port, "8443");
    curl_free(port);
    EXPECT_EQ(curl_url_set(parsed, CURLUPART_PORT, "port", 0), CURLUE_BAD_PORT_NUMBER);
    curl_url_cleanup(parsed);
}

}  // namespace
}  // namespace nimbra::libcurl
