/*
 * Holds the option names a customisation file can set, in four lists that decide which option map
 * a value goes to. custom_client.cpp turns each list into a table from the dashed form of a name
 * to the spelling listed here, and that spelling becomes the key in the map. It searches the
 * tables in the order display, local, general, built-in and stops at the first match. A name in
 * none of them is written to all four maps, so moving or removing an entry changes where its value
 * lands without any error.
 */
#include "common/custom_keys.hpp"

#include <array>

namespace lumavane::common {
namespace {

// The mix of dashes and underscores matters, because each entry is the exact key that is stored.
// "image-quality" in a settings object matches the entry "image_quality" and is stored with the
// underscore, while "zoom-cursor" is stored as it stands. Changing a separator here leaves the
// accepted dashed name as it was but moves the value to another key. The count must follow the
// entries: one too many does not compile, while one too few leaves an empty name at the end, which
// would enter the lookup table like any other.
constexpr std::array<std::string_view, 29> kDisplay{"view_only",
                                                    "show_monitors_toolbar",
                                                    "collapse_toolbar",
                                                    "show_remote_cursor",
                                                    "follow_remote_cursor",
                                                    "follow_remote_window",
                                                    "zoom-cursor",
                                                    "show_quality_monitor",
                                                    "disable_audio",
                                                    "enable-file-copy-paste",
                                                    "disable_clipboard",
                                                    "lock_after_session_end",
                                                    "privacy_mode",
                                                    "touch-mode",
                                                    "i444",
                                                    "reverse_mouse_wheel",
                                                    "swap-left-right-mouse",
                                                    "displays_as_individual_windows",
                                                    "use_all_my_displays_for_the_remote_session",
                                                    "view_style",
                                                    "terminal-persistent",
                                                    "scroll_style",
                                                    "edge-scroll-edge-thickness",
                                                    "image_quality",
                                                    "custom_image_quality",
                                                    "custom-fps",
                                                    "codec-preference",
                                                    "sync-init-clipboard",
                                                    "trackpad-speed"};

// No entry here has an underscore, so each one's dashed form is the entry itself. Matching is
// letter for letter and heeds case: "hideAbTagsPanel" is found, but "hide-ab-tags-panel" is not
// and falls through to all four maps. The double m in "printer-incomming-job-action" is likewise
// part of the key. "touch-mode" is also a display key, and the display table is searched first, so
// a settings object puts its value in the display map and not in the local one.
constexpr std::array<std::string_view, 49> kLocal{
    "theme", "lang", "enable-confirm-closing-tabs", "enable-open-new-connections-in-tabs",
    "use-texture-render", "allow-d3d-render", "sync-ab-with-recent-sessions", "sync-ab-tags",
    "filter-ab-by-intersection", "remote-menubar-drag-left", "remote-menubar-drag-right",
    "hideAbTagsPanel", "remoteMenubarState", "peer-sorting", "peer-tab-index", "peer-tab-order",
    "peer-tab-visible", "peer-card-ui-type", "current-ab-name", "disable-floating-window",
    "floating-window-size", "floating-window-untouchable", "floating-window-transparency",
    "floating-window-svg", "keep-screen-on", "keep-awake-during-outgoing-sessions",
    "disable-group-panel", "disable-discovery-panel", "pre-elevate-service",
    "allow-remote-cm-modification", "allow-sync-clipboard-between-sessions", "enable-check-update",
    "printer-incomming-job-action", "allow-printer-auto-print", "printer-selected-name",
    "allow-auto-record-outgoing", "hide-recording-button", "video-save-directory",
    "enable-tcp-punch", "enable-udp-punch", "enable-ipv6-punch", "enable-port-forward-mux",
    "enable-webrtc", "relay-fallback-delay", "touch-mode", "show-virtual-mouse",
    "show-virtual-joystick",
    // lets the graphical front end's HTTP requests be made by the service core
    "use-service-for-http-requests", "allow-ask-for-note"};

// These go to the general default or override options. Other code asks for some of them by the
// same text, for example "api-server" and "custom-rendezvous-server" in is_api_server_url and
// "allow-websocket" in to_websocket_url, so an entry has to be renamed together with its readers.
// The list applies only inside "default-settings" and "override-settings": a string member "key"
// at the top level of the file goes to the custom client options instead, under its own name.
constexpr std::array<std::string_view, 60> kGeneral{"access-mode",
                                                    "enable-keyboard",
                                                    "enable-clipboard",
                                                    "enable-file-transfer",
                                                    "enable-camera",
                                                    "enable-terminal",
                                                    "enable-remote-printer",
                                                    "enable-audio",
                                                    "enable-tunnel",
                                                    "enable-remote-restart",
                                                    "enable-record-session",
                                                    "enable-block-input",
                                                    "enable-privacy-mode",
                                                    "allow-scope-violation-close",
                                                    "allow-scope-violation-alarm",
                                                    "allow-remote-config-modification",
                                                    "allow-numeric-one-time-password",
                                                    "enable-lan-discovery",
                                                    "direct-server",
                                                    "direct-access-port",
                                                    "whitelist",
                                                    "id-whitelist",
                                                    "allow-auto-disconnect",
                                                    "auto-disconnect-timeout",
                                                    "allow-only-conn-window-open",
                                                    "allow-auto-record-incoming",
                                                    "windows-service-video-save-directory",
                                                    "enable-abr",
                                                    "allow-remove-wallpaper",
                                                    "allow-always-software-render",
                                                    "enable-hwcodec",
                                                    "approve-mode",
                                                    "verification-method",
                                                    "temporary-password-length",
                                                    "proxy-url",
                                                    "proxy-username",
                                                    "proxy-password",
                                                    "custom-rendezvous-server",
                                                    "api-server",
                                                    "key",
                                                    "allow-websocket",
                                                    "preset-address-book-name",
                                                    "preset-address-book-tag",
                                                    "preset-address-book-alias",
                                                    "preset-address-book-password",
                                                    "preset-address-book-note",
                                                    "preset-device-username",
                                                    "preset-device-name",
                                                    "preset-note",
                                                    "enable-directx-capture",
                                                    "enable-android-software-encoding-half-scale",
                                                    "enable-trusted-devices",
                                                    "relay-server",
                                                    "ice-servers",
                                                    "disable-udp",
                                                    "allow-insecure-tls-fallback",
                                                    "keep-awake-during-incoming-sessions",
                                                    "allow-auto-update",
                                                    "allow-kcp-congestion-control",
                                                    "allow-webrtc-congestion-control"};

// Searched last, and stored in one map that has no separate default and override versions. With
// "hide-tray" set to "N" in "default-settings" and "Y" in "override-settings", the second write
// replaces the first and "Y" remains. api_server_url depends on this group: "allow-https-21114"
// set to "Y" keeps the port on an https address, and "register-device" set to "N" leaves the
// address empty.
constexpr std::array<std::string_view, 36> kBuiltin{
    "display-name",
    "avatar",
    "preset-device-group-name",
    "preset-user-name",
    "preset-strategy-name",
    "remove-preset-password-warning",
    "hide-general-settings",
    "hide-security-settings",
    "hide-network-settings",
    "hide-server-settings",
    "hide-proxy-settings",
    "hide-remote-printer-settings",
    "hide-websocket-settings",
    "hide-stop-service",
    "hide-username-on-card",
    "hide-help-cards",
    "default-connect-password",
    "hide-tray",
    "one-way-clipboard-redirection",
    "allow-logon-screen-password",
    "allow-deep-link-password",
    "allow-deep-link-server-settings",
    "one-way-file-transfer",
    "allow-https-21114",
    "allow-hostname-as-id",
    "register-device",
    "hide-powered-by-me",
    "main-window-always-on-top",
    "file-transfer-max-files",
    "disable-change-permanent-password",
    "disable-change-id",
    "disable-unlock-pin",
    "use-raw-tcp-for-api",
    "enable-perm-change-in-accept-window",
    "hide-elevate-button-in-accept-window",
    "allow-command-line-settings-when-settings-disabled"};

}  // namespace

// The span views a constant that lives as long as the program, so callers may keep it; the same
// holds for the three functions below. make_lookup still copies each name, because it has to
// change the separators.
std::span<const std::string_view> display_setting_keys() {
    return kDisplay;
}
// Second in the search order, so a name shared with the display list does not get this far.
std::span<const std::string_view> local_setting_keys() {
    return kLocal;
}
// Names here are tried after the display and local ones; adding one that either list already holds
// would have no effect on settings objects.
std::span<const std::string_view> general_setting_keys() {
    return kGeneral;
}
// The last table tried before a name counts as unknown. A name missing here is still stored in the
// built-in map by the fallback, but in the other three maps as well.
std::span<const std::string_view> builtin_setting_keys() {
    return kBuiltin;
}

}  // namespace lumavane::common
