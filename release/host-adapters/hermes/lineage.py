"""Hermes's own link from a session that context compression started to the session it continues.

Hermes's default compression ends the running session (end_reason "compression") and goes on under a
new session id in the middle of the turn; the new session's row in Hermes's session store (state.db of
the Hermes home) names the ended one as its parent_session_id. Following that link while the parent
ended by compression gives the session a whole conversation is recorded under.

Not every child of a compression-ended session continues it. Hermes's own rule (hermes_state_common.py,
`_non_continuation_child_sql`, Hermes Agent 0.21.3) rejects a child whose model_config marks it as
branched, delegated or reset from that very parent (`_branched_from`, `_delegate_from`, `_reset_from`
naming the parent's id: a continuation inherits its parent's model_config as it is, so a marker naming
another session is inherited, not a fork of its own) and every session whose source is "tool". Such a
session, like the child of a parent that ended otherwise, is work of its own.
"""

import os
import sqlite3
import threading
import time
import urllib.parse

from .texts import Failure, units

LINK_HOPS = 10_000  # compressions followed back at most: a chain that loops ends there
OPEN_SECONDS = 1.0  # the longest wait on a locked session store


def hermes_state_database():
    """Hermes's session store: state.db in the Hermes home, HERMES_HOME (the profile's home, which
    Hermes sets before it loads plugins) or ~/.hermes."""
    home = os.environ.get("HERMES_HOME") or os.path.join(os.path.expanduser("~"), ".hermes")
    return os.path.join(home, "state.db")


FORK_MARKERS = ("_branched_from", "_delegate_from", "_reset_from")


def _continuation_sql(columns):
    """The clauses of Hermes's rule on the step from child to parent; a store from before a column
    existed holds no value in it. model_config that is not JSON marks nothing, as in Hermes."""
    clauses = ""
    if "model_config" in columns:
        config = "(CASE WHEN json_valid(child.model_config) THEN child.model_config ELSE json_object() END)"
        clauses += "".join(" AND COALESCE(json_extract(%s, '$.%s'), '') != parent.id" % (config, marker)
                           for marker in FORK_MARKERS)
    if "source" in columns:
        clauses += " AND COALESCE(child.source, '') != 'tool'"
    return clauses


class Lineage:
    """The recorded session of each Hermes session id, looked up once per id in Hermes's session store
    (read only) and remembered; a session whose row is not (yet) in the store is asked again."""

    def __init__(self, path, kept):
        self.path = path
        self.kept = kept
        self.roots = {}
        self.lock = threading.Lock()  # the hooks of parallel tool calls look up at once

    def forked(self):
        self.lock = threading.Lock()

    def recorded(self, session, deadline):
        with self.lock:
            found = self.roots.get(session)
        if found is not None:
            return found
        found, known = self._follow(session, deadline)
        if known:
            with self.lock:
                self.roots.pop(session, None)
                self.roots[session] = found
                while len(self.roots) > self.kept:
                    self.roots.pop(next(iter(self.roots)))
        return found

    def _follow(self, session, deadline):
        """(the session at the start of the compression chain, whether the store knows the session)."""
        if not os.path.isfile(self.path):
            return session, False  # no session store (yet): no compression has moved the session
        try:
            store = sqlite3.connect("file:%s?mode=ro" % urllib.parse.quote(self.path), uri=True,
                                    timeout=max(0.0, min(OPEN_SECONDS, deadline - time.monotonic())))
        except (sqlite3.Error, ValueError):
            raise Failure("hermes_session_store_unavailable") from None
        try:
            if store.execute("SELECT 1 FROM sessions WHERE id = ?", (session,)).fetchone() is None:
                return session, False
            columns = {row[1] for row in store.execute("PRAGMA table_info(sessions)")}
            row = store.execute(
                "WITH RECURSIVE chain(id, hops) AS (SELECT ?, 0 UNION ALL"
                " SELECT parent.id, chain.hops + 1 FROM chain JOIN sessions AS child ON child.id = chain.id"
                " JOIN sessions AS parent ON parent.id = child.parent_session_id"
                " WHERE parent.ended_at IS NOT NULL AND parent.end_reason = 'compression' AND chain.hops < ?"
                + _continuation_sql(columns) + ")"
                " SELECT id FROM chain ORDER BY hops DESC LIMIT 1", (session, LINK_HOPS)).fetchone()
            found = row[0] if row else None
            return (found if isinstance(found, str) and 0 < units(found) <= 512 else session), True
        except (sqlite3.Error, UnicodeError, ValueError):
            raise Failure("hermes_session_store_unavailable") from None
        finally:
            store.close()
