"""The plugin's one connection to Nimbra's trusted host channel, and its log of failures."""

import grp
import json
import os
import pwd
import re
import select
import stat
import subprocess
import time

from .texts import Failure, encode, text

SUSPEND_SECONDS = 30.0  # after a connection stopped answering, hooks skip the channel this long
LINE_BYTES = 8 * 1024 * 1024  # a request line stays well below the channel's 9 MiB
READ_BYTES = 1024 * 1024
LOG_BYTES = 256 * 1024
LOG_REPEAT_SECONDS = 60.0
CODE = re.compile(r"^[a-z0-9_]{1,80}$")
CHILD_CODE = re.compile(rb"code=([a-z0-9_]{1,80})")
IDENTITY_CHANGED = ("local_work_identity_changed", "native_connection_selection_changed",
                    "local_archive_identity_changed")


class Log:
    """Failure codes, one line each, in logs/host-adapter.log of the data directory, rotated to .1
    past 256 KiB. The same code of the same hook is written at most once a minute."""

    def __init__(self, data_directory, name):
        self.data_directory = data_directory
        self.name = name
        self.seen = {}

    def write(self, hook, code):
        if not self.data_directory:
            return
        code = code if CODE.match(code or "") else "internal_error"
        now = time.monotonic()
        if now - self.seen.get((hook, code), -LOG_REPEAT_SECONDS) < LOG_REPEAT_SECONDS:
            return
        self.seen[(hook, code)] = now
        wall = time.time()
        stamp = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(wall)) + ".%03dZ" % (int(wall * 1000) % 1000)
        try:
            directory = private_folder(self.data_directory, "logs")
            if directory is None:
                return
            path = os.path.join(directory, "host-adapter.log")
            try:
                if os.lstat(path).st_size > LOG_BYTES:
                    os.replace(path, path + ".1")
            except FileNotFoundError:
                pass
            fd = open_private_file(path, append=True)
            try:
                os.write(fd, ("%s %s %s %s\n" % (stamp, self.name, hook, code)).encode("ascii"))
            finally:
                os.close(fd)
        except Exception:
            pass


# The files whose owner and mode the service checks beside the data directory.
IDENTITY_FILES = ("nimbra-id.json", "node.json", "nimbra-id-private-key.pem", "node-private-key.pem",
                  "nimbra-id-public-key.pem", "node-public-key.pem")


class NotPrivate(Exception):
    """native_data_directory_not_private: a path another user owns or may change."""

    code = "native_data_directory_not_private"

    def __init__(self, detail):
        super().__init__("%s: %s" % (self.code, detail))


def _refuse_foreign(path, st, what, mend=""):
    """In the service's words; mend: what the person may do about another owner."""
    if st.st_uid != os.geteuid():
        raise NotPrivate("%s %s belongs to user %d, not to user %d who runs Nimbra%s"
                         % (what, path, st.st_uid, os.geteuid(), "; " + mend if mend else ""))
    if st.st_mode & 0o022:
        raise NotPrivate("%s %s may be changed by other users (mode %04o); run chmod go-w %s"
                         % (what, path, st.st_mode & 0o7777, path))


ACCOUNTS_LISTED = 100000  # the most users, and the most groups, the system may list


def _private_group_of(uid, gid):
    """Whether gid is uid's own private group, as the service decides it: uid's primary group, whose
    entries (the account lookup's and every one the system lists, a second line of /etc/group with
    the same gid included) list no member but uid's own name, and the primary group of no other
    user the system lists, which must list uid itself (an account the system does not list leaves
    untold who else has the group). False whenever one of those cannot be told."""
    try:
        person = pwd.getpwuid(uid)
    except (KeyError, OverflowError):
        return False
    if person.pw_gid != gid or not person.pw_name:
        return False
    entries = []
    try:
        entries.append(grp.getgrgid(gid).gr_mem)
    except (KeyError, OverflowError):
        pass
    try:
        groups = grp.getgrall()
        users = pwd.getpwall()
    except OSError:
        return False
    if len(groups) > ACCOUNTS_LISTED or len(users) > ACCOUNTS_LISTED:
        return False
    entries += [group.gr_mem for group in groups if group.gr_gid == gid]
    if not entries or any(member != person.pw_name for members in entries for member in members):
        return False
    listed = False
    for user in users:
        if user.pw_uid == uid:
            listed = listed or (user.pw_name == person.pw_name and user.pw_gid == gid)
        elif user.pw_gid == gid:
            return False
    return listed


MEND_PARENT = "choose a data directory inside a directory of your own with --data-dir"


def _refuse_swappable_folder(directory, folder):
    """A folder above the data directory: one another user may change could have a folder on the
    data directory's way swapped for a look-alike between a check and a write, so it must be this
    user's or root's and writable by no other user (its group only when that is the user's own
    private group) unless it is sticky. A missing folder passes."""
    try:
        st = os.stat(folder)
    except FileNotFoundError:
        return
    me = os.geteuid()
    if st.st_uid not in (me, 0):
        raise NotPrivate("the data directory %s lies in %s, which belongs to user %d, who may put another "
                         "directory in its place; %s" % (directory, folder, st.st_uid, MEND_PARENT))
    if st.st_mode & stat.S_ISVTX:
        return
    if st.st_mode & stat.S_IWOTH or (st.st_mode & stat.S_IWGRP and not _private_group_of(me, st.st_gid)):
        raise NotPrivate("the data directory %s lies in %s, where other users may put another directory in its "
                         "place (mode %04o, no sticky bit); run chmod go-w %s (or chmod +t %s), or %s"
                         % (directory, folder, st.st_mode & 0o7777, folder, folder, MEND_PARENT))


def _refuse_swappable_ancestors(path):
    """Every folder above path, up to the root."""
    folder = os.path.dirname(path)
    while True:
        _refuse_swappable_folder(path, folder)
        if folder in ("/", ""):
            return
        folder = os.path.dirname(folder)


def _refuse_foreign_links(path):
    """Walks path as the system resolves it and refuses a link on the way that another user than this
    one or root owns (that user may point it elsewhere at any moment), or that lies in a folder others
    may change. Stops where the path does not exist yet."""
    left = [name for name in path.split("/") if name not in ("", ".")][::-1]
    at, links, me = "/", 0, os.geteuid()
    while left:
        name = left.pop()
        if name == "..":
            at = os.path.dirname(at)
            continue
        step = os.path.join(at, name)
        try:
            st = os.lstat(step)
        except FileNotFoundError:
            return
        if not stat.S_ISLNK(st.st_mode):
            at = step
            continue
        if st.st_uid not in (me, 0):
            raise NotPrivate("the data directory %s is reached through the link %s, which belongs to user %d, who "
                             "may point it elsewhere; %s" % (path, step, st.st_uid, MEND_PARENT))
        _refuse_swappable_folder(path, at)
        links += 1
        if links > 40:
            raise NotPrivate("the data directory %s is reached through more than 40 links; %s" % (path, MEND_PARENT))
        target = os.readlink(step)
        left.extend([part for part in target.split("/") if part not in ("", ".")][::-1])
        if target.startswith("/"):
            at = "/"


def _refuse_swappable(data_directory):
    """The folders above the data directory as configured and, when a link leads elsewhere, above
    what it leads to (realpath resolves the part that exists, as the service does), and every link on
    its way."""
    _refuse_swappable_ancestors(data_directory)
    _refuse_foreign_links(data_directory)
    real = os.path.realpath(data_directory)
    if real != data_directory:
        _refuse_swappable_ancestors(real)


def private_data_directory(data_directory):
    """The service's own check of a data directory: None when it does not exist (nothing is made
    for it), else the directory; NotPrivate for one that another user owns or may change, whose
    identity files are so, or one of whose folders above another user may change without the sticky
    bit.
    What is at a link is what counts, as there."""
    try:
        st = os.stat(data_directory)
    except FileNotFoundError:
        return None
    _refuse_swappable(data_directory)
    if not stat.S_ISDIR(st.st_mode):
        raise NotPrivate("%s is not a directory" % data_directory)
    _refuse_foreign(data_directory, st, "the data directory",
                    "choose a data directory of your own with --data-dir (Nimbra creates it with mode 0700)")
    for name in IDENTITY_FILES:
        path = os.path.join(data_directory, name)
        try:
            _refuse_foreign(path, os.stat(path), "the identity file",
                            "remove it, or restore the data directory from your own copy")
        except FileNotFoundError:
            pass
    return data_directory


def private_folder(data_directory, *names):
    """The folders names below the data directory, each made (0700) when missing and then required
    to be a folder of this user's that nobody else may change, never a link: the innermost path,
    or None when the data directory does not exist."""
    path = private_data_directory(data_directory)
    if path is None:
        return None
    for name in names:
        path = os.path.join(path, name)
        try:
            os.mkdir(path, 0o700)
        except FileExistsError:
            pass
        st = os.lstat(path)
        if not stat.S_ISDIR(st.st_mode):
            raise NotPrivate("%s is not a folder of its own" % path)
        _refuse_foreign(path, st, "the folder")
    return path


def open_private_file(path, append=False):
    """A descriptor for writing path without following a link: created exclusively (0600) when
    missing, else opened as it is, and refused unless it is this user's own plain file with no
    other name. Its mode is never changed."""
    flags = os.O_WRONLY | os.O_NOFOLLOW | os.O_CLOEXEC | (os.O_APPEND if append else 0)
    try:
        fd = os.open(path, flags | os.O_CREAT | os.O_EXCL, 0o600)
    except FileExistsError:
        fd = os.open(path, flags)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode) or st.st_nlink != 1:
            raise NotPrivate("%s is not a plain file of its own" % path)
        _refuse_foreign(path, st, "the file")
    except BaseException:
        os.close(fd)
        raise
    return fd


class Channel:
    """One child `nimbra integration-host` (or `host --config`) kept open for the process and
    spoken to one request at a time; every wait ends at the caller's deadline. A child that
    stopped answering is killed, and the channel is left alone for a while after it."""

    def __init__(self, argv):
        self.argv = argv
        self.child = None
        self.out = b""
        self.err = b""
        self.err_open = False
        self.next_id = 0
        self.suspended_until = 0.0
        self.identity = None

    def alive(self):
        return self.child is not None and self.child.poll() is None

    def forget(self):
        """After a fork: the child belongs to the parent process."""
        self.child = None

    def close(self, graceful=False):
        """Ends the child: graceful gives it the end of its input and a second to go first."""
        child, self.child = self.child, None
        if child is None:
            return
        try:
            if graceful:
                child.stdin.close()
                child.wait(timeout=1)
        except Exception:
            pass
        try:
            if child.poll() is None:
                child.kill()
            child.wait(timeout=1)
        except Exception:
            pass
        for stream in (child.stdin, child.stdout, child.stderr):
            try:
                stream.close()
            except Exception:
                pass

    def _start(self):
        try:
            self.child = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=subprocess.PIPE, close_fds=True, start_new_session=True)
        except OSError:
            raise Failure("host_executable_unavailable") from None
        for stream in (self.child.stdin, self.child.stdout, self.child.stderr):
            os.set_blocking(stream.fileno(), False)
        self.out, self.err, self.err_open, self.identity = b"", b"", True, None

    def _ended(self):
        """The child is gone: its code (from its error line, such as the service's pause) or its exit status."""
        child = self.child
        try:
            child.wait(timeout=1)
            self.err += child.stderr.read() or b""
        except Exception:
            pass
        found = CHILD_CODE.findall(self.err)
        status = child.returncode
        self.close()
        return Failure(found[-1].decode("ascii") if found else "host_channel_exit_%s" % status)

    def _gave_up(self):
        self.close()
        self.suspended_until = time.monotonic() + SUSPEND_SECONDS
        return Failure("host_channel_timeout")

    def _pump(self, deadline, pending):
        """Waits once for the child: writes what is pending, reads what it says; returns the unwritten rest."""
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise self._gave_up()
        child = self.child
        streams = [child.stdout, child.stderr] if self.err_open else [child.stdout]
        readable, writable, _ = select.select(streams, [child.stdin] if pending else [], [], remaining)
        if writable:
            try:
                pending = pending[os.write(child.stdin.fileno(), pending[:65536]):]
            except BlockingIOError:
                pass
            except OSError:
                raise self._ended() from None
        for stream in readable:
            try:
                chunk = os.read(stream.fileno(), READ_BYTES)
            except BlockingIOError:
                continue
            if not chunk and stream is child.stdout:
                raise self._ended()
            if not chunk:
                self.err_open = False
            elif stream is child.stdout:
                self.out += chunk
            else:
                self.err = (self.err + chunk)[-8192:]
        return pending

    def call(self, method, params, deadline):
        """The result of one request, or Failure with the service's error code or the channel's own."""
        try:
            line = encode({"id": str(self.next_id + 1), "method": method, "params": params}) + b"\n"
        except Failure as failure:
            raise Failure(failure.code, answered=True) from None
        if len(line) > LINE_BYTES:
            raise Failure("host_request_too_large", answered=True)
        if time.monotonic() < self.suspended_until:
            raise Failure("host_channel_suspended")
        if self.child is not None and self.child.poll() is not None:
            self.close()  # it ended while idle; a new one may well work
        if self.child is None:
            self._start()
        self.next_id += 1
        pending = line
        while pending or b"\n" not in self.out:
            pending = self._pump(deadline, pending)
        reply, self.out = self.out.split(b"\n", 1)
        try:
            answer = json.loads(reply)
        except ValueError:
            answer = None
        error = answer.get("error") if isinstance(answer, dict) else None
        ours = isinstance(answer, dict) and (answer.get("id") == str(self.next_id) or
                                             (isinstance(error, dict) and answer.get("id") == ""))
        if not ours:
            self.close()
            raise Failure("host_reply_invalid")
        if isinstance(error, dict):
            code = text(error.get("code"))
            if code in IDENTITY_CHANGED:
                self.identity = None
            # An error of the request's own id is the service's answer to it, unless it says that the
            # service went away; one without an id is the channel's own failure.
            answered = answer.get("id") == str(self.next_id) and not code.startswith("native_service_")
            raise Failure(code or "internal_error", answered=answered)
        return answer.get("result")

    def owner(self, deadline):
        """The identity number the data directory belongs to; Failure when it has none."""
        if not self.identity or not self.alive():
            found = self.call("history.identity", {}, deadline)
            self.identity = text(found.get("id")) if isinstance(found, dict) else ""
        if not self.identity:
            raise Failure("local_work_identity_required")
        return self.identity
