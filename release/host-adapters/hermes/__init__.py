"""Hermes Agent plugin "nimbra-work": the MCP server entry does the work; the
plugin only registers itself with the settings it was given."""


def register(settings=None):
    return {"name": "nimbra-work", "settings": dict(settings or {})}
