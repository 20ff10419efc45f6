"""Hermes's own link from a session that context compression started to the session it continues.

Hermes's default compression ends the running session (end_reason "compression") and goes on under a
new session id in the middle of the turn; the new session's row in Hermes's session store (state.db of
the Hermes home) names the ended one as its parent_session_id. Following that link while the parent
ended by compression gives the session a whole conversation is recorded under. A parent that ended
otherwise (a delegated task's parent, a branch) is not followed: that session is work of its own.
"""

import os
import sqlite3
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


class Lineage:
    """The recorded session of each Hermes session id, looked up once per id in Hermes's session store
    (read only) and remembered; a session whose row is not (yet) in the store is asked again."""

    def __init__(self, path, kept):
        self.path = path
        self.kept = kept
        self.roots = {}

    def recorded(self, session, deadline):
        found = self.roots.get(session)
        if found is not None:
            return found
        found, known = self._follow(session, deadline)
        if known:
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
            row = store.execute(
                "WITH RECURSIVE chain(id, hops) AS (SELECT ?, 0 UNION ALL"
                " SELECT parent.id, chain.hops + 1 FROM chain JOIN sessions AS child ON child.id = chain.id"
                " JOIN sessions AS parent ON parent.id = child.parent_session_id"
                " WHERE parent.ended_at IS NOT NULL AND parent.end_reason = 'compression' AND chain.hops < ?)"
                " SELECT id FROM chain ORDER BY hops DESC LIMIT 1", (session, LINK_HOPS)).fetchone()
            found = row[0] if row else None
            return (found if isinstance(found, str) and 0 < units(found) <= 512 else session), True
        except (sqlite3.Error, UnicodeError, ValueError):
            raise Failure("hermes_session_store_unavailable") from None
        finally:
            store.close()
