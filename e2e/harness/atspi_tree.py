#!/usr/bin/env python3
"""Reads what a screen reader meets in the app's window, through AT-SPI.

   atspi_tree.py PID TIMEOUT_S

Prints one JSON object: the lists (role "list") with their item count and the
items' text, and the combo boxes (selects) with their names.
Waits until the page's step list is exposed or the time is up."""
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


def read(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    lists, combos = [], []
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
    return {"lists": lists, "combos": combos}


def main():
    pid = int(sys.argv[1])
    deadline = time.monotonic() + float(sys.argv[2])
    result = {"lists": [], "combos": []}
    while time.monotonic() < deadline:
        try:
            result = read(pid)
        except Exception as error:  # the tree changes while it is read
            result = {"lists": [], "combos": [], "error": str(error)}
        if any(l["items"] == 5 for l in result["lists"]) and result["combos"]:
            break
        time.sleep(0.5)
    print(json.dumps(result))


if __name__ == "__main__":
    main()
