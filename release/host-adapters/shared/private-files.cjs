// The adapters' own files under the data directory, written so that nobody
// else's files are ever touched: the data directory must be one Nimbra
// itself accepts (this user's, writable by nobody else, its identity files
// likewise), each folder below it is made without following a link and
// checked after, and each file is opened without following a link, created
// exclusively when new, and written only when it is this user's own plain
// file. Nothing here changes the mode of a file it did not just create.
// CommonJS, so that the adapters load it synchronously (require): a hook
// loads it to check the data directory before it speaks to the service's
// socket itself.
'use strict';
const { closeSync, constants, fstatSync, ftruncateSync, lstatSync, mkdirSync, openSync, statSync, writeSync } = require('node:fs');
const { dirname, join } = require('node:path');

const { O_APPEND, O_CREAT, O_EXCL, O_NOFOLLOW, O_WRONLY } = constants;

// The files whose owner and mode the service checks beside the directory.
const identityFiles = ['nimbra-id.json', 'node.json', 'nimbra-id-private-key.pem', 'node-private-key.pem',
    'nimbra-id-public-key.pem', 'node-public-key.pem'];

class NotPrivateError extends Error {
    constructor(detail) {
        super(`native_data_directory_not_private: ${detail}`);
        this.code = 'native_data_directory_not_private';
    }
}

const me = () => process.geteuid();

function refuseForeign(path, st, what) {
    if (st.uid !== me()) throw new NotPrivateError(`${what} ${path} belongs to user ${st.uid}, not to user ${me()}`);
    if ((st.mode & 0o022) !== 0)
        throw new NotPrivateError(`${what} ${path} may be changed by other users (mode ${(st.mode & 0o7777).toString(8)})`);
}

// The folder that holds the data directory: a user who may change it can
// swap the data directory for a look-alike between a check and a write, so
// it must be this user's or root's, and writable by nobody else unless it is
// sticky (as /tmp is).
function refuseSwappable(dataDirectory) {
    const parent = dirname(dataDirectory);
    if (parent === dataDirectory) return;
    const st = statSync(parent);
    if (st.uid !== me() && st.uid !== 0)
        throw new NotPrivateError(`the folder ${parent} that holds the data directory belongs to user ${st.uid}, ` +
            `not to user ${me()} who runs Nimbra, so that user could swap the data directory; ` +
            'choose a data directory in a folder of your own with --data-dir');
    if ((st.mode & 0o022) !== 0 && (st.mode & 0o1000) === 0)
        throw new NotPrivateError(`the folder ${parent} that holds the data directory may be changed by other users ` +
            `(mode ${(st.mode & 0o7777).toString(8).padStart(4, '0')}) and is not sticky, so another user could swap ` +
            `the data directory; run chmod go-w ${parent}, or choose a data directory in a folder of your own with --data-dir`);
}

// The check the service makes before it touches a data directory: null when
// the directory does not exist (nothing is made for it), else the directory;
// throws NotPrivateError for one that another user owns or may change, whose
// identity files are so, or whose parent folder another user may change
// without the sticky bit. What is at a link is what counts, as there.
function privateDataDirectory(dataDirectory) {
    // An absent path gives undefined, without an error to build.
    const st = statSync(dataDirectory, { throwIfNoEntry: false });
    if (st === undefined) return null;
    if (!st.isDirectory()) throw new NotPrivateError(`${dataDirectory} is not a directory`);
    refuseForeign(dataDirectory, st, 'the data directory');
    refuseSwappable(dataDirectory);
    for (const name of identityFiles) {
        const file = statSync(join(dataDirectory, name), { throwIfNoEntry: false });
        if (file !== undefined) refuseForeign(join(dataDirectory, name), file, 'the identity file');
    }
    return dataDirectory;
}

// The folder names below the data directory, each made (mode 0700) when
// missing and then required to be a folder of this user's that nobody else
// may change, never a link: the path of the innermost, or null when the data
// directory does not exist.
function privateFolder(dataDirectory, ...names) {
    let path = privateDataDirectory(dataDirectory);
    if (path === null) return null;
    for (const name of names) {
        path = join(path, name);
        // A folder already there, as almost always, is told without the
        // error a refused mkdir builds.
        let st = lstatSync(path, { throwIfNoEntry: false });
        if (st === undefined) {
            try {
                mkdirSync(path, { mode: 0o700 });
            } catch (error) {
                if (error.code !== 'EEXIST') throw error;
            }
            st = lstatSync(path);
        }
        if (!st.isDirectory()) throw new NotPrivateError(`${path} is not a folder of its own`);
        refuseForeign(path, st, 'the folder');
    }
    return path;
}

// Opens file for writing without following a link: created exclusively
// (mode 0600) when missing, else opened as it is, and refused unless it is
// this user's own plain file with no other name. {fd, created}.
function openPrivateFile(path, { append = false } = {}) {
    let fd;
    let created = false;
    try {
        fd = openSync(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | (append ? O_APPEND : 0), 0o600);
        created = true;
    } catch (error) {
        if (error.code !== 'EEXIST') throw error;
        fd = openSync(path, O_WRONLY | O_NOFOLLOW | (append ? O_APPEND : 0));
    }
    try {
        const st = fstatSync(fd);
        if (!st.isFile() || st.nlink !== 1) throw new NotPrivateError(`${path} is not a plain file of its own`);
        refuseForeign(path, st, 'the file');
    } catch (error) {
        closeSync(fd);
        throw error;
    }
    return { fd, created };
}

// Writes text as the whole content of path, in place.
function writePrivateFile(path, text) {
    const { fd } = openPrivateFile(path);
    try {
        ftruncateSync(fd, 0);
        writeSync(fd, text, 0);
    } finally {
        closeSync(fd);
    }
}

// Appends text to path.
function appendPrivateFile(path, text) {
    const { fd } = openPrivateFile(path, { append: true });
    try {
        writeSync(fd, text);
    } finally {
        closeSync(fd);
    }
}

module.exports = { NotPrivateError, appendPrivateFile, openPrivateFile, privateDataDirectory, privateFolder, writePrivateFile };
