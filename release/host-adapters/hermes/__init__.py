"""Hermes Agent plugin "nimbra-work": records what happens in Hermes sessions in Nimbra's local
work history, and the messages of sessions the person chose to archive, over one host-channel
connection per Hermes process (channel.py).

Hooks never break or block Hermes: each returns None within its bound, prints nothing and raises
nothing; failures go, as codes without content, to logs/host-adapter.log of the data directory. What a
hook reports is delivered in the order the hooks were called, by one thread of the process
(delivery.py); what the service does not take in time is queued for it with `nimbra ingress`, and
tool calls Hermes runs in parallel are each recorded once, however long they wait for one another.
"""

import atexit
import functools
import json
import os
import platform
import sys
import threading
import time

from .channel import READ_BYTES, Channel, Log
from .delivery import DRAIN_SECONDS, Deliverer, Ingress, Report
from .lineage import Lineage, hermes_state_database
from .texts import WALK_ITEMS, Failure, brief, content, cut, digest, encode, message_text, source_id, text, units

HOST = "hermes"
PLUGIN = "nimbra-work"
HOOKS = ("on_session_start", "pre_llm_call", "post_tool_call", "post_llm_call", "on_session_end",
         "on_session_finalize")
HOOK_SECONDS = 5.0  # the longest a hook holds up Hermes; what is not delivered by then is delivered later
ARCHIVE_MARGIN = 1.0  # archive capture stops while this much of the budget is left
TITLE_UNITS = 180
PROMPT_TITLE_UNITS = 80
SUMMARY_UNITS = 1000
DETAILS_BYTES = 12 * 1024  # the service allows 16 KiB after redaction, whose markers may be longer
SESSIONS_KEPT = 512
ARCHIVED_KEPT = 100_000  # message fingerprints remembered per session before the memory starts again
IDENTITY_ENDS = 2048  # code points of each end of a message's text that its identity reads


def _session(kwargs):
    session = text(kwargs.get("session_id")) or text(kwargs.get("task_id"))
    return session if 0 < units(session) <= 512 else ""


@functools.lru_cache(maxsize=1)
def _host_version():
    try:
        from importlib import metadata

        return metadata.version("hermes-agent")
    except Exception:
        return ""


def _facts(model):
    facts = {"host": HOST, "hostVersion": _host_version(), "platform": sys.platform, "architecture": platform.machine(),
             "runtime": "python", "runtimeVersion": platform.python_version(), "selectedModel": model}
    return {key: value for key, value in facts.items() if isinstance(value, str) and value}


def _tool_outcome(kwargs):
    """(failed, error text) of a tool call: Hermes's error fields, else an "error" in its JSON result."""
    error = text(kwargs.get("error_message")) or text(kwargs.get("error_type"))
    if error:
        return True, error
    result = kwargs.get("result")
    if isinstance(result, str) and result.lstrip().startswith("{") and len(result) <= READ_BYTES:
        try:
            parsed = json.loads(result)
        except (ValueError, RecursionError):
            parsed = None
        if isinstance(parsed, dict) and parsed.get("error"):
            found = parsed["error"]
            return True, found if isinstance(found, str) else brief(found, SUMMARY_UNITS)
    return False, ""


def _archived(message):
    """The archive's form of one conversation message: its role and text, with its tool references;
    attachments are named, their data stays in Hermes."""
    if not isinstance(message, dict):
        return None
    words, _ = message_text(message.get("content"))
    out = {"role": text(message.get("role")), "text": words}
    if isinstance(message.get("content"), list):
        out["parts"] = [{"type": text(part.get("type"))} for part in message["content"][:WALK_ITEMS]
                        if isinstance(part, dict) and part.get("type") != "text"]
    calls = message.get("tool_calls")
    if isinstance(calls, list):
        functions = [(call.get("id"), call.get("function")) for call in calls[:WALK_ITEMS] if isinstance(call, dict)]
        out["toolCalls"] = [{"id": text(ident), "name": text(function.get("name")),
                             "arguments": text(function.get("arguments"))}
                            for ident, function in functions if isinstance(function, dict)]
    for key, name in (("tool_call_id", "toolCallId"), ("name", "name")):
        if text(message.get(key)):
            out[name] = message[key]
    return out


def _identity(message):
    """What a message is, in bounded form: its role, names and tool-call ids, and its text's length
    and ends. Positions are not part of it: compaction moves messages and drops earlier ones."""
    words, _ = message_text(message.get("content"))
    calls = message.get("tool_calls")
    named = []
    if isinstance(calls, list):
        for call in calls[:WALK_ITEMS]:
            function = call.get("function") if isinstance(call, dict) else None
            arguments = text(function.get("arguments")) if isinstance(function, dict) else ""
            named.append("%s\0%s\0%d\0%s" % (text(call.get("id")) if isinstance(call, dict) else "",
                                              text(function.get("name")) if isinstance(function, dict) else "",
                                              len(arguments), arguments[:IDENTITY_ENDS]))
    return digest(text(message.get("role")), text(message.get("tool_call_id")), text(message.get("name")),
                  str(len(words)), words[:IDENTITY_ENDS], words[-IDENTITY_ENDS:], "\1".join(named))


def _message_ids(history):
    """(message, archive message id, fingerprint) of each message of a conversation, in its order.
    A message keeps Hermes's own durable id (message_uid) when it has one; otherwise its id is its
    identity and how many equal messages precede it. The fingerprint also changes with the message."""
    seen = {}
    for message in history:
        if not isinstance(message, dict):
            continue
        identity = _identity(message)
        uid = message.get("message_uid")
        if isinstance(uid, str) and 0 < units(uid) <= 400:
            ident = "uid:" + uid
        else:
            count = seen.get(identity, 0)
            seen[identity] = count + 1
            ident = "msg:%s.%d" % (identity[:32], count)
        yield message, ident, ident + "/" + identity


class _Adapter:
    """Hermes's hooks mapped onto reports of the work history. A hook builds its report in Hermes's
    thread and hands it to the process's delivery thread (delivery.py), which sends the reports one
    at a time, in their order, over the host channel, or queues what the service does not take."""

    def __init__(self, channel, ingress, log):
        self.channel = channel
        self.ingress = ingress
        self.log = log
        self.state = threading.Lock()  # held only to read or change the turns
        self.turns = {}  # session id -> the key of its current turn
        # Touched by the delivery thread alone:
        self.sessions = {}  # session id -> {"begun": capture begun, "model": the model last reported}
        self.archived = {}  # session id -> fingerprints of the messages the archive holds as they are
        self.drain = False  # observations were queued: the queue is replayed before the next report
        self.lineage = Lineage(hermes_state_database(), SESSIONS_KEPT)
        self.delivery = Deliverer(self._live, self._queued, log)

    def forked(self):
        self.state = threading.Lock()
        self.lineage.forked()
        self.channel.forget()
        self.delivery.forked()

    def close(self):
        """At Hermes's exit: what is still to be delivered is delivered or queued (bounded), then the
        connection ends."""
        if not self.delivery.flush():
            self.ingress.stop()
        self.channel.close(True)

    def _run(self, hook, session, make):
        """Hands the report make(recorded session) builds to the delivery thread and waits for it
        within the hook's bound: the recorded session is the one a compression continued session
        goes back to (lineage.py)."""
        deadline = time.monotonic() + HOOK_SECONDS
        try:
            try:
                recorded = self.lineage.recorded(session, deadline)
            except Failure as failure:
                self.log.write(hook, failure.code)
                recorded = session
            report = make(recorded)
            if report is not None:
                self.delivery.submit(report, deadline)
        except Failure as failure:
            self.log.write(hook, failure.code)
        except Exception:
            self.log.write(hook, "internal_error")

    @staticmethod
    def _remember(table, session, value):
        table.pop(session, None)
        table[session] = value
        while len(table) > SESSIONS_KEPT:
            table.pop(next(iter(table)))

    def _session_state(self, session):
        state = self.sessions.get(session)
        if state is None:
            state = {"begun": False, "model": ""}
            self._remember(self.sessions, session, state)
        return state

    # -- the two roads of a report (the delivery thread) --

    def _live(self, report, deadline):
        """Sends the report over the channel. An observation the service refuses is logged and left;
        a channel that fails raises, with the observations not yet sent left in the report."""
        if self.drain:
            try:
                self.channel.call("history.drainIngress", {}, max(deadline, time.monotonic() + DRAIN_SECONDS))
            except Failure as failure:
                if not failure.answered:
                    raise
                self.log.write(report.hook, failure.code)
            self.drain = False
        if report.model is not None:  # the capture begins once per process, the session's end aside
            state = self._session_state(report.session)
            if not state["begun"]:
                self.channel.call("history.beginCapture", {"host": HOST, "sessionId": report.session}, deadline)
                state["begun"] = True
            if report.model and report.model != state["model"]:
                facts = _facts(report.model)
                self.channel.call("history.observeEnvironment", {"host": HOST, "sessionId": report.session,
                                                                 "facts": facts}, deadline)
                state["model"] = report.model
        while report.observations:
            try:
                self.channel.call("history.observe", report.observations[0], deadline)
            except Failure as failure:
                if not failure.answered:
                    raise
                self.log.write(report.hook, failure.code)  # this observation can never be recorded
            report.observations.pop(0)
        if report.history:
            self._archive(report.session, report.history, time.monotonic() + HOOK_SECONDS)
        self._settle(report)

    def _queued(self, report):
        """Hands the observations the channel did not take to the ingress queue; the environment of
        a model not reported yet travels with the first of them. The archive waits for the next
        answer that reaches the service (it sends what the archive does not hold)."""
        observations = report.observations
        if observations:
            state = self._session_state(report.session)
            if report.model and report.model != state["model"]:
                observations[0] = dict(observations[0], environment=_facts(report.model))
            if self.delivery.queue_all(self.ingress, report.hook, observations):
                self.drain = True
                if observations[0].get("environment"):
                    state["model"] = report.model
        self._settle(report)

    def _settle(self, report):
        if report.finish:
            for table in (self.sessions, self.archived):
                table.pop(report.session, None)

    @staticmethod
    def _observation(session, ident, kind, source, title="", body=None, details=None):
        observation = {"host": HOST, "sessionId": session, "sourceId": ident, "kind": kind}
        if title:
            observation["title"] = cut(title, TITLE_UNITS)
        observation["source"] = source
        if body is not None:
            observation["content"] = body
        if details is not None:
            observation["details"] = details
        return observation

    def _turn(self, kwargs, session, fallback):
        with self.state:
            return text(kwargs.get("turn_id")) or self.turns.get(session) or fallback

    # -- the hooks; every one returns None --

    def on_session_start(self, **kwargs):
        session = _session(kwargs)
        if session:
            self._run("on_session_start", session,
                      lambda recorded: Report("on_session_start", recorded, text(kwargs.get("model")), []))

    def pre_llm_call(self, **kwargs):
        session = _session(kwargs)
        if not session:
            return None
        words, attachments = message_text(kwargs.get("user_message"))
        history = kwargs.get("conversation_history")
        turn = text(kwargs.get("turn_id")) or "t%d-%s" % (len(history) if isinstance(history, list) else 0,
                                                           digest(words)[:16])

        def report(recorded):
            with self.state:
                self._remember(self.turns, recorded, turn)
            details = {"event": "user-prompt"}
            if attachments:
                details["attachments"] = attachments
            first = words.strip().splitlines()[0] if words.strip() else ""
            prompt = self._observation(recorded, source_id("prompt:", turn), "message", {"kind": "user-statement"},
                                       title=cut(first, PROMPT_TITLE_UNITS).rstrip(), body=content(words),
                                       details=details)
            return Report("pre_llm_call", recorded, text(kwargs.get("model")), [prompt])

        self._run("pre_llm_call", session, report)
        return None

    def post_tool_call(self, **kwargs):
        session = _session(kwargs)
        if not session:
            return
        name = text(kwargs.get("tool_name")) or "tool"
        failed, error = _tool_outcome(kwargs)
        result = kwargs.get("result")
        call_id = text(kwargs.get("tool_call_id"))

        def details(limit):
            out = {"event": "tool-call", "tool": cut(name, TITLE_UNITS), "outcome": "failed" if failed else "succeeded",
                   "input": brief(kwargs.get("args"), limit),
                   "result": cut(result, limit) if isinstance(result, str) else brief(result, limit)}
            if error:
                out["error"] = cut(error, limit)
            if text(kwargs.get("status")):
                out["status"] = cut(kwargs["status"], 64)
            duration = kwargs.get("duration_ms")
            if isinstance(duration, int) and not isinstance(duration, bool) and 0 <= duration < 2 ** 53:
                out["durationMs"] = duration
            return out

        def report(recorded):
            limit = SUMMARY_UNITS
            shown = details(limit)
            while len(encode(shown)) > DETAILS_BYTES and limit > 16:
                limit //= 4
                shown = details(limit)
            # Call ids repeat: Hermes derives the same id for the same call where the provider gives none,
            # and providers number calls per answer. The turn and the model request it came in tell them apart.
            turn = self._turn(kwargs, recorded, "")
            if call_id:
                ident = "/".join(part for part in (turn, text(kwargs.get("api_request_id")), call_id) if part)
            else:
                ident = digest(turn, name, shown["input"], shown["result"])
            source = {"kind": "tool-report"}
            if call_id and units(call_id) <= 512:
                source["eventId"] = call_id
            tool = self._observation(recorded, source_id("tool:", ident), "tool", source, title=name, details=shown)
            return Report("post_tool_call", recorded, text(kwargs.get("model")), [tool])

        self._run("post_tool_call", session, report)

    def post_llm_call(self, **kwargs):
        session = _session(kwargs)
        if not session:
            return
        answer, _ = message_text(kwargs.get("assistant_response"))
        prompt, _ = message_text(kwargs.get("user_message"))
        history = kwargs.get("conversation_history")

        def report(recorded):
            turn = self._turn(kwargs, recorded, "p-" + digest(prompt)[:16])
            observations = []
            if answer:
                observations.append(self._observation(recorded, source_id("answer:", turn), "message",
                                                      {"kind": "model-report"}, body=content(answer),
                                                      details={"event": "assistant-response"}))
            return Report("post_llm_call", recorded, text(kwargs.get("model")), observations,
                          history=history if isinstance(history, list) and history else None)

        self._run("post_llm_call", session, report)

    def on_session_end(self, **kwargs):
        session = _session(kwargs)
        if not session:
            return
        details = {"event": "turn-end"}
        for key in ("completed", "interrupted", "failed"):
            if isinstance(kwargs.get(key), bool):
                details[key] = kwargs[key]
        reason = text(kwargs.get("turn_exit_reason")) or text(kwargs.get("reason"))
        if reason:
            details["reason"] = cut(reason, 200)

        def report(recorded):
            turn = self._turn(kwargs, recorded, "e-" + digest(json.dumps(details, sort_keys=True))[:16])
            end = self._observation(recorded, source_id("turn-end:", turn), "session", {"kind": "host-event"},
                                    details=details)
            return Report("on_session_end", recorded, text(kwargs.get("model")), [end])

        self._run("on_session_end", session, report)

    def on_session_finalize(self, **kwargs):
        session = _session(kwargs)
        if not session:
            return
        details = {"event": "session-end"}
        if text(kwargs.get("reason")):
            details["reason"] = cut(kwargs["reason"], 200)

        def report(recorded):
            with self.state:
                self.turns.pop(recorded, None)
            end = self._observation(recorded, "session-end", "session", {"kind": "host-event"}, details=details)
            return Report("on_session_finalize", recorded, None, [end], finish=True)

        self._run("on_session_finalize", session, report)

    # -- the archive of the sessions the person selected --

    def _archive(self, session, history, deadline):
        """Hands the session's messages the archive does not hold as they are to it, in their order,
        when the person selected the session. A message is keyed by what it is, not by where it stands:
        in-place compaction shortens the conversation under the same session id, and a capture the
        archive already holds is answered as a duplicate, so nothing is lost and nothing kept twice."""
        found = self.channel.call("archive.settings", {}, deadline)
        settings = found.get("settings") if isinstance(found, dict) else None
        chosen = settings.get("sessions") if isinstance(settings, dict) and settings.get("enabled") is True else None
        if not isinstance(chosen, list) or not any(isinstance(s, dict) and s.get("host") == HOST
                                                   and s.get("sessionId") == session for s in chosen):
            return
        owner = self.channel.owner(deadline)
        lock = {"nimbraId": owner, "key": digest(HOST, session)}
        acquired = self.channel.call("archive.transcript.acquire", lock, deadline)
        if not isinstance(acquired, dict) or acquired.get("acquired") is not True:
            raise Failure("local_archive_transcript_busy")
        try:
            held = self.archived.get(session)
            if held is None or len(held) > ARCHIVED_KEPT:
                held = set()
                self._remember(self.archived, session, held)
            for message, ident, fingerprint in _message_ids(history):
                if fingerprint in held:
                    continue
                if time.monotonic() >= deadline - ARCHIVE_MARGIN:
                    return  # the next answer goes on from here
                body = _archived(message)
                capture = {"nimbraId": owner, "host": HOST, "sessionId": session, "messageId": ident,
                           "message": body}
                try:
                    stored = self.channel.call("archive.captureMessage", capture, deadline)
                except Failure as failure:
                    if failure.code not in ("host_text_invalid", "host_request_too_large"):
                        raise
                    self.log.write("post_llm_call", failure.code)  # this message can never be sent: skip it
                    stored = None
                if isinstance(stored, dict) and stored.get("reason") == "not-selected":
                    return
                held.add(fingerprint)
        finally:
            if self.channel.alive():
                try:
                    self.channel.call("archive.transcript.release", lock, max(deadline, time.monotonic() + 0.5))
                except Failure:
                    pass


# ---- settings and registration ----------------------------------------------------------------


def _yaml(source):
    try:
        import hermes_yaml

        return hermes_yaml.safe_load(source)
    except ImportError:
        pass
    try:
        import yaml

        return yaml.safe_load(source)
    except ImportError:
        from ruamel.yaml import YAML

        return YAML(typ="safe").load(source)


def _member(value, key):
    return value.get(key) if isinstance(value, dict) else None


def _settings():
    """This plugin's settings in the Hermes configuration beside the plugins directory it is
    installed in (else in $HERMES_HOME/config.yaml)."""
    here = os.path.dirname(os.path.realpath(__file__))
    places = [os.path.join(os.path.dirname(os.path.dirname(here)), "config.yaml")]
    if os.environ.get("HERMES_HOME"):
        places.append(os.path.join(os.environ["HERMES_HOME"], "config.yaml"))
    for place in places:
        try:
            with open(place, encoding="utf-8") as file:
                root = _yaml(file.read(8 * READ_BYTES))
        except Exception:  # missing, unreadable or not YAML: this place names no settings
            continue
        settings = _member(_member(_member(_member(root, "plugins"), "entries"), PLUGIN), "settings")
        if isinstance(settings, dict):
            return settings
    return None


def _absolute(value):
    return isinstance(value, str) and value.startswith("/") and "\0" not in value


def _adapter(settings):
    executable = settings.get("executable")
    if not _absolute(executable):
        return None
    if _absolute(settings.get("data_directory")):
        data_directory = settings["data_directory"]
        argv = [executable, "integration-host", "--data-dir", data_directory]
        return _Adapter(Channel(argv), Ingress([executable, "ingress", "--data-dir", data_directory]),
                        Log(data_directory, PLUGIN))
    if not _absolute(settings.get("config")):
        return None
    data_directory = None
    try:
        with open(settings["config"], encoding="utf-8") as file:
            found = _member(json.loads(file.read(READ_BYTES)), "dataDirectory")
        data_directory = found if _absolute(found) else None
    except (OSError, ValueError, RecursionError):
        pass
    return _Adapter(Channel([executable, "host", "--config", settings["config"]]),
                    Ingress([executable, "ingress", "--config", settings["config"]]), Log(data_directory, PLUGIN))


def register(ctx):
    """Registers the hooks when the Hermes configuration gives this plugin an executable and a data
    directory or a configuration file; otherwise registers nothing."""
    try:
        settings = _settings()
        adapter = _adapter(settings) if settings else None
        if adapter is None:
            return
        atexit.register(adapter.close)
        os.register_at_fork(after_in_child=adapter.forked)
        for hook in HOOKS:
            ctx.register_hook(hook, getattr(adapter, hook))
    except Exception:
        return
