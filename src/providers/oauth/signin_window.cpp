#include "providers/oauth/signin_window.h"

#include "providers/oauth/callback_url.h"
#include "providers/oauth/url.h"

namespace talix::providers::oauth {

namespace {

constexpr std::string_view BROWSER_ROUTE_PLACEHOLDER = "__TALIX_OAUTH_BROWSER_ROUTE__";

constexpr std::string_view PAGE_SCRIPT = R"JS((function () {
  "use strict";
  var browserRoute = __TALIX_OAUTH_BROWSER_ROUTE__;
  var go = function (url) { window.location.href = url; };
  var failureShown = function () { return !!document.getElementById("talix-provider-oauth-failure"); };
  var renderFailure = function () {
    if (!document.documentElement || failureShown()) return;
    var html = document.createElement("html");
    var head = document.createElement("head");
    var title = document.createElement("title");
    title.textContent = "Provider sign-in needs attention";
    head.appendChild(title);
    var body = document.createElement("body");
    body.style.cssText = "margin:0;background:Canvas;color:CanvasText;font:16px system-ui, sans-serif;";
    var main = document.createElement("main");
    main.id = "talix-provider-oauth-failure";
    main.style.cssText = "max-width:44rem;margin:10vh auto 0;padding:2rem;line-height:1.5;";
    var heading = document.createElement("h1");
    heading.textContent = "Provider sign-in did not load";
    var text = document.createElement("p");
    text.textContent = "TALIX Core could not display the provider sign-in page. The provider or a content blocker may have refused this embedded page.";
    var grid = document.createElement("div");
    grid.style.cssText = "display:grid;gap:.75rem;margin-top:1.5rem;";
    var button = function (id, label, action) {
      var b = document.createElement("button");
      b.type = "button";
      b.id = id;
      b.textContent = label;
      b.style.cssText = "padding:.75rem;background:ButtonFace;color:ButtonText;";
      b.addEventListener("click", action);
      grid.appendChild(b);
    };
    if (browserRoute) button("talix-oauth-browser", "Continue in your browser", function () { go("talix-oauth://browser"); });
    button("talix-oauth-resume", "Resume in-app sign-in", function () { window.location.reload(); });
    button("talix-oauth-recover", "Use pasted callback recovery", function () { go("talix-oauth://recover"); });
    button("talix-oauth-cancel", "Cancel provider login", function () { go("talix-oauth://cancel"); });
    main.appendChild(heading);
    main.appendChild(text);
    main.appendChild(grid);
    body.appendChild(main);
    html.appendChild(head);
    html.appendChild(body);
    document.replaceChild(html, document.documentElement);
  };
  window.__TALIX_SHOW_PROVIDER_OAUTH_FAILURE__ = renderFailure;
  var addStrip = function () {
    if (!browserRoute || !document.body || failureShown()) return;
    if (document.getElementById("talix-oauth-browser-strip")) return;
    var strip = document.createElement("div");
    strip.id = "talix-oauth-browser-strip";
    strip.style.cssText = "position:fixed;left:0;right:0;bottom:0;z-index:2147483647;display:flex;flex-flow:row wrap;" +
      "align-items:center;justify-content:center;gap:.75rem;padding:.6rem .9rem;background:#101828;color:#f8fafc;" +
      "font:14px system-ui, sans-serif;box-shadow:0 -1px 0 rgba(248,250,252,.24);";
    var note = document.createElement("span");
    note.textContent = "Passkey or security key? This window cannot use them.";
    var b = document.createElement("button");
    b.type = "button";
    b.textContent = "Continue in your browser";
    b.style.cssText = "padding:.4rem .8rem;border:0;border-radius:.4rem;background:#f8fafc;color:#101828;cursor:pointer;";
    b.addEventListener("click", function () { go("talix-oauth://browser"); });
    strip.appendChild(note);
    strip.appendChild(b);
    document.body.appendChild(strip);
  };
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", addStrip);
  else addStrip();
  window.setInterval(addStrip, 1500);
  window.addEventListener("keydown", function (event) {
    if (event.key !== "Escape") return;
    event.preventDefault();
    go("talix-oauth://cancel");
  }, true);
  window.setTimeout(function () {
    var body = document.body;
    var empty = !body || ((body.innerText || "").trim().length < 16 &&
                          !body.querySelector("input, button, a"));
    if (empty) renderFailure();
  }, 8000);
})();
)JS";

}  // namespace

ProviderOAuthNavigationDecision provider_oauth_navigation_decision(std::string_view url,
                                                                   const ProviderOAuthPendingSecret& pending) {
    using Decision = ProviderOAuthNavigationDecision;
    const auto colon = url.find(':');
    if (colon != std::string_view::npos && url.substr(0, colon) == PROVIDER_OAUTH_CONTROL_SCHEME) {
        const auto parsed = parse_absolute_url(url);
        const std::string host = parsed ? parsed->host : std::string();
        if (host == "cancel") return Decision::cancel;
        if (host == "recover") return Decision::recover;
        if (host == "browser") return Decision::browser;
        return Decision::ignore;
    }
    const auto outcome = parse_validated_oauth_callback_url(url, pending.redirect_uri, pending.state);
    return outcome.kind == OAuthCallbackOutcome::Kind::code ? Decision::callback : Decision::allow;
}

std::string provider_oauth_log_target(std::string_view url) {
    const auto parsed = parse_absolute_url(url);
    // Nothing of an unreadable URL is safe to write.
    if (!parsed) return "unknown://unknown";
    std::string out = parsed->scheme + "://" + (parsed->host.empty() ? std::string("unknown") : parsed->host);
    if (parsed->port) out += ":" + std::to_string(*parsed->port);
    out += parsed->path;
    return out;
}

std::string provider_oauth_page_script(bool browser_route) {
    std::string script(PAGE_SCRIPT);
    const auto at = script.find(BROWSER_ROUTE_PLACEHOLDER);
    script.replace(at, BROWSER_ROUTE_PLACEHOLDER.size(), browser_route ? "true" : "false");
    return script;
}

}  // namespace talix::providers::oauth
