// The git branch of a working directory, read the way git itself would find
// its repository and only from files that cannot hold up the hook or speak
// for someone else: the first `.git` at or above the directory (a directory,
// or a file naming the repository with "gitdir: "), accepted only when the
// working tree and the repository belong to the person running the hook, as
// git accepts them without a safe.directory entry; HEAD only as a regular
// file of at most 4 KiB owned by the person or by root, opened without
// waiting on it.
'use strict';
const { closeSync, constants, fstatSync, lstatSync, openSync, readSync } = require('node:fs');
const { dirname, isAbsolute, join, resolve } = require('node:path');

const depthLimit = 64;
const fileLimitBytes = 4096;
// The longest branch name given back; git itself allows longer ones, which
// are left out rather than cut.
const branchUnits = 255;

const owner = () => (typeof process.getuid === 'function' ? process.getuid() : null);

// The text of a small regular file owned by uid (or by root when rootToo),
// or null. A FIFO, a device, a larger file or another person's file gives null.
function smallFile(path, uid, rootToo) {
    let fd;
    try {
        fd = openSync(path, constants.O_RDONLY | constants.O_NONBLOCK);
    } catch {
        return null;
    }
    try {
        const stat = fstatSync(fd);
        if (!stat.isFile() || stat.size > fileLimitBytes) return null;
        if (uid !== null && stat.uid !== uid && !(rootToo && stat.uid === 0)) return null;
        const bytes = Buffer.alloc(fileLimitBytes + 1);
        let done = 0;
        for (let n = 1; n > 0 && done < bytes.length; done += n) n = readSync(fd, bytes, done, bytes.length - done, done);
        if (done > fileLimitBytes) return null;
        return new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(0, done));
    } catch {
        return null;
    } finally {
        closeSync(fd);
    }
}

function ownedDirectory(path, uid) {
    try {
        const stat = lstatSync(path);
        return stat.isDirectory() && (uid === null || stat.uid === uid);
    } catch {
        return false;
    }
}

// The branch HEAD names, or null (a detached HEAD, or anything else).
function branchOf(head) {
    const match = head === null ? null : /^ref: refs\/heads\/([^\0-\x1f\x7f]+?)\s*$/.exec(head);
    if (!match) return null;
    const name = match[1];
    return name.length <= branchUnits && name.isWellFormed() ? name : null;
}

// The branch of the repository cwd belongs to, or null.
function gitBranch(cwd) {
    if (typeof cwd !== 'string' || !isAbsolute(cwd)) return null;
    const uid = owner();
    let directory = resolve(cwd);
    for (let depth = 0; depth < depthLimit; depth += 1) {
        const dotGit = join(directory, '.git');
        let stat = null;
        try {
            stat = lstatSync(dotGit);
        } catch { /* not here */ }
        if (stat) {
            // git stops at the first .git it finds, whatever it is.
            if (!ownedDirectory(directory, uid)) return null;
            if (stat.isDirectory()) {
                if (uid !== null && stat.uid !== uid) return null;
                return branchOf(smallFile(join(dotGit, 'HEAD'), uid, true));
            }
            const link = /^gitdir: (.+?)\r?\n?$/.exec(smallFile(dotGit, uid, false) ?? '');
            if (!link) return null;
            const repository = resolve(directory, link[1]);
            if (!ownedDirectory(repository, uid)) return null;
            return branchOf(smallFile(join(repository, 'HEAD'), uid, true));
        }
        const parent = dirname(directory);
        if (parent === directory) break;
        directory = parent;
    }
    return null;
}

module.exports = {
    gitBranch,
};
