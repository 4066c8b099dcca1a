#!/usr/bin/env python3
"""Turns zic input text (the compact "tzdata.zi" form or the long form) into
the C++ tables of the library's built-in time zone database.

Only what can matter from 1970 on is kept: zone lines ending before
1970-01-01 00:00:00 (except a zone's last line) and rules that cannot hold in
1970 or later are dropped, so the library never has to know about local mean
time and the like.

usage: gen_tztables.py <input.zi> <output.cpp>
"""

import datetime
import sys

MONTHS = ["January", "February", "March", "April", "May", "June", "July",
          "August", "September", "October", "November", "December"]
# Index 1 is Monday, as in the library's own weekday numbering.
WEEKDAYS = ["", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
            "Saturday", "Sunday"]

CUTOFF = (1970, 1, 1, 0, 0, 0)
LAST_UNTIL = (9999, 12, 31, 23, 59, 59)


class ZiError(Exception):
    pass


def by_prefix(word, names, what):
    # zic accepts any unambiguous prefix; the compact form relies on that.
    hits = [i for i, n in enumerate(names) if n and n.lower().startswith(word.lower())]
    if len(hits) != 1:
        raise ZiError("unknown or ambiguous %s '%s'" % (what, word))
    return hits[0]


def month_number(word):
    return by_prefix(word, MONTHS, "month") + 1


def weekday_number(word):
    return by_prefix(word, WEEKDAYS, "weekday")


def parse_hms(text):
    """'-1:30', '2', '0:17:30', '-' -> signed seconds."""
    if text == "-":
        return 0
    sign = 1
    if text.startswith("-"):
        sign, text = -1, text[1:]
    parts = text.split(":")
    if not 1 <= len(parts) <= 3 or not all(p.isdigit() for p in parts):
        raise ZiError("bad time '%s'" % text)
    secs = 0
    for i, p in enumerate(parts):
        secs += int(p) * (3600, 60, 1)[i]
    return sign * secs


def strip_suffix(text):
    if text and text[-1] in "wsugz" and text != "-":
        return text[:-1]
    return text


def canonical_on(word):
    """The ON column in its long spelling: '15', 'lastSun', 'Sun>=8'."""
    if word.isdigit():
        return str(int(word))
    if word.startswith("last"):
        return "last" + WEEKDAYS[weekday_number(word[4:])][:3]
    for op in (">=", "<="):
        if op in word:
            day, num = word.split(op)
            if not num.isdigit():
                raise ZiError("bad day '%s'" % word)
            return WEEKDAYS[weekday_number(day)][:3] + op + str(int(num))
    raise ZiError("bad day '%s'" % word)


def resolve_day(year, month, on):
    """Calendar day of an ON expression (long spelling) in that month."""
    if on.isdigit():
        return datetime.date(year, month, int(on))
    if on.startswith("last"):
        dow = weekday_number(on[4:])
        nxt = datetime.date(year + (month == 12), month % 12 + 1, 1)
        d = nxt - datetime.timedelta(days=1)
        while d.isoweekday() != dow:
            d -= datetime.timedelta(days=1)
        return d
    op = ">=" if ">=" in on else "<="
    day, num = on.split(op)
    dow = weekday_number(day)
    d = datetime.date(year, month, int(num))
    step = datetime.timedelta(days=1 if op == ">=" else -1)
    while d.isoweekday() != dow:
        d += step
    return d


def parse_until(fields):
    """UNTIL columns -> (y, mo, d, h, mi, s), completed and normalised; the
    time's suffix is dropped, '24:00' becomes the next day's midnight."""
    year = int(fields[0])
    month = month_number(fields[1]) if len(fields) > 1 else 1
    day = datetime.date(year, month, 1)
    if len(fields) > 2:
        day = resolve_day(year, month, canonical_on(fields[2]))
    secs = parse_hms(strip_suffix(fields[3])) if len(fields) > 3 else 0
    when = datetime.datetime(day.year, day.month, day.day) + datetime.timedelta(seconds=secs)
    return (when.year, when.month, when.day, when.hour, when.minute, when.second)


def minutes_of(text):
    # Seconds are dropped toward zero: LMT's odd seconds never reach 1970.
    secs = parse_hms(text)
    return int(secs / 60)


def canonical_at(text):
    secs = parse_hms(strip_suffix(text))
    if secs < 0:
        raise ZiError("negative AT '%s'" % text)
    h, rest = divmod(secs, 3600)
    m, s = divmod(rest, 60)
    return "%d:%02d" % (h, m) + (":%02d" % s if s else "")


def is_amount(word):
    return word[:1].isdigit() or (word[:1] == "-" and word[1:2].isdigit())


def read_zi(path):
    version = None
    rules = {}       # name -> list of rule tuples, source order
    zones = []       # (name, [lines]) in source order
    links = []       # (target, name)
    current = None
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            if raw.startswith("# version "):
                version = raw.split()[2]
            text = raw.split("#", 1)[0]
            fields = text.split()
            if not fields:
                continue
            try:
                kind = fields[0]
                if kind in ("R", "Rule"):
                    current = None
                    if len(fields) != 10:
                        raise ZiError("rule needs 10 fields")
                    _, name, frm, to, _typ, inm, on, at, save, letter = fields
                    frm = int(frm)
                    if to.lower() in ("o", "only"):
                        to = -1
                    elif "max".startswith(to.lower()) and len(to) >= 2:
                        to = 9999
                    else:
                        to = int(to)
                    rules.setdefault(name, []).append(
                        (frm, to, month_number(inm), canonical_on(on), canonical_at(at),
                         minutes_of(save), "" if letter == "-" else letter))
                elif kind in ("Z", "Zone"):
                    current = (fields[1], [])
                    zones.append(current)
                    current[1].append(zone_line(fields[2:]))
                elif kind in ("L", "Link"):
                    current = None
                    links.append((fields[1], fields[2]))
                elif current is not None:
                    current[1].append(zone_line(fields))
                else:
                    raise ZiError("continuation line outside a zone")
            except (ZiError, ValueError, IndexError) as e:
                raise SystemExit("%s:%d: %s" % (path, lineno, e))
    if version is None:
        raise SystemExit("%s: no '# version' line" % path)
    return version, rules, zones, links


def zone_line(f):
    if len(f) < 3:
        raise ZiError("zone line needs STDOFF RULES FORMAT")
    stdoff = minutes_of(f[0])
    rule = f[1]
    ruleset = None
    if rule != "-":
        if is_amount(rule):
            stdoff += minutes_of(rule)
        else:
            ruleset = rule
    until = parse_until(f[3:]) if len(f) > 3 else None
    return (stdoff, f[2], until, ruleset)


def transition(year, rule):
    """Instant of a rule's change in a year, as written (no UTC conversion)."""
    _, _, inm, on, at, _, _ = rule
    day = resolve_day(year, inm, on)
    return datetime.datetime(day.year, day.month, day.day) + datetime.timedelta(seconds=parse_hms(at))


def rule_in_force_at_cutoff(ruleset):
    """Index of the rule whose change was the last one before 1970, or None.

    That rule still decides the letter (and saving) until the set's first
    change from 1970 on: without it Japan would read "JT" instead of "JST"
    to this day, having had no change since 1951."""
    best, best_at = None, None
    cutoff = datetime.datetime(*CUTOFF)
    for i, rule in enumerate(ruleset):
        frm, to = rule[0], rule[1]
        last = frm if to == -1 else to
        # Transitions grow with the year: the latest before the cutoff lies in
        # the last year the rule holds up to 1970, or the year before.
        for year in range(min(last, 1970), max(frm, min(last, 1970) - 1) - 1, -1):
            t = transition(year, rule)
            if t < cutoff:
                if best_at is None or t >= best_at:
                    best, best_at = i, t
                break
    return best


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    version, rules, zones, links = read_zi(sys.argv[1])

    zone_ids = {}
    kept_lines = []      # (zone id, stdoff, format, until, ruleset name)
    for zid, (name, lines) in enumerate(zones, 1):
        if name in zone_ids:
            raise SystemExit("zone %s defined twice" % name)
        zone_ids[name] = zid
        for i, (stdoff, fmt, until, ruleset) in enumerate(lines):
            last = i == len(lines) - 1
            if last:
                if until is not None:
                    raise SystemExit("zone %s: last line has an UNTIL" % name)
                until = LAST_UNTIL
            elif until is None:
                raise SystemExit("zone %s: line without UNTIL before the end" % name)
            if until < CUTOFF and not last:
                continue
            kept_lines.append((zid, stdoff, fmt, until, ruleset))

    ruleset_ids = {}
    for line in kept_lines:
        rs = line[4]
        if rs is not None and rs not in ruleset_ids:
            if rs not in rules:
                raise SystemExit("unknown rule set %s" % rs)
            ruleset_ids[rs] = len(ruleset_ids) + 1

    names = dict((n, zone_ids[n]) for n in zone_ids)
    pending = list(links)
    # A link may name another link; resolve until nothing moves.
    while pending:
        left = []
        for target, name in pending:
            if target in names:
                if name in names:
                    raise SystemExit("name %s defined twice" % name)
                names[name] = names[target]
            else:
                left.append((target, name))
        if len(left) == len(pending):
            raise SystemExit("links to unknown zones: %s" % left)
        pending = left

    out = []
    w = out.append
    w("// Generated from %s by gen_tztables.py; do not edit." % "tzdata.zi")
    w('#include "Util/tz/TzTables.h"')
    w("")
    w("namespace tzgen {")
    w("")
    w("const char* const version = %s;" % cstr(version))
    w("")
    w("const Rule rules[] = {")
    nrules = 0
    for rs, rid in sorted(ruleset_ids.items(), key=lambda x: x[1]):
        in_force = rule_in_force_at_cutoff(rules[rs])
        for i, (frm, to, inm, on, at, save, letter) in enumerate(rules[rs]):
            if not (to == 9999 or to >= 1970 or (to == -1 and frm >= 1970) or i == in_force):
                continue
            w("    {%d, %d, %d, %d, %s, %s, %d, %s}," % (rid, frm, to, inm, cstr(on), cstr(at), save, cstr(letter)))
            nrules += 1
    w("};")
    w("const std::size_t ruleCount = %d;" % nrules)
    w("const int ruleSetIds[] = {%s};" % ", ".join(str(i) for i in sorted(ruleset_ids.values())))
    w("const std::size_t ruleSetCount = %d;" % len(ruleset_ids))
    w("")
    w("const Line lines[] = {")
    for (zid, stdoff, fmt, until, rs) in kept_lines:
        w("    {%d, %d, %s, {%d, %d, %d, %d, %d, %d}, %d}," % (
            zid, stdoff, cstr(fmt), *until, ruleset_ids.get(rs, 0)))
    w("};")
    w("const std::size_t lineCount = %d;" % len(kept_lines))
    w("")
    w("const Name names[] = {")
    for name in sorted(names, key=lambda s: s.encode()):
        w("    {%s, %d, %s}," % (cstr(name), names[name], "true" if name in zone_ids else "false"))
    w("};")
    w("const std::size_t nameCount = %d;" % len(names))
    w("")
    w("} // namespace tzgen")
    w("")
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write("\n".join(out))


if __name__ == "__main__":
    main()
