// The handler's rows answered from the session tables, the switch-sides request and grant
// look-up, and the privacy-mode switch of an option write.
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include <gtest/gtest.h>

#include "privacy_mode/privacy_mode.hpp"
#include "rendezvous_mediator/restart.hpp"
#include "server/connection/session_tables.hpp"
#include "support/handler_fixture.hpp"
#include "ui_interface/ui_interface.hpp"

namespace lumavane::ipc {
namespace {

namespace asio = boost::asio;
namespace sc = server::connection;
using namespace std::chrono_literals;

// Sends requests to the handler and compares the reply text, where an empty text means that
// nothing was answered. One fixture works on the session tables, which are reset around each test
// and read the time from a member the test can move, so expiry is checked without waiting. The
// other registers a second privacy-mode implementation and changes the option that selects it,
// first on the handler's usual run time and then from a worker thread while the main thread serves
// its queue. Requests within a test share the tables, so their order matters.
class SessionRows : public test::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        sc::reset_session_tables_for_test();
        // The clock reads `now_` at each call, so a test moves time by assigning to it. It
        // captures the fixture and must not be called once that is gone.
        sc::set_session_clock_for_test([this] { return now_; });
    }
    void TearDown() override {
        sc::reset_session_tables_for_test();
        HandlerTest::TearDown();
    }
    // Leaves the result empty, which marks the message as a question; one that carries a result
    // gets no reply.
    std::string lookup(const std::string& uuid, const std::string& id,
                       SwitchSidesUuidAction action) {
        return handle(Data(msg::SwitchSidesUuid{SwitchSidesUuid{uuid, id, action, std::nullopt}}));
    }
    // The reply repeats the UUID text as it was sent and fills in the result as the fourth
    // element, as in `["u","a","Check",true]`. The texts are inserted without escaping, so they
    // must not contain quotes or backslashes.
    static std::string looked_up(const std::string& uuid, const std::string& id, const char* action,
                                 bool result) {
        return R"({"t":"SwitchSidesUuid","c":[")" + uuid + R"(",")" + id + R"(",")" + action +
               "\"," + (result ? "true" : "false") + "]}";
    }
    struct Row {
        Data request;
        std::string reply;
    };
    // Rows are handled one after another on the same tables, so an earlier row can influence a
    // later one. The request is printed on a mismatch, since the loop gives every row the same
    // source line.
    void expect_rows(const std::vector<Row>& rows) {
        for (const auto& row : rows)
            EXPECT_EQ(handle(row.request), row.reply) << write_data(row.request);
    }
    // Well after the clock's epoch, so that grants can be dated before the start.
    sc::Clock::time_point t0_ = sc::Clock::time_point{} + 1000h;
    // Initialised from `t0_`, so it has to stay declared after it.
    sc::Clock::time_point now_ = t0_;
};

// Whether a value in the request matters depends on the message: `ClickTime` with 77 is still
// answered from the table with 0, while `VideoConnCount` with 5 is not treated as a question and
// gets no reply.
TEST_F(SessionRows, EmptyTablesAnswerTheirStartValues) {
    const std::vector<Row> rows{
        {Data(msg::ClickTime{}), R"({"t":"ClickTime","c":0})"},
        {Data(msg::ClickTime{77}), R"({"t":"ClickTime","c":0})"},
        {Data(msg::MouseMoveTime{}), R"({"t":"MouseMoveTime","c":0})"},
        {Data(msg::VideoConnCount{}), R"({"t":"VideoConnCount","c":0})"},
        {Data(msg::VideoConnCount{5}), ""},
        {Data(msg::HasNoActiveConns{}), R"({"t":"HasNoActiveConns","c":true})"},
        {Data(msg::HasNoActiveConns{false}), ""},
        {Data(msg::ControlPermissionsRemoteModify{}),
         R"({"t":"ControlPermissionsRemoteModify","c":null})"},
        {Data(msg::ControlPermissionsRemoteModify{true}),
         R"({"t":"ControlPermissionsRemoteModify","c":null})"},
        {Data(msg::ControllingSessionCount{0}), ""},
    };
    expect_rows(rows);

    // Setting the count answers nothing; its effect is seen through the next question. Two
    // controlling sessions make the machine busy without any entry in the connection table, and 0
    // makes it idle again.
    EXPECT_EQ(handle(Data(msg::ControllingSessionCount{2})), "");
    EXPECT_EQ(handle(Data(msg::HasNoActiveConns{})), R"({"t":"HasNoActiveConns","c":false})");
    EXPECT_EQ(handle(Data(msg::ControllingSessionCount{0})), "");
    EXPECT_EQ(handle(Data(msg::HasNoActiveConns{})), R"({"t":"HasNoActiveConns","c":true})");

    // The flags start opposite to what the message must leave behind, so a handler that did
    // nothing would fail.
    rendezvous_mediator::RENDEZVOUS_DEPLOY_FLAG = true;
    for (auto& flag : rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS) flag = false;
    EXPECT_EQ(handle(Data(msg::Deployed{})), "");
    EXPECT_FALSE(rendezvous_mediator::RENDEZVOUS_DEPLOY_FLAG);
    for (auto& flag : rendezvous_mediator::RENDEZVOUS_RESTART_FLAGS) EXPECT_TRUE(flag);
    EXPECT_TRUE(log_.contains("server restart"));
}

// Times are passed on as stored, even a negative one, and are too large for 32 bits in the click
// row.
TEST_F(SessionRows, FilledTablesAreCountedAndJudged) {
    sc::LAST_CLICK_TIME = 1700000000123;
    sc::LAST_MOUSE_MOVE_TIME = -5;
    // Only entries holding false are counted, so these three give 2.
    sc::set_video_connections_for_test({{false}, {true}, {false}});
    // A single ID is enough to answer that there are active connections.
    sc::set_active_connection_ids_for_test({7});
    const std::vector<Row> rows{
        {Data(msg::ClickTime{}), R"({"t":"ClickTime","c":1700000000123})"},
        {Data(msg::MouseMoveTime{}), R"({"t":"MouseMoveTime","c":-5})"},
        {Data(msg::VideoConnCount{}), R"({"t":"VideoConnCount","c":2})"},
        {Data(msg::HasNoActiveConns{}), R"({"t":"HasNoActiveConns","c":false})"},
    };
    expect_rows(rows);

    // The remote-modify permission is bits 22 and 23 of each record's word.
    auto state = [](std::uint64_t s, std::uint64_t others = 0) {
        // Places the two-bit state at bit 22: state 2 becomes 8388608. The shift binds tighter
        // than the bitwise or, so `others` is added unshifted.
        return sc::ControlPermissions{s << 22 | others};
    };
    // Sets the two bits on either side, 20 to 21 and 24 to 25, so a mask that is too wide or
    // misplaced would change the answer.
    const std::uint64_t neighbours = 3u << 20 | 3u << 24;
    // State 2 votes true, state 1 votes false, and 0 and 3 do not vote. One false outweighs any
    // true whatever the order, and without a vote the answer is null.
    struct Case {
        std::vector<sc::ControlPermissions> records;
        const char* reply;
    } cases[] = {
        {{state(0, neighbours)}, "null"},
        {{state(3)}, "null"},
        {{state(2)}, "true"},
        {{state(2), state(0), state(2, neighbours)}, "true"},
        {{state(1)}, "false"},
        {{state(2), state(1)}, "false"},
        {{state(1), state(2)}, "false"},
    };
    for (const auto& c : cases) {
        sc::set_control_permissions_for_test(c.records);
        EXPECT_EQ(handle(Data(msg::ControlPermissionsRemoteModify{})),
                  std::string(R"({"t":"ControlPermissionsRemoteModify","c":)") + c.reply + "}");
    }
}

// Each request makes a fresh UUID, answers with it and hands the same text to the registration.
// The table keeps one entry per peer, so a second request replaces the first.
TEST_F(SessionRows, SwitchSidesRequestsAreAnsweredWithTheirUuidAndStartTheGrantRegistration) {
    std::vector<std::string> codes;
    bool on_handler_run_time = false;
    // Stands in for the real registration and records its code only after a pause. It captures
    // locals by reference, so it must be uninstalled before they go out of scope.
    handler_services().register_switch_grant = [&](std::string code) -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        // Gives null when the executor is of another type, which is why the pointer is tested
        // before it is compared.
        auto* io = executor.target<asio::io_context::executor_type>();
        on_handler_run_time = io != nullptr && *io == io_.get_executor();
        asio::steady_timer pause(executor, 10ms);  // the reply does not wait for it
        co_await pause.async_wait(asio::use_awaitable);
        codes.push_back(std::move(code));
    };
    const std::string prefix = R"({"t":"SwitchSidesRequest","c":")";
    std::vector<std::string> uuids;
    for (int i = 0; i < 2; ++i) {
        const std::string reply = handle(Data(msg::SwitchSidesRequest{"peer-1"}));
        // The reply is the prefix, 36 characters of UUID and the closing quote and brace. A wrong
        // size stops the test here, before substr and the index checks rely on it.
        ASSERT_EQ(reply.size(), prefix.size() + 36 + 2) << reply;
        ASSERT_EQ(reply.substr(0, prefix.size()), prefix);
        const std::string uuid = reply.substr(prefix.size(), 36);
        EXPECT_EQ(uuid.find_first_not_of("0123456789abcdef-"), std::string::npos) << uuid;
        for (std::size_t pos : {8u, 13u, 18u, 23u}) EXPECT_EQ(uuid[pos], '-') << uuid;
        // A random UUID has version digit 4 at index 14, and its variant digit at index 19 is 8,
        // 9, a or b.
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89ab").find(uuid[19]), std::string::npos) << uuid;
        uuids.push_back(uuid);
    }
    EXPECT_NE(uuids[0], uuids[1]);
    // Two requests for `peer-1` leave one entry, and it holds the later UUID.
    EXPECT_EQ(sc::switch_sides_request_count(), 1u);
    ASSERT_TRUE(sc::switch_sides_request("peer-1"));
    EXPECT_EQ(sc::uuid_to_string(*sc::switch_sides_request("peer-1")), uuids[1]);
    // Both registrations have finished by now, in the order of the requests, each with the UUID
    // that was sent back.
    EXPECT_EQ(codes, uuids);
    EXPECT_TRUE(on_handler_run_time);

    // Without a registration installed the request is answered all the same.
    handler_services().register_switch_grant = nullptr;
    EXPECT_EQ(handle(Data(msg::SwitchSidesRequest{"peer-2"})).size(), prefix.size() + 38);
    EXPECT_EQ(sc::switch_sides_request_count(), 2u);
}

// A grant answers true only if ID and UUID both match, it is younger than 10 s and it has not been
// consumed.
TEST_F(SessionRows, GrantLookUpsAroundTheTenSecondBoundary) {
    const auto a = sc::new_uuid(), b = sc::new_uuid();
    const std::string ta = sc::uuid_to_string(a), tb = sc::uuid_to_string(b);
    sc::insert_switch_sides_grant("a", a, t0_);
    sc::insert_switch_sides_grant("b", b, t0_ + 1s);

    // Grant `a` is now 9.999 s old, the last millisecond in which it counts, and `b` is 8.999 s
    // old.
    now_ = t0_ + 9999ms;
    EXPECT_EQ(lookup(ta, "a", SwitchSidesUuidAction::Check), looked_up(ta, "a", "Check", true));
    // Repeated on purpose: a check must not use the grant up.
    EXPECT_EQ(lookup(ta, "a", SwitchSidesUuidAction::Check), looked_up(ta, "a", "Check", true));
    EXPECT_EQ(lookup(tb, "a", SwitchSidesUuidAction::Check), looked_up(tb, "a", "Check", false));
    // A consume that does not match must leave both grants usable.
    EXPECT_EQ(lookup(ta, "b", SwitchSidesUuidAction::Consume),
              looked_up(ta, "b", "Consume", false));
    EXPECT_EQ(lookup(ta, "a", SwitchSidesUuidAction::Consume), looked_up(ta, "a", "Consume", true));
    EXPECT_EQ(lookup(ta, "a", SwitchSidesUuidAction::Consume),
              looked_up(ta, "a", "Consume", false));
    EXPECT_EQ(lookup(ta, "a", SwitchSidesUuidAction::Check), looked_up(ta, "a", "Check", false));
    // A consumed grant stays in the table, though it no longer answers true; only age removes it.
    EXPECT_EQ(sc::switch_sides_grant_count(), 2u);

    // Exactly 10 s: "a" goes with a look-up of another ID; "b" (9 s) stays.
    now_ = t0_ + 10s;
    EXPECT_EQ(lookup(tb, "b", SwitchSidesUuidAction::Check), looked_up(tb, "b", "Check", true));
    EXPECT_EQ(sc::switch_sides_grant_count(), 1u);
    // `b` was made at 1 s, so at 11 s it reaches the limit and is dropped before it could be
    // consumed.
    now_ = t0_ + 11s;
    EXPECT_EQ(lookup(tb, "b", SwitchSidesUuidAction::Consume),
              looked_up(tb, "b", "Consume", false));
    EXPECT_EQ(sc::switch_sides_grant_count(), 0u);

    // A grant made in the future (the clock went back) stays until it is 10 s old.
    sc::insert_switch_sides_grant("c", a, t0_ + 100s);
    // At 11 s this grant is dated 89 s ahead; its negative age counts as not yet expired.
    EXPECT_EQ(lookup(ta, "c", SwitchSidesUuidAction::Check), looked_up(ta, "c", "Check", true));
    now_ = t0_ + 110s;
    EXPECT_EQ(lookup(ta, "c", SwitchSidesUuidAction::Check), looked_up(ta, "c", "Check", false));
}

TEST_F(SessionRows, GrantLookUpsReadEveryUsualUuidFormAndNothingElse) {
    const auto u = sc::parse_uuid("6ba7b810-9dad-41d1-80b4-00c04fd430c8");
    ASSERT_TRUE(u);
    sc::insert_switch_sides_grant("id", *u, now_);
    // Already at the age limit, this entry shows whether a look-up cleaned the table: it vanishes
    // with the first one that gets that far.
    sc::insert_switch_sides_grant("old", *u, now_ - 10s);
    // Unreadable texts answer false without touching the table: the old grant stays.
    for (const char* text :
         {"", "not-a-uuid", "6ba7b810-9dad-41d1-80b4-00c04fd430c",
          "6ba7b8109-dad-41d1-80b4-00c04fd430c8", "6ba7b810-9dad-41d1-80b4-00c04fd430cg",
          "{6ba7b8109dad41d180b400c04fd430c8}", "6ba7b810-9dad-41d1-80b4-00c04fd430c8 "}) {
        // The bad texts include one digit too few, a dash moved by one place at the right total
        // length, a letter outside the hexadecimal range, braces around the undashed form and a
        // trailing space.
        EXPECT_EQ(lookup(text, "id", SwitchSidesUuidAction::Check),
                  looked_up(text, "id", "Check", false));
        EXPECT_EQ(sc::switch_sides_grant_count(), 2u) << text;
    }
    for (const char* text :
         {"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "6BA7B810-9DAD-41D1-80B4-00C04FD430C8",
          "6ba7b8109dad41d180b400c04fd430c8", "{6ba7b810-9dad-41d1-80b4-00c04fd430c8}",
          "urn:uuid:6ba7b810-9dad-41d1-80b4-00c04fd430c8"})
        EXPECT_EQ(lookup(text, "id", SwitchSidesUuidAction::Check),
                  looked_up(text, "id", "Check", true));
    // The first readable text removed the old grant. The other survived five checks, and each
    // reply kept the spelling of its request instead of a normalised one.
    EXPECT_EQ(sc::switch_sides_grant_count(), 1u);

    // A message that already carries a result is not a question.
    for (bool result : {true, false})
        EXPECT_EQ(handle(Data(msg::SwitchSidesUuid{
                      SwitchSidesUuid{"6ba7b810-9dad-41d1-80b4-00c04fd430c8", "id",
                                      SwitchSidesUuidAction::Check, result}})),
                  "");
}

// An implementation of another key, to switch to and from.
class OtherPrivacyMode final : public privacy_mode::PrivacyModeImpl {
  public:
    // Copies the key, so the object does not depend on the lifetime of the caller's text.
    explicit OtherPrivacyMode(std::string_view key) : key_(key) {}
    void clear() override {}
    // Touches no display, so any change seen there after a switch comes from the implementation
    // that was removed.
    zel_common::Result<bool> turn_on(std::int32_t) override { return false; }
    zel_common::Status turn_off(std::int32_t, privacy_mode::PrivacyModeState) override {
        return {};
    }
    std::int32_t conn_id() const override { return 0; }
    // The view points into this object, so it must be copied if it is to outlast a switch.
    std::string_view impl_key() const override { return key_; }
    zel_common::Result<bool> check_turn_on(std::int32_t) const override { return false; }
    zel_common::Status check_turn_off(std::int32_t) const override { return {}; }

  private:
    std::string key_;
};
constexpr std::string_view kOtherKey = "privacy_mode_impl_other";

class PrivacySwitch : public test::HandlerTest {
  protected:
    void SetUp() override {
        HandlerTest::SetUp();
        ui_interface::refresh_ui_options_cache();
        privacy_mode::reset_privacy_mode_for_test();
        // The factory runs when an object for this key is needed, and passes the key on so that
        // the new object reports it.
        privacy_mode::register_privacy_mode_impl_for_test(
            kOtherKey, [](std::string_view key) -> std::unique_ptr<privacy_mode::PrivacyModeImpl> {
                return std::make_unique<OtherPrivacyMode>(key);
            });
        test::put_displays(2);
    }
    void TearDown() override {
        privacy_mode::reset_privacy_mode_for_test();
        ui_interface::refresh_ui_options_cache();
        HandlerTest::TearDown();
    }
    // Copies the key while the object is held for reading, because a later switch destroys the
    // text behind the view. Without an active implementation the result is empty.
    static std::string active_key() {
        return privacy_mode::ACTIVE_PRIVACY_MODE.read(
            [](const auto& active) { return active ? std::string(active->impl_key()) : ""; });
    }
    // Needs an active implementation, as the pointer is used unchecked. A failed assertion leaves
    // only the inner function, so callers confirm the state themselves.
    static void turn_on(std::int32_t conn) {
        privacy_mode::ACTIVE_PRIVACY_MODE.write(
            [&](auto& active) { ASSERT_TRUE(active->turn_on(conn)); });
    }
    static bool native_on() { return privacy_mode::macos::native_privacy_snapshot().active; }
    static Data options(std::string key) {
        return Data(msg::Options{StringMap{{"privacy-mode-impl-key", std::move(key)}}});
    }
};

TEST_F(PrivacySwitch, AnOptionWriteSwitchesTheImplementationOnTheMainThread) {
    turn_on(4);
    ASSERT_TRUE(native_on());
    // A copy of the second display's tables during the blackout, to compare with after the switch.
    const auto dark = os::display::fake_display(1)->tables;

    // Same key, unknown key: the object and its privacy mode stay.
    EXPECT_EQ(handle(options("privacy_mode_impl_macos")), R"({"t":"Options","c":null})");
    EXPECT_EQ(handle(options("privacy_mode_impl_unknown")), R"({"t":"Options","c":null})");
    EXPECT_TRUE(native_on());
    EXPECT_EQ(active_key(), "privacy_mode_impl_macos");

    // Another registered key: the old object goes, and with it the blackout.
    EXPECT_EQ(handle(options(std::string(kOtherKey))), R"({"t":"Options","c":null})");
    EXPECT_EQ(active_key(), kOtherKey);
    EXPECT_FALSE(native_on());
    // Differing from the dark tables is not enough; the next line requires exactly the display's
    // own colour tables.
    EXPECT_NE(os::display::fake_display(1)->tables, dark);
    EXPECT_EQ(os::display::fake_display(1)->tables, os::display::fake_display(1)->color_sync);
    EXPECT_EQ(zel_common::config::Config::option("privacy-mode-impl-key"), kOtherKey);

    // Switching also works in the other direction, back to the implementation the test began with.
    EXPECT_EQ(handle(options("privacy_mode_impl_macos")), R"({"t":"Options","c":null})");
    EXPECT_EQ(active_key(), "privacy_mode_impl_macos");
    // No main-thread work may be left over once the replies are out.
    EXPECT_EQ(os::main_queue_pending(), 0u);
}

// Here the handler does not run on the thread that performs the switch, so it must hand the work
// over and wait for it without blocking that thread.
TEST_F(PrivacySwitch, ASwitchMadeOnAnotherRunTimeCompletesThroughTheMainThread) {
    turn_on(4);
    // The handler on a run time of its own thread; the main thread serves its queue.
    asio::io_context other_io(1);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The connection takes over the first descriptor, and the test closes the second. Declared
    // after its run time, it is destroyed before it.
    IpcConnection conn(UnixSocket(other_io, asio::local::stream_protocol(), sv[0]));
    // Written by the worker and polled by the main thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        // Lives in the worker's function, outside the coroutine, and stays valid until run
        // returns.
        Data data = options(std::string(kOtherKey));
        asio::co_spawn(other_io, handle_ipc_message(data, conn),
                       [&](std::exception_ptr) { done = true; });
        other_io.run();
    });
    // Keeps the main thread working until the handler is done. Joining right away would block the
    // very thread the switch is waiting for.
    EXPECT_TRUE(test::run_io_until(io_, [&] { return done.load(); }));
    // Reached even if the wait above failed, since that is only an expectation; destroying a
    // thread that was not joined would end the program.
    worker.join();
    ::close(sv[1]);
    EXPECT_EQ(active_key(), kOtherKey);
    EXPECT_FALSE(native_on());
}

}  // namespace
}  // namespace lumavane::ipc
