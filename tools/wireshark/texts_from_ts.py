#!/usr/bin/env python3
"""The English table of tools/wireshark/brimal.lua, made from the programs'
translation (translations/brimal_en.ts, the LogText context: the log's texts).

  texts_from_ts.py TS LUA           rewrites the table in LUA
  texts_from_ts.py --check TS LUA   exits 1 when LUA's table is not TS's

The table is kept in the script, between "-- BEGIN english" and
"-- END english", so that the dissector stays one file that Wireshark loads
from wherever it lies, built or not; the check (a test) keeps it the .ts's.
"""
import sys
import xml.etree.ElementTree as ET

BEGIN = "-- BEGIN english\n"
END = "-- END english\n"


def lua_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def table(ts_path):
    lines = ["local english = {\n"]
    for context in ET.parse(ts_path).getroot().iter("context"):
        if context.findtext("name") != "LogText":
            continue
        for message in context.iter("message"):
            source = message.findtext("source")
            translation = message.find("translation")
            if translation is None or translation.get("type") in ("unfinished", "obsolete", "vanished"):
                continue
            lines.append("    [%s] = %s,\n" % (lua_string(source), lua_string(translation.text or "")))
    lines.append("}\n")
    return "".join(lines)


def main(argv):
    check = argv[:1] == ["--check"]
    if check:
        argv = argv[1:]
    if len(argv) != 2:
        sys.exit(__doc__)
    ts_path, lua_path = argv
    with open(lua_path, encoding="utf-8") as f:
        script = f.read()
    start = script.index(BEGIN) + len(BEGIN)
    end = script.index(END, start)
    wanted = table(ts_path)
    if check:
        if script[start:end] != wanted:
            sys.exit("%s: the English table is not %s's; run %s %s %s"
                     % (lua_path, ts_path, sys.argv[0], ts_path, lua_path))
        return
    with open(lua_path, "w", encoding="utf-8") as f:
        f.write(script[:start] + wanted + script[end:])


if __name__ == "__main__":
    main(sys.argv[1:])
