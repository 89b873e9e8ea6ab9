#!/usr/bin/env python3
"""A TCP forwarder on 127.0.0.1 that holds every chunk for a fixed one-way
delay in each direction: the broker as if it were RTT milliseconds away.

    delay.py --to-port PORT --rtt-ms RTT --log FILE [--seconds LIMIT]

Prints "listening PORT" once it accepts connections, then forwards each
one to 127.0.0.1:--to-port. Each chunk is stamped when it is read and
written when its time comes (read time + RTT/2); there is no bandwidth
limit and chunks keep their order.

The handshake: on loopback, connect() completes at once, where over a real
network it takes one round trip before the client may send. So the first
bytes from the client on each connection are held until 1.5 RTT after the
connection was accepted, the earliest a real client's first bytes could
reach the broker; later bytes follow at their read time + RTT/2. What the
model cannot show: a client that works between connect() and its first
write (up to one RTT of it) does so while a real one would still wait for
the handshake, so that work is not on the measured path. The log gives
each connection's accept time and its first byte's read time, so that gap
can be read off.

The log has one JSON object per line:
    {"ev": "open", "conn": N, "t": ACCEPT_NS}
    {"ev": "data", "conn": N, "dir": "c2s"|"s2c", "n": BYTES,
     "read": READ_NS, "due": DUE_NS, "wrote": WRITE_NS}
    {"ev": "eof", "conn": N, "dir": ..., "t": NS}
Times are CLOCK_MONOTONIC nanoseconds (comparable with benchpeer's). The
forwarder stops after --seconds (default 1800) or on SIGTERM.
"""

import argparse
import asyncio
import json
import signal
import socket
import time

CHUNK = 262144
SPIN_NS = 1_500_000  # the event loop's timers wake up to 1 ms late: spin the rest


class Forwarder:
    def __init__(self, a):
        self.a = a
        self.d = int(a.rtt_ms * 1e6) // 2  # one-way delay, ns
        self.log = open(a.log, "w", buffering=1)
        self.next_conn = 0

    def emit(self, **kv):
        self.log.write(json.dumps(kv, separators=(",", ":")) + "\n")

    async def wait_until(self, due):
        now = time.monotonic_ns()
        if due - now > SPIN_NS:
            await asyncio.sleep((due - now - SPIN_NS) / 1e9)
        while time.monotonic_ns() < due:
            pass

    async def pump(self, conn, direction, reader, writer, hold_until):
        """Reads chunks, writes each at its due time, then passes the end on."""
        queue = asyncio.Queue()

        async def read_side():
            try:
                while True:
                    data = await reader.read(CHUNK)
                    t = time.monotonic_ns()
                    due = t + self.d
                    if hold_until:
                        due = max(due, hold_until)
                    await queue.put((t, due, data))
                    if not data:
                        return
            except (ConnectionError, OSError):
                await queue.put((time.monotonic_ns(), 0, b""))

        async def write_side():
            while True:
                t, due, data = await queue.get()
                await self.wait_until(due)
                if not data:
                    self.emit(ev="eof", conn=conn, dir=direction, t=time.monotonic_ns())
                    try:
                        if writer.can_write_eof():
                            writer.write_eof()
                    except (ConnectionError, OSError):
                        pass
                    return
                try:
                    writer.write(data)
                except (ConnectionError, OSError):
                    return
                self.emit(ev="data", conn=conn, dir=direction, n=len(data),
                          read=t, due=due, wrote=time.monotonic_ns())
                try:
                    await writer.drain()
                except (ConnectionError, OSError):
                    return

        await asyncio.gather(read_side(), write_side())

    async def handle(self, creader, cwriter):
        t_open = time.monotonic_ns()
        conn = self.next_conn
        self.next_conn += 1
        self.emit(ev="open", conn=conn, t=t_open)
        try:
            sreader, swriter = await asyncio.open_connection("127.0.0.1", self.a.to_port)
        except OSError:
            cwriter.close()
            return
        for w in (cwriter, swriter):
            w.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP,
                                                  socket.TCP_NODELAY, 1)
        try:
            await asyncio.gather(
                self.pump(conn, "c2s", creader, swriter, t_open + 3 * self.d),
                self.pump(conn, "s2c", sreader, cwriter, 0))
        except asyncio.CancelledError:
            pass  # stopping: the connection just closes
        finally:
            for w in (cwriter, swriter):
                w.close()

    async def main(self):
        server = await asyncio.start_server(self.handle, "127.0.0.1", self.a.port)
        port = server.sockets[0].getsockname()[1]
        print("listening %d" % port, flush=True)
        stop = asyncio.Event()
        loop = asyncio.get_running_loop()
        loop.add_signal_handler(signal.SIGTERM, stop.set)
        loop.add_signal_handler(signal.SIGINT, stop.set)
        try:
            await asyncio.wait_for(stop.wait(), self.a.seconds)
        except asyncio.TimeoutError:
            pass
        server.close()
        self.log.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--to-port", type=int, required=True)
    ap.add_argument("--rtt-ms", type=float, required=True)
    ap.add_argument("--log", required=True)
    ap.add_argument("--seconds", type=float, default=1800)
    asyncio.run(Forwarder(ap.parse_args()).main())


if __name__ == "__main__":
    main()
