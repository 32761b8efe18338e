"""Event list model and checker.

Loads the event list of the cloud channel (the display names of the event types, grouped by schema
version, the two error-variant rows and the high-priority ids), checks every rule the statistics and
the message store depend on, and checks it against the event schema wherever the two name the same
event type. Standard library only, like the event schema's tools whose model it reuses.
"""

import argparse
import os
import re
import sys
from dataclasses import dataclass

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "EventSchema"))
import eventschema  # noqa: E402

BASE_ID_MASK = 0xFFF
CLASS_PREFIX = "QVEvent"


# One error type for both checkers: a list of faults, one line each.
EventListError = eventschema.SchemaError


@dataclass
class Event:
    id: int
    name: str
    where: str


@dataclass
class EventList:
    events: list          # Event, in ascending id order
    high_priority: list   # ids, in list order

    @property
    def name_width(self):
        return max((len(e.name) for e in self.events), default=0)

    def by_name(self):
        """Positions into `events` in ascending name order (plain code-point comparison)."""
        return sorted(range(len(self.events)), key=lambda i: self.events[i].name)


def _expected_suffix(version, error):
    return "Mac" + ("Err" if error else "") + ("V%d" % version if version else "")


def _decode(event_id):
    """(version, error, base id) of an id that follows the id rule, else None."""
    offset = event_id - eventschema.EVENT_ID_BASE
    if offset < 0 or (offset >> eventschema.VERSION_SHIFT) > 0x1F or offset & 0x7FF000:
        return None
    slot = offset >> eventschema.VERSION_SHIFT
    error = slot >= eventschema.ERROR_VERSION_OFFSET
    version = slot - eventschema.ERROR_VERSION_OFFSET if error else slot
    return version, error, offset & BASE_ID_MASK


class _Checker:
    def __init__(self):
        self.errors = []
        self.r = eventschema._Reader()

    def error(self, where, text):
        self.errors.append("%s: %s" % (where, text))

    def pair(self, entry, where):
        if (not isinstance(entry, list) or len(entry) != 2 or not isinstance(entry[0], str)
                or not isinstance(entry[1], str)):
            self.error(where, "expected [id, name]")
            return None, None
        return self.r.number(entry[0], where, "id"), entry[1]

    def name(self, name, version, error, where):
        expected = _expected_suffix(version, error)
        if re.match(r"^[A-Z][A-Za-z0-9]*" + expected + "$", name) is None:
            self.error(where, "name %s should be a family name followed by %s" % (name, expected))


def build(data):
    """Builds the list from parsed JSON and checks every rule; raises EventListError listing all faults."""
    c = _Checker()
    r = c.r
    events = []
    total = r.get(data, "total", int, "list")
    counted = 0
    previous_version = -1
    for vi, group in enumerate(r.get(data, "versions", list, "list", []) or []):
        where = "versions[%d]" % vi
        version = r.get(group, "version", int, where)
        rows = r.get(group, "rows", int, where)
        listed = r.get(group, "events", list, where, []) or []
        if version is None:
            continue
        if not 0 <= version < eventschema.ERROR_VERSION_OFFSET:
            c.error(where, "version %d is out of range" % version)
            continue
        if version <= previous_version:
            c.error(where, "versions out of order: %d after %d" % (version, previous_version))
        previous_version = version
        if rows is not None and rows != len(listed):
            c.error(where, "version %d declares %d rows but lists %d" % (version, rows, len(listed)))
        counted += rows if rows is not None else len(listed)
        previous_base = -1
        for ei, entry in enumerate(listed):
            ewhere = "%s.events[%d]" % (where, ei)
            base, name = c.pair(entry, ewhere)
            if base is None:
                continue
            if not 0 <= base <= BASE_ID_MASK:
                c.error(ewhere, "base id 0x%X does not fit 12 bits" % base)
                continue
            if base <= previous_base:
                c.error(ewhere, "base ids out of order: 0x%03X after 0x%03X" % (base, previous_base))
            previous_base = base
            c.name(name, version, False, ewhere)
            events.append(Event(eventschema.event_id(base, version, False), name, ewhere))

    errors_group = r.get(data, "errorVariants", dict, "list", {}) or {}
    rows = r.get(errors_group, "rows", int, "errorVariants")
    listed = r.get(errors_group, "events", list, "errorVariants", []) or []
    if rows is not None and rows != len(listed):
        c.error("errorVariants", "declares %d rows but lists %d" % (rows, len(listed)))
    counted += rows if rows is not None else len(listed)
    for ei, entry in enumerate(listed):
        ewhere = "errorVariants.events[%d]" % ei
        event_id, name = c.pair(entry, ewhere)
        if event_id is None:
            continue
        decoded = _decode(event_id)
        if decoded is None or not decoded[1]:
            c.error(ewhere, "id 0x%08X is not an error-variant id" % event_id)
            continue
        c.name(name, decoded[0], True, ewhere)
        events.append(Event(event_id, name, ewhere))

    if total is not None and counted != total:
        c.error("list", "the groups add up to %d rows, not the total %d" % (counted, total))

    by_id, by_name = {}, {}
    for e in events:
        if e.id in by_id:
            c.error(e.where, "id 0x%08X is listed twice (first at %s)" % (e.id, by_id[e.id].where))
        else:
            by_id[e.id] = e
        if e.name in by_name:
            c.error(e.where, "name %s is listed twice (first at %s)" % (e.name, by_name[e.name].where))
        else:
            by_name[e.name] = e

    high_priority = []
    for hi, entry in enumerate(r.get(data, "highPriority", list, "list", []) or []):
        hwhere = "highPriority[%d]" % hi
        event_id, name = c.pair(entry, hwhere)
        if event_id is None:
            continue
        if event_id in high_priority:
            c.error(hwhere, "high-priority id 0x%08X is listed twice" % event_id)
            continue
        listed_event = by_id.get(event_id)
        if listed_event is None:
            c.error(hwhere, "high-priority id 0x%08X is not in the list" % event_id)
        elif listed_event.name != name:
            c.error(hwhere, "high-priority id 0x%08X is %s in the list, not %s" % (event_id, listed_event.name, name))
        high_priority.append(event_id)

    c.errors = r.errors + c.errors
    if c.errors:
        raise EventListError(c.errors)
    return EventList(sorted(by_id.values(), key=lambda e: e.id), high_priority)


def check_against_schema(event_list, schema):
    """Where the list and the schema name the same event type, by id or by name, they must agree."""
    errors = []
    by_id = {e.id: e for e in event_list.events}
    by_name = {e.name: e for e in event_list.events}
    for cls in schema.classes_by_id():
        listed = by_id.get(cls.event_id)
        if listed is not None and CLASS_PREFIX + listed.name != cls.name:
            errors.append("%s: id 0x%08X is %s in the list but %s in the event schema"
                          % (listed.where, cls.event_id, listed.name, cls.name))
        named = by_name.get(cls.name[len(CLASS_PREFIX):]) if cls.name.startswith(CLASS_PREFIX) else None
        if named is not None and named.id != cls.event_id:
            errors.append("%s: %s has id 0x%08X in the list but 0x%08X in the event schema"
                          % (named.where, named.name, named.id, cls.event_id))
    if errors:
        raise EventListError(errors)


def load(path):
    return build(eventschema.read_json(path))


def load_checked(list_path, schema_path):
    event_list = load(list_path)
    try:
        schema = eventschema.load(schema_path)
    except eventschema.SchemaError as exc:
        raise EventListError(["event schema: " + e for e in exc.errors])
    check_against_schema(event_list, schema)
    return event_list


def argument_parser(description):
    """The command line of every tool that checks the event list."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--list", required=True)
    parser.add_argument("--schema", required=True)
    return parser


def report_failure(exc):
    """Prints a failed check, one line per fault; gives the tools' exit status for it."""
    return eventschema.report_failure(exc, "event list")
