#!/bin/sh
# A stand-in coding agent for Velmarr turn tests. It records its arguments,
# the Velmarr variables of its environment and its standard input under
# $STANDIN_DIR, then behaves as $STANDIN_DIR/mode says:
#   reply        print Claude Code stream-json lines with a reply, exit 0
#   fail         print a line on standard error, exit 3
#   slow         leave `sleep 600` in the group, ignore SIGTERM, run on
#   slow-moved   move a `sleep 600` into a session of its own (its pid in
#                $STANDIN_DIR/moved), then run on as `slow` does
#   early-close  close standard input without reading it, then exit 0
#   flood        print $STANDIN_LINES partial-message lines, then a reply
#   relay        copy the lines written to the FIFO $STANDIN_DIR/feed to
#                standard output as they come, exit 0 when it closes
#   relay-fail   the same, then a line on standard error and exit 3
#   codex-reply  print Codex JSON lines with a reply, exit 0
#   exit2        print one word on standard error, exit 2
#   quiet        print nothing the parsers capture, exit 0
#   stderr-first write 256 KiB to standard error before reading standard
#                input, then reply as `reply` does
#   job          the first time: drop the background-job request
#                $STANDIN_DIR/job-request into $TALIX_JOB_DIR/requests as
#                $STANDIN_JOB_ID.json, then reply as `reply` does
# A sign-in probe ("auth status", "login status") succeeds unless
# $STANDIN_DIR/signed-out exists; it records nothing.
case "$1" in
  auth|login) [ -e "$STANDIN_DIR/signed-out" ] && exit 1; exit 0 ;;
esac
mode=$(cat "$STANDIN_DIR/mode" 2>/dev/null || echo reply)
printf '%s\n' "$@" > "$STANDIN_DIR/argv"
{
  printf 'TALIX_SESSION_ID=%s\n' "$TALIX_SESSION_ID"
  printf 'TALIX_JOB_DIR=%s\n' "$TALIX_JOB_DIR"
} > "$STANDIN_DIR/env"
if [ "$mode" = early-close ]; then
  exec 0<&-
  sleep 1
  exit 0
fi
if [ "$mode" = stderr-first ]; then
  head -c 262144 /dev/zero | tr '\0' 'e' >&2
  mode=reply
fi
cat > "$STANDIN_DIR/stdin"
sid=6f1c2a4e-8b3d-4c5e-9f70-1a2b3c4d5e6f
echo "{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"$sid\"}"
if [ "$mode" = job ] && [ ! -e "$STANDIN_DIR/job-dropped" ]; then
  : > "$STANDIN_DIR/job-dropped"
  cp "$STANDIN_DIR/job-request" "$TALIX_JOB_DIR/requests/.$STANDIN_JOB_ID.part"
  mv "$TALIX_JOB_DIR/requests/.$STANDIN_JOB_ID.part" "$TALIX_JOB_DIR/requests/$STANDIN_JOB_ID.json"
fi
if [ "$mode" = slow-moved ]; then
  setsid sleep 600 &
  echo "$!" > "$STANDIN_DIR/moved"
  mode=slow
fi
[ "$mode" = job ] && mode=reply
case "$mode" in
  reply)
    echo '{"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"Hello from the stand-in"}]}}'
    echo "{\"type\":\"result\",\"subtype\":\"success\",\"result\":\"Hello from the stand-in\",\"session_id\":\"$sid\"}"
    ;;
  fail)
    echo 'the agent gave up' >&2
    exit 3
    ;;
  slow)
    trap '' TERM
    sleep 600 &
    echo "$!" > "$STANDIN_DIR/grandchild"
    echo '{"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"working on it"}]}}'
    while :; do sleep 1; done
    ;;
  codex-reply)
    echo '{"type":"thread.started","thread_id":"0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"}'
    echo '{"type":"item.completed","item":{"id":"item_0","type":"agent_message","text":"Ziz has the seat now."}}'
    echo '{"type":"turn.completed","usage":{"input_tokens":1,"output_tokens":1}}'
    ;;
  exit2)
    echo 'quota' >&2
    exit 2
    ;;
  quiet)
    ;;
  relay)
    cat "$STANDIN_DIR/feed"
    ;;
  relay-fail)
    cat "$STANDIN_DIR/feed"
    echo 'the agent gave up' >&2
    exit 3
    ;;
  flood)
    i=0
    while [ "$i" -lt "${STANDIN_LINES:-1000}" ]; do
      echo '{"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"x"}}}'
      i=$((i + 1))
    done
    echo '{"type":"assistant","message":{"id":"msg_1","content":[{"type":"text","text":"done"}]}}'
    ;;
esac
exit 0
