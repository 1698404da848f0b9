// The shell's fixed configuration: the application's identity, the private
// URI scheme that serves the embedded interface and the main window's
// definition. Constant data; any thread.
#pragma once

#include <string_view>

namespace talix::shell {

inline constexpr std::string_view PRODUCT_NAME = "TALIX OS";
inline constexpr std::string_view PRODUCT_VERSION = "0.2.50";
inline constexpr int PRODUCT_VERSION_MAJOR = 0;
inline constexpr int PRODUCT_VERSION_MINOR = 2;
inline constexpr int PRODUCT_VERSION_MICRO = 50;
inline constexpr std::string_view APPLICATION_ID = "com.corvantis.zirivuv";
// The package name; a WebDriver session asks for it as its browser name.
inline constexpr std::string_view PACKAGE_NAME = "talix-os";

// Command-line switches the shell itself reads.
inline constexpr std::string_view BACKGROUND_ARGUMENT = "--background";
inline constexpr std::string_view AUTOMATION_ARGUMENT = "--automation";

// The interface is served from talix://app/...: one origin private to the
// program, which is also the only origin the command bridge answers.
inline constexpr std::string_view INTERFACE_SCHEME = "talix";
inline constexpr std::string_view INTERFACE_HOST = "app";
inline constexpr std::string_view INTERFACE_START_PAGE = "talix://app/index.html";

// The name under which pages post command calls
// (window.webkit.messageHandlers.talix).
inline constexpr std::string_view BRIDGE_HANDLER_NAME = "talix";

// Where a window's web view may go.
enum class NavigationScope {
    // Only the program's own scheme (talix://). A page that is sent anywhere
    // else stays where it is; an outside http or https link opens in the
    // user's browser instead, and pages never open windows of their own. The
    // main window and the Velmarr session windows.
    interface_only,
    // Anywhere the page goes, as WebKit decides by default. For windows that
    // show outside pages, not the interface.
    any,
};

struct WindowDefinition {
    std::string_view label;
    std::string_view title;
    std::string_view uri;
    int width;
    int height;
    int min_width;
    int min_height;
    NavigationScope navigation = NavigationScope::interface_only;
};

inline constexpr std::string_view MAIN_WINDOW_LABEL = "main";
inline constexpr WindowDefinition MAIN_WINDOW = {
    .label = MAIN_WINDOW_LABEL,
    .title = PRODUCT_NAME,
    .uri = INTERFACE_START_PAGE,
    .width = 1400,
    .height = 900,
    .min_width = 1000,
    .min_height = 720,
};

}  // namespace talix::shell
