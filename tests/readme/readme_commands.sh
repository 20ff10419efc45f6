#!/usr/bin/env bash
# Runs the commands the README gives a new user, as written, against a release
# package of this build in a private home: the overview, a local-only set-up
# for Cursor, the service pause and resume, and the uninstall. Usage:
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
unset NIMBRA_DATA_DIR CODEX_HOME CLAUDE_CONFIG_DIR OPENCODE_CONFIG_DIR || true

# What scripts/run does after building: package the build, run the package.
"$source_dir/scripts/release-package" "$work/release" --build "$build_dir" >/dev/null

help="$("$nimbra" help)" || fail "help failed"
grep -q "nimbra setup --local-only" <<<"$help" || fail "help does not show the local-only set-up"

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
