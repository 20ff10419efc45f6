"""Stands in for Hermes Agent's plugin loader in the tests: imports a plugin directory as a package,
as Hermes imports a user plugin, calls its register(ctx) with a context that records the hooks it
registers, and fires the hook events read from standard input as JSON, a list of
{"hook": name, "kwargs": {...}}, each with keyword arguments and telemetry_schema_version added as
Hermes adds it; {"together": [events]} fires its events at once from threads of their own, as Hermes
fires post_tool_call for tool calls the model made in parallel. Prints one JSON report: the hooks
registered and, per call, how long it took, what it returned, what it raised and what it printed.

Usage: python3 hermes_host.py PLUGIN_DIRECTORY < events.json
"""

import importlib.util
import io
import json
import os
import sys
import threading
import time
import types

# The plugin hooks Hermes Agent 0.21 accepts (hermes_cli.plugins.VALID_HOOKS, as its plugin guide lists them).
VALID_HOOKS = {
    "pre_tool_call", "pre_llm_call", "pre_verify", "pre_gateway_dispatch", "transform_tool_result",
    "transform_terminal_output", "transform_llm_output", "pre_transcription", "post_tool_call", "post_llm_call",
    "pre_api_request", "post_api_request", "api_request_error", "on_stream_start", "on_stream_delta",
    "on_stream_end", "on_interim_message", "on_session_start", "on_session_end", "on_session_finalize",
    "on_session_reset", "agent_loop_stopped", "on_skill_lifecycle", "subagent_start", "subagent_stop",
    "pre_approval_request", "post_approval_response", "pre_command", "kanban_task_claimed",
    "kanban_task_completed", "kanban_task_blocked",
}


class PluginContext:
    def __init__(self):
        self.hooks = {}

    def register_hook(self, name, callback):
        if name not in VALID_HOOKS:
            raise ValueError("unknown hook %r" % name)
        self.hooks.setdefault(name, []).append(callback)


def load(directory):
    sys.modules.setdefault("hermes_plugins", types.ModuleType("hermes_plugins"))
    name = "hermes_plugins." + os.path.basename(directory).replace("-", "_")
    spec = importlib.util.spec_from_file_location(name, os.path.join(directory, "__init__.py"),
                                                  submodule_search_locations=[directory])
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def main():
    context = PluginContext()
    real = sys.stdout
    sys.stdout, sys.stderr = OUT, ERR
    load(sys.argv[1]).register(context)
    report = {"registered": sorted(context.hooks), "printedAtRegister": OUT.getvalue() + ERR.getvalue(), "calls": []}
    for event in json.load(sys.stdin):
        if "together" in event:
            threads = [threading.Thread(target=fire, args=(context, one, report)) for one in event["together"]]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        else:
            fire(context, event, report)
    json.dump(report, real)


def fire(context, event, report):
    for callback in context.hooks.get(event["hook"], []):
        kwargs = dict(event["kwargs"], telemetry_schema_version="hermes.observer.v1")
        printed = Printed()
        returned, raised = None, None
        started = time.monotonic()
        try:
            returned = callback(**kwargs)
        except BaseException as error:  # the report says what reached Hermes
            raised = repr(error)
        report["calls"].append({"hook": event["hook"], "seconds": time.monotonic() - started,
                                "returned": None if returned is None else repr(returned), "raised": raised,
                                "printed": printed.take()})


class Printed:
    """What was written to sys.stdout and sys.stderr since it was made, from any thread."""

    def __init__(self):
        self.start = (len(OUT.getvalue()), len(ERR.getvalue()))

    def take(self):
        return OUT.getvalue()[self.start[0]:] + ERR.getvalue()[self.start[1]:]


OUT, ERR = io.StringIO(), io.StringIO()


if __name__ == "__main__":
    main()
