// An interactive host in a terminal of its own: a tmux server on a socket in
// the suite's home runs the command in one window of a fixed size; the test
// types into it and reads the screen as the person sees it. Every wait is for
// what the screen shows, bounded only against a hang.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';

import { eventually, missingComponent } from './harness.mjs';

const tmuxPath = ['/usr/bin/tmux', '/bin/tmux'].find((path) => existsSync(path));

// The processes below pid, read from /proc.
function descendants(pid) {
    const children = new Map();
    for (const entry of readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
        try {
            const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
            const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
            children.set(parent, [...children.get(parent) ?? [], Number(entry)]);
        } catch { /* ended meanwhile */ }
    }
    const found = [];
    for (let queue = [pid]; queue.length > 0;) {
        const next = children.get(queue.shift()) ?? [];
        found.push(...next);
        queue.push(...next);
    }
    return found;
}

// Starts command (an array) in cwd with env, in a window of columns x rows.
// Answers { screen(), type(keys...), waitFor(pattern, what), close() }.
export function openTerminal({ home, env, cwd, command, columns = 120, rows = 40 }) {
    if (!tmuxPath) missingComponent('tmux is not installed (run scripts/install-deps)');
    const socket = join(home, 'tmux.sock');
    const tmux = (...args) => {
        const done = spawnSync(tmuxPath, ['-S', socket, '-f', '/dev/null', ...args], { env, encoding: 'utf8', timeout: 30_000 });
        if (done.status !== 0) throw new Error(`tmux ${args[0]}: ${done.stderr}`);
        return done.stdout;
    };
    tmux('new-session', '-d', '-s', 'host', '-x', String(columns), '-y', String(rows), '-c', cwd, ...command);
    const panePid = Number(tmux('display-message', '-p', '-t', 'host', '#{pane_pid}').trim());
    let open = true;
    // Ends the terminal and everything the command started there (its MCP
    // server, its hooks), which need not end with the terminal.
    const close = () => {
        if (!open) return;
        open = false;
        const started = descendants(panePid);
        spawnSync(tmuxPath, ['-S', socket, 'kill-server'], { env, timeout: 30_000 });
        for (const pid of [panePid, ...started]) {
            try {
                process.kill(pid, 'SIGKILL');
            } catch { /* already ended */ }
        }
    };
    process.once('exit', close);
    const screen = () => tmux('capture-pane', '-p', '-t', 'host');
    return {
        screen,
        // Keys as tmux names them (Enter, Escape, Down) or literal text.
        type: (...keys) => tmux('send-keys', '-t', 'host', ...keys),
        async waitFor(pattern, what, ms = 60_000) {
            let last = '';
            try {
                await eventually(() => pattern.test(last = screen()), what, ms);
            } catch (error) {
                error.message += `\n${last}`;
                throw error;
            }
            return last;
        },
        close,
    };
}
