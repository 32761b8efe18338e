#!/usr/bin/env python3
"""Builds a self-relocating configuration blob from a readable configuration file, a deployment file
and the event schema, and writes it as raw bytes and as a C++ byte array.

Layout: a 26-byte header and its link, then the records, each link of the blob chained to the next in
ascending order (u32 target offset, 0 = null; i32 distance to the next link, 0 = last). Standard library
only, so the build needs nothing beyond python3.
"""

import argparse
import os
import struct
import sys
import tomllib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "EventSchema"))
import eventschema  # noqa: E402
import generate_tables  # noqa: E402

MAGIC = b"\xDE\xAD\xBE\xEF"
HEADER_SIZE = 26
ROOT_SIZE = 130
IMMEDIATE = 1
QUEUED = 2
CLOUD_COMMUNICATION = 0x00000444


class ConfigError(Exception):
    pass


class Blob:
    """A growing byte buffer whose links are recorded and chained when the blob is finished."""

    def __init__(self):
        self.data = bytearray(HEADER_SIZE + 8)
        self.links = {}  # field offset -> target offset (0 = null)

    def alloc(self, size, align=4):
        while len(self.data) % align:
            self.data.append(0)
        offset = len(self.data)
        self.data.extend(b"\0" * size)
        return offset

    def put(self, data, align=4):
        offset = self.alloc(len(data), align)
        self.data[offset:offset + len(data)] = data
        return offset

    def pack(self, offset, fmt, *values):
        struct.pack_into("<" + fmt, self.data, offset, *values)

    def link(self, field, target):
        if field in self.links:
            raise ConfigError("link at %d written twice" % field)
        self.links[field] = target

    def array(self, field, data, align=4):
        """Stores `data` and links `field` to it; an empty array gets a null link."""
        self.link(field, self.put(data, align) if data else 0)

    def narrow_text(self, at, text):
        raw = text.encode("utf-8") + b"\0"
        if len(raw) > 0xFFFF:
            raise ConfigError("text too long: %r" % text)
        self.pack(at, "H", len(raw))
        self.array(at + 2, raw, 1)

    def wide_text(self, at, text):
        raw = text.encode("utf-16-le")
        if len(raw) > 0xFFFF:
            raise ConfigError("text too long: %r" % text)
        self.pack(at, "H", len(raw))
        self.array(at + 2, raw, 2)

    def finish(self, header):
        size = len(self.data)
        order = sorted(self.links)
        for i, field in enumerate(order):
            target = self.links[field]
            if target >= size:
                raise ConfigError("link at %d points past the end" % field)
            distance = order[i + 1] - field if i + 1 < len(order) else 0
            self.pack(field, "Ii", target, distance)
        self.data[0:4] = MAGIC
        self.pack(4, "IIIIIH", header["format_version"], header["base_id"], header["build_id"],
                  header["platform_id"], size, 1)
        return bytes(self.data)


def u16(value, what):
    if not isinstance(value, int) or not 0 <= value <= 0xFFFF:
        raise ConfigError("%s must be a 16-bit number, not %r" % (what, value))
    return value


def u32(value, what):
    if not isinstance(value, int) or not 0 <= value <= 0xFFFFFFFF:
        raise ConfigError("%s must be a 32-bit number, not %r" % (what, value))
    return value


def load_toml(path):
    try:
        with open(path, "rb") as fh:
            return tomllib.load(fh)
    except (OSError, tomllib.TOMLDecodeError) as exc:
        raise ConfigError("%s: %s" % (path, exc))


def resolve_events(schema, names, where):
    """Family names give every class of the family; class names give that class alone."""
    by_name = {c.name: c for c in schema.classes.values()}
    families = {f.name: f for f in schema.families}
    out = set()
    for name in names:
        if name in by_name:
            out.add(by_name[name].event_id)
        elif name in families:
            out.update(c.event_id for c in families[name].classes)
        else:
            raise ConfigError("%s: %r is neither an event family nor an event class of the schema" % (where, name))
    return out


def choose_programs(receivers, programs, event_type):
    """The fewest programs whose slots together are exactly `receivers` (slot k = receiver k)."""
    wanted = frozenset(receivers)
    best = None
    # Largest programs first; at most a handful of receivers per event, so a small search suffices.
    candidates = [i for i, slots in enumerate(programs) if set(slots) <= wanted]
    candidates.sort(key=lambda i: (-len(programs[i]), i))

    def search(start, covered, chosen):
        nonlocal best
        if covered == wanted:
            if best is None or len(chosen) < len(best):
                best = list(chosen)
            return
        if best is not None and len(chosen) + 1 >= len(best):
            return
        for k in range(start, len(candidates)):
            slots = set(programs[candidates[k]])
            if slots & covered:
                continue
            search(k + 1, covered | slots, chosen + [candidates[k]])

    search(0, frozenset(), [])
    if best is None:
        raise ConfigError("event 0x%08X: no set of programs reaches exactly receivers %s"
                          % (event_type, sorted(wanted)))
    return sorted(best)


def class_entry(blob, at, entry, service_count, where):
    blob.pack(at, "I", u32(entry["class"], where + " class"))
    refs = entry.get("services", [])
    for r in refs:
        if not isinstance(r, int) or not 0 <= r < service_count:
            raise ConfigError("%s: bus service index %r out of range" % (where, r))
    blob.pack(at + 4, "HH", len(refs), 2 * len(refs))
    blob.array(at + 8, b"".join(struct.pack("<H", r) for r in refs), 2)


def error_rules_record(cfg):
    rules = cfg["error_rules"]
    out = struct.pack("<II", u32(rules["version"], "error rules version"), len(rules["rules"]))
    for i, r in enumerate(rules["rules"]):
        where = "error rule %d" % i
        severity = r["min_severity"]
        if not isinstance(severity, int) or not 0 <= severity <= 3:
            raise ConfigError("%s: severity must be 0..3" % where)
        out += struct.pack("<IIB3xI", u32(r["status"], where), u32(r["facility"], where), severity,
                           u32(r["flags"], where))
    return out


def communication_record(blob, cfg, deployment):
    comm = cfg["communication"]
    cloud = deployment["cloud"]
    at = blob.alloc(44)
    blob.pack(at, "III", u32(comm["version"], "communication version"), u32(comm["flags"], "flags"),
              u32(comm["log_size"], "log size"))
    blob.wide_text(at + 12, cloud["host"])
    blob.pack(at + 22, "H", u16(cloud["port"], "cloud port"))
    pins = deployment.get("pin", [])
    blob.pack(at + 24, "H", len(pins))
    if pins:
        table = blob.alloc(14 * len(pins))
        for i, pin in enumerate(pins):
            digest = bytes.fromhex(pin["sha256"])
            if len(digest) != 32:
                raise ConfigError("pin %d: sha256 must be 32 bytes" % i)
            e = table + 14 * i
            blob.pack(e, "HHH", u16(pin["certificate_length"], "certificate length"),
                      u16(pin["chain_depth"], "chain depth"), len(digest))
            blob.array(e + 6, digest, 1)
        blob.link(at + 26, table)
    else:
        blob.link(at + 26, 0)
    fallbacks = deployment.get("dns_fallback", [])
    blob.pack(at + 34, "H", len(fallbacks))
    if fallbacks:
        table = blob.alloc(20 * len(fallbacks))
        for i, fb in enumerate(fallbacks):
            e = table + 20 * i
            blob.wide_text(e, fb["host"])
            addresses = fb.get("addresses", [])
            blob.pack(e + 10, "H", len(addresses))
            if addresses:
                texts = blob.alloc(10 * len(addresses))
                for j, address in enumerate(addresses):
                    blob.wide_text(texts + 10 * j, address)
                blob.link(e + 12, texts)
            else:
                blob.link(e + 12, 0)
        blob.link(at + 36, table)
    else:
        blob.link(at + 36, 0)
    return at, 44


INTEGERS = {"u8": "B", "u16": "H", "u32": "I", "u64": "Q"}


class Records:
    """The records a source file writes item by item (its `[records]` table): each one a list of packed
    items, `[kind, value]`. Integers: ["u8" | "u16" | "u32" | "u64", n]; raw bytes: ["bytes", "hex"];
    a counted wide text (u16 byte length and a link): ["wide", "text"]; an 8-byte link: ["null"], or
    ["ref", items] to a block of its own, or ["ref", "name"] to another record of the table (written
    once however often it is named). A block lies after the block that links to it."""

    def __init__(self, blob, table):
        self.blob = blob
        self.table = table
        self.placed = {}  # name -> (offset, size)

    def named(self, name, where):
        if name not in self.table:
            raise ConfigError("%s: unknown record %r" % (where, name))
        if name not in self.placed:
            self.placed[name] = self.block(self.table[name], "record " + name)
        return self.placed[name]

    @staticmethod
    def size_of(item, where):
        if not isinstance(item, list) or not item or item[0] not in INTEGERS and item[0] not in (
                "bytes", "wide", "null", "ref"):
            raise ConfigError("%s: unknown item %r" % (where, item))
        kind = item[0]
        if kind in INTEGERS:
            return struct.calcsize("<" + INTEGERS[kind])
        if kind == "bytes":
            return len(bytes.fromhex(item[1]))
        return 10 if kind == "wide" else 8

    def block(self, items, where):
        if not isinstance(items, list):
            raise ConfigError("%s: a record is a list of items" % where)
        size = sum(self.size_of(item, where) for item in items)
        at = self.blob.alloc(size, 8)
        position = at
        for item in items:
            kind = item[0]
            if kind in INTEGERS:
                value = item[1] if len(item) == 2 else None
                bits = 8 * struct.calcsize("<" + INTEGERS[kind])
                if not isinstance(value, int) or not 0 <= value < (1 << bits):
                    raise ConfigError("%s: %r is not a %d-bit number" % (where, value, bits))
                self.blob.pack(position, INTEGERS[kind], value)
            elif kind == "bytes":
                raw = bytes.fromhex(item[1])
                self.blob.data[position:position + len(raw)] = raw
            elif kind == "wide":
                self.blob.wide_text(position, item[1])
            elif kind == "null":
                self.blob.link(position, 0)
            elif isinstance(item[1], str):
                self.blob.link(position, self.named(item[1], where)[0])
            else:
                self.blob.link(position, self.block(item[1], where)[0] if item[1] else 0)
            position += self.size_of(item, where)
        return at, size


def configurable_table(blob, entries, service_count, records, what):
    """Configurable entries (class entry + configuration record); returns the table's offset."""
    if not entries:
        return 0
    table = blob.alloc(26 * len(entries))
    for i, entry in enumerate(entries):
        at = table + 26 * i
        where = "%s %d" % (what, i)
        class_entry(blob, at, entry, service_count, where)
        kind = entry.get("record")
        if kind is None:
            blob.link(at + 18, 0)
            continue
        if kind not in records:
            raise ConfigError("%s: unknown record %r" % (where, kind))
        offset, size = records[kind]()
        blob.pack(at + 16, "H", size)
        blob.link(at + 18, offset)
    return table


def build(cfg, deployment, schema):
    blob = Blob()
    root = blob.alloc(ROOT_SIZE, 8)
    blob.link(HEADER_SIZE, root)

    # Modules and their classes.
    modules = cfg.get("module", [])
    total = 0
    mtable = blob.alloc(32 * len(modules))
    for i, m in enumerate(modules):
        at = mtable + 32 * i
        blob.narrow_text(at, m["name"])
        blob.narrow_text(at + 10, m["version"])
        classes = [u32(c, "module class") for c in m["classes"]]
        if len(set(classes)) != len(classes):
            raise ConfigError("module %s lists a class twice" % m["name"])
        blob.pack(at + 20, "HH", u16(m["kind"], "module kind"), len(classes))
        blob.array(at + 24, b"".join(struct.pack("<I", c) for c in classes))
        total += len(classes)
    blob.pack(root, "HH", total, len(modules))
    blob.link(root + 4, mtable if modules else 0)
    blob.link(root + 14, 0)  # the second list is empty

    services = cfg.get("bus_service", [])
    records = {
        "communication": lambda: communication_record(blob, cfg, deployment),
        "error_rules": lambda: (blob.put(error_rules_record(cfg)), len(error_rules_record(cfg))),
    }
    singletons = cfg.get("singleton", [])
    blob.pack(root + 22, "H", len(singletons))
    written = Records(blob, cfg.get("records", {}))
    for name in written.table:
        if name in records:
            raise ConfigError("record %r is written by the generator itself" % name)
        records[name] = lambda name=name: written.named(name, "configuration")
    blob.link(root + 24, configurable_table(blob, singletons, len(services), records, "singleton"))

    blob.pack(root + 32, "H", len(services))
    blob.array(root + 34, b"".join(struct.pack("<II", u32(s["class"], "service class"),
                                               u32(s["interface"], "service interface")) for s in services))

    sources = cfg.get("source", [])
    blob.pack(root + 42, "H", len(sources))
    stable = blob.alloc(16 * len(sources)) if sources else 0
    for i, s in enumerate(sources):
        class_entry(blob, stable + 16 * i, s, len(services), "source %d" % i)
    blob.link(root + 44, stable)

    receivers = cfg.get("receiver", [])
    names = [r["name"] for r in receivers]
    if len(set(names)) != len(names):
        raise ConfigError("two receivers share a name")
    blob.pack(root + 52, "H", len(receivers))
    blob.link(root + 54, configurable_table(blob, receivers, len(services), records, "receiver"))

    filters = cfg.get("filter", [])
    blob.pack(root + 62, "H", len(filters))
    blob.link(root + 64, configurable_table(blob, filters, len(services), {}, "filter"))

    # Receiver slots: as the source lists them, each naming a receiver and a 64-bit parameter handed
    # with every event dispatched through it; without a list, slot k names receiver k, with no parameter.
    if not receivers:
        raise ConfigError("a configuration needs at least one receiver slot")
    slot_list = cfg.get("slot", [{"name": n, "receiver": n} for n in names])
    slot_names = [s.get("name", s["receiver"]) for s in slot_list]
    if len(set(slot_names)) != len(slot_names):
        raise ConfigError("two receiver slots share a name")
    slots = blob.alloc(10 * len(slot_list))
    for k, slot in enumerate(slot_list):
        if slot["receiver"] not in names:
            raise ConfigError("slot %r names unknown receiver %r" % (slot_names[k], slot["receiver"]))
        blob.pack(slots + 10 * k, "H", names.index(slot["receiver"]))
        if "parameter" in slot:
            value = slot["parameter"]
            if not isinstance(value, int) or not 0 <= value < (1 << 64):
                raise ConfigError("slot %r: parameter must be a 64-bit number" % slot_names[k])
            blob.link(slots + 10 * k + 2, blob.put(struct.pack("<Q", value), 8))
        else:
            blob.link(slots + 10 * k + 2, 0)
    blob.pack(root + 72, "H", len(slot_list))
    blob.link(root + 74, slots)

    # Programs: one filter, a first list of dispatches, an empty second list. Queued programs hand their
    # slots to the bus's workers; immediate ones (after them) run their slots in order on the throwing
    # thread.
    prog = cfg["programs"]
    filter_index = u16(prog["filter"], "program filter")
    program_slots = prog["queued_slots"] + prog.get("immediate_slots", [])
    operations = [QUEUED] * len(prog["queued_slots"]) + [IMMEDIATE] * len(prog.get("immediate_slots", []))
    ptable = blob.alloc(26 * len(program_slots))
    for i, slot_list in enumerate(program_slots):
        for s in slot_list:
            if not isinstance(s, int) or not 0 <= s < len(slot_names):
                raise ConfigError("program %d: slot %r out of range" % (i, s))
        at = ptable + 26 * i
        blob.pack(at, "HHH", filter_index, len(slot_list), 4 * len(slot_list))
        blob.array(at + 6, b"".join(struct.pack("<I", operations[i] | (s << 16)) for s in slot_list))
        blob.link(at + 18, 0)
    blob.pack(root + 82, "H", len(program_slots))
    blob.link(root + 84, ptable)

    # Routes: every event type of the manifest, with the programs that reach its receivers.
    reach = {}
    for r in cfg.get("route", []):
        target = r.get("slot", r.get("receiver"))
        if target not in slot_names:
            raise ConfigError("route for unknown receiver %r" % target)
        index = slot_names.index(target)
        for event_type in resolve_events(schema, r["events"], "route of " + target):
            reach.setdefault(event_type, set()).add(index)
    classes = schema.classes_by_id()
    event_types = [c.event_id for c in classes]
    blob.pack(root + 92, "H", len(event_types))
    blob.array(root + 94, b"".join(struct.pack("<I", t) for t in event_types))
    rtable = blob.alloc(14 * len(event_types))
    for i, t in enumerate(event_types):
        at = rtable + 14 * i
        chosen = choose_programs(reach[t], program_slots, t) if t in reach else []
        blob.pack(at, "HHH", 1 if chosen else 0, len(chosen), 2 * len(chosen))
        blob.array(at + 6, b"".join(struct.pack("<H", p) for p in chosen), 2)
    blob.link(root + 102, rtable)

    # The event-info manifest: field table indexed by field id, then one entry per event type.
    max_id = max(schema.fields)
    field_table = bytearray(6 * (max_id + 1))
    for fid, f in schema.fields.items():
        struct.pack_into("<HHH", field_table, 6 * fid, f.type_word, 0, 0)
    blob.pack(root + 110, "H", u16(3 * (max_id + 1), "field table size"))
    blob.array(root + 112, bytes(field_table), 2)
    etable = blob.alloc(16 * len(classes))
    for i, c in enumerate(classes):
        at = etable + 16 * i
        flist = generate_tables.manifest_fields(schema, c)
        blob.pack(at, "IBBH", c.event_id, 0, 0, len(flist))
        blob.array(at + 8, b"".join(struct.pack("<HHH", fid, n, 1 if optional else 0)
                                    for n, (fid, optional) in enumerate(flist, 1)), 2)
    blob.pack(root + 120, "H", len(classes))
    blob.link(root + 122, etable)

    return blob.finish(cfg["header"]), {"routed": len(reach)}


def cpp_source(data, name):
    lines = []
    for i in range(0, len(data), 16):
        lines.append("    " + " ".join("0x%02X," % b for b in data[i:i + 16]))
    return ("// Generated by Tools/ConfigGen/configgen.py. Do not edit.\n\n"
            "#include \"Source/Core/Configuration/ConfigurationManager.h\"\n\n"
            "namespace ConfigurationManager {\n\nnamespace {\n\n"
            "alignas(8) constexpr std::uint8_t kBlob[%d] = {\n%s\n};\n\n}  // namespace\n\n"
            "std::span<const std::uint8_t> %s() { return kBlob; }\n\n"
            "}  // namespace ConfigurationManager\n" % (len(data), "\n".join(lines), name))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--config", required=True)
    parser.add_argument("--deployment", required=True)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--out-cpp")
    parser.add_argument("--out-bin")
    parser.add_argument("--function", default="EmbeddedConfigZero")
    args = parser.parse_args()
    try:
        schema = eventschema.load(args.schema)
        data, _ = build(load_toml(args.config), load_toml(args.deployment), schema)
    except (ConfigError, eventschema.SchemaError, KeyError, TypeError, ValueError) as exc:
        print("configuration generator: %s" % (exc if not isinstance(exc, KeyError) else "missing key %s" % exc),
              file=sys.stderr)
        return 1
    if args.out_cpp:
        os.makedirs(os.path.dirname(os.path.abspath(args.out_cpp)), exist_ok=True)
        generate_tables.write_if_changed(args.out_cpp, cpp_source(data, args.function))
    if args.out_bin:
        os.makedirs(os.path.dirname(os.path.abspath(args.out_bin)), exist_ok=True)
        generate_tables.write_if_changed(args.out_bin, data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
