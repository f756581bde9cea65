#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/. Run it again after changing a seed here.

Stream seeds start with the five control bytes of stream_fuzzer.cpp: the options byte
(bit 0: the fuzzer puts a server's stream header in front; bit 1: large reads; bit 2: each
NUL byte is a stream restart) and four read sizes.
"""
import os
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))

HEADER = (b"<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
          b"xmlns:stream='http://etherx.jabber.org/streams' id='0b3a6f91-22c4' "
          b"from='localhost' version='1.0' xml:lang='en'>")
HEADER_NO_DECL = (b"<stream:stream xmlns='jabber:client' "
                  b"xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='localhost' "
                  b"version='1.0'>")
END = b"</stream:stream>"

# Reads of 1, 7, 64 and 200 bytes; or whole reads.
SMALL = bytes([0, 6, 63, 199])
LARGE = bytes([255, 255, 255, 255])


def stanzas(body, small=True):
    """Seed whose data are stanzas: the fuzzer adds the stream header."""
    return bytes([1 | (0 if small else 2)]) + (SMALL if small else LARGE) + body


def stream(body, small=True):
    """Seed whose data are the whole server stream."""
    return bytes([0 if small else 2]) + (SMALL if small else LARGE) + body


def restarts(*documents):
    """Seed of several stream documents, as after STARTTLS and SASL: the reader restarts
    at each NUL byte."""
    return bytes([4]) + SMALL + b"\0".join(documents)


FEATURES_TLS = (b"<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'>"
                b"<required/></starttls></stream:features>")
FEATURES_SASL = (b"<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
                 b"<mechanism>SCRAM-SHA-1</mechanism><mechanism>PLAIN</mechanism></mechanisms>"
                 b"</stream:features>")
FEATURES_BOUND = (b"<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><required/>"
                  b"</bind><session xmlns='urn:ietf:params:xml:ns:xmpp-session'><optional/></session>"
                  b"<sm xmlns='urn:xmpp:sm:2'><optional/></sm><sm xmlns='urn:xmpp:sm:3'><optional/></sm>"
                  b"<csi xmlns='urn:xmpp:csi:0'/><ver xmlns='urn:xmpp:features:rosterver'/>"
                  b"<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='http://prosody.im' "
                  b"ver='kCNgfG1hzyqXzRspNDzaVfeVv4Y='/></stream:features>")

STREAM = {
    "login_tls": stream(HEADER + FEATURES_TLS),
    "login_tls_proceed": stream(HEADER + FEATURES_TLS +
                                b"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"),
    "login_sasl": stream(HEADER + FEATURES_SASL +
                         b"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>", small=False),
    "sasl_failure": stream(HEADER + FEATURES_SASL +
                           b"<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/>"
                           b"<text xml:lang='en'>Invalid username or password</text></failure>"
                           + END),
    "bound_session": stream(
        HEADER_NO_DECL + FEATURES_BOUND +
        b"<iq type='result' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
        b"<jid>unit0001@localhost/fleet</jid></bind></iq><iq type='result' id='sess_1' "
        b"to='unit0001@localhost/fleet'/>"),
    "message_chat": stanzas(
        b"<message from='ops@localhost/desk' to='unit0001@localhost/fleet' type='chat' "
        b"id='m1' xml:lang='en'><body>status?</body><thread>th-1</thread>"
        b"<active xmlns='http://jabber.org/protocol/chatstates'/>"
        b"<request xmlns='urn:xmpp:receipts'/><markable xmlns='urn:xmpp:chat-markers:0'/>"
        b"<subject>hello</subject></message>"),
    "message_extensions": stanzas(
        b"<message from='pubsub.localhost' to='unit0001@localhost' id='e1'>"
        b"<event xmlns='http://jabber.org/protocol/pubsub#event'><items node='n'><item id='1'>"
        b"<entry xmlns='urn:example'>x</entry></item></items></event>"
        b"<x xmlns='jabber:x:oob'><url>http://127.0.0.1/a.png</url><desc>pic</desc></x>"
        b"<html xmlns='http://jabber.org/protocol/xhtml-im'><body xmlns='http://www.w3.org/1999/xhtml'>"
        b"<p style='font-weight:bold'>hi <em>there</em></p></body></html>"
        b"<received xmlns='urn:xmpp:receipts' id='m0'/>"
        b"<delegation xmlns='urn:xmpp:delegation:1'><forwarded xmlns='urn:xmpp:forward:0'/></delegation>"
        b"<displayed xmlns='urn:xmpp:chat-markers:0' id='m0'/></message>", small=False),
    "message_error": stanzas(
        b"<message type='error' from='nobody@localhost' to='unit0001@localhost/fleet' id='x1'>"
        b"<body>ack</body><error code='503' type='cancel'>"
        b"<service-unavailable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        b"<text xmlns='urn:ietf:params:xml:ns:xmpp-stanzas' xml:lang='en'>gone</text></error>"
        b"</message><message to='unit0001@localhost'><error code='x'/></message>"),
    "presence": stanzas(
        b"<presence from='unit0002@localhost/fleet' to='unit0001@localhost'><show>away</show>"
        b"<status>on route 7</status><priority> 5 </priority>"
        b"<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='n' ver='v'/></presence>"
        b"<presence type='unavailable' from='a@localhost/r'/>"
        b"<presence from='room@conference.localhost/unit'><x xmlns='http://jabber.org/protocol/muc#user'>"
        b"<item affiliation='none' role='participant'/><status code='110'/></x>"
        b"<priority>-128</priority></presence>"),
    "presence_bad_priority": stanzas(b"<presence><priority>abc</priority></presence>"),
    "presence_priority_range": stanzas(b"<presence><priority>200</priority></presence>"),
    "iq_ping": stanzas(b"<iq from='localhost' to='unit0001@localhost/fleet' id='ping1' type='get'>"
                       b"<ping xmlns='urn:xmpp:ping'/></iq>"),
    "iq_disco": stanzas(
        b"<iq type='get' from='ops@localhost/desk' to='unit0001@localhost/fleet' id='d1'>"
        b"<query xmlns='http://jabber.org/protocol/disco#info' node='http://example/caps#v'/></iq>"
        b"<iq type='get' id='d2'><query xmlns='http://jabber.org/protocol/disco#items'/></iq>"),
    "iq_roster_push": stanzas(
        b"<iq type='set' id='push1' to='unit0001@localhost/fleet'><query xmlns='jabber:iq:roster' "
        b"ver='ver7'><item jid='unit0002@localhost' name='Unit &amp; 2' subscription='both'>"
        b"<group>Trains</group><group>North</group></item></query></iq>"),
    "iq_misc": stanzas(
        b"<iq type='get' id='v1' from='a@localhost'><query xmlns='jabber:iq:version'/></iq>"
        b"<iq type='set' id='c1'><command xmlns='http://jabber.org/protocol/commands' node='reboot' "
        b"action='execute'/></iq><iq type='set' id='p1'><pubsub xmlns='http://jabber.org/protocol/pubsub'>"
        b"<publish node='n'><item/></publish></pubsub></iq>"
        b"<iq type='get' id='o1'><pubsub xmlns='http://jabber.org/protocol/pubsub#owner'/></iq>"
        b"<iq type='set' id='t1'><set xmlns='urn:xmpp:iot:control'><boolean name='x' value='true'/></set></iq>"
        b"<iq type='result' id='r1'/><iq type='error' id='e1'><error type='cancel' code='404'>"
        b"<item-not-found xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>"
        b"<iq type='GET' id='u1'><query xmlns='jabber:iq:last'/></iq>"
        b"<iq type='get' id='x1'><a:q xmlns:a='urn:example:q' xmlns:b='urn:example:b' b:z='1' "
        b"xml:lang='de' plain='p'><b:inner b:k='v'>t</b:inner></a:q></iq>", small=False),
    "stream_error": stream(
        HEADER + b"<stream:error><conflict xmlns='urn:ietf:params:xml:ns:xmpp-streams'/>"
        b"<text xmlns='urn:ietf:params:xml:ns:xmpp-streams' xml:lang='en'>Replaced by new "
        b"connection</text></stream:error>" + END),
    "stream_management": stanzas(
        b"<r xmlns='urn:xmpp:sm:3'/><a xmlns='urn:xmpp:sm:3' h='5'/>"
        b"<enabled xmlns='urn:xmpp:sm:3' id='sm1' resume='true' max='300'/>"
        b"<failed xmlns='urn:xmpp:sm:3'><unexpected-request xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/>"
        b"</failed><resumed xmlns='urn:xmpp:sm:3' h='1' previd='sm1'/>"),
    "entities": stanzas(
        b"<message to='u@localhost' id='&amp;&lt;&gt;&apos;&quot;'><body>a &amp; b &lt; c &#65;&#x42;"
        b" &#x1F600; &#9;tab&#10;lf&#13;cr \xc3\xa9\xe2\x82\xac\xf0\x9f\x9a\x86</body></message>"),
    "cdata": stanzas(b"<message><body><![CDATA[<not markup> & ]] ]]></body></message>"),
    "between_items": stanzas(
        b"\n \t\r\n<!-- keepalive --><?pi data?>\n<message><body>x</body></message>"
        b" \n<!--c--><presence/>\n\n" + END),
    "deep_nesting": stanzas(b"<iq type='set' id='deep'>" + b"<a>" * 300 + b"t" + b"</a>" * 300 +
                            b"</iq>", small=False),
    "nesting_limit": stanzas(b"<iq type='get' id='n'>" + b"<a>" * 1001 + b"</a>" * 1001 +
                             b"</iq>", small=False),
    "big_attributes": stanzas(b"<message id='" + b"A" * 4096 + b"' to='" + b"\xc3\xa9" * 500 +
                              b"'><body " + b" ".join(b"a%d='%d'" % (i, i) for i in range(300)) +
                              b">x</body></message>", small=False),
    "invalid_utf8": stanzas(b"<message><body>\xff\xfe bad \xc3\x28</body></message>"),
    "overlong_utf8": stanzas(b"<message><body>\xc0\xaf \xed\xa0\x80</body></message>"),
    "encoding_latin1": stream(b"<?xml version='1.0' encoding='ISO-8859-1'?>" + HEADER_NO_DECL[:-1] +
                              b"><message><body>\xe9</body></message>"),
    "encoding_utf16": stream(b"\xff\xfe<\x00?\x00x\x00m\x00l\x00"),
    # Read together, a letter and a NUL would make expat guess UTF-16LE.
    "utf16_detection_read_split": bytes([0, 0, 108, 0, 0]) + b"l\x00",
    # The first read holds a single byte, the second starts with a NUL.
    "lone_first_byte": bytes([0, 0, 0, 0, 0]) + b"\x01\x00<a/>",
    "encoding_lowercase": stream(b"<?xml version='1.0' encoding='utf-8'?>" + HEADER_NO_DECL),
    "doctype": stream(b"<?xml version='1.0'?><!DOCTYPE lolz [<!ENTITY lol 'lol'>"
                      b"<!ENTITY lol2 '&lol;&lol;&lol;'>]>" + HEADER_NO_DECL + b"&lol2;"),
    "unknown_namespace": stanzas(b"<foo xmlns='urn:example:unknown'/><message/>"),
    "unknown_client_element": stanzas(b"<thing/>"),
    "component": stanzas(
        b"<handshake xmlns='jabber:component:accept'/><message xmlns='jabber:component:accept'/>"),
    "end_then_junk": stanzas(END + b"<message/>"),
    "end_clean": stream(HEADER + FEATURES_BOUND + END, small=False),
    "eof_inside": stanzas(b"<message><body>cut"),
    "undeclared_prefix": stanzas(b"<message><p:body>x</p:body></message>"),
    "xml_namespace_child": b"\x01" + LARGE + b"<iq type='get' id='1'><xml:x/></iq>",
    "restart_login": restarts(
        HEADER + FEATURES_TLS + b"<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>",
        HEADER + FEATURES_SASL + b"<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>",
        HEADER_NO_DECL + FEATURES_BOUND +
        b"<iq type='result' id='bind_1'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
        b"<jid>unit0001@localhost/fleet</jid></bind></iq>"),
    "restart_after_failure": restarts(HEADER + b"<message><body>x</bo", HEADER + END),
    "namespaced_children": stanzas(
        b"<message xmlns:x='urn:other'><x:body>hi</x:body><x:thread>t</x:thread>"
        b"<body xmlns=''>empty ns</body></message>"),
}

CREDENTIALS = {
    "valid": b'[\n  {"username": "unit0001", "password": "secret1", "host": "localhost", '
             b'"port": 5222, "ping": 30},\n  {"username": "unit0002", "password": "secret2", '
             b'"host": "127.0.0.1", "port": 5223, "ping": 0}\n]\n',
    "empty_array": b"[]",
    "null": b"null",
    "empty": b"",
    "whitespace": b" \t\r\n",
    "capitals": b'[{"USERNAME":"a","Password":"b","HOST":"h","Port":1,"pInG":2}]',
    "duplicates": b'[{"username":"a","username":"b","Username":"c","port":1,"PORT":2}]',
    "nulls": b'[null,{"username":null,"password":null,"host":null,"port":null,"ping":null},null]',
    "port_string": b'[{"username":"a","port":"5222"},{"username":"b","port":5222}]',
    "ping_string": b'[{"username":"a","ping":"30"}]',
    "port_fraction": b'[{"port":5222.0},{"port":5e3},{"port":-0},{"port":-1E-2}]',
    "port_range": b'[{"port":9223372036854775807,"ping":-9223372036854775808},'
                  b'{"port":9223372036854775808},{"ping":-9223372036854775809},{"port":1e400}]',
    "bad_types": b'[{"username":1,"password":true,"host":["h"],"port":{"a":1},"ping":false},'
                 b'"text",5,[1,2],true]',
    "extra_keys": b'[{"username":"a","resource":"r","nick":{"deep":[1,{"x":[null]}]},"host":"h"}]',
    "top_object": b'{"username":"a"}',
    "top_scalar": b'"credentials"',
    "bom": b'\xef\xbb\xbf[{"username":"a"}]',
    "trailing": b'[{"username":"a"}] x',
    "trailing_array": b"[][]",
    "escapes": b'[{"username":"\\u00e9\\ud83d\\ude80\\n\\t\\"\\\\\\/","password":"\\u0000",'
               b'"host":"h\\u00"}]',
    "unpaired_surrogate": b'[{"username":"\\ud800x"}]',
    "invalid_utf8": b'[{"username":"\xff\xc3\x28"}]',
    "raw_utf8": b'[{"username":"\xc3\xa9\xe2\x82\xac","ho\xc5\xbft":"long s key"}]',
    "deep": b"[" * 500 + b"]" * 500,
    "deep_in_record": b'[{"x":' + b"[" * 300 + b"]" * 300 + b',"username":"a"}]',
    "unterminated": b'[{"username":"a"',
    "numbers": b"[0,-1,1.5,1e5,-0.0e-0,01]",
    "control_char": b'["a\x01"]',
}


def write(folder, seeds):
    path = os.path.join(HERE, "corpus", folder)
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    for name, data in seeds.items():
        with open(os.path.join(path, name), "wb") as f:
            f.write(data)


write("stream_fuzzer", STREAM)
write("credentials_fuzzer", CREDENTIALS)
