"""Loopback servers that misbehave on purpose, each on an asyncio loop of its own thread:

- ResetProxy: a TCP relay in front of a real server; on request it resets every
  connection that came in through one of its listening ports (RST towards the client).
- StallServer: answers the client's stream header with one of its own, then never sends
  another byte and keeps the connection open.
"""

import asyncio
import socket
import struct
import threading
import time


class LoopThread:
    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def call(self, coro, timeout=30):
        return asyncio.run_coroutine_threadsafe(coro, self.loop).result(timeout)

    def stop(self):
        async def shutdown():
            tasks = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
            for t in tasks:
                t.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)
        try:
            self.call(shutdown(), timeout=10)
        except Exception:  # noqa: BLE001 - stopping anyway
            pass
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def _reset(writer):
    """Closes a connection with an RST instead of a FIN."""
    sock = writer.get_extra_info("socket")
    if sock is not None:
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
    writer.transport.abort()


class ResetProxy(LoopThread):
    """Relays each connection on `ports` to `upstream`; `reset(port)` resets the
    connections accepted on that port."""

    def __init__(self, ports, upstream):
        super().__init__()
        self.upstream = upstream
        self.conns = {p: set() for p in ports}  # port -> {(client writer, server writer)}
        self.accepted = {p: 0 for p in ports}
        self.servers = [self.call(self._listen(p)) for p in ports]

    async def _listen(self, port):
        return await asyncio.start_server(lambda r, w: self._relay(port, r, w), "127.0.0.1",
                                          port, backlog=4096, reuse_address=True)

    async def _relay(self, port, creader, cwriter):
        self.accepted[port] += 1
        try:
            sreader, swriter = await asyncio.open_connection(*self.upstream)
        except OSError:
            _reset(cwriter)
            return
        pair = (cwriter, swriter)
        self.conns[port].add(pair)

        async def pump(reader, writer):
            try:
                while data := await reader.read(1 << 16):
                    writer.write(data)
                    await writer.drain()
            except (OSError, asyncio.CancelledError):
                pass
            finally:
                if not writer.is_closing():
                    writer.close()

        try:
            await asyncio.gather(pump(creader, swriter), pump(sreader, cwriter))
        finally:
            self.conns[port].discard(pair)

    def reset(self, port):
        """Resets every open connection that came in on `port`; returns how many."""
        async def run():
            pairs = list(self.conns[port])
            for cwriter, swriter in pairs:
                _reset(cwriter)
                swriter.close()
            return len(pairs)
        return self.call(run())

    def open_count(self, port):
        return len(self.conns[port])


class StallServer(LoopThread):
    """Accepts, reads the client's stream header, answers with a stream header and then
    stays silent with the connection open."""

    HEADER = ("<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
              "xmlns:stream='http://etherx.jabber.org/streams' id='stall-%d' from='localhost' "
              "version='1.0'>")

    def __init__(self, port):
        super().__init__()
        self.accepted = 0
        self.answered = []  # time each stream header was sent
        self.closed = []  # time each client closed its side after we answered
        self.writers = []
        self.server = self.call(asyncio.start_server(self._serve, "127.0.0.1", port,
                                                     backlog=4096, reuse_address=True))

    async def _serve(self, reader, writer):
        self.accepted += 1
        n = self.accepted
        self.writers.append(writer)
        seen = b""
        try:
            while True:
                data = await reader.read(4096)
                if not data:
                    return
                seen += data
                start = seen.find(b"<stream:stream")
                if start >= 0 and seen.find(b">", start) >= 0:
                    break
            writer.write((self.HEADER % n).encode())
            await writer.drain()
            self.answered.append(time.monotonic())
            # From here on only read (and drop) what the client sends, until it closes.
            while await reader.read(4096):
                pass
            self.closed.append(time.monotonic())
        except (OSError, asyncio.CancelledError):
            pass
