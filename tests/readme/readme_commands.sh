#!/usr/bin/env bash
# Runs the commands the README gives a new user, as written, against a release
# package of this build in a private home: the overview, a local-only set-up
# for Claude Code with one hook run and the work it recorded, a local-only
# set-up for Cursor, the service pause and resume, and the uninstall. Usage:
# readme_commands.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$1"
build_dir="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/nimbra-readme-XXXXXX")"
home="$work/home"
nimbra="$work/release/nimbra"
cleanup() {
  HOME="$home" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
    XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run" \
    "$nimbra" service stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "readme_commands: $*" >&2; exit 1; }

mkdir -p "$home/run"
chmod 0700 "$home/run"
export HOME="$home" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
  XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
unset NIMBRA_DATA_DIR NIMBRA_NATIVE_CONFIG CODEX_HOME CLAUDE_CONFIG_DIR OPENCODE_CONFIG_DIR HERMES_HOME || true

# What scripts/run does after building: package the build, run the package.
"$source_dir/scripts/release-package" "$work/release" --build "$build_dir" >/dev/null

help="$("$nimbra" help)" || fail "help failed"
grep -q "nimbra setup --local-only" <<<"$help" || fail "help does not show the local-only set-up"

# The first road: set up Claude Code, run its prompt hook exactly as
# ~/.claude/settings.json names it, and see the work through the local-only server.
"$nimbra" setup --local-only --host claude-code >"$work/claude.json" || fail "claude-code setup failed: $(cat "$work/claude.json")"
grep -q '"hooksConfigured":true' "$work/claude.json" || fail "setup did not configure the hooks: $(cat "$work/claude.json")"
hook="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"])' \
  "$home/.claude/settings.json")" || fail "no UserPromptSubmit hook in ~/.claude/settings.json"
printed="$(printf '%s' '{"session_id":"readme-1","transcript_path":null,"cwd":"/","hook_event_name":"UserPromptSubmit","prompt":"Read the README"}' |
  /bin/sh -c "$hook")" || fail "the hook exited $?"
[ -z "$printed" ] || fail "the hook printed: $printed"
# The host's server answers while its input is open: it is read until the
# list's reply comes.
python3 - "$nimbra" >"$work/work.jsonl" <<'PY' || fail "the work list failed"
import json, subprocess, sys
server = subprocess.Popen([sys.argv[1], "integration-mcp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
for message in (
    {"jsonrpc": "2.0", "id": 1, "method": "initialize",
     "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "readme", "version": "1"}}},
    {"jsonrpc": "2.0", "method": "notifications/initialized"},
    {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
     "params": {"name": "nimbra_local_work_list", "arguments": {"host": "claude-code"}}},
):
    server.stdin.write(json.dumps(message) + "\n")
    server.stdin.flush()
for line in server.stdout:
    if json.loads(line).get("id") == 2:
        print(line, end="")
        break
server.stdin.close()
server.wait(timeout=60)
PY
grep -q '"sessionId":"readme-1"' "$work/work.jsonl" || fail "the hook's work is not listed: $(cat "$work/work.jsonl")"

"$nimbra" setup --local-only --host cursor >"$work/setup.json" || fail "setup failed: $(cat "$work/setup.json")"
grep -q '"hostConfigured":true' "$work/setup.json" || fail "setup did not configure cursor: $(cat "$work/setup.json")"
grep -q '"nimbra"' "$home/.cursor/mcp.json" || fail "no nimbra entry in cursor's file"
[ -f "$home/.nimbra/nimbra-id.json" ] || fail "no identity in ~/.nimbra"
[ -d "$XDG_DATA_HOME/nimbra/client/releases" ] || fail "no release copy under XDG_DATA_HOME"

"$nimbra" service stop >/dev/null || fail "service stop failed"
grep -q '"paused":true' <<<"$("$nimbra" service status --json)" || fail "service status does not say paused"
# A host starting its server meanwhile is turned away with the pause's exit code.
set +e
"$nimbra" integration-mcp </dev/null >/dev/null 2>&1
paused=$?
set -e
[ "$paused" -eq 75 ] || fail "a host's server started while paused exited $paused, not 75"
"$nimbra" service start >/dev/null || fail "service start failed"

"$nimbra" uninstall --host cursor >"$work/uninstall.json" || fail "uninstall failed"
grep -q '"hostConfigured":false' "$work/uninstall.json" || fail "uninstall left cursor configured"
grep -q '"nimbra"' "$home/.cursor/mcp.json" && fail "cursor's file still names nimbra"
[ -f "$home/.nimbra/nimbra-id.json" ] || fail "uninstall removed the identity"
echo "readme commands: ok"
