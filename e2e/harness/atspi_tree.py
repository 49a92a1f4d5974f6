#!/usr/bin/env python3
"""Reads what a screen reader meets in the app's window, through AT-SPI.

   atspi_tree.py PID TIMEOUT_S [machine]

Prints one JSON object: the lists (role "list") with their item count and the
items' text, and the combo boxes (selects) with their names.
Waits until the page's step list is exposed or the time is up.

With "machine": also the buttons (name, whether expandable and expanded), the
headings' text and the live regions (their politeness and text); waits until
the "Collector log" button is exposed."""
import json
import sys
import time

import pyatspi


def walk(node, depth=0):
    if node is None or depth > 60:
        return
    yield node
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        yield from walk(child, depth + 1)


def text_of(node):
    try:
        text = node.queryText()
        return text.getText(0, -1).strip()
    except Exception:
        pass
    parts = []
    for item in walk(node):
        try:
            if item is not node and item.name:
                parts.append(item.name)
        except Exception:
            pass
    return " ".join(parts).strip()


def attributes(node):
    try:
        pairs = node.getAttributes()
    except Exception:
        return {}
    out = {}
    for pair in pairs:
        key, _, value = pair.partition(":")
        out[key] = value
    return out


def read(pid, machine=False):
    desktop = pyatspi.Registry.getDesktop(0)
    lists, combos = [], []
    buttons, headings, live = [], [], []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is None:
            continue
        try:
            app_pid = app.get_process_id()
        except Exception:
            app_pid = None
        # The page lives in WebKit's web process, a child of the app.
        for node in walk(app):
            try:
                role = node.getRole()
            except Exception:
                continue
            if role == pyatspi.ROLE_LIST:
                items = [c for c in (node.getChildAtIndex(k) for k in range(node.childCount))
                         if c is not None and c.getRole() == pyatspi.ROLE_LIST_ITEM]
                lists.append({"items": len(items), "texts": [" ".join(text_of(c).split()) for c in items],
                              "app_pid": app_pid})
            elif role == pyatspi.ROLE_COMBO_BOX:
                combos.append({"name": node.name, "app_pid": app_pid})
            if not machine:
                continue
            if role in (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_TOGGLE_BUTTON):
                states = node.getState()
                buttons.append({"name": node.name,
                                "expandable": states.contains(pyatspi.STATE_EXPANDABLE),
                                "expanded": states.contains(pyatspi.STATE_EXPANDED)})
            elif role == pyatspi.ROLE_HEADING:
                headings.append(" ".join(text_of(node).split()))
            attrs = attributes(node)
            if attrs.get("live") in ("polite", "assertive"):
                live.append({"live": attrs["live"], "text": " ".join(text_of(node).split())})
    result = {"lists": lists, "combos": combos}
    if machine:
        result.update({"buttons": buttons, "headings": headings, "live": live})
    return result


def main():
    pid = int(sys.argv[1])
    deadline = time.monotonic() + float(sys.argv[2])
    machine = len(sys.argv) > 3 and sys.argv[3] == "machine"
    result = {"lists": [], "combos": []}
    while time.monotonic() < deadline:
        try:
            result = read(pid, machine)
        except Exception as error:  # the tree changes while it is read
            result = {"lists": [], "combos": [], "error": str(error)}
        if machine:
            if any(b["name"] == "Collector log" for b in result.get("buttons", [])):
                break
        elif any(l["items"] == 5 for l in result["lists"]) and result["combos"]:
            break
        time.sleep(0.5)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
