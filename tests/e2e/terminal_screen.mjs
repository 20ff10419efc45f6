// An interactive host in a terminal of its own: a tmux server on a socket in
// the suite's home runs the command in one window of a fixed size; the test
// types into it and reads the screen as the person sees it. Every wait is for
// what the screen shows, bounded only against a hang.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';

import { eventually, missingComponent } from './harness.mjs';

const tmuxPath = ['/usr/bin/tmux', '/bin/tmux'].find((path) => existsSync(path));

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
    const close = () => {
        if (!open) return;
        open = false;
        spawnSync(tmuxPath, ['-S', socket, 'kill-server'], { env, timeout: 30_000 });
        try {
            process.kill(panePid, 'SIGKILL');
        } catch { /* ended with its terminal */ }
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
