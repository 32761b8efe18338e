#!/usr/bin/env python3
"""Checks an event schema and its selector list; exit status 1 and one line per fault when it fails."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import eventschema  # noqa: E402


def main():
    args = eventschema.argument_parser(__doc__).parse_args()
    try:
        schema = eventschema.load_checked(args.schema, args.selectors)
    except eventschema.SchemaError as exc:
        return eventschema.report_failure(exc)
    print("event schema ok: %d families, %d classes, %d fields"
          % (len(schema.families), len(schema.classes), len(schema.fields)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
