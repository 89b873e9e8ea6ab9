#!/usr/bin/env python3
"""forward under load, against the test broker on 127.0.0.1.

  python3 bench/forward.py BUILD_DIR [--mib-per-connection N] [--soak N]

1. 64 concurrent relays through one forwarder, each carrying N MiB each way
   (default 16, so 1 GiB each way in all) to the broker's echo service:
   wall time, throughput, the forwarder's CPU per GiB relayed (both ways
   counted once each) and its peak RSS.
2. The same load with 8 connections (open's browser-mode limit) through
   forward and through `open --client browser`: CPU per GiB beside each
   other, the per-connection cost that forward must not make worse.
3. RSS with 64 idle relays (each has carried one byte and stays open).
4. A soak of short connections (default 3000, 8 at a time): RSS and open
   descriptors sampled every 500 connections.

Every process started here is stopped on the way out. Prints a Markdown
report on standard output.
"""

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 64 << 10


def proc_cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / tick


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return -1


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Broker:
    def __init__(self, build, work):
        config = os.path.join(work, "broker.json")
        with open(config, "w") as f:
            json.dump({
                "accounts": [{"username": "bench", "password": "bench"}],
                "targets": [{"target": {"id": "echo", "name": "echo",
                                        "kind": "guest-http",
                                        "protocol": "http"},
                             "relay": "echo"}],
            }, f)
        self.proc = subprocess.Popen(
            [os.path.join(build, "kst-testbroker"), "--config", config],
            stdout=subprocess.PIPE, text=True)
        for line in self.proc.stdout:
            if line.startswith("listening "):
                self.url = line.split()[1]
                break
        else:
            raise SystemExit("the test broker did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        self.proc.wait(10)


class Client:
    """A kst-connect process that serves a port, started and stopped here."""

    def __init__(self, build, home, argv, port_of):
        env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": home}
        self.proc = subprocess.Popen(
            [os.path.join(build, "kst-connect")] + argv, env=env,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.port = port_of(self.proc.stdout.readline())
        # The events keep coming: a pipe nobody empties would stop the
        # client at its next write.
        self.drain = threading.Thread(target=self.proc.stdout.read,
                                      daemon=True)
        self.drain.start()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def start_forward(build, home):
    return Client(build, home, ["forward", "--json", "0:echo"],
                  lambda line: json.loads(line)["port"])


def start_open(build, home):
    return Client(build, home, ["open", "--target", "echo", "--client",
                                "browser", "--client-path", "/bin/true",
                                "--json"],
                  lambda line: json.loads(line)["port"])


def transfer(port, nbytes, errors):
    """Sends nbytes and reads the echo back, at the same time."""
    try:
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        data = os.urandom(CHUNK)

        def send():
            left = nbytes
            while left > 0:
                n = min(left, CHUNK)
                s.sendall(data[:n])
                left -= n

        sender = threading.Thread(target=send)
        sender.start()
        got = 0
        while got < nbytes:
            piece = s.recv(1 << 20)
            if not piece:
                break
            got += len(piece)
        sender.join()
        s.close()
        if got != nbytes:
            errors.append(f"echoed {got} of {nbytes} bytes")
    except OSError as e:
        errors.append(str(e))


def load(client, connections, nbytes):
    errors = []
    cpu0 = proc_cpu_seconds(client.proc.pid)
    t0 = time.monotonic()
    threads = [threading.Thread(target=transfer,
                                args=(client.port, nbytes, errors))
               for _ in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(600)
    wall = time.monotonic() - t0
    cpu = proc_cpu_seconds(client.proc.pid) - cpu0
    if errors:
        raise SystemExit(f"transfers failed: {errors[:3]}")
    total = connections * nbytes  # each way
    gib = 2 * total / (1 << 30)
    return {
        "wall": wall,
        "mib_s": total / (1 << 20) / wall,
        "cpu_per_gib": cpu / gib,
        "hwm_kib": proc_status(client.proc.pid, "VmHWM"),
    }


def idle_relays(client, n):
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", client.port))
        s.sendall(b"x")
        if s.recv(1) != b"x":
            raise SystemExit("an idle relay did not echo")
        socks.append(s)
    rss = proc_status(client.proc.pid, "VmRSS")
    fds = open_fds(client.proc.pid)
    for s in socks:
        s.close()
    return rss, fds


def soak(client, total, parallel=8, step=500):
    samples = []
    done = [0]
    lock = threading.Lock()
    errors = []

    def worker(upto):
        while True:
            with lock:
                if done[0] >= upto:
                    return
                done[0] += 1
            try:
                s = socket.create_connection(("127.0.0.1", client.port))
                s.sendall(b"y" * 100)
                got = b""
                while len(got) < 100:
                    piece = s.recv(100 - len(got))
                    if not piece:
                        break
                    got += piece
                s.close()
                if len(got) != 100:
                    errors.append("short echo")
            except OSError as e:
                errors.append(str(e))

    baseline_fds = open_fds(client.proc.pid)

    def sample(count):
        # The relays of the connections just closed finish closing first.
        deadline = time.monotonic() + 5
        fds = open_fds(client.proc.pid)
        while fds > baseline_fds and time.monotonic() < deadline:
            time.sleep(0.05)
            fds = open_fds(client.proc.pid)
        samples.append((count, proc_status(client.proc.pid, "VmRSS"), fds))

    sample(0)
    for upto in range(step, total + 1, step):
        threads = [threading.Thread(target=worker, args=(upto,))
                   for _ in range(parallel)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        sample(upto)
    if errors:
        raise SystemExit(f"soak connections failed: {errors[:3]}")
    return samples


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--mib-per-connection", type=int, default=16)
    ap.add_argument("--soak", type=int, default=3000)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    nbytes = args.mib_per_connection << 20

    with tempfile.TemporaryDirectory() as work:
        broker = Broker(build, work)
        started = []
        try:
            home = os.path.join(work, "home")
            os.mkdir(home)
            env = {"PATH": os.environ["PATH"], "HOME": home, "TMPDIR": home}
            subprocess.run(
                [os.path.join(build, "kst-connect"), "login", "--json",
                 "--server", broker.url],
                input='{"username":"bench","password":"bench"}', env=env,
                text=True, check=True, stdout=subprocess.DEVNULL)

            fwd = start_forward(build, home)
            started.append(fwd)
            wide = load(fwd, 64, nbytes)
            fwd.stop()
            started.remove(fwd)

            eight = {}
            for name, starter in (("forward", start_forward),
                                  ("open (browser mode)", start_open)):
                c = starter(build, home)
                started.append(c)
                eight[name] = load(c, 8, nbytes * 8)
                c.stop()
                started.remove(c)

            fwd = start_forward(build, home)
            started.append(fwd)
            base_rss = proc_status(fwd.proc.pid, "VmRSS")
            idle_rss, idle_fds = idle_relays(fwd, 64)
            fwd.stop()
            started.remove(fwd)

            fwd = start_forward(build, home)
            started.append(fwd)
            soaked = soak(fwd, args.soak)
            fwd.stop()
            started.remove(fwd)
        finally:
            for c in started:
                c.stop()
            broker.stop()

    mib = args.mib_per_connection
    print("## forward: 64 concurrent relays through one forwarder\n")
    print(f"64 connections, {mib} MiB each way each, to the broker's echo "
          f"service over ws on 127.0.0.1.\n")
    print("| wall s | MiB/s each way | CPU s per GiB relayed | peak RSS MiB |")
    print("|---|---|---|---|")
    print(f"| {wide['wall']:.2f} | {wide['mib_s']:.0f} | "
          f"{wide['cpu_per_gib']:.2f} | {wide['hwm_kib'] / 1024:.1f} |\n")
    print(f"8 connections, {mib * 8} MiB each way each:\n")
    print("| client | wall s | MiB/s each way | CPU s per GiB relayed | "
          "peak RSS MiB |")
    print("|---|---|---|---|---|")
    for name, r in eight.items():
        print(f"| {name} | {r['wall']:.2f} | {r['mib_s']:.0f} | "
              f"{r['cpu_per_gib']:.2f} | {r['hwm_kib'] / 1024:.1f} |")
    print()
    print(f"RSS with no connection: {base_rss / 1024:.1f} MiB; with 64 idle "
          f"relays: {idle_rss / 1024:.1f} MiB ({idle_fds} descriptors open)."
          "\n")
    print(f"Soak: {args.soak} short connections (100 bytes echoed each, "
          "8 at a time):\n")
    print("| connections | RSS MiB | open descriptors |")
    print("|---|---|---|")
    for count, rss, fds in soaked:
        print(f"| {count} | {rss / 1024:.1f} | {fds} |")


if __name__ == "__main__":
    sys.exit(main())
