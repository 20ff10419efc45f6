// The data directory of an adapter's run and the check the service makes
// before it touches one: this user's, writable by nobody else, its identity
// files likewise, in a folder nobody else may swap it in. A hook checks it
// before it reads anything of it, the compiled code it keeps included
// (code-cache.cjs): this module is loaded, and checked, before that code is.
'use strict';
const { closeSync, constants, fstatSync, openSync, readFileSync, readSync, realpathSync, statSync } = require('node:fs');
const { dirname, isAbsolute, join } = require('node:path');

const { O_NONBLOCK, O_RDONLY } = constants;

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
    constructor(detail) {
        super(`native_data_directory_not_private: ${detail}`);
        this.code = 'native_data_directory_not_private';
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

// The most bytes of /etc/passwd or /etc/group read, and the most users
// looked through: past either, the accounts are not told.
const accountsLimitBytes = 16 * 1024 * 1024;
const accountsLimitEntries = 100_000;

// The lines of an account file of the system, each as its fields (empty
// lines and comments left out), or null when it cannot be read whole within
// the bound.
function accountEntries(path) {
    let fd;
    try {
        fd = openSync(path, O_RDONLY | O_NONBLOCK);
        if (!fstatSync(fd).isFile()) return null;
        const buffer = Buffer.allocUnsafe(accountsLimitBytes + 1);
        let size = 0;
        for (let n; size <= accountsLimitBytes && (n = readSync(fd, buffer, size, buffer.length - size, null)) > 0;) size += n;
        if (size > accountsLimitBytes) return null;
        return buffer.toString('utf8', 0, size).split('\n').filter((line) => line !== '' && !line.startsWith('#'))
            .map((line) => line.split(':'));
    } catch {
        return null;
    } finally {
        if (fd !== undefined) closeSync(fd);
    }
}

// A numeric id field, or -1.
const idOf = (field) => (/^\d{1,10}$/.test(field) ? Number(field) : -1);

// Whether gid is uid's own private group: uid's primary group, whose entry
// lists no member but uid's own name, and the primary group of no other
// user; false whenever one of those cannot be told. As the service decides
// it, from /etc/passwd and /etc/group.
function privateGroupOf(uid, gid) {
    const users = accountEntries('/etc/passwd');
    if (users === null || users.length > accountsLimitEntries) return false;
    const valid = users.filter((fields) => fields.length >= 7 && idOf(fields[2]) >= 0 && idOf(fields[3]) >= 0);
    const person = valid.find((fields) => idOf(fields[2]) === uid);
    if (person === undefined || idOf(person[3]) !== gid || person[0] === '') return false;
    const group = accountEntries('/etc/group')?.find((fields) => fields.length === 4 && idOf(fields[2]) === gid);
    if (group === undefined) return false;
    if (group[3].split(',').some((member) => member !== '' && member !== person[0])) return false;
    return !valid.some((fields) => idOf(fields[3]) === gid && idOf(fields[2]) !== uid);
}

const mendParent = 'choose a data directory inside a directory of your own with --data-dir';

// The folder that holds the data directory dir: a user who may change it
// can swap the data directory for a look-alike between a check and a write,
// so it must be this user's or root's, and writable by no other user (its
// group only when that is the user's own private group) unless it is sticky
// (as /tmp is). A missing folder passes: nothing is there to read.
function refuseSwappableParent(dir) {
    const parent = dirname(dir);
    const st = statSync(parent, { throwIfNoEntry: false });
    if (st === undefined) return;
    if (st.uid !== me() && st.uid !== 0)
        throw new NotPrivateError(`the data directory ${dir} lies in ${parent}, which belongs to user ${st.uid}, ` +
            `who may put another directory in its place; ${mendParent}`);
    // The accounts are read only for a folder its group may write.
    const sharedGroupWrites = () => (st.mode & 0o020) !== 0 && !privateGroupOf(me(), st.gid);
    if ((st.mode & 0o1000) === 0 && ((st.mode & 0o002) !== 0 || sharedGroupWrites()))
        throw new NotPrivateError(`the data directory ${dir} lies in ${parent}, where other users may put another ` +
            `directory in its place (mode ${octalMode(st.mode)}, no sticky bit); ` +
            `run chmod go-w ${parent} (or chmod +t ${parent}), or ${mendParent}`);
}

// The folder of the data directory as configured and, when a link leads
// elsewhere, the folder of what it leads to.
function refuseSwappable(dataDirectory) {
    refuseSwappableParent(dataDirectory);
    let real;
    try {
        real = realpathSync.native(dataDirectory);
    } catch {
        return;
    }
    if (real !== dataDirectory) refuseSwappableParent(real);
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

module.exports = { NotPrivateError, adapterArguments, checkedArguments, dataDirectoryOf, privateDataDirectory, refuseForeign };
