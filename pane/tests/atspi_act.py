#!/usr/bin/env python3
"""Works one widget of a process over AT-SPI, as a screen reader or switch access does.

    atspi_act.py PID ROLE NAME toggle|press|text TEXT|value NUMBER|state

ROLE and NAME are the accessible role name ("radio button") and name. Prints "ok" and the
widget's checked state, or one line starting with "error".
"""
import sys

import pyatspi


def application(pid):
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.get_process_id() == pid:
            return app
    return None


def find(node, role, name):
    if node is None:
        return None
    if node.getRoleName() == role and node.name == name:
        return node
    for child in node:
        found = find(child, role, name)
        if found is not None:
            return found
    return None


def walk(node):
    if node is None:
        return
    yield node
    for child in node:
        yield from walk(child)


def do_action(widget, wanted):
    action = widget.queryAction()
    for i in range(action.nActions):
        if action.getName(i) == wanted:
            return action.doAction(i)
    raise RuntimeError("no action %r, only %s" % (
        wanted, [action.getName(i) for i in range(action.nActions)]))


def main(argv):
    pid, role, name, verb = int(argv[1]), argv[2], argv[3], argv[4]
    app = application(pid)
    if app is None:
        print("error: no application with pid %d on the accessibility bus" % pid)
        return 1
    widget = find(app, role, name)
    if widget is None:
        seen = sorted({"%s %r" % (n.getRoleName(), n.name) for n in walk(app)
                       if n.getRoleName() == role or n.name == name})
        print("error: no %s named %r; there are: %s (in %d windows: %s)" % (
            role, name, ", ".join(seen), app.childCount,
            ", ".join("%s %r" % (w.getRoleName(), w.name) for w in app if w is not None)))
        return 1
    if verb in ("toggle", "press"):
        do_action(widget, {"toggle": "Toggle", "press": "Press"}[verb])
    elif verb == "text":
        widget.queryEditableText().setTextContents(argv[5])
    elif verb == "value":
        widget.queryValue().currentValue = float(argv[5])
    elif verb != "state":
        print("error: unknown verb %r" % verb)
        return 2
    checked = widget.getState().contains(pyatspi.STATE_CHECKED)
    print("ok %s" % ("checked" if checked else "unchecked"))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Exception as error:  # the test shows what went wrong
        print("error: %s" % error)
        sys.exit(1)
