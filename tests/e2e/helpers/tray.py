"""Reads or clicks a tray item's menu over the session bus.
  tray.py show SERVICE PATH          -> JSON: title, iconName, menu entries
  tray.py click SERVICE PATH LABEL   -> sends "clicked" to the entry"""
import json
import sys
import time

import dbus


def menu_of(bus, service, path):
    item = bus.get_object(service, path)
    props = dbus.Interface(item, dbus.PROPERTIES_IFACE)
    info = props.GetAll("org.kde.StatusNotifierItem")
    menu = dbus.Interface(bus.get_object(service, info["Menu"]), "com.canonical.dbusmenu")
    _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"))
    entries = []
    for child in layout[2]:
        ident, attrs = int(child[0]), child[1]
        entries.append({
            "id": ident,
            "type": str(attrs.get("type", "standard")),
            "label": str(attrs.get("label", "")),
        })
    return info, menu, entries


def main(argv):
    bus = dbus.SessionBus()
    info, menu, entries = menu_of(bus, argv[2], argv[3])
    if argv[1] == "show":
        print(json.dumps({
            "title": str(info.get("Title", "")),
            "iconName": str(info.get("IconName", "")),
            "menu": [{"type": e["type"], "label": e["label"]} for e in entries],
        }))
        return 0
    wanted = [e for e in entries if e["label"] == argv[4]]
    if not wanted:
        print("no entry " + argv[4], file=sys.stderr)
        return 1
    try:
        menu.Event(wanted[0]["id"], "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(int(time.time())))
    except dbus.exceptions.DBusException as error:
        # An entry that ends the program may take the reply with it; the
        # caller checks how the program ended.
        if error.get_dbus_name() != "org.freedesktop.DBus.Error.NoReply":
            raise
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
