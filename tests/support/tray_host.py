#!/usr/bin/python3
"""A panel stand-in for the tray tests, on a private session bus: it owns
org.kde.StatusNotifierWatcher, records the items that register, reads an
item's menu over com.canonical.dbusmenu and clicks its entries, as a desktop
panel does. Needs dbus-python and PyGObject (the system's /usr/bin/python3).

    tray_host.py serve                 run the host (DBUS_SESSION_BUS_ADDRESS)
    tray_host.py call METHOD [ARG...]  ask the running host; prints JSON

Methods: Items, Layout, IconName, Click ID, SecondaryActivate, ShowMenu,
HideMenu, and Notifications (the Notify calls the notification mock saw).
"""

import json
import sys
import time

import dbus
import dbus.service

WATCHER = "org.kde.StatusNotifierWatcher"
HOST = "org.kelvane.TestTrayHost"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def plain(value):
    """dbus types to JSON-able Python values."""
    if isinstance(value, (dbus.Array, list)):
        return [plain(v) for v in value]
    if isinstance(value, (dbus.Dictionary, dict)):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, (dbus.Struct, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.Byte, int)):
        return int(value)
    if isinstance(value, (dbus.String, dbus.ObjectPath, str)):
        return str(value)
    if isinstance(value, dbus.ByteArray):
        return None
    return str(value)


def tree(node):
    """A dbusmenu layout node (id, properties, children) as a dict."""
    identifier, properties, children = node
    entry = {"id": int(identifier)}
    for key, value in properties.items():
        if key in ("label", "type", "toggle-type", "toggle-state", "enabled", "visible",
                   "children-display"):
            entry[str(key)] = plain(value)
    entry["children"] = [tree(child) for child in children]
    return entry


class Host(dbus.service.Object):
    def __init__(self, bus):
        self.bus = bus
        self.items = []  # (bus name, object path)
        self.menu_window = None
        dbus.service.Object.__init__(self, bus, "/StatusNotifierWatcher")
        self.control = Control(bus, self)

    @dbus.service.method(WATCHER, in_signature="s", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        path = service if service.startswith("/") else "/StatusNotifierItem"
        name = sender if service.startswith("/") else service
        self.items = [item for item in self.items if item[0] != name] + [(name, path)]
        self.StatusNotifierItemRegistered(name + path)

    @dbus.service.method(WATCHER, in_signature="s")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.GetAll(interface)[name]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {"RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items],
                                                            signature="s"),
                "IsStatusNotifierHostRegistered": dbus.Boolean(True),
                "ProtocolVersion": dbus.Int32(0)}

    def live_item(self):
        names = self.bus.list_names()
        for name, path in reversed(self.items):
            if name in names:
                return self.bus.get_object(name, path)
        raise dbus.exceptions.DBusException("no item registered")

    def item_properties(self):
        item = self.live_item()
        return item, item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)

    def menu_object(self):
        item, properties = self.item_properties()
        return self.bus.get_object(item.bus_name, properties["Menu"])

    def layout(self):
        menu = self.menu_object()
        _revision, root = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                         dbus_interface=MENU)
        return tree(root)


class Control(dbus.service.Object):
    def __init__(self, bus, host):
        dbus.service.Object.__init__(self, bus, "/TestTrayHost")
        self.host = host

    @dbus.service.method(HOST, out_signature="s")
    def Items(self):
        live = self.host.bus.list_names()
        return json.dumps([n + p for n, p in self.host.items if n in live])

    @dbus.service.method(HOST, out_signature="s")
    def Layout(self):
        return json.dumps(self.host.layout())

    @dbus.service.method(HOST, out_signature="s")
    def IconName(self):
        _item, properties = self.host.item_properties()
        return json.dumps(str(properties.get("IconName", "")))

    @dbus.service.method(HOST, in_signature="i", out_signature="s")
    def Click(self, identifier):
        menu = self.host.menu_object()
        menu.Event(dbus.Int32(identifier), "clicked", dbus.Int32(0, variant_level=1),
                   dbus.UInt32(int(time.time())), dbus_interface=MENU)
        return json.dumps(True)

    @dbus.service.method(HOST, out_signature="s")
    def SecondaryActivate(self):
        self.host.live_item().SecondaryActivate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
        return json.dumps(True)

    @dbus.service.method(HOST, out_signature="s")
    def ShowMenu(self):
        """Shows the item's menu as a panel would, under a small panel window."""
        self.HideMenu()
        layout = self.host.layout()
        from gi.repository import Gdk, Gtk
        window = Gtk.Window(title="panel")
        window.set_decorated(False)
        window.move(700, 0)
        button = Gtk.Button(label="MZTKelvane")
        window.add(button)
        window.show_all()
        menu = build_menu(Gtk, layout["children"])
        menu.attach_to_widget(button, None)
        menu.show_all()
        menu.popup_at_widget(button, Gdk.Gravity.SOUTH_WEST, Gdk.Gravity.NORTH_WEST, None)
        self.host.menu_window = (window, menu)
        return json.dumps(True)

    @dbus.service.method(HOST, out_signature="s")
    def HideMenu(self):
        if self.host.menu_window is not None:
            window, menu = self.host.menu_window
            menu.destroy()
            window.destroy()
            self.host.menu_window = None
        return json.dumps(True)


def build_menu(Gtk, entries):
    menu = Gtk.Menu()
    group = None
    for entry in entries:
        if entry.get("visible", True) is False:
            continue
        if entry.get("type") == "separator":
            menu.append(Gtk.SeparatorMenuItem())
            continue
        label = entry.get("label", "")
        if entry.get("toggle-type") == "radio":
            item = Gtk.RadioMenuItem(label=label, group=group)
            group = item
            item.set_active(entry.get("toggle-state") == 1)
        elif entry.get("toggle-type") == "checkmark":
            item = Gtk.CheckMenuItem(label=label)
            item.set_active(entry.get("toggle-state") == 1)
        else:
            item = Gtk.MenuItem(label=label)
        item.set_sensitive(entry.get("enabled", True))
        if entry["children"]:
            item.set_submenu(build_menu(Gtk, entry["children"]))
        menu.append(item)
    return menu


def serve():
    import gi
    gi.require_version("Gtk", "3.0")
    from dbus.mainloop.glib import DBusGMainLoop
    from gi.repository import Gtk
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    host = Host(bus)
    # A name is released when its BusName goes: both stay until the end.
    names = [dbus.service.BusName(WATCHER, bus, do_not_queue=True),
             dbus.service.BusName(HOST, bus, do_not_queue=True)]
    Gtk.main()
    del host, names


def call(method, args):
    bus = dbus.SessionBus()
    if method == "Notifications":
        mock = bus.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")
        calls = mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
        print(json.dumps([{"app": str(a[0]), "summary": str(a[3]), "body": str(a[4])}
                          for _t, name, a in calls if name == "Notify"]))
        return
    control = bus.get_object(HOST, "/TestTrayHost")
    typed = [dbus.Int32(int(a)) for a in args]
    print(getattr(control, method)(*typed, dbus_interface=HOST))


if __name__ == "__main__":
    if sys.argv[1] == "serve":
        serve()
    else:
        call(sys.argv[2], sys.argv[3:])
