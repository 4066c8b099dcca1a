#!/usr/bin/env python3
"""Turns the zic input the program carries (libtessel/src/Util/tz/tzdata.zi)
into the rows that upgrade step 2.16-41 writes into a 2.x panel database:
the rule-set names, every rule, every zone period and every zone name with
its link.

The compact form of the zic input renames every rule set to a short name;
the names a 2.x database keeps are the IANA ones, so each short name is
looked up in the table below, and a short name the table lacks stops the
build (a new release needs its new rule sets named here).

usage: tzrows.py <gen_tztables.py directory> <input.zi> <output.cpp>
"""

import os
import sys

# Short name of the compact form -> IANA rule-set name, in source order.
IANA_NAMES = [
    ("d", "Algeria"), ("K", "Egypt"), ("L", "Libya"), ("MU", "Mauritius"), ("M", "Morocco"),
    ("NA", "Namibia"), ("SA", "SA"), ("SD", "Sudan"), ("n", "Tunisia"), ("Tr", "Troll"),
    ("AM", "Armenia"), ("AZ", "Azer"), ("BD", "Dhaka"), ("Sh", "Shang"), ("CN", "PRC"),
    ("HK", "HK"), ("f", "Taiwan"), ("_", "Macau"), ("CY", "Cyprus"), ("i", "Iran"),
    ("IQ", "Iraq"), ("Z", "Zion"), ("JP", "Japan"), ("J", "Jordan"), ("KG", "Kyrgyz"),
    ("KR", "ROK"), ("l", "Lebanon"), ("NB", "NBorneo"), ("X", "Mongol"), ("PK", "Pakistan"),
    ("P", "Palestine"), ("PH", "Phil"), ("S", "Syria"), ("AU", "Aus"), ("AW", "AW"),
    ("AQ", "AQ"), ("Ho", "Holiday"), ("AS", "AS"), ("AT", "AT"), ("AV", "AV"),
    ("AN", "AN"), ("LH", "LH"), ("FJ", "Fiji"), ("Gu", "Guam"), ("NC", "NC"),
    ("NZ", "NZ"), ("k", "Chatham"), ("CK", "Cook"), ("WS", "WS"), ("TO", "Tonga"),
    ("VU", "Vanuatu"), ("G", "GB-Eire"), ("IE", "Eire"), ("E", "EU"), ("W-", "W-Eur"),
    ("c", "C-Eur"), ("e", "E-Eur"), ("R", "Russia"), ("q", "Albania"), ("a", "Austria"),
    ("b", "Belgium"), ("BG", "Bulg"), ("CZ", "Czech"), ("Th", "Thule"), ("FI", "Finland"),
    ("F", "France"), ("DE", "Germany"), ("So", "SovietZone"), ("g", "Greece"), ("h", "Hungary"),
    ("I", "Italy"), ("LV", "Latvia"), ("MT", "Malta"), ("MD", "Moldova"), ("O", "Poland"),
    ("p", "Port"), ("z", "Romania"), ("s", "Spain"), ("Sp", "SpainAfrica"), ("CH", "Swiss"),
    ("T", "Turkey"), ("u", "US"), ("NY", "NYC"), ("Ch", "Chicago"), ("De", "Denver"),
    ("CA", "CA"), ("In", "Indianapolis"), ("Ma", "Marengo"), ("V", "Vincennes"), ("Pe", "Perry"),
    ("Pi", "Pike"), ("St", "Starke"), ("Pu", "Pulaski"), ("v", "Louisville"), ("Dt", "Detroit"),
    ("Me", "Menominee"), ("C", "Canada"), ("j", "StJohns"), ("H", "Halifax"), ("o", "Moncton"),
    ("t", "Toronto"), ("W", "Winn"), ("r", "Regina"), ("Sw", "Swift"), ("Ed", "Edm"),
    ("Va", "Vanc"), ("Y", "NT_YK"), ("Yu", "Yukon"), ("m", "Mexico"), ("BB", "Barb"),
    ("BZ", "Belize"), ("Be", "Bermuda"), ("CR", "CR"), ("Q", "Cuba"), ("DO", "DR"),
    ("SV", "Salv"), ("GT", "Guat"), ("HT", "Haiti"), ("HN", "Hond"), ("NI", "Nic"),
    ("A", "Arg"), ("Sa", "SanLuis"), ("B", "Brazil"), ("x", "Chile"), ("CO", "CO"),
    ("EC", "Ecuador"), ("FK", "Falk"), ("y", "Para"), ("PE", "Peru"), ("U", "Uruguay"),
    ("GH", "Ghana"), ("SL", "SL"), ("BS", "Bahamas"), ("w", "Iceland"), ("N", "Neth"),
    ("D", "Denmark"), ("LX", "Lux"), ("NO", "Norway"),
]

# Rule sets a 2.x database numbered after all the others, in this order:
# their ids were given when the earlier ones were in use already.
NUMBERED_LAST = ["Armenia", "Guam", "Eire"]

OPEN_END = (9999, 12, 31, 23, 59, 59)


def time_type(text):
    # zic's suffixes: wall clock (none or w), standard (s), universal (u,
    # g, z).
    last = text[-1:]
    if last == "s":
        return "s"
    if last in ("u", "g", "z"):
        return "u"
    return "w"


def cstr(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"') + '"'


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    # The build writes nothing into the source tree.
    sys.dont_write_bytecode = True
    sys.path.insert(0, sys.argv[1])
    import gen_tztables as zi

    short_to_iana = dict(IANA_NAMES)
    if len(short_to_iana) != len(IANA_NAMES) or len(set(short_to_iana.values())) != len(IANA_NAMES):
        raise SystemExit("tzrows.py: a rule-set name is listed twice")

    version = None
    set_order = []       # IANA names in source order
    rules = []           # (IANA set, from, to, month, on, at, time type, save, letters)
    zones = []           # (name, [(offset, format, set or None, until, time type)])
    links = []           # (target, name)
    current = None
    path = sys.argv[2]
    with open(path, encoding="utf-8") as f:
        for lineno, raw in enumerate(f, 1):
            if raw.startswith("# version "):
                version = raw.split()[2]
            fields = raw.split("#", 1)[0].split()
            if not fields:
                continue
            try:
                kind = fields[0]
                if kind in ("R", "Rule"):
                    current = None
                    if len(fields) != 10:
                        raise zi.ZiError("rule needs 10 fields")
                    _, short, frm, to, _typ, inm, on, at, save, letter = fields
                    name = short_to_iana.get(short)
                    if name is None:
                        raise zi.ZiError("rule set '%s' has no IANA name in tzrows.py" % short)
                    if name not in set_order:
                        set_order.append(name)
                    if to.lower() in ("o", "only"):
                        last = -1
                    elif to.lower() in ("ma", "max"):
                        last = 9999
                    else:
                        last = int(to)
                    rules.append((name, int(frm), last, zi.month_number(inm), zi.canonical_on(on),
                                  zi.canonical_at(at), time_type(at), zi.minutes_of(save), letter))
                elif kind in ("Z", "Zone"):
                    current = (fields[1], [])
                    zones.append(current)
                    current[1].append(zone_line(zi, short_to_iana, fields[2:]))
                elif kind in ("L", "Link"):
                    current = None
                    links.append((fields[1], fields[2]))
                elif current is not None:
                    current[1].append(zone_line(zi, short_to_iana, fields))
                else:
                    raise zi.ZiError("continuation line outside a zone")
            except (zi.ZiError, ValueError, IndexError) as e:
                raise SystemExit("%s:%d: %s" % (path, lineno, e))
    if version is None:
        raise SystemExit("%s: no '# version' line" % path)

    ordered = [n for n in set_order if n not in NUMBERED_LAST] + [n for n in NUMBERED_LAST if n in set_order]
    set_ids = dict((n, i) for i, n in enumerate(ordered, 1))

    zone_ids = {}
    for zid, (name, _) in enumerate(zones, 1):
        if name in zone_ids:
            raise SystemExit("zone %s defined twice" % name)
        zone_ids[name] = zid
    link_of = {}
    for target, name in links:
        if name in zone_ids or name in link_of:
            raise SystemExit("name %s defined twice" % name)
        link_of[name] = target
    # A link may name another link: a 2.x database links to the zone proper.
    def zone_of(name, depth=0):
        if name in zone_ids:
            return name
        if depth > 16 or name not in link_of:
            raise SystemExit("link %s leads to no zone" % name)
        return zone_of(link_of[name], depth + 1)

    out = []
    w = out.append
    w("// Generated from %s by tzrows.py; do not edit." % os.path.basename(path))
    w('#include "server/Maintenance/UpgradeTzRows.h"')
    w("")
    w("namespace upgrade::tzrows {")
    w("")
    w("const char* const release = %s;" % cstr(version))
    w("")
    w("const RuleName ruleNames[] = {")
    for name in ordered:
        w("    {%d, %s}," % (set_ids[name], cstr(name)))
    w("};")
    w("const std::size_t ruleNameCount = %d;" % len(ordered))
    w("")
    w("const Rule rules[] = {")
    for (name, frm, last, month, on, at, ttype, save, letter) in rules:
        w("    {%d, %d, %d, %d, %s, %s, %s, %d, %s}," % (
            set_ids[name], frm, last, month, cstr(on), cstr(at), cstr(ttype), save, cstr(letter)))
    w("};")
    w("const std::size_t ruleCount = %d;" % len(rules))
    w("")
    w("const Period periods[] = {")
    nperiods = 0
    for name, lines in zones:
        for i, (offset, fmt, rs, until, ttype) in enumerate(lines):
            if until is None:
                if i != len(lines) - 1:
                    raise SystemExit("zone %s: line without UNTIL before the end" % name)
                until = OPEN_END
            w("    {%d, %s, %d, %d, {%d, %d, %d, %d, %d, %d}, %s}," % (
                zone_ids[name], cstr(fmt), offset, set_ids[rs] if rs else -1, *until, cstr(ttype)))
            nperiods += 1
    w("};")
    w("const std::size_t periodCount = %d;" % nperiods)
    w("")
    w("const Name names[] = {")
    for name, _ in zones:
        w("    {%s, %d, nullptr}," % (cstr(name), zone_ids[name]))
    for _, name in links:
        target = zone_of(name)
        w("    {%s, %d, %s}," % (cstr(name), zone_ids[target], cstr(target)))
    w("};")
    w("const std::size_t nameCount = %d;" % (len(zones) + len(links)))
    w("")
    w("} // namespace upgrade::tzrows")
    w("")
    tmp = sys.argv[3] + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    os.replace(tmp, sys.argv[3])


def zone_line(zi, short_to_iana, f):
    """STDOFF RULES FORMAT [UNTIL] -> (offset minutes, format, IANA rule set
    or None, until or None, time type of the until)."""
    if len(f) < 3:
        raise zi.ZiError("zone line needs STDOFF RULES FORMAT")
    offset = zi.minutes_of(f[0])
    rule = f[1]
    ruleset = None
    if rule != "-":
        if zi.is_amount(rule):
            # A fixed saving is part of the period's offset.
            offset += zi.minutes_of(rule)
        else:
            ruleset = short_to_iana.get(rule)
            if ruleset is None:
                raise zi.ZiError("rule set '%s' has no IANA name in tzrows.py" % rule)
    until = zi.parse_until(f[3:]) if len(f) > 3 else None
    ttype = time_type(f[6]) if len(f) > 6 else "w"
    return (offset, f[2], ruleset, until, ttype)


if __name__ == "__main__":
    main()
