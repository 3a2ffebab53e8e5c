#!/usr/bin/env python3
# A GTK 3 window filled with magenta that is a drag source of the files named on the
# command line, offered as text/uri-list as file managers offer them. Prints "mapped"
# when it is on screen and "drag-begin" when a drag from it started.
#   python3 drag_source.py <file>...
import os
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(os.path.abspath(path)) for path in sys.argv[1:]]


def say(line):
    print(line, flush=True)


def give_uris(_area, _context, data, _info, _time):
    data.set_uris(uris)


style = Gtk.CssProvider()
style.load_from_data(b"#source { background-color: #ff00ff; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), style, Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
area = Gtk.EventBox(name="source")
area.set_size_request(160, 160)
area.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
area.drag_source_add_uri_targets()
area.connect("drag-begin", lambda *_: say("drag-begin"))
area.connect("drag-data-get", give_uris)

window = Gtk.Window(title="drag source")
window.add(area)
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *_: say("mapped"))
window.show_all()
Gtk.main()
