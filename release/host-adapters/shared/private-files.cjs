// The adapters' own files under the data directory, written so that nobody
// else's files are ever touched: the data directory must be one Nimbra
// itself accepts (data-directory.cjs), each folder below it is made without
// following a link and checked after, and each file is opened without
// following a link, created exclusively when new, and written only when it
// is this user's own plain file. Nothing here changes the mode of a file it
// did not just create. CommonJS, so that the adapters load it synchronously
// (require).
'use strict';
const { closeSync, constants, fstatSync, ftruncateSync, lstatSync, mkdirSync, openSync, writeSync } = require('node:fs');
const { join } = require('node:path');

const { NotPrivateError, privateDataDirectory, refuseForeign } = require('./data-directory.cjs');

const { O_APPEND, O_CREAT, O_EXCL, O_NOFOLLOW, O_WRONLY } = constants;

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
