#!/usr/bin/python3
"""A GTK 3 application for the desktop tests: opens the windows it is told to and reports on them.

Usage: window_client.py SPEC

SPEC is JSON:
  {"name": "muvra-client",          process name (/proc/PID/comm) and WM_CLASS instance; optional
   "class": "Muvra-client",         WM_CLASS class; optional, the name capitalised by default
   "windows": [{"title": "Alpha",   omitted or null: the window gets no title at all
                "width": 400, "height": 300,
                "x": 100, "y": 80,  optional position request (root coordinates)
                "buttons": ["OK"]}]}  optional push buttons, in a column

Reports, one JSON object a line on standard output:
  {"event": "mapped", "window": I, "xid": N}    a window is shown (once each, in any order)
  {"event": "ready"}                            every window has been mapped
  {"event": "clicked", "window": I, "button": LABEL}
  {"event": "done", "command": LINE}            a command below has been carried out
  {"event": "error", "message": TEXT}

Commands, one a line on standard input:
  close I | title I TEXT | untitle I | move I X Y | resize I W H | iconify I | present I | quit
End of input quits too.
"""

import ctypes
import json
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def report(**event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def set_process_name(name):
    # PR_SET_NAME: what /proc/PID/comm shows.
    libc = ctypes.CDLL(None)
    libc.prctl(15, name.encode()[:15], 0, 0, 0)


class Client:
    def __init__(self, spec):
        self.windows = []
        self.unmapped = set()
        for index, window_spec in enumerate(spec.get("windows", [])):
            self.windows.append(self.make_window(index, window_spec))
            self.unmapped.add(index)
        for window in self.windows:
            window.show_all()
        if not self.windows:
            report(event="ready")
        GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR, self.on_input)

    def make_window(self, index, window_spec):
        window = Gtk.Window()
        title = window_spec.get("title")
        if title is not None:
            window.set_title(title)
        window.set_default_size(window_spec.get("width", 400), window_spec.get("height", 300))
        if "x" in window_spec and "y" in window_spec:
            window.move(window_spec["x"], window_spec["y"])
        buttons = window_spec.get("buttons", [])
        if buttons:
            box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=8)
            box.set_border_width(16)
            for label in buttons:
                button = Gtk.Button(label=label)
                button.connect("clicked", lambda _b, label=label: report(event="clicked", window=index, button=label))
                box.pack_start(button, False, False, 0)
            window.add(box)
        window.connect("map-event", self.on_mapped, index)
        window.connect("delete-event", lambda *_: True)  # only the test closes windows
        if title is None:
            window.connect("realize", self.drop_title)
        return window

    @staticmethod
    def drop_title(window):
        # GTK names an untitled window after the program; a window without a title has no name at all.
        gdk_window = window.get_window()
        display = gdk_window.get_display()
        for name in ("_NET_WM_NAME", "WM_NAME"):
            Gdk.property_delete(gdk_window, Gdk.Atom.intern(name, False))
        display.flush()

    def on_mapped(self, window, _event, index):
        if index in self.unmapped:
            self.unmapped.discard(index)
            report(event="mapped", window=index, xid=window.get_window().get_xid())
            if not self.unmapped:
                report(event="ready")
        return False

    def on_input(self, source, condition):
        line = sys.stdin.readline()
        if not line:
            Gtk.main_quit()
            return False
        line = line.rstrip("\n")
        if line.strip():
            try:
                self.run(line)
                report(event="done", command=line)
            except Exception as error:  # the test reads the message
                report(event="error", message=f"{line}: {error}")
        return True

    def run(self, line):
        words = line.split(" ")
        command = words[0]
        if command == "quit":
            Gtk.main_quit()
            return
        window = self.windows[int(words[1])]
        if command == "close":
            window.destroy()
        elif command == "title":
            window.set_title(" ".join(words[2:]))
        elif command == "untitle":
            self.drop_title(window)
        elif command == "move":
            window.move(int(words[2]), int(words[3]))
        elif command == "resize":
            window.resize(int(words[2]), int(words[3]))
        elif command == "iconify":
            window.iconify()
        elif command == "present":
            window.present()
        else:
            raise ValueError("unknown command")
        Gdk.Display.get_default().sync()


def main():
    if len(sys.argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    spec = json.loads(sys.argv[1])
    name = spec.get("name")
    if name:
        set_process_name(name)
        GLib.set_prgname(name)
    if spec.get("class") or name:
        Gdk.set_program_class(spec.get("class") or name[0].upper() + name[1:])
    Client(spec)
    Gtk.main()
    return 0


if __name__ == "__main__":
    sys.exit(main())
