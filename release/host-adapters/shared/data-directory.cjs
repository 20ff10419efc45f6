// The data directory of an adapter's run and the check the service makes
// before it touches one: this user's, writable by nobody else, its identity
// files likewise, below folders nobody else may swap it in. A hook checks it
// before it reads anything of it, the compiled code it keeps included
// (code-cache.cjs): this module is loaded, and checked, before that code is.
'use strict';
const { closeSync, constants, fstatSync, lstatSync, openSync, readFileSync, readlinkSync, readSync, realpathSync, statSync } = require('node:fs');
const { dirname, isAbsolute, join } = require('node:path');

const { O_NOFOLLOW, O_NONBLOCK, O_RDONLY } = constants;

// The data directory an adapter writes its log and reading positions into:
// the one given, or the one the configuration file names.
function dataDirectoryOf(target) {
    if (!target) return null;
    if (target.dataDirectory) return target.dataDirectory;
    try {
        const document = JSON.parse(readFileSync(target.config, 'utf8'));
        return typeof document?.dataDirectory === 'string' && isAbsolute(document.dataDirectory)
            ? document.dataDirectory
            : null;
    } catch {
        return null;
    }
}

// The adapter's arguments, exactly as the installation writes them:
// --executable, then --config or --data-dir, each with an absolute path.
// Anything else gives null.
function adapterArguments(argv) {
    if (argv.length !== 4 || argv[0] !== '--executable') return null;
    const [, executable, kind, path] = argv;
    if (kind !== '--config' && kind !== '--data-dir') return null;
    if (!isAbsolute(executable) || !isAbsolute(path)) return null;
    return kind === '--config' ? { executable, config: path } : { executable, dataDirectory: path };
}

// The files whose owner and mode the service checks beside the directory.
const identityFiles = ['nimbra-id.json', 'node.json', 'nimbra-id-private-key.pem', 'node-private-key.pem',
    'nimbra-id-public-key.pem', 'node-public-key.pem'];

class NotPrivateError extends Error {
    constructor(detail, code = 'native_data_directory_not_private') {
        super(`${code}: ${detail}`);
        this.code = code;
    }
}

const me = () => process.geteuid();

const octalMode = (mode) => (mode & 0o7777).toString(8).padStart(4, '0');

// In the service's words; mend: what the person may do about another owner.
function refuseForeign(path, st, what, mend = '') {
    if (st.uid !== me())
        throw new NotPrivateError(`${what} ${path} belongs to user ${st.uid}, not to user ${me()} who runs Nimbra${mend && `; ${mend}`}`);
    if ((st.mode & 0o022) !== 0)
        throw new NotPrivateError(`${what} ${path} may be changed by other users (mode ${octalMode(st.mode)}); run chmod go-w ${path}`);
}

// The verdict the service keeps in the data directory on a folder above it
// that its group may write: the hooks cannot ask the system's account lookup
// whether that group is the person's own, so they take the service's word,
// while it holds (see keptVerdict).
const verdictFile = '.nimbra-private-group.json';
const verdictLimitBytes = 4096;
const verdictTrustMs = 24 * 3600 * 1000;

// The identity of an account file as the service notes it with its
// verdict (inode, size, modification and change times in nanoseconds), "-"
// for one that cannot be examined.
function accountFileIdentity(path) {
    try {
        const st = statSync(path, { bigint: true, throwIfNoEntry: false });
        return st === undefined ? '-' : `${st.ino}:${st.size}:${st.mtimeNs}:${st.ctimeNs}`;
    } catch {
        return '-';
    }
}
const accountFilesIdentity = () => `${accountFileIdentity('/etc/passwd')} ${accountFileIdentity('/etc/group')}`;

// The group the service found to be this user's own private group, kept in
// dataDirectory, or -1: the file must be this user's own plain file with no
// other name that nobody else may change, of at most 4 KiB (opened without
// following a link and without waiting on it), name this user, and have
// been made with the account files as they are now, within the day.
function keptVerdict(dataDirectory) {
    let fd;
    try {
        fd = openSync(join(dataDirectory, verdictFile), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        const st = fstatSync(fd);
        if (!st.isFile() || st.uid !== me() || (st.mode & 0o022) !== 0 || st.nlink !== 1 || st.size > verdictLimitBytes)
            return -1;
        const bytes = Buffer.allocUnsafe(verdictLimitBytes + 1);
        let size = 0;
        for (let n; size < bytes.length && (n = readSync(fd, bytes, size, bytes.length - size, size)) > 0;) size += n;
        if (size > verdictLimitBytes) return -1;
        const verdict = JSON.parse(bytes.toString('utf8', 0, size));
        const age = Date.now() - verdict?.written;
        if (verdict?.version !== 1 || verdict.uid !== me() || !Number.isSafeInteger(verdict.gid) ||
            typeof verdict.accounts !== 'string' || !(age >= -60_000 && age < verdictTrustMs) ||
            verdict.accounts !== accountFilesIdentity())
            return -1;
        return verdict.gid;
    } catch {
        return -1;
    } finally {
        if (fd !== undefined) closeSync(fd);
    }
}

const mendParent = 'choose a data directory inside a directory of your own with --data-dir';

// A kind of place in the words its refusals use: what, and mend, what the
// person may do about a folder above it or a link on its way.
const dataDirectoryPlace = { what: 'the data directory', mend: mendParent };

// A folder above the place at path: a user who may change it can swap a
// folder on the place's way (or the place itself) for a look-alike between a
// check and a write, so it must be this user's or root's, and writable by no
// other user (its group only when that is the user's own private group, by
// the service's kept verdict: group) unless it is sticky (as /tmp is). A
// missing folder passes: nothing is there to read.
function refuseSwappableFolder(path, folder, group, place) {
    const st = statSync(folder, { throwIfNoEntry: false });
    if (st === undefined) return;
    if (st.uid !== me() && st.uid !== 0)
        throw new NotPrivateError(`${place.what} ${path} lies in ${folder}, which belongs to user ${st.uid}, ` +
            `who may put another directory in its place; ${place.mend}`, place.code);
    if ((st.mode & 0o1000) === 0 && ((st.mode & 0o002) !== 0 || ((st.mode & 0o020) !== 0 && group() !== st.gid)))
        throw new NotPrivateError(`${place.what} ${path} lies in ${folder}, where other users may put another ` +
            `directory in its place (mode ${octalMode(st.mode)}, no sticky bit); ` +
            `run chmod go-w ${folder} (or chmod +t ${folder}), or ${place.mend}`, place.code);
}

// Every folder above path, up to the root.
function refuseSwappableAncestors(path, group, place) {
    for (let folder = dirname(path); ; folder = dirname(folder)) {
        refuseSwappableFolder(path, folder, group, place);
        if (folder === '/' || folder === '.') return;
    }
}

// Walks path as the system resolves it and refuses a link on the way that
// another user than this one or root owns (that user may point it elsewhere
// at any moment), or that lies in a folder others may change. Stops where
// the path does not exist yet.
function refuseForeignLinks(path, group, place) {
    const left = path.split('/').filter((name) => name !== '' && name !== '.').reverse();
    let at = '/';
    for (let links = 0; left.length > 0;) {
        const name = left.pop();
        if (name === '..') {
            at = dirname(at);
            continue;
        }
        const next = join(at, name);
        const st = lstatSync(next, { throwIfNoEntry: false });
        if (st === undefined) return;
        if (!st.isSymbolicLink()) {
            at = next;
            continue;
        }
        if (st.uid !== me() && st.uid !== 0)
            throw new NotPrivateError(`${place.what} ${path} is reached through the link ${next}, which belongs to ` +
                `user ${st.uid}, who may point it elsewhere; ${place.mend}`, place.code);
        refuseSwappableFolder(path, at, group, place);
        if (++links > 40) throw new NotPrivateError(`${place.what} ${path} is reached through more than 40 links; ${place.mend}`, place.code);
        const target = readlinkSync(next);
        left.push(...target.split('/').filter((part) => part !== '' && part !== '.').reverse());
        if (target.startsWith('/')) at = '/';
    }
}

// path with the links of its longest existing part resolved: where a
// directory not made yet will be; null when it cannot be told.
function resolvedPath(path) {
    let rest = '';
    for (let at = path; ; at = dirname(at)) {
        try {
            const real = realpathSync.native(at);
            return real === '/' && rest !== '' ? rest : real + rest;
        } catch (error) {
            if (error.code !== 'ENOENT' || at === '/' || at === '.') return null;
            rest = at.slice(at.lastIndexOf('/')) + rest;
        }
    }
}

// The rule of every place where Nimbra keeps code, sockets or data: the
// folders above it as configured and, when a link leads elsewhere, above
// what it leads to, and every link on its way. group() gives the group the
// service found to be the person's own (-1 for none); it is asked only for a
// folder its group may write. Throws NotPrivateError (place.code, else the
// data directory's) naming the place and the fix.
function refusePlace(path, place, group = () => -1) {
    refuseSwappableAncestors(path, group, place);
    refuseForeignLinks(path, group, place);
    const real = resolvedPath(path);
    if (real !== null && real !== path) refuseSwappableAncestors(real, group, place);
}

// The folders above the data directory and the links on its way; the kept
// verdict is read only for a folder its group may write, once.
function refuseSwappable(dataDirectory) {
    let kept;
    refusePlace(dataDirectory, dataDirectoryPlace, () => (kept ??= keptVerdict(dataDirectory)));
}

// The check the service makes before it touches a data directory: null when
// the directory does not exist (nothing is made for it), else the directory;
// throws NotPrivateError for one that another user owns or may change, whose
// identity files are so, or one of whose folders above another user may
// change without the sticky bit. What is at a link is what counts, as there.
function privateDataDirectory(dataDirectory) {
    // An absent path gives undefined, without an error to build.
    const st = statSync(dataDirectory, { throwIfNoEntry: false });
    if (st === undefined) return null;
    refuseSwappable(dataDirectory);
    if (!st.isDirectory()) throw new NotPrivateError(`${dataDirectory} is not a directory`);
    refuseForeign(dataDirectory, st, 'the data directory',
        'choose a data directory of your own with --data-dir (Nimbra creates it with mode 0700)');
    for (const name of identityFiles) {
        const file = statSync(join(dataDirectory, name), { throwIfNoEntry: false });
        if (file !== undefined)
            refuseForeign(join(dataDirectory, name), file, 'the identity file', 'remove it, or restore the data directory from your own copy');
    }
    return dataDirectory;
}

// The run's arguments and its data directory, checked: {target, dataDirectory,
// refused}, refused being true for a data directory that is missing or that
// the service would refuse (nothing of it is read then). target and
// dataDirectory are null for other arguments.
function checkedArguments(argv) {
    const target = adapterArguments(argv);
    const dataDirectory = dataDirectoryOf(target);
    let refused = false;
    if (dataDirectory !== null) {
        try {
            refused = privateDataDirectory(dataDirectory) === null;
        } catch {
            refused = true;
        }
    }
    return { target, dataDirectory, refused };
}

module.exports = {
    NotPrivateError, adapterArguments, checkedArguments, dataDirectoryOf, keptPrivateGroup: keptVerdict, privateDataDirectory, refuseForeign,
    refusePlace,
};
