#!/bin/sh
# A stand-in Grok CLI for Velmarr turn tests. Each launch n (counted in
# $STANDIN_DIR/grok-launches) keeps its -p prompt in grok-prompt-<n> and its
# session arguments ("--session-id <id>" or "--resume <id>") in
# grok-session-<n>. The first $STANDIN_DIR/grok-ceilings launches (default
# 0) stop at the agent-turn ceiling: one line of work, then the ceiling
# marker on standard error, or in upper case on standard output when
# grok-marker-to says "stdout", and exit with grok-marker-exit (default 1).
# Any later launch prints its reply and exits 0.
n=$(( $(cat "$STANDIN_DIR/grok-launches" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$STANDIN_DIR/grok-launches"
while [ $# -gt 0 ]; do
  case "$1" in
    -p) printf '%s' "$2" > "$STANDIN_DIR/grok-prompt-$n"; shift ;;
    --session-id|--resume) printf '%s %s' "$1" "$2" > "$STANDIN_DIR/grok-session-$n"; shift ;;
  esac
  shift
done
ceilings=$(cat "$STANDIN_DIR/grok-ceilings" 2>/dev/null || echo 0)
if [ "$n" -le "$ceilings" ]; then
  echo "Working on launch $n"
  if [ "$(cat "$STANDIN_DIR/grok-marker-to" 2>/dev/null)" = stdout ]; then
    echo "MAX TURNS REACHED"
  else
    echo "Error: max_turns reached" >&2
  fi
  exit "$(cat "$STANDIN_DIR/grok-marker-exit" 2>/dev/null || echo 1)"
fi
echo "Grok finished the task"
exit 0
