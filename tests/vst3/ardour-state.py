#!/usr/bin/env python3
"""Reads and edits the Quillvane Guitar state that Ardour keeps in a session file.

Ardour stores a VST3 plug-in's state as a Base64 ".vstpreset" container in the
processor's <chunk>: "VST3", version, class id, the offset of the chunk list, the
component data, then the list ("List", count, id + offset + size per entry). The
component data is the plug-in's state text (JSON) followed by JUCE's own private data.

  ardour-state.py add-hosted SESSION BUNDLE   put a Plugin Host node playing BUNDLE
                                               before the output of the first scene
  ardour-state.py hosted-name SESSION          print the name the node reported
  ardour-state.py plugin-state SESSION OUT     write the plug-in's state text to OUT
  ardour-state.py types SESSION                print the type of every pedal of every scene
  ardour-state.py pan SESSION VALUE            set every Mixer slot's pan (-1 left .. 1 right)
"""
import base64
import json
import re
import struct
import sys


def read(path):
    text = open(path, encoding="utf-8").read()
    match = re.search(r"<chunk>([^<]*)</chunk>", text)
    if match is None:
        sys.exit("ardour-state: no plug-in state in " + path)
    blob = base64.b64decode(match.group(1))
    if blob[:4] != b"VST3":
        sys.exit("ardour-state: the state is not a VST3 preset container")
    list_offset = struct.unpack("<q", blob[40:48])[0]
    data = blob[48:list_offset]
    state, end = json.JSONDecoder().raw_decode(data.decode("latin-1"))
    return text, match, blob, state, data[end:]


def write(path, text, match, blob, state, trailer):
    component = json.dumps(state, separators=(",", ":")).encode() + trailer
    head = blob[:40] + struct.pack("<q", 48 + len(component))
    chunks = b"List" + struct.pack("<i", 1) + b"Comp" + struct.pack("<qq", 48, len(component))
    encoded = base64.b64encode(head + component + chunks).decode()
    with open(path, "w", encoding="utf-8") as out:
        out.write(text[: match.start(1)] + encoded + text[match.end(1):])


def first_graph(state):
    return state["preset"]["scenes"][0]["graph"]


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "add-hosted":
        text, match, blob, state, trailer = read(sys.argv[2])
        graph = first_graph(state)
        graph["nodes"].insert(len(graph["nodes"]) - 1, {
            "id": "host_0", "type": "plugin_host", "label": "Plugin Host",
            "resources": [{"resourceType": "plugin", "filePath": sys.argv[3]}]})
        feeding = [e for e in graph["edges"] if e["to"] == "__output__"]
        graph["edges"] = [e for e in graph["edges"] if e["to"] != "__output__"]
        graph["edges"] += [dict(e, to="host_0") for e in feeding]
        graph["edges"].append({"from": "host_0", "to": "__output__"})
        write(sys.argv[2], text, match, blob, state, trailer)
    elif len(sys.argv) == 3 and sys.argv[1] == "hosted-name":
        _, _, _, state, _ = read(sys.argv[2])
        for node in first_graph(state)["nodes"]:
            if node["id"] == "host_0":
                print(node.get("config", {}).get("pluginName", ""))
                return
        sys.exit("ardour-state: the Plugin Host node is gone")
    elif len(sys.argv) == 4 and sys.argv[1] == "plugin-state":
        _, _, blob, _, trailer = read(sys.argv[2])
        list_offset = struct.unpack("<q", blob[40:48])[0]
        with open(sys.argv[3], "wb") as out:
            out.write(blob[48:list_offset - len(trailer)])
    elif len(sys.argv) == 3 and sys.argv[1] == "types":
        _, _, _, state, _ = read(sys.argv[2])
        for scene in state["preset"]["scenes"]:
            for node in scene["graph"]["nodes"]:
                print(node.get("type", ""))
    elif len(sys.argv) == 4 and sys.argv[1] == "pan":
        text, match, blob, state, trailer = read(sys.argv[2])
        slots = state["mixer"]["presets"]
        if not slots:
            sys.exit("ardour-state: the state has no Mixer slot")
        for slot in slots.values():
            slot["pan"] = float(sys.argv[3])
        write(sys.argv[2], text, match, blob, state, trailer)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
