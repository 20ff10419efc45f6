"""The road of what the hooks report: one deliverer thread per Hermes process takes the reports in
the order the hooks made them and sends them over the host channel; what the service does not take
in time is handed to `nimbra ingress`, which keeps it in the data directory's ingress queue until the
service records it. A hook waits for its report at most until its own bound and then returns; its
report is never dropped for that, it is delivered after the hook has returned. The outbox is bounded:
past OUTBOX_LIMIT reports waiting, the oldest is given up and logged.
"""

import collections
import json
import subprocess
import threading
import time

from .channel import CHILD_CODE, READ_BYTES
from .texts import Failure, digest, encode

CALL_SECONDS = 5.0  # one report over the channel, starting the connection included
DRAIN_SECONDS = 15.0  # the queue replayed over the channel before this process's next report
INGRESS_SECONDS = 5.0  # one `nimbra ingress` child (tens of milliseconds as a rule), killed past this
INGRESS_TRIES = 3  # children started for one list before it is given up
# The most deliveries and bytes one `nimbra ingress` child is handed: the command reads at most
# 512 deliveries and 9 MiB.
LIST_LIMIT = 512
LIST_BYTES = 8 * 1024 * 1024
# The most reports waiting for the delivery thread; past it the oldest waiting one is given up (a
# service and a queue that both stopped taking anything must not grow Hermes without end).
OUTBOX_LIMIT = 256
EXIT_SECONDS = 20.0  # what is still to be delivered when Hermes exits, queuing included
# Failures after which an observation is not handed to the queue: the person stopped the service
# (the queue refuses it too), or the observation itself can never be recorded.
FINAL = ("native_service_paused", "host_text_invalid", "host_request_too_large", "local_work_input_invalid",
         "local_work_observation_too_large", "local_work_identity_required", "local_work_ingress_conflict")


class Report:
    """What one hook call reports: observations of one recorded session, in their order, and for
    post_llm_call the conversation whose messages the archive may want. model is the model the hook
    names ("" for none), or None for a report that begins no capture (the session's end)."""

    __slots__ = ("hook", "session", "model", "observations", "history", "finish", "done")

    def __init__(self, hook, session, model, observations, history=None, finish=False):
        self.hook = hook
        self.session = session
        self.model = model
        self.observations = observations
        self.history = history
        self.finish = finish  # the session ended: its state in this process is forgotten afterwards
        self.done = threading.Event()


def delivery_id(observation):
    """The queue's delivery id of an observation: a digest of its content, so that the same
    observation queued again is recognised and recorded once."""
    return "delivery:" + digest(encode(observation).decode("utf-8", "surrogatepass"))[:40]


class Ingress:
    """`nimbra ingress` of the plugin's data directory or configuration: one bounded child per
    list of observations, killed when it runs out of time."""

    def __init__(self, argv):
        self.argv = argv
        self.child = None  # the child at work, ended by stop()

    def stop(self):
        """Kills the child at work, if any: Hermes exits before it ended."""
        child = self.child
        if child is not None and child.poll() is None:
            try:
                child.kill()
            except OSError:
                pass

    def queue(self, observations, seconds=INGRESS_SECONDS):
        """Queues a list of observations, in their order, each under its delivery id: the queue's
        answer for each ({"queued": true} or {"error": {"code": ...}}); Failure with the child's code
        when the list was not queued (the command checks every delivery before it writes any)."""
        line = encode([{"deliveryId": delivery_id(observation), "observation": observation}
                       for observation in observations])
        try:
            child = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, close_fds=True, start_new_session=True)
        except OSError:
            raise Failure("host_executable_unavailable") from None
        self.child = child
        try:
            return self._answer(child, line, seconds, len(observations))
        finally:
            self.child = None

    @staticmethod
    def _answer(child, line, seconds, count):
        try:
            out, err = child.communicate(line, timeout=seconds)
        except subprocess.TimeoutExpired:
            child.kill()
            try:
                child.communicate(timeout=1)
            except Exception:
                pass
            raise Failure("host_ingress_timeout") from None
        except Exception:
            child.kill()
            child.wait()
            raise Failure("host_ingress_failed") from None
        if child.returncode == 75:
            raise Failure("native_service_paused")
        if child.returncode != 0:
            found = CHILD_CODE.findall(err[-8192:])
            raise Failure(found[-1].decode("ascii") if found else "host_ingress_exit_%s" % child.returncode)
        try:
            answers = json.loads(out[:READ_BYTES])
        except ValueError:
            answers = None
        if not isinstance(answers, list) or len(answers) != count or not all(isinstance(a, dict) for a in answers):
            raise Failure("host_ingress_answer_invalid")
        return answers


class Deliverer:
    """The process's outbox and the one thread that empties it, oldest report first. live(report,
    deadline) sends a report over the channel, removing each observation it sent from the report,
    and raises Failure when the channel cannot take the rest; queued(report) then hands what is left
    to the ingress queue."""

    def __init__(self, live, queued, log):
        self.live = live
        self.queued = queued
        self.log = log
        self._reset()

    def _reset(self):
        self.lock = threading.Lock()
        self.ready = threading.Condition(self.lock)
        self.outbox = collections.deque()
        self.busy = False
        self.thread = None

    def forked(self):
        """After a fork: the reports and the thread belong to the parent process."""
        self._reset()

    def submit(self, report, deadline):
        """Hands the report to the thread and waits for it until deadline; returns whether it was
        delivered or queued by then. Hermes's loop is never held past the deadline. An outbox that
        holds OUTBOX_LIMIT reports gives its oldest up, logged as lost."""
        with self.lock:
            while len(self.outbox) >= OUTBOX_LIMIT:
                given_up = self.outbox.popleft()
                self.log.write(given_up.hook, "host_outbox_full")
                given_up.done.set()
            self.outbox.append(report)
            if self.thread is None or not self.thread.is_alive():
                self.thread = threading.Thread(target=self._run, name="nimbra-work delivery", daemon=True)
                self.thread.start()
            self.ready.notify()
        return report.done.wait(max(0.0, deadline - time.monotonic()))

    def flush(self, seconds=EXIT_SECONDS):
        """Waits until everything submitted is delivered or queued, at most seconds."""
        end = time.monotonic() + seconds
        with self.lock:
            while self.outbox or self.busy:
                left = end - time.monotonic()
                if left <= 0 or self.thread is None or not self.thread.is_alive():
                    return False
                self.ready.wait(left)
        return True

    def _run(self):
        while True:
            with self.lock:
                self.busy = False
                self.ready.notify_all()
                while not self.outbox:
                    self.ready.wait()
                report = self.outbox.popleft()
                self.busy = True
            try:
                self._one(report)
            except Exception:
                self.log.write(report.hook, "internal_error")
            finally:
                report.done.set()

    def _one(self, report):
        try:
            self.live(report, time.monotonic() + CALL_SECONDS)
            return
        except Failure as failure:
            self.log.write(report.hook, failure.code)
            if failure.code in FINAL or failure.answered:
                report.observations.clear()  # refused, not unanswered: the queue would not take them either
        self.queued(report)

    def queue_all(self, ingress, hook, observations):
        """Hands observations to the ingress queue in their order, as few lists as the command
        takes; a list whose child failed is tried again, a few times. Returns how many were queued."""
        done = 0
        for part in _lists(observations):
            for _ in range(INGRESS_TRIES):
                try:
                    answers = ingress.queue(part)
                except Failure as failure:
                    self.log.write(hook, failure.code)
                    if failure.code in FINAL:
                        break
                    continue
                for answer in answers:
                    if answer.get("dropped"):
                        self.log.write(hook, "local_work_ingress_dropped")
                    if answer.get("queued") is True:
                        done += 1
                    else:
                        code = (answer.get("error") or {}).get("code")
                        self.log.write(hook, code if isinstance(code, str) else "host_ingress_answer_invalid")
                break
            else:
                self.log.write(hook, "host_observation_lost")
        return done


def _lists(observations):
    """observations cut into the lists one `nimbra ingress` takes, in their order."""
    part, size = [], 2
    for observation in observations:
        grown = len(encode(observation)) + 80  # its delivery id and members around it
        if part and (len(part) >= LIST_LIMIT or size + grown > LIST_BYTES):
            yield part
            part, size = [], 2
        part.append(observation)
        size += grown
    if part:
        yield part
