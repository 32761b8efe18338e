#!/usr/bin/env python3
"""Checks the event list against its own rules and the event schema; exit status 1 and one line per fault."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eventlist  # noqa: E402


def main():
    args = eventlist.argument_parser(__doc__).parse_args()
    try:
        event_list = eventlist.load_checked(args.list, args.schema)
    except eventlist.EventListError as exc:
        return eventlist.report_failure(exc)
    print("event list ok: %d events, %d high-priority, names up to %d characters"
          % (len(event_list.events), len(event_list.high_priority), event_list.name_width))
    return 0


if __name__ == "__main__":
    sys.exit(main())
