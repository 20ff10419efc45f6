import json, os, re, select, stat, sys, time
def emit(event, **members):
    line = {"version": 1, "event": event}
    line.update(members)
    sys.stdout.write(json.dumps(line, separators=(",", ":")) + "\n")
    sys.stdout.flush()
def first_line():
    data = b""
    while b"\n" not in data and len(data) <= 256:
        chunk = os.read(0, 257)
        if not chunk:
            raise ValueError()
        data += chunk
    line, _, rest = data.partition(b"\n")
    if len(line) + 1 > 256:
        raise ValueError()
    request = json.loads(line.decode("utf-8"))
    if not isinstance(request, dict):
        raise ValueError()
    if request == {"mode": "probe"}:
        return "probe", 0, rest
    count = request.get("eventCount")
    if set(request) == {"mode", "eventCount"} and request["mode"] == "show" and type(count) is int and 1 <= count <= 20:
        return "show", count, rest
    raise ValueError()
def bus_address():
    address = os.environ.get("DBUS_SESSION_BUS_ADDRESS") or ""
    if not address:
        runtime = os.environ.get("XDG_RUNTIME_DIR")
        if runtime is None:
            runtime = "/run/user/" + str(os.getuid())
        address = "unix:path=" + runtime + "/bus"
    match = re.fullmatch(r"unix:(path=/[A-Za-z0-9_/.\-]*|abstract=[A-Za-z0-9_/.\-]+)(,guid=[0-9a-fA-F]{32})?", address)
    if not match:
        raise ValueError()
    if match.group(1).startswith("path="):
        info = os.lstat(match.group(1)[len("path="):])
        if not stat.S_ISSOCK(info.st_mode) or info.st_uid != os.getuid():
            raise ValueError()
    return address
def main():
    connection = None
    notification = None
    try:
        mode, count, pending = first_line()
        import gi
        gi.require_version("Gio", "2.0")
        from gi.repository import Gio, GLib
        address = bus_address()
        observer = Gio.DBusAuthObserver.new()
        def allow(_observer, _stream, credentials):
            return credentials is not None and credentials.get_unix_user() == os.getuid()
        observer.connect("authorize-authenticated-peer", allow)
        flags = Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION
        connection = Gio.DBusConnection.new_for_address_sync(address, flags, observer, None)
        connection.set_exit_on_close(False)
        stream = connection.get_stream()
        if not isinstance(stream, Gio.SocketConnection):
            raise ValueError()
        peer = stream.get_socket().get_credentials()
        if peer is None or peer.get_unix_user() != os.getuid():
            raise ValueError()
        def call(name, path, interface, method, args, reply):
            return connection.call_sync(name, path, interface, method, args, GLib.VariantType.new(reply),
                                        Gio.DBusCallFlags.NO_AUTO_START, 2000, None).unpack()
        owner = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                     GLib.Variant("(s)", ("org.freedesktop.Notifications",)), "(s)")[0]
        if not re.fullmatch(r":[0-9]+\.[0-9]+", owner):
            raise ValueError()
        target = (owner, "/org/freedesktop/Notifications", "org.freedesktop.Notifications")
        call(*target, "GetCapabilities", None, "(as)")
        if mode == "probe":
            emit("capabilities", available=True, channel="linux-freedesktop", displayEvidence="none",
                 permission="system-managed", recall="same-connection-original-id")
        else:
            body = "There are new items to review. Return to the Nimbra notification inbox."
            args = GLib.Variant("(susssasa{sv}i)", ("Nimbra", 0, "", "Nimbra", body, [],
                                                   {"suppress-sound": GLib.Variant("b", True)}, 15000))
            notification = call(*target, "Notify", args, "(u)")[0]
            if not 1 <= notification <= 4294967295:
                raise ValueError()
            emit("accepted", notificationId=notification, owner=owner, sameConnection=True,
                 evidence="org.freedesktop.Notifications.Notify reply")
            deadline = time.monotonic() + 15
            while not connection.is_closed():
                if b"\n" not in pending:
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    ready, _, _ = select.select([0], [], [], min(0.25, left))
                    if not ready:
                        continue
                    chunk = os.read(0, 257)
                    if not chunk:
                        break
                    pending += chunk
                if b"\n" not in pending:
                    if len(pending) > 256:
                        break
                    continue
                line = pending.split(b"\n", 1)[0]
                if len(line) + 1 > 256:
                    break
                if json.loads(line.decode("utf-8")) != {"mode": "close"}:
                    raise ValueError()
                break
            requested = False
            if not connection.is_closed():
                try:
                    call(*target, "CloseNotification", GLib.Variant("(u)", (notification,)), "()")
                    requested = True
                except Exception:
                    requested = False
            emit("withdrawn", notificationId=notification, sameConnection=True, requested=requested)
    except Exception:
        emit("unavailable", reason="linux_notification_service_unavailable")
    finally:
        if connection is not None:
            try:
                connection.close_sync(None)
            except Exception:
                pass
        emit("closed")
main()
