#!/usr/bin/env bash
# Runs the command lines of the README's sh blocks in the README's order, from
# the top directory of a stand-in clone in a private home, and checks that each
# does what the README says of it; then the README's sentences about refused
# hosts, failures and --json. Not everything runs as written: the clone's
# scripts/run and scripts/release-package are stand-ins that use this build
# (they install no package and build nothing), the README's placeholder paths
# become this test's directories, and ./scripts/test is only checked to be
# what CI runs. A command line the test does not know fails it, so the README
# and this test cannot drift apart.
# Usage: readme_commands.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
build_dir="$(cd "$2" && pwd)"
work="$(mktemp -d "${TMPDIR:-/tmp}/nimbra-readme-XXXXXX")"
home="$work/home"
clone="$work/clone"
nimbra="$clone/build/release/nimbra"
export HOME="$home" XDG_CACHE_HOME="$home/.cache" XDG_DATA_HOME="$home/.local/share" \
  XDG_CONFIG_HOME="$home/.config" XDG_STATE_HOME="$home/.local/state" XDG_RUNTIME_DIR="$home/run"
unset NIMBRA_DATA_DIR NIMBRA_NATIVE_CONFIG CODEX_HOME CLAUDE_CONFIG_DIR OPENCODE_CONFIG_DIR HERMES_HOME \
  DSH_PROFILE DSH_PROFILE_DIR || true
cleanup() {
  [ ! -x "$nimbra" ] || "$nimbra" service stop >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "readme_commands: $*" >&2; exit 1; }
mkdir -p "$home/run" "$clone/scripts" "$clone/build"
chmod 0700 "$home/run"

# The clone: its scripts stand in for the real ones after their build (this
# test installs no packages and builds nothing): scripts/run leaves the
# release package of this build in build/release and runs it, and
# scripts/release-package packages this build.
"$source_dir/scripts/release-package" "$clone/build/release" --build "$build_dir" >/dev/null
cat >"$clone/scripts/run" <<EOF
#!/usr/bin/env bash
set -euo pipefail
cd "\$(dirname "\$0")/.."
[ \$# -gt 0 ] || set -- setup --local-only
exec ./build/release/nimbra "\$@"
EOF
cat >"$clone/scripts/release-package" <<EOF
#!/usr/bin/env bash
exec "$source_dir/scripts/release-package" "\$@" --build "$build_dir"
EOF
chmod +x "$clone/scripts/run" "$clone/scripts/release-package"

# Every line of the README's sh blocks, in order.
mapfile -t lines < <(awk '/^```sh$/ { inside = 1; next } /^```/ { inside = 0 } inside && NF' "$source_dir/README.md")
[ "${#lines[@]}" -gt 0 ] || fail "the README has no sh blocks"

# Runs a line in this shell (an export stays), with the given standard input;
# its output goes to $work/out and $work/err, its exit code to $status.
run() {
  set +e
  eval "$1" <"$2" >"$work/out" 2>"$work/err"
  status=$?
  set -e
}
expect_status() {
  [ "$status" -eq "$2" ] || fail "'$1' exited $status, not $2: $(cat "$work/out" "$work/err")"
}
printf '' >"$work/empty"

# The MCP server the line starts, as a host does: initialize, then list the
# work of Claude Code; prints the list's reply. It is read until that reply
# comes, then its input closes and it ends.
work_list() {
  python3 - "$@" <<'PY'
import json, subprocess, sys
server = subprocess.Popen(sys.argv[1:], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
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
sys.exit(server.wait(timeout=60))
PY
}

# Runs the UserPromptSubmit hook exactly as ~/.claude/settings.json names it.
prompt_hook() {
  local hook printed
  hook="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"])' \
    "$home/.claude/settings.json")" || fail "no UserPromptSubmit hook in ~/.claude/settings.json"
  printed="$(printf '%s' '{"session_id":"readme-1","transcript_path":null,"cwd":"/","hook_event_name":"UserPromptSubmit","prompt":"Read the README"}' |
    /bin/sh -c "$hook")" || fail "the hook exited $?"
  [ -z "$printed" ] || fail "the hook printed: $printed"
}

cd "$clone"
for written in "${lines[@]}"; do
  # The README's placeholders, each a path of this test, quoted for eval.
  line="${written//\/path\/to\/new\/release/$(printf %q "$work/package")}"
  line="${line//\/path\/to\/release/$(printf %q "$work/package")}"
  line="${line//\/path\/to\/new\/output/$(printf %q "$work/fragments")}"
  line="${line//\/absolute\/path\/to\/data/$(printf %q "$home/.nimbra")}"
  case "$written" in
  "./scripts/run setup --local-only")
    # The person picks Claude Code, number 2 of the menu.
    printf '2\n' >"$work/in"
    run "$line" "$work/in"
    expect_status "$written" 0
    grep -q '"host":"claude-code"' "$work/out" || fail "the menu's 2 did not set up claude-code: $(cat "$work/out")"
    grep -q '"hooksConfigured":true' "$work/out" || fail "setup did not configure the hooks: $(cat "$work/out")"
    [ -f "$home/.nimbra/nimbra-id.json" ] || fail "no identity in ~/.nimbra"
    compgen -G "$XDG_DATA_HOME/nimbra/client/releases/*/nimbra" >/dev/null || fail "no release copy under XDG_DATA_HOME"
    grep -q '"nimbra"' "$home/.claude.json" || fail "no nimbra entry in ~/.claude.json"
    prompt_hook
    ;;
  'export PATH="$PWD/build/release:$PATH"')
    run "$line" "$work/empty"
    expect_status "$written" 0
    [ "$(command -v nimbra)" = "$nimbra" ] || fail "nimbra is not build/release/nimbra but '$(command -v nimbra)'"
    ;;
  "nimbra status")
    run "$line" "$work/empty"
    expect_status "$written" 0
    grep -q "\"id\":\"$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$home/.nimbra/nimbra-id.json")\"" \
      "$work/out" || fail "status does not show the identity: $(cat "$work/out")"
    ;;
  "nimbra service stop")
    run "$line" "$work/empty"
    expect_status "$written" 0
    # A host starting its server meanwhile is turned away with 75.
    run "nimbra integration-mcp" "$work/empty"
    expect_status "nimbra integration-mcp while paused" 75
    ;;
  "nimbra service status --json")
    run "$line" "$work/empty"
    expect_status "$written" 0
    grep -q '"paused":true' "$work/out" || fail "service status does not say paused: $(cat "$work/out")"
    ;;
  "nimbra service start")
    run "$line" "$work/empty"
    expect_status "$written" 0
    run "nimbra service status --json" "$work/empty"
    grep -q '"running":true' "$work/out" || fail "the service did not start again: $(cat "$work/out")"
    ;;
  "nimbra uninstall --host claude-code")
    run "$line" "$work/empty"
    expect_status "$written" 0
    grep -q '"hostConfigured":false' "$work/out" || fail "uninstall left claude-code configured: $(cat "$work/out")"
    ! grep -q 'nimbra' "$home/.claude.json" "$home/.claude/settings.json" || fail "a claude file still names nimbra"
    # What the README says stays.
    python3 - "$home" <<'PY' || fail "uninstall did not leave what the README says it leaves"
import json, sys
home = sys.argv[1]
assert json.load(open(home + "/.claude.json")) == {"mcpServers": {}}
hooks = json.load(open(home + "/.claude/settings.json"))["hooks"]
assert hooks and all(v == [] for v in hooks.values()), hooks
PY
    [ -d "$home/.claude/skills" ] || fail "uninstall removed the empty skills directory"
    compgen -G "$XDG_DATA_HOME/nimbra/client/releases/*/nimbra" >/dev/null || fail "uninstall removed the release copy"
    [ -f "$home/.nimbra/nimbra-id.json" ] || fail "uninstall removed the identity"
    [ -x "$nimbra" ] || fail "uninstall removed build/release/nimbra"
    ;;
  "nimbra install --mcp-config ~/.myhost/mcp.json --mcp-format json-mcpServers --skill-dir ~/.myhost/skills/nimbra --local-only")
    run "$line" "$work/empty"
    expect_status "$written" 0
    [ -f "$home/.myhost/skills/nimbra/SKILL.md" ] || fail "the custom install put no skill into its folder"
    python3 -c 'import json,sys; assert "nimbra" in json.load(open(sys.argv[1]))["mcpServers"]' "$home/.myhost/mcp.json" ||
      fail "the custom install wrote no server entry: $(cat "$home/.myhost/mcp.json")"
    ;;
  "./scripts/test")
    # The whole suite, this test among it: not run from here.
    ;;
  "./scripts/release-package /path/to/new/release --version 1.2.3")
    run "$line" "$work/empty"
    expect_status "$written" 0
    [ -f "$work/package/native-v2.json" ] || fail "the package has no manifest"
    [ -f "$work/package/dist/panel.html" ] || fail "the package has no panels' page"
    [ "$("$work/package/nimbra" version)" = "Nimbra 1.2.3" ] || fail "the package's version is not 1.2.3"
    ;;
  "/path/to/release/nimbra host-configs /path/to/new/output --local-only")
    run "$line" "$work/empty"
    expect_status "$written" 0
    for fragment in INSTALL.md workbuddy/nimbra-native-v2/mcp.json trae-work/mcp.local.json; do
      [ -f "$work/fragments/$fragment" ] || fail "host-configs wrote no $fragment"
    done
    ;;
  "/path/to/release/nimbra host-configs /absolute/nimbra.json /path/to/new/output --hosts codex,cursor,opencode" | \
  "nimbra native --config /absolute/path/to/nimbra.json")
    # These need a service configuration; the end-to-end suites run them.
    ;;
  "nimbra integration-mcp --data-dir /absolute/path/to/data")
    # The work the prompt hook recorded before the uninstall is still there.
    eval "work_list $line" >"$work/out" || fail "the work list failed"
    grep -q '"sessionId":"readme-1"' "$work/out" || fail "the hook's work is not listed: $(cat "$work/out")"
    ;;
  "nimbra integration-host --data-dir /absolute/path/to/data")
    # The README's example request.
    example="$(grep -o '`{"id":"1","method":"history.identity","params":{}}`' "$source_dir/README.md" | tr -d '`' || true)"
    [ -n "$example" ] || fail "the README's host-channel example is gone"
    printf '%s\n' "$example" >"$work/in"
    run "$line" "$work/in"
    expect_status "$written" 0
    id="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["id"])' "$home/.nimbra/nimbra-id.json")"
    [ "$(cat "$work/out")" = "{\"id\":\"1\",\"result\":{\"id\":\"$id\"}}" ] || fail "the host channel answered: $(cat "$work/out")"
    ;;
  *)
    fail "the README gives a command this test does not know: $written"
    ;;
  esac
done

# Set-up refuses WorkBuddy and TRAE; off a terminal the failure is a log line
# with its code, on a terminal the fixed sentence with the code on the next line.
terminal() {
  python3 -c 'import os, pty, sys; sys.exit(os.waitstatus_to_exitcode(pty.spawn(sys.argv[1:])))' "$@"
}
for host in workbuddy trae-desktop; do
  run "nimbra setup --local-only --host $host" "$work/empty"
  expect_status "setup --host $host" 1
  grep -q 'ERROR nimbra command failed code=setup_host_user_scope_unsupported' "$work/err" ||
    fail "setup --host $host did not log its code: $(cat "$work/err")"
  run "terminal nimbra setup --local-only --host $host" "$work/empty"
  expect_status "setup --host $host on a terminal" 1
  grep -q '澄屿未能完成操作，请让当前 Agent 协助处理。' "$work/out" || fail "no fixed sentence on a terminal: $(cat "$work/out")"
  [ "$(sed -n 2p "$work/out" | tr -d '\r')" = "代码：setup_host_user_scope_unsupported" ] ||
    fail "the terminal does not show the code on the line after the sentence: $(cat "$work/out")"
done
# version and help print text with --json too.
# One version: the package's is the build's, the one its servers report.
build_version="$(sed -n 's/^inline constexpr std::string_view kBuildVersion = "\([0-9.]*\)";$/\1/p' \
  "$source_dir/internal/native/server/tool_server.h")"
[ -n "$build_version" ] || fail "the build version was not found"
[ "$(nimbra version --json)" = "Nimbra $build_version" ] || fail "version --json printed another version than the build's"
nimbra help --json | grep -q "nimbra setup --local-only" || fail "help --json printed no overview"
echo "readme commands: ok"
