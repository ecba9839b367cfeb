#!/usr/bin/python3
# A small Secret Service for the tests, on the session bus it is started on: plain transfer sessions,
# collections with aliases, items with "service"/"account" style attributes, and prompts. It starts, like a
# gnome-keyring without a login keyring, with no default collection: only the unaliased "session"
# collection exists. The test chooses how the service answers by writing one word to the file named by
# --answers; anything else, or no file, is "dismiss".
#   CreateCollection reads it first: "at-once" creates the collection without a prompt, "another-at-once"
#   answers the path of the existing "session" collection without a prompt; every other answer hands back
#   a prompt.
#   Each Prompt call reads it again and appends one line "prompt <answer>" to the file named by --log:
#   "accept" creates the collection, "dismiss" dismisses, "another" completes with the path of the
#   "session" collection, "hang" never answers the Prompt call, "silent" answers it and never completes,
#   "garbled" completes with a signal of another signature. The last three leave the prompt open.
#   A Dismiss call on a prompt that is still open appends the line "dismiss".
import argparse
import itertools
import time

import dbus
import dbus.lowlevel
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

BUS_NAME = "org.freedesktop.secrets"
ROOT = "/org/freedesktop/secrets"
SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
SESSION = "org.freedesktop.Secret.Session"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPERTIES = "org.freedesktop.DBus.Properties"
LABEL = COLLECTION + ".Label"
ITEM_LABEL = ITEM + ".Label"
ITEM_ATTRIBUTES = ITEM + ".Attributes"
NO_PATH = dbus.ObjectPath("/")


def error(name, text):
    e = dbus.DBusException(text)
    e._dbus_error_name = name
    return e


def paths(objects):
    return dbus.Array([dbus.ObjectPath(o.path) for o in objects], signature="o")


class Exported(dbus.service.Object):
    """An object with read-only properties of one interface."""

    interface = None

    def __init__(self, service, path):
        super().__init__(service.bus, path)
        self.service = service
        self.path = path

    def properties(self):
        return {}

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        props = self.properties()
        if interface != self.interface or name not in props:
            raise error("org.freedesktop.DBus.Error.InvalidArgs", "no property " + name)
        return props[name]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return dbus.Dictionary(self.properties() if interface == self.interface else {}, signature="sv")

    @dbus.service.method(PROPERTIES, in_signature="ssv")
    def Set(self, interface, name, value):
        raise error("org.freedesktop.DBus.Error.PropertyReadOnly", name + " is read-only")

    def unexport(self):
        self.remove_from_connection()


class Session(Exported):
    interface = SESSION

    @dbus.service.method(SESSION)
    def Close(self):
        self.service.sessions.discard(self.path)
        self.unexport()


class Item(Exported):
    interface = ITEM

    def __init__(self, service, collection, path, label, attributes, secret, content_type):
        super().__init__(service, path)
        self.collection = collection
        self.label = label
        self.attributes = dict(attributes)
        self.secret = bytes(secret)
        self.content_type = content_type
        self.created = self.modified = int(time.time())

    def properties(self):
        return {
            "Locked": dbus.Boolean(self.collection.locked),
            "Attributes": dbus.Dictionary(self.attributes, signature="ss"),
            "Label": dbus.String(self.label),
            "Created": dbus.UInt64(self.created),
            "Modified": dbus.UInt64(self.modified),
        }

    def matches(self, attributes):
        return all(self.attributes.get(k) == v for k, v in attributes.items())

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)")
    def GetSecret(self, session):
        self.service.check_session(session)
        if self.collection.locked:
            raise error("org.freedesktop.Secret.Error.IsLocked", "the collection is locked")
        return dbus.Struct(
            (session, dbus.ByteArray(b""), dbus.ByteArray(self.secret), self.content_type), signature="oayays"
        )

    @dbus.service.method(ITEM, in_signature="(oayays)", byte_arrays=True)
    def SetSecret(self, secret):
        if self.collection.locked:
            raise error("org.freedesktop.Secret.Error.IsLocked", "the collection is locked")
        self.secret = self.service.plain_secret(secret)
        self.content_type = str(secret[3])
        self.modified = int(time.time())

    @dbus.service.method(ITEM, out_signature="o")
    def Delete(self):
        if self.collection.locked:
            raise error("org.freedesktop.Secret.Error.IsLocked", "the collection is locked")
        self.collection.items.remove(self)
        self.unexport()
        return NO_PATH


class Collection(Exported):
    interface = COLLECTION

    def __init__(self, service, path, label):
        super().__init__(service, path)
        self.label = label
        self.items = []
        self.locked = False
        self.created = int(time.time())

    def properties(self):
        return {
            "Items": paths(self.items),
            "Label": dbus.String(self.label),
            "Locked": dbus.Boolean(self.locked),
            "Created": dbus.UInt64(self.created),
            "Modified": dbus.UInt64(self.created),
        }

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo", byte_arrays=True)
    def CreateItem(self, properties, secret, replace):
        if self.locked:
            raise error("org.freedesktop.Secret.Error.IsLocked", "the collection is locked")
        value = self.service.plain_secret(secret)
        attributes = {str(k): str(v) for k, v in properties.get(ITEM_ATTRIBUTES, {}).items()}
        label = str(properties.get(ITEM_LABEL, ""))
        if replace:
            for item in self.items:
                if item.attributes == attributes:
                    item.secret, item.label = value, label
                    return dbus.ObjectPath(item.path), NO_PATH
        item = Item(self.service, self, "%s/i%d" % (self.path, next(self.service.ids)), label, attributes, value,
                    str(secret[3]))
        self.items.append(item)
        return dbus.ObjectPath(item.path), NO_PATH

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao")
    def SearchItems(self, attributes):
        return paths([i for i in self.items if i.matches(attributes)])


class Prompt(Exported):
    interface = PROMPT

    def __init__(self, service, path, action):
        super().__init__(service, path)
        self.action = action
        self.finished = False
        self.unanswered = None

    def complete(self, dismissed, result):
        if self.finished:
            return False
        self.finished = True
        self.Completed(dismissed, result)
        self.unexport()
        return False

    def garbled(self):
        message = dbus.lowlevel.SignalMessage(self.path, PROMPT, "Completed")
        message.append("done", signature="s")
        self.service.bus.send_message(message)
        return False

    @dbus.service.method(PROMPT, in_signature="s", async_callbacks=("reply", "fail"))
    def Prompt(self, window_id, reply, fail):
        answer = self.service.prompt_answer()
        self.service.note("prompt %s" % answer)
        if answer == "hang":
            # Never answered: the caller's time limit ends the call.
            self.unanswered = (reply, fail)
            return
        reply()
        # The user takes a moment to answer.
        if answer == "accept":
            GLib.timeout_add(150, lambda: self.complete(False, self.action()))
        elif answer == "another":
            GLib.timeout_add(150, lambda: self.complete(False, self.service.session_collection()))
        elif answer == "garbled":
            GLib.timeout_add(150, self.garbled)
        elif answer != "silent":
            GLib.timeout_add(150, lambda: self.complete(True, dbus.String("")))

    @dbus.service.method(PROMPT)
    def Dismiss(self):
        if not self.finished:
            self.service.note("dismiss")
        GLib.idle_add(lambda: self.complete(True, dbus.String("")))

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Service(Exported):
    interface = SERVICE

    def __init__(self, bus, answers, log):
        self.bus = bus
        self.answers = answers
        self.log = log
        self.ids = itertools.count(1)
        self.sessions = set()
        self.collections = []
        self.aliases = {}
        super().__init__(self, ROOT)
        self.collections.append(Collection(self, ROOT + "/collection/session", "Session"))

    def properties(self):
        return {"Collections": paths(self.collections)}

    def note(self, line):
        with open(self.log, "a") as log:
            log.write(line + "\n")

    def session_collection(self):
        return dbus.ObjectPath(self.collections[0].path)

    def prompt_answer(self):
        try:
            with open(self.answers) as f:
                return f.read().strip()
        except OSError:
            return "dismiss"

    def check_session(self, session):
        if str(session) not in self.sessions:
            raise error("org.freedesktop.Secret.Error.NoSession", "no such session")

    def plain_secret(self, secret):
        session, parameters, value, _ = secret
        self.check_session(session)
        if len(parameters) != 0:
            raise error("org.freedesktop.DBus.Error.InvalidArgs", "plain secrets carry no parameters")
        return bytes(value)

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo")
    def OpenSession(self, algorithm, parameters):
        if algorithm != "plain":
            raise error("org.freedesktop.DBus.Error.NotSupported", "only plain sessions")
        path = "%s/session/s%d" % (ROOT, next(self.ids))
        Session(self, path)
        self.sessions.add(path)
        return dbus.String("", variant_level=1), dbus.ObjectPath(path)

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo")
    def CreateCollection(self, properties, alias):
        if alias and alias in self.aliases:
            return dbus.ObjectPath(self.aliases[alias]), NO_PATH
        label = str(properties.get(LABEL, ""))

        def create():
            path = "%s/collection/c%d" % (ROOT, next(self.ids))
            self.collections.append(Collection(self, path, label))
            if alias:
                self.aliases[alias] = path
            return dbus.ObjectPath(path)

        answer = self.prompt_answer()
        if answer == "at-once":
            return create(), NO_PATH
        if answer == "another-at-once":
            return self.session_collection(), NO_PATH
        prompt = Prompt(self, "%s/prompt/p%d" % (ROOT, next(self.ids)), create)
        return NO_PATH, dbus.ObjectPath(prompt.path)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao")
    def SearchItems(self, attributes):
        unlocked, locked = [], []
        for c in self.collections:
            for item in c.items:
                if item.matches(attributes):
                    (locked if c.locked else unlocked).append(item)
        return paths(unlocked), paths(locked)

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o")
    def ReadAlias(self, name):
        return dbus.ObjectPath(self.aliases.get(name, "/"))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--answers", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    Service(bus, args.answers, args.log)
    # The name last, so that a client who sees it finds every object in place.
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    GLib.MainLoop().run()
    del name


if __name__ == "__main__":
    main()
