"""Event schema model and checker.

Loads the event schema (families, versioned classes, the field dictionary and the value classes with
their type words), checks every rule the typed event classes depend on, and gives the generators a
model in which each class already knows its superclass, its initializer fields and its getters.
Standard library only, so the build needs nothing beyond python3.
"""

import argparse
import json
import re
import sys
from dataclasses import dataclass, field

EVENT_ID_BASE = 0x10000000
VERSION_SHIFT = 23
ERROR_VERSION_OFFSET = 28
MAX_VERSION = 31  # five version bits
REQUIRED = "required"
OPTIONAL = "optional"

# Scalar type numbers of the core event and their sizes in bytes; every other number stores nothing.
_SCALAR_SIZES = {}
for _size, _numbers in ((1, (12, 21)), (2, (11, 29, 46)), (4, (3, 4, 7, 8, 16, 25, 28, 44, 48)),
                        (8, (1, 2, 5, 10, 13, 14, 18, 22, 30, 39, 40, 52))):
    for _n in _numbers:
        _SCALAR_SIZES[_n] = _size

STRING_FLAG = 0x2000
BUFFER_FLAG = 0x4000
REFERENCE_FLAGS = 0x0400 | 0x0800
TAG_COLLECTION_WORD = 0x8817

# How each storage kind is held in a core event; integers by width in bytes.
STORAGE_KINDS = {"string": None, "bytes": None, "guid": None, "tags": None,
                 "u8": 1, "u16": 2, "u32": 4, "u64": 8, "i64": 8}

_NAME = re.compile(r"^[A-Z][A-Za-z0-9_]*$")
_FAMILY = re.compile(r"^[A-Z][A-Za-z0-9]*$")


class SchemaError(Exception):
    def __init__(self, errors):
        super().__init__("\n".join(errors))
        self.errors = errors


@dataclass
class ValueClass:
    name: str
    storage: str
    type_word: int


@dataclass
class Field:
    id: int
    name: str            # initializer keyword
    value_class: ValueClass
    type_word: int = 0   # the manifest's type word: the value class's, or the field's own override

    @property
    def getter(self):
        if self.name == "Status":
            return "status_"
        if self.name == "Id":
            return "id_"
        return self.name[0].lower() + self.name[1:]


@dataclass
class ClassField:
    field: Field
    optional: bool
    first_in: "EventClass"


@dataclass
class EventClass:
    name: str
    family: "Family"
    version: int
    error: bool
    event_id: int
    superclass_name: str
    superclass: "EventClass | None" = None
    fields: list = field(default_factory=list)     # ClassField, in initializer order

    @property
    def introduced(self):
        """The fields whose getters this class defines (new here, or defined again)."""
        return [f for f in self.fields if f.first_in is self]

    def selector(self):
        if not self.fields:
            return "initWithUniversalFields:"
        return "initWith" + "".join(f.field.name + ":" for f in self.fields) + "UniversalFields:"

    def ancestors(self):
        c = self.superclass
        while c is not None:
            yield c
            c = c.superclass


@dataclass
class Family:
    name: str
    base_id: int
    classes: list = field(default_factory=list)


@dataclass
class Schema:
    value_classes: dict
    fields: dict                 # id -> Field
    universal: list              # Field, in the order the initializers set them
    families: list
    classes: dict                # name -> EventClass

    def classes_by_id(self):
        return sorted(self.classes.values(), key=lambda c: c.event_id)


def data_type_size(word):
    """Bytes a value of this type word occupies in a core event (0: cannot be stored)."""
    if word & (STRING_FLAG | BUFFER_FLAG):
        return 16
    if word & REFERENCE_FLAGS:
        return 8
    return _SCALAR_SIZES.get(word, 0)


def event_id(base_id, version, error):
    return EVENT_ID_BASE + ((version + (ERROR_VERSION_OFFSET if error else 0)) << VERSION_SHIFT) + base_id


def class_name(family, version, error):
    suffix = ("Err" if error else "") + ("V%d" % version if version else "")
    return "QVEvent%sMac%s" % (family, suffix)


class _Reader:
    """Typed access to the parsed JSON that records problems instead of raising on the first one."""

    def __init__(self):
        self.errors = []

    def error(self, where, text):
        self.errors.append("%s: %s" % (where, text))

    def get(self, obj, key, kind, where, default=None, required=True):
        if not isinstance(obj, dict):
            self.error(where, "expected an object")
            return default
        if key not in obj:
            if required:
                self.error(where, "missing \"%s\"" % key)
            return default
        value = obj[key]
        if kind is int and (isinstance(value, bool) or not isinstance(value, int)):
            self.error(where, "\"%s\" must be an integer" % key)
            return default
        if kind is not int and not isinstance(value, kind):
            self.error(where, "\"%s\" has the wrong type" % key)
            return default
        return value

    def number(self, text, where, what):
        if isinstance(text, str):
            try:
                return int(text, 0)
            except ValueError:
                pass
        self.error(where, "%s %r is not a number" % (what, text))
        return None


def read_json(path):
    """The parsed JSON of `path`; a file that cannot be read or parsed fails the check."""
    try:
        with open(path, encoding="utf-8") as fh:
            return json.load(fh)
    except (OSError, ValueError) as exc:
        raise SchemaError(["%s: cannot read: %s" % (path, exc)])


def load(path):
    return build(read_json(path))


def build(data):
    """Builds the model from parsed JSON and checks every rule; raises SchemaError listing all faults."""
    r = _Reader()
    value_classes = {}
    for i, vc in enumerate(r.get(data, "valueClasses", list, "schema", []) or []):
        where = "valueClasses[%d]" % i
        name = r.get(vc, "name", str, where)
        storage = r.get(vc, "storage", str, where)
        word = r.number(r.get(vc, "typeWord", str, where), where, "typeWord")
        if name is None or storage is None or word is None:
            continue
        if name in value_classes:
            r.error(where, "value class %s is listed twice" % name)
            continue
        if storage not in STORAGE_KINDS:
            r.error(where, "unknown storage \"%s\"" % storage)
            continue
        _check_type_word(r, where, name, storage, word)
        value_classes[name] = ValueClass(name, storage, word)

    fields = {}
    names = {}
    for i, f in enumerate(r.get(data, "fields", list, "schema", []) or []):
        where = "fields[%d]" % i
        fid = r.get(f, "id", int, where)
        name = r.get(f, "name", str, where)
        vc_name = r.get(f, "valueClass", str, where)
        if fid is None or name is None or vc_name is None:
            continue
        if not 1 <= fid <= 0xFFFF:
            r.error(where, "field id %d is outside 1..65535" % fid)
            continue
        if not _NAME.match(name):
            r.error(where, "field %d: \"%s\" is not a valid keyword" % (fid, name))
        vc = value_classes.get(vc_name)
        if vc is None:
            r.error(where, "field %d: unknown value class %s" % (fid, vc_name))
            continue
        # A field may carry a type word of its own (an IP address held in a u32 or a byte buffer) as long
        # as that word holds its value class's values.
        word = vc.type_word
        if isinstance(f, dict) and "typeWord" in f:
            override = r.number(f["typeWord"], where, "typeWord")
            if override is not None:
                _check_type_word(r, where, "field %d" % fid, vc.storage, override)
                word = override
        if fid in fields:
            old = fields[fid]
            if old.name != name:
                r.error(where, "field %d has two names: %s and %s" % (fid, old.name, name))
            if old.value_class.name != vc_name:
                r.error(where, "field %d has two value classes: %s and %s" % (fid, old.value_class.name, vc_name))
            if old.name == name and old.value_class.name == vc_name:
                r.error(where, "field %d is listed twice" % fid)
            continue
        if name in names:
            r.error(where, "name %s is used by fields %d and %d" % (name, names[name], fid))
        names[name] = fid
        fields[fid] = Field(fid, name, vc, word)

    universal = []
    for i, fid in enumerate(r.get(data, "universalFields", list, "schema", []) or []):
        where = "universalFields[%d]" % i
        if isinstance(fid, bool) or not isinstance(fid, int) or fid not in fields:
            r.error(where, "%r is not a field of the dictionary" % (fid,))
        elif fields[fid] in universal:
            r.error(where, "field %d is listed twice" % fid)
        else:
            universal.append(fields[fid])
    universal_ids = {f.id for f in universal}

    families = []
    classes = {}
    by_event_id = {}
    family_names = set()
    base_ids = {}
    raw_fields = []  # (class, where, entries) resolved once every class is known
    for i, fam in enumerate(r.get(data, "families", list, "schema", []) or []):
        where = "families[%d]" % i
        fname = r.get(fam, "name", str, where)
        base = r.number(r.get(fam, "baseId", str, where), where, "baseId")
        if fname is None or base is None:
            continue
        where = "family %s" % fname
        if not _FAMILY.match(fname):
            r.error(where, "not a valid family name")
        if fname in family_names:
            r.error(where, "family listed twice")
        family_names.add(fname)
        if not 0 < base <= 0xFFF:
            r.error(where, "base id 0x%X is not a 12-bit id" % base)
        elif base in base_ids:
            r.error(where, "base id 0x%03X is also used by %s" % (base, base_ids[base]))
        else:
            base_ids[base] = fname
        family = Family(fname, base)
        families.append(family)
        for j, c in enumerate(r.get(fam, "classes", list, where, []) or []):
            cwhere = "%s classes[%d]" % (where, j)
            cname = r.get(c, "class", str, cwhere)
            version = r.get(c, "version", int, cwhere)
            error = r.get(c, "error", bool, cwhere, default=False, required=False)
            eid = r.number(r.get(c, "eventId", str, cwhere), cwhere, "eventId")
            sup = r.get(c, "superclass", str, cwhere)
            entries = r.get(c, "fields", list, cwhere, [])
            if None in (cname, version, eid, sup):
                continue
            cwhere = "class %s" % cname
            expected_name = class_name(fname, version, error)
            if cname != expected_name:
                r.error(cwhere, "name should be %s (family %s, version %d%s)"
                        % (expected_name, fname, version, ", error variant" if error else ""))
            full_version = version + (ERROR_VERSION_OFFSET if error else 0)
            if version < 0 or full_version > MAX_VERSION or (not error and version >= ERROR_VERSION_OFFSET):
                r.error(cwhere, "version %d is out of range" % version)
            elif eid != event_id(base, version, error):
                r.error(cwhere, "eventId 0x%08X does not match the id formula (0x%08X)"
                        % (eid, event_id(base, version, error)))
            if eid in by_event_id:
                r.error(cwhere, "eventId 0x%08X is also used by %s" % (eid, by_event_id[eid].name))
            if cname in classes:
                r.error(cwhere, "class listed twice")
                continue
            ec = EventClass(cname, family, version, error, eid, sup)
            by_event_id[eid] = ec
            classes[cname] = ec
            family.classes.append(ec)
            raw_fields.append((ec, cwhere, entries))
        if not family.classes:
            r.error(where, "family has no classes")

    for family in families:
        _link_superclasses(r, family, classes)

    for ec, cwhere, entries in raw_fields:
        seen = set()
        for k, entry in enumerate(entries or []):
            ewhere = "%s field %d" % (cwhere, k + 1)
            if (not isinstance(entry, list) or len(entry) != 3 or isinstance(entry[0], bool)
                    or not isinstance(entry[0], int) or not isinstance(entry[1], str)
                    or not isinstance(entry[2], str)):
                r.error(ewhere, "expected [field id, presence, first-in class]")
                continue
            fid, presence, first = entry
            f = fields.get(fid)
            if f is None:
                r.error(ewhere, "field %d is not in the dictionary" % fid)
                continue
            if fid in universal_ids:
                r.error(ewhere, "universal field %d belongs to every class through the universal fields" % fid)
                continue
            if fid in seen:
                r.error(ewhere, "field %d appears twice" % fid)
                continue
            seen.add(fid)
            if presence not in (REQUIRED, OPTIONAL):
                r.error(ewhere, "presence must be \"required\" or \"optional\", not \"%s\"" % presence)
                continue
            owner = classes.get(first)
            if owner is not ec and owner not in list(ec.ancestors()):
                r.error(ewhere, "field %d: first-in class %s is neither this class nor one of its ancestors"
                        % (fid, first))
                continue
            ec.fields.append(ClassField(f, presence == OPTIONAL, owner))

    for ec in classes.values():
        _check_inheritance(r, ec)

    if r.errors:
        raise SchemaError(r.errors)
    return Schema(value_classes, fields, universal, families, classes)


def _check_type_word(r, where, name, storage, word):
    if not 0 < word <= 0xFFFF:
        r.error(where, "%s: type word 0x%X is not a 16-bit type" % (name, word))
        return
    if storage == "string":
        ok = bool(word & STRING_FLAG) and not word & (BUFFER_FLAG | REFERENCE_FLAGS)
    elif storage in ("bytes", "guid"):
        ok = bool(word & BUFFER_FLAG) and not word & (STRING_FLAG | REFERENCE_FLAGS)
    elif storage == "tags":
        ok = word == TAG_COLLECTION_WORD
    else:
        ok = not word & (STRING_FLAG | BUFFER_FLAG | REFERENCE_FLAGS) and data_type_size(word) == STORAGE_KINDS[storage]
    if not ok:
        r.error(where, "%s: type word 0x%04X cannot hold %s values" % (name, word, storage))


def _link_superclasses(r, family, classes):
    """The first version derives from QVEvent, each later one from the one before, an error variant
    from the family's newest version."""
    plain = [c for c in family.classes if not c.error]
    errors = [c for c in family.classes if c.error]
    if family.classes != plain + errors:
        r.error("family %s" % family.name, "error variants must follow the versions")
    for a, b in zip(plain, plain[1:]):
        if b.version <= a.version:
            r.error("class %s" % b.name, "versions out of order (%d after %d)" % (b.version, a.version))
    if not plain:
        r.error("family %s" % family.name, "family has no plain version")
        return
    for i, c in enumerate(plain):
        parent = plain[i - 1] if i else None
        _set_superclass(r, c, parent, classes)
    for c in errors:
        _set_superclass(r, c, plain[-1], classes)


def _set_superclass(r, c, parent, classes):
    # The class is linked to the superclass the rules require even when the schema names another, so
    # one wrong superclass is reported once instead of again for every inherited field.
    c.superclass = parent
    expected = "QVEvent" if parent is None else class_name(parent.family.name, parent.version, False)
    if c.superclass_name == expected:
        return
    target = classes.get(c.superclass_name)
    if target is not None and target.family is not c.family:
        r.error("class %s" % c.name, "superclass %s is outside family %s" % (c.superclass_name, c.family.name))
    else:
        r.error("class %s" % c.name, "superclass must be %s, not %s (version order)" % (expected, c.superclass_name))


def _check_inheritance(r, ec):
    where = "class %s" % ec.name
    mine = {f.field.id: f for f in ec.fields}
    for f in ec.fields:
        if f.first_in is ec:
            continue
        inherited = next((g for g in f.first_in.fields if g.field.id == f.field.id), None)
        if inherited is None or inherited.first_in is not f.first_in:
            r.error(where, "field %d: %s does not introduce it" % (f.field.id, f.first_in.name))
        elif inherited.optional != f.optional:
            r.error(where, "field %d: presence differs from %s, which defines its getter"
                    % (f.field.id, f.first_in.name))
    if ec.superclass is not None and not ec.error:
        missing = [g.field.id for g in ec.superclass.fields if g.field.id not in mine]
        if missing:
            r.error(where, "drops fields %s of %s" % (missing, ec.superclass.name))
        # New fields may stand anywhere, and a field whose getter the class defines again may move;
        # every other inherited field keeps the order it has in the parent.
        moved = {f.field.id for f in ec.fields if f.first_in is ec}
        kept = [f.field.id for f in ec.fields if f.field.id not in moved and f.first_in is not ec]
        parent = [g.field.id for g in ec.superclass.fields if g.field.id not in moved]
        if not missing and kept != parent:
            r.error(where, "inherited fields %s are not in the order of %s %s" % (kept, ec.superclass.name, parent))


def read_selectors(path):
    """Lines '<class> <selector>'; '#' starts a comment line."""
    out = []
    errors = []
    try:
        with open(path, encoding="utf-8") as fh:
            lines = fh.read().splitlines()
    except OSError as exc:
        raise SchemaError(["%s: cannot read: %s" % (path, exc)])
    for n, line in enumerate(lines, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        parts = line.split()
        if len(parts) != 2:
            errors.append("%s:%d: expected '<class> <selector>'" % (path, n))
            continue
        out.append((n, parts[0], parts[1]))
    if errors:
        raise SchemaError(errors)
    return out


def check_selectors(schema, selectors, path="selectors"):
    errors = []
    first_line = {}
    for n, cname, sel in selectors:
        ec = schema.classes.get(cname)
        if cname in first_line:
            # A class listed twice is a slip even when both lines agree: the list is kept by hand.
            errors.append("%s:%d: %s is listed again (first on line %d)" % (path, n, cname, first_line[cname]))
            continue
        first_line[cname] = n
        if ec is None:
            errors.append("%s:%d: unknown class %s" % (path, n, cname))
        elif ec.selector() != sel:
            errors.append("%s:%d: selector mismatch for %s:\n  schema gives %s\n  list has     %s"
                          % (path, n, cname, ec.selector(), sel))
    if errors:
        raise SchemaError(errors)


def load_checked(schema_path, selectors_path):
    schema = load(schema_path)
    check_selectors(schema, read_selectors(selectors_path), selectors_path)
    return schema


def argument_parser(description):
    """The command line of every tool that checks a schema and its selector list."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--schema", required=True)
    parser.add_argument("--selectors", required=True)
    return parser


def report_failure(exc, what="event schema"):
    """Prints a failed check of `what`, one line per fault; gives the tools' exit status for it."""
    print("%s check failed:" % what, file=sys.stderr)
    for e in exc.errors:
        print("  " + e, file=sys.stderr)
    return 1
