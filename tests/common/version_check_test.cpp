/*
 * Pins the parts of the version check that need no network: the request JSON, the reply parser,
 * and the step that turns a URL into a pending update and a UI event. The pending URL and the
 * event sinks outlive a single call, so the last test plants a stale URL before each case and
 * removes its sink at the end.
 */
#include <gtest/gtest.h>

#include "common/version_check.hpp"
#include "flutter/ui_events.hpp"

using namespace lumavane::common;

TEST(VersionCheckRequest, WritesCompactMembersInOrder) {
    VersionCheckRequest request;
    request.os_version = "14.5";
    request.device_id = {0, 17, 255};
    // The whole text is compared, so member order and the absence of spaces count. Device ID bytes
    // are written as decimal numbers, with 0 and 255 as the ends of the range.
    EXPECT_EQ(
        write_version_check_request(request),
        R"({"os":"macos","os_version":"14.5","arch":"x86_64","device_id":[0,17,255],"typ":"lumavane-client"})");
}

TEST(VersionCheckResponse, ReadsBothFormsAndRefusesBadOnes) {
    // The URL may come as a member or as the first element of an array. Unknown members are
    // skipped however deeply they nest, and a missing URL is not an error.
    const std::pair<const char*, const char*> good[] = {
        {R"({"url":"https://h/r/tag/1.5.1"})", "https://h/r/tag/1.5.1"},
        {R"( {"a":[1,{"b":null}],"url":"u","c":{"d":[[]]}} )", "u"},
        {R"({})", ""},
        {R"([])", ""},
        {R"(["https://h/x/1.6"])", "https://h/x/1.6"},
        {"\n{\"url\":\"\"}\n", ""},
    };
    for (const auto& [body, url] : good) {
        auto parsed = parse_version_check_response(body);
        ASSERT_TRUE(parsed) << body << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, url) << body;
    }
    // A repeated member is an error rather than a case of the last one winning, and the array form
    // takes a single element.
    const std::pair<const char*, const char*> bad[] = {
        {R"({"url":"a","url":"b"})", "duplicate field `url`"},
        {R"({"url":5})", "invalid type: integer `5`, expected a string"},
        {R"("text")", "expected struct VersionCheckResponse"},
        {R"(5)", "expected struct VersionCheckResponse"},
        {R"({"url":"a"} x)", "trailing characters"},
        {R"(["a","b"])", "trailing characters"},
        {"", "EOF while parsing a value"},
        {"not json", ""},
    };
    for (const auto& [body, text] : bad) {
        auto parsed = parse_version_check_response(body);
        ASSERT_FALSE(parsed) << body;
        EXPECT_NE(parsed.error().message().find(text), std::string::npos)
            << body << ": " << parsed.error().message();
        EXPECT_NE(parsed.error().message().find(" at line "), std::string::npos)
            << parsed.error().message();
    }
}

TEST(VersionCheckReply, OnlyANewerReleaseIsKeptAndAnnounced) {
    std::vector<std::string> events;
    lumavane::flutter::register_ui_event_sink("main", [&](const std::string& e) {
        events.push_back(e);
        return true;
    });
    // Versions are compared as numbers, with 1.5.0 giving 1005000. An equal version is not newer;
    // 1.6 has two parts and gives 1060, and v1.5.1 loses its first part and gives 5010, so both
    // rank below.
    const std::pair<const char*, bool> cases[] = {
        {"https://h/releases/tag/1.5.0", false},
        {"https://h/releases/tag/1.5.1", true},
        {"https://h/releases/tag/1.5.0-1", true},
        {"https://h/releases/tag/1.6", false},
        {"https://h/releases/tag/v1.5.1", false},
        {"https://h/releases/tag/", false},
        {"", false},
    };
    for (const auto& [url, newer] : cases) {
        set_pending_update_url("stale");
        events.clear();
        apply_version_check_reply(url);
        EXPECT_EQ(pending_update_url(), newer ? url : "") << url;
        // The assertion stops the test before events[0] could be read from an empty list.
        ASSERT_EQ(events.size(), newer ? 1u : 0u) << url;
        if (newer) {
            EXPECT_EQ(events[0], std::string(R"({"name":"check_software_update_finish","url":")") +
                                     url + "\"}");
        }
    }
    lumavane::flutter::unregister_ui_event_sink("main");
    // With the sink gone, a push yields no value at all, which differs from a sink that answered
    // false.
    EXPECT_FALSE(lumavane::flutter::push_ui_event("main", "x").has_value());
}
