#!/usr/bin/python3
"""A commander account for tests and demos: logs in, sends commands to units, reports.

Run with /usr/bin/python3 (it uses Debian's python3-slixmpp):

  commander.py --jid boss@localhost --password secret --host 127.0.0.1 --port 5222 \\
      --ca DIR/ca.pem [--no-tls] [--timeout 30] [--settle 0] ACTIONS

Actions (any mix, run in this order):
  --to JID            a unit to command (repeatable; or --to-file FILE, one JID a line)
  --count K           messages per unit (default 1), each with --body TEXT
                      (default "status"); a reply whose body is exactly {"status": "OK"}
                      counts as an acknowledgement
  --no-body JID       one message without a body (repeatable)
  --ping JID          an XEP-0199 ping (repeatable)
  --disco JID         a disco#info get (repeatable)
  --probe-acked       ping and disco#info every full JID that acknowledged
  --presence          send an initial presence after login (default: none)
  --await-status-from JID
                      after the other actions, wait until a presence with a status
                      arrives from JID (a bare JID matches any of its resources)

It waits until every message has been acknowledged and every iq answered, or until the
timeout, then keeps listening --settle seconds more (to catch duplicate or late replies),
and prints one JSON object on standard output:
  sent, acked, other (replies with any other body, as {from, body}), errors (message
  errors, as {from, condition}), per_sender (acknowledgements per bare JID), resources
  (bare JID -> full JIDs seen acknowledging), iq (one {to, kind, type, condition,
  error_type, payload, raw} per iq sent: payload is the name of the reply's first child
  other than <error/>), elapsed (seconds from the first message to the last
  acknowledgement), complete, jid (the commander's full JID), presences (one {from, type,
  show, status} per presence received, null for what it lacks).

Once logged in it writes "commander: online" on standard error.

The server certificate is checked against --ca only (and must name the JID's domain).
Exit status: 0 all answers came, 1 the timeout ran out first, 2 connection or login
failed, 64 bad arguments.
"""

import argparse
import asyncio
import collections
import json
import logging
import ssl
import sys
import time
import xml.etree.ElementTree as ET

import slixmpp
from slixmpp.exceptions import IqError, IqTimeout
from slixmpp.xmlstream.handler import Callback
from slixmpp.xmlstream.matcher import MatchXPath

ACK_BODY = '{"status": "OK"}'
STANZAS_NS = "urn:ietf:params:xml:ns:xmpp-stanzas"


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def describe_iq(to, kind, iq):
    """The fields of an iq answer as the summary reports them."""
    root = iq.xml
    entry = {"to": to, "kind": kind, "type": root.get("type"), "condition": None,
             "error_type": None, "payload": None, "raw": str(iq)}
    for child in root:
        name = local_name(child.tag)
        if name == "error":
            entry["error_type"] = child.get("type")
            for cond in child:
                if cond.tag.startswith("{%s}" % STANZAS_NS) and local_name(cond.tag) != "text":
                    entry["condition"] = local_name(cond.tag)
                    break
        elif entry["payload"] is None:
            entry["payload"] = name
    return entry


class PinnedContext(ssl.SSLContext):
    """A client context that always checks the certificate against one name (the JID's
    domain), whatever name the library asks for, and notes that TLS was started."""

    expected_name = None
    used = False

    @property
    def check_hostname(self):
        return True

    @check_hostname.setter
    def check_hostname(self, _value):
        pass  # stays on

    def wrap_bio(self, incoming, outgoing, server_side=False, server_hostname=None,
                 session=None):
        type(self).used = True
        return super().wrap_bio(incoming, outgoing, server_side, self.expected_name, session)

    def wrap_socket(self, sock, server_side=False, do_handshake_on_connect=True,
                    suppress_ragged_eofs=True, server_hostname=None, session=None):
        type(self).used = True
        return super().wrap_socket(sock, server_side, do_handshake_on_connect,
                                   suppress_ragged_eofs, self.expected_name, session)


def make_context(cafile, name):
    context = PinnedContext(ssl.PROTOCOL_TLS_CLIENT)  # verifies chain and host name
    context.load_verify_locations(cafile=cafile)
    PinnedContext.expected_name = name
    return context


class Commander(slixmpp.ClientXMPP):
    def __init__(self, args):
        super().__init__(args.jid, args.password)
        self.args = args
        self.acked = 0
        self.per_sender = collections.Counter()
        self.resources = collections.defaultdict(set)
        self.other = []
        self.errors = []
        self.iq_results = []
        self.sent = 0
        self.first_send = None
        self.last_ack = None
        self.expected = 0
        self.logged_in = False
        self.login_error = None
        self.all_acked = asyncio.Event()
        self.presences = []
        self.awaited_status = asyncio.Event()
        self.finished = asyncio.get_event_loop().create_future()
        self.add_event_handler("session_start", self.on_start)
        self.add_event_handler("message", self.on_message)
        self.add_event_handler("failed_auth", self.on_failure)
        self.add_event_handler("connection_failed", self.on_failure)
        self.add_event_handler("disconnected", self.on_disconnected)
        self.register_handler(Callback("every presence", MatchXPath("{jabber:client}presence"),
                                       self.on_presence))

    def fail(self, why):
        if not self.finished.done():
            self.login_error = why
            self.finished.set_result(2)

    def on_failure(self, event):
        self.fail("connection or login failed: %s" % (event,))

    def on_disconnected(self, event):
        if not self.logged_in:
            self.fail("disconnected before login: %s" % (event,))

    def on_presence(self, presence):
        root = presence.xml
        entry = {"from": root.get("from"), "type": root.get("type"), "show": None,
                 "status": None}
        for child in root:
            if child.tag in ("{jabber:client}show", "{jabber:client}status"):
                entry[local_name(child.tag)] = child.text or ""
        self.presences.append(entry)
        awaited = self.args.await_status_from
        sender = entry["from"] or ""
        if awaited and entry["status"] is not None and (
                sender == awaited or sender.split("/", 1)[0] == awaited):
            self.awaited_status.set()

    def on_message(self, msg):
        sender = msg["from"]
        if msg["type"] == "error":
            self.errors.append({"from": str(sender), "condition": msg["error"]["condition"]})
            return
        body = msg["body"]
        if body == ACK_BODY:
            self.acked += 1
            self.last_ack = time.monotonic()
            self.per_sender[str(sender.bare)] += 1
            self.resources[str(sender.bare)].add(str(sender))
            if self.acked >= self.expected:
                self.all_acked.set()
        else:
            self.other.append({"from": str(sender), "body": body})

    async def query(self, to, kind):
        iq = self.Iq()
        iq["type"] = "get"
        iq["to"] = to
        if kind == "ping":
            iq.xml.append(ET.Element("{urn:xmpp:ping}ping"))
        else:
            iq.xml.append(ET.Element("{http://jabber.org/protocol/disco#info}query"))
        try:
            reply = await iq.send(timeout=max(0.5, self.deadline - time.monotonic()))
            self.iq_results.append(describe_iq(to, kind, reply))
            return True
        except IqError as e:
            self.iq_results.append(describe_iq(to, kind, e.iq))
            return True
        except IqTimeout:
            self.iq_results.append({"to": to, "kind": kind, "type": "timeout", "condition": None,
                                    "error_type": None, "payload": None, "raw": None})
            return False

    async def on_start(self, _event):
        args = self.args
        if not args.no_tls and not PinnedContext.used:
            self.fail("the server offered no STARTTLS (use --no-tls for such a host)")
            return
        self.logged_in = True
        print("commander: online", file=sys.stderr, flush=True)
        if args.presence:
            self.send_presence()
        complete = True
        self.expected = len(args.to) * args.count
        if self.expected:
            self.first_send = time.monotonic()
            for _ in range(args.count):
                for unit in args.to:
                    self.send_message(mto=unit, mbody=args.body, mtype=args.type)
                    self.sent += 1
        for unit in args.no_body:
            msg = self.Message()
            msg["to"] = unit
            msg["type"] = args.type
            msg.send()
        queries = [(j, "ping") for j in args.ping] + [(j, "disco") for j in args.disco]
        for to, kind in queries:
            complete = await self.query(to, kind) and complete
        if self.expected:
            try:
                await asyncio.wait_for(self.all_acked.wait(), self.deadline - time.monotonic())
            except asyncio.TimeoutError:
                complete = False
        if args.await_status_from:
            try:
                await asyncio.wait_for(self.awaited_status.wait(),
                                       self.deadline - time.monotonic())
            except asyncio.TimeoutError:
                complete = False
        if args.probe_acked:
            for full in sorted(j for js in self.resources.values() for j in js):
                for kind in ("ping", "disco"):
                    complete = await self.query(full, kind) and complete
        if args.settle > 0:
            await asyncio.sleep(args.settle)
        self.summary = self.make_summary(complete)
        if not self.finished.done():
            self.finished.set_result(0 if complete else 1)

    def make_summary(self, complete):
        elapsed = None
        if self.first_send is not None and self.last_ack is not None:
            elapsed = round(self.last_ack - self.first_send, 3)
        return {
            "jid": str(self.boundjid),
            "sent": self.sent,
            "acked": self.acked,
            "other": self.other,
            "errors": self.errors,
            "per_sender": dict(sorted(self.per_sender.items())),
            "resources": {k: sorted(v) for k, v in sorted(self.resources.items())},
            "iq": self.iq_results,
            "elapsed": elapsed,
            "complete": complete,
            "presences": self.presences,
        }


def parse_args(argv):
    p = argparse.ArgumentParser(description="Commands a fleet of units over XMPP.")
    p.add_argument("--jid", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--host", default="127.0.0.1", help="server address to connect to")
    p.add_argument("--port", type=int, default=5222)
    p.add_argument("--ca", required=True, help="CA file that the server certificate must chain to")
    p.add_argument("--no-tls", action="store_true", help="use a host without STARTTLS")
    p.add_argument("--timeout", type=float, default=30.0)
    p.add_argument("--settle", type=float, default=0.0)
    p.add_argument("--to", action="append", default=[])
    p.add_argument("--to-file")
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--body", default="status")
    p.add_argument("--type", default="chat")
    p.add_argument("--no-body", action="append", default=[])
    p.add_argument("--ping", action="append", default=[])
    p.add_argument("--disco", action="append", default=[])
    p.add_argument("--probe-acked", action="store_true")
    p.add_argument("--presence", action="store_true")
    p.add_argument("--await-status-from")
    p.add_argument("--debug", action="store_true", help="slixmpp's log on standard error")
    args = p.parse_args(argv)
    if args.to_file:
        with open(args.to_file, encoding="utf-8") as f:
            args.to += [line.strip() for line in f if line.strip()]
    if args.count < 0 or args.timeout <= 0:
        p.error("--count must be >= 0 and --timeout > 0")
    return args


def main(argv):
    try:
        args = parse_args(argv)
    except SystemExit as e:
        return 64 if e.code else 0
    logging.basicConfig(level=logging.DEBUG if args.debug else logging.CRITICAL,
                        stream=sys.stderr)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    xmpp = Commander(args)
    xmpp.deadline = time.monotonic() + args.timeout

    context = make_context(args.ca, xmpp.boundjid.domain)
    xmpp.ssl_context = context
    xmpp.ca_certs = args.ca
    if args.no_tls:
        xmpp["feature_mechanisms"].unencrypted_plain = True

    xmpp.connect(address=(args.host, args.port), force_starttls=not args.no_tls,
                 disable_starttls=args.no_tls)
    try:
        status = loop.run_until_complete(asyncio.wait_for(xmpp.finished, args.timeout + args.settle + 5))
    except asyncio.TimeoutError:
        status = 2 if not xmpp.logged_in else 1
        if not xmpp.logged_in:
            xmpp.login_error = "no login within %gs" % args.timeout
        else:
            xmpp.summary = xmpp.make_summary(False)
    if status == 2:
        print("commander: %s" % xmpp.login_error, file=sys.stderr)
    else:
        print(json.dumps(xmpp.summary))
    sys.stdout.flush()
    try:
        xmpp.disconnect()
        loop.run_until_complete(asyncio.wait_for(xmpp.disconnected, 2))
    except Exception:  # noqa: BLE001 - leaving anyway
        pass
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
