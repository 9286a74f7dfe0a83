/*
 * Checks how a log filter is read from text and how it decides. The text is a comma-separated list
 * in which a bare level serves targets without an entry and target=level covers a target and those
 * beneath it. The filters come from the built-in default, from parse, or from a variable's value
 * that may be null, and a small table helper asks them about pairs of target and level. Parsing is
 * all or nothing, and a value that fails to parse leads back to the default.
 */
#include "zel_common/log_filter.hpp"

#include <gtest/gtest.h>

namespace zel_common::log {
namespace {

namespace t = targets;

struct Case {
    std::string_view target;
    Level level;
    bool passes;
};

// All rows share one EXPECT line, so the trace adds the row's target and level to a failure.
// EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
void expect_cases(const Filter& filter, std::initializer_list<Case> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.target, level_name(c.level)));
        EXPECT_EQ(filter.enabled(c.level, c.target), c.passes);
    }
}

TEST(LogFilterTest, DefaultFilterQuietensTheLibrariesUnderneathOnly) {
    // Compared as literal text, so reordering the default's entries fails here even if every
    // decision stays the same.
    EXPECT_EQ(Filter::default_text(),
              "debug,boost::beast::http=warn,boost::asio=warn,openssl=warn,"
              "tg_owt::media::sctp=warn,tg_owt=warn,tg_owt::p2p=error,tg_owt::pc=error");
    const Filter& f = Filter::default_filter();
    // tg_owt::p2p::base matches both tg_owt=warn and tg_owt::p2p=error; the longer entry wins and
    // Warn is dropped. tg_owt::rtc_base matches the shorter one alone, so its Warn passes.
    expect_cases(f, {
                        {"liblumavane::ipc", Level::Debug, true},
                        {"liblumavane::ipc", Level::Trace, false},
                        {"zel_common::config", Level::Debug, true},
                        {"zel_common::webrtc", Level::Debug, true},
                        {"liblumavane::zels_http::http_client", Level::Info, true},
                        {t::kHttpClient, Level::Debug, false},
                        {t::kHttpClient, Level::Warn, true},
                        {"boost::beast::http::client", Level::Info, false},
                        {t::kHttpConnection, Level::Info, false},
                        {t::kHttpConnection, Level::Warn, true},
                        {t::kBuiltinTls, Level::Info, false},
                        {t::kBuiltinTls, Level::Warn, true},
                        {t::kSctp, Level::Info, false},
                        {t::kSctp, Level::Warn, true},
                        {"tg_owt::rtc_base", Level::Info, false},
                        {"tg_owt::rtc_base", Level::Warn, true},
                        {"tg_owt::p2p::base", Level::Warn, false},
                        {"tg_owt::p2p::base", Level::Error, true},
                        {t::kPeerConnection, Level::Warn, false},
                        {t::kPeerConnection, Level::Error, true},
                    });
    EXPECT_EQ(f.max_level(), Level::Debug);
}

TEST(LogFilterTest, LongestPrefixDecidesWhateverTheOrder) {
    // a::b::c::d matches a, a::b and a::b::c; the last decides, so Warn is off. The blanks around
    // a=trace are ignored.
    auto f = Filter::parse("a::b::c=error, a=trace ,a::b=warn,info");
    ASSERT_TRUE(f);
    expect_cases(*f, {
                         {"a::b::c::d", Level::Warn, false},
                         {"a::b::c::d", Level::Error, true},
                         {"a::b::x", Level::Warn, true},
                         {"a::b::x", Level::Info, false},
                         {"a::y", Level::Trace, true},
                         {"other", Level::Info, true},
                         {"other", Level::Debug, false},
                     });
    // The most verbose entry sets the maximum, here a=trace, although the bare level is info.
    EXPECT_EQ(f->max_level(), Level::Trace);
    // Without a bare level, targets without an entry are off.
    auto only = Filter::parse("liblumavane::ipc=TRACE");
    // Level names are accepted in capitals, and the entry also covers the child target ipc_auth.
    ASSERT_TRUE(only);
    EXPECT_TRUE(only->enabled(Level::Trace, "liblumavane::ipc::ipc_auth"));
    EXPECT_FALSE(only->enabled(Level::Error, "zel_common"));
}

TEST(LogFilterTest, AnyInvalidEntryRejectsTheWholeText) {
    // In the second row a valid info does not survive the bad entry after it. The last two rows
    // hold no entry at all, which counts as invalid too.
    for (const char* text :
         {"loud", "info,zel_common=loud", "=info", "a=b=info", "a=", "", " , "}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Filter::parse(text));
    }
}

TEST(LogFilterTest, VariableValueReplacesTheDefaultOnlyWhenValid) {
    const Filter unset = Filter::from_variable_value(nullptr);
    EXPECT_TRUE(unset.enabled(Level::Debug, "liblumavane::ipc"));
    EXPECT_FALSE(unset.enabled(Level::Debug, targets::kHttpClient));

    // A bare level replaces the whole filter: no WARN floor for the libraries, no DEBUG for us.
    const Filter info = Filter::from_variable_value("info");
    EXPECT_FALSE(info.enabled(Level::Debug, "liblumavane::ipc"));
    EXPECT_TRUE(info.enabled(Level::Info, "liblumavane::ipc"));
    EXPECT_TRUE(info.enabled(Level::Info, targets::kHttpClient));

    // One bad entry falls back to the default as a whole; it is not merged.
    const Filter bad = Filter::from_variable_value("error,liblumavane::ipc=nonsense");
    EXPECT_TRUE(bad.enabled(Level::Debug, "liblumavane::ipc"));
    // Had the valid error entry been kept, Debug would be off for this target.
    EXPECT_TRUE(bad.enabled(Level::Debug, "zel_common::config"));
    EXPECT_FALSE(bad.enabled(Level::Info, targets::kPeerConnection));
}

}  // namespace
}  // namespace zel_common::log
