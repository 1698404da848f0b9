#!/usr/bin/env bash
# Prepares TALIX OS to route Claude Code children through a local
# context-compression proxy, and checks whether one is answering.
#
# TALIX OS does not ship or install a proxy of its own. It works with any
# proxy that:
#   - listens on this computer's loopback interface (127.0.0.1, ::1 or
#     localhost; TALIX OS refuses any other address, because a Claude child
#     sends its provider key to the base URL it is given);
#   - speaks the Anthropic Messages API (and, if you like, the OpenAI
#     chat-completions API) at its base URL, compressing the context before it
#     forwards each request to the provider;
#   - answers GET <base URL>/health with a 2xx status when it can take
#     requests.
#
# Where TALIX OS looks for it:
#   TALIX_CONTEXT_COMPRESSION_URL    base URL (default http://127.0.0.1:8787)
#   TALIX_CONTEXT_COMPRESSION_ROUTE  a label for the route, shown in the status
#
# Usage: setup-context-compression.sh [--check]
#   Without arguments it prints the above and checks the proxy once;
#   --check only checks, exiting 0 when the proxy is ready and 1 otherwise.
set -euo pipefail

base_url=${TALIX_CONTEXT_COMPRESSION_URL:-http://127.0.0.1:8787}
base_url=${base_url%"${base_url##*[!/]}"}
route=${TALIX_CONTEXT_COMPRESSION_ROUTE:-}

usage() {
    awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"
}

is_loopback() {
    local host
    host=$(printf '%s' "$1" | sed -E 's#^[A-Za-z]+://([^/@]*@)?##; s#[/?].*$##')
    case "$host" in
        \[::1\]*) return 0 ;;
    esac
    host=${host%:*}
    host=$(printf '%s' "$host" | tr 'A-Z' 'a-z')
    case "$host" in
        localhost | 127.*) return 0 ;;
    esac
    return 1
}

check() {
    case "$base_url" in
        http://* | https://*) ;;
        *)
            echo "The context-compression proxy URL '$base_url' is not an http or https URL."
            return 1
            ;;
    esac
    if ! is_loopback "$base_url"; then
        echo "The context-compression proxy URL '$base_url' does not name this computer: only a proxy on 127.0.0.1, ::1 or localhost is used."
        return 1
    fi
    if ! command -v curl >/dev/null 2>&1; then
        echo "curl is not installed, so the proxy cannot be checked from here; TALIX OS checks it itself."
        return 1
    fi
    if curl --silent --fail --noproxy '*' --max-time 2 --output /dev/null "$base_url/health"; then
        echo "The context-compression proxy at $base_url is ready${route:+ (route: $route)}."
        echo "Claude Code children started by TALIX OS will use it as ANTHROPIC_BASE_URL."
        return 0
    fi
    echo "No context-compression proxy answered at $base_url/health."
    echo "Start your proxy on that address, or set TALIX_CONTEXT_COMPRESSION_URL to where it listens,"
    echo "then restart TALIX OS. Until then Claude Code children talk to the provider directly."
    return 1
}

case "${1:-}" in
    --check) check ;;
    "")
        usage
        echo
        check || true
        ;;
    -h | --help) usage ;;
    *)
        echo "unknown argument: $1" >&2
        exit 2
        ;;
esac
