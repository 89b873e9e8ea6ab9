#!/usr/bin/env python3
"""Regenerates scripts/kst-connect.order, the functions a run of kst-connect
executes, in the order the linker lays them out at the start of its text.

    cmake --build build --target kst-connect kst-testbroker
    python3 scripts/gen-symbol-order.py build      # needs valgrind

The program is run under callgrind (which sees every function executed, the
rarely called ones included) against two local test brokers, plain and TLS,
and local echo and source services: version, login, targets, and open over
ws and wss with a stdio and a loopback client, each relaying a little both
ways, and a download the broker ends. Page
faults on the program's text map whole 64 KiB windows, so a run that touches
a few thousand functions scattered over 6 MB of text keeps nearly all of it
resident; laid out together they take about 2 MB (OpenSSL's object files
move whole, with the functions no run calls).

The functions are ordered by which kinds of run execute them (see PLACE),
then by name. A stale list costs memory only: renamed or new functions fall
back to the usual place, and the linker skips names it does not find.
"""
import contextlib
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "scripts", "kst-connect.order")
# Small and large writes: the relay reads a large message in several steps,
# each a path of its own.
BLOCKS = (1024, 16 * 1024, 64 * 1024, 256 * 1024)


# Where each kind of run sits on a line through the text; a function goes
# to the mean place of the runs that execute it. So open over ws finds its
# code at one end and open over wss at the other, each in one stretch,
# with what every run needs (start-up, the session, the tunnel) between
# them and the TLS client's code on the wss side, where HTTPS finds it too.
PLACE = {"ws": 0, "http": 2, "start": 3, "https": 4, "wss": 5}


def service(serve):
    """A local service on 127.0.0.1, each connection handed to serve on a
    thread of its own; returns its port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(8)

    def accept():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]


def echo(conn):
    with conn:
        while data := conn.recv(65536):
            conn.sendall(data)


def source(conn):
    """Sends a little, then ends: the broker then closes the tunnel, the
    path that answers a close frame and ends TLS."""
    with conn:
        for size in BLOCKS:
            conn.sendall(os.urandom(size))


def start_broker(build, work, procs, *extra):
    """Starts a test broker; returns its URL and its set-up lines."""
    p = subprocess.Popen(
        [os.path.join(build, "kst-testbroker"), "--config",
         os.path.join(work, "config.json"), *extra],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    procs.append(p)
    lines = []
    for line in p.stdout:
        lines.append(line)
        m = re.match(r"listening (\S+)", line)
        if m:
            threading.Thread(target=p.stdout.read, daemon=True).start()
            return m.group(1), "".join(lines)
    sys.exit("test broker ended before it listened:\n" + "".join(lines))


def relay(write, read):
    """Sends a few blocks and waits for each to come back."""
    for size in BLOCKS:
        block = os.urandom(size)
        write(block)
        got = 0
        while got < len(block):
            data = read()
            if not data:
                sys.exit("relay ended early")
            got += len(data)


@contextlib.contextmanager
def ended(process):
    """Ends the process if the block fails."""
    try:
        yield
    except BaseException:
        process.kill()
        process.wait()
        raise


class Runner:
    def __init__(self, build, work):
        self.client = os.path.join(build, "kst-connect")
        self.work = work
        self.count = 0

    def command(self, args, env):
        self.count += 1
        out = os.path.join(self.work, "callgrind.%d" % self.count)
        return ["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out,
                "--compress-strings=no", "--compress-pos=no", "--demangle=no",
                "--log-file=" + out + ".log", self.client, *args], out

    def run(self, args, env, stdin=b""):
        cmd, out = self.command(args, env)
        done = subprocess.run(cmd, input=stdin, env=env, capture_output=True)
        if done.returncode != 0:
            sys.exit("%s failed: %s" % (" ".join(args), done.stderr.decode()))
        return out

    def start_stdio(self, target, env):
        cmd, out = self.command(
            ["open", "--target", target, "--client", "stdio"], env)
        return out, subprocess.Popen(
            cmd, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL)

    def open_stdio(self, env):
        out, p = self.start_stdio("e", env)

        def write(b):
            p.stdin.write(b)
            p.stdin.flush()

        with ended(p):
            relay(write, lambda: p.stdout.read1(65536))
            # How the relay reports the end of its input is not the point.
            p.stdin.close()
            p.wait()
        return out

    def open_download(self, env):
        """A download the broker ends, standard input left open."""
        out, p = self.start_stdio("s", env)
        with ended(p):
            want = sum(BLOCKS)
            got = 0
            while data := p.stdout.read1(65536):
                got += len(data)
            p.wait()
            p.stdin.close()
            if got != want:
                sys.exit("download got %d bytes of %d" % (got, want))
        return out

    def open_loopback(self, env):
        cmd, out = self.command(["open", "--target", "e", "--client", "ssh",
                                 "--client-path", "/bin/true"], env)
        p = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, text=True)
        with ended(p):
            m = re.search(r"127\.0\.0\.1:(\d+)", p.stdout.readline())
            if not m:
                sys.exit("open --client ssh printed no port")
            with socket.create_connection(("127.0.0.1", int(m.group(1)))) as c:
                relay(c.sendall, lambda: c.recv(65536))
            p.wait()
        return out


def executed(profile, client):
    """The program's own functions a callgrind profile saw run."""
    names = set()
    ours = False
    with open(profile, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                ours = os.path.realpath(line[3:].strip()) == client
            elif line.startswith("fn=") and ours:
                # Drops the recursion depth ("f'2"), then skips code without
                # a symbol ("0x...") and valgrind's own names ("(below main)").
                name = re.sub(r"'\d+$", "", line[3:].strip())
                if re.fullmatch(r"[A-Za-z_.$][\w.$@]*", name):
                    names.add(name)
    return names


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    if shutil.which("valgrind") is None:
        sys.exit("valgrind is needed (apt-get install valgrind)")
    work = tempfile.mkdtemp(prefix="kst-order-")
    procs = []
    try:
        port = service(echo)
        source_port = service(source)
        with open(os.path.join(work, "config.json"), "w") as f:
            f.write('{"accounts":[{"username":"b","password":"b"}],'
                    '"targets":[{"target":{"id":"e","name":"e",'
                    '"kind":"guest-ssh","protocol":"ssh"},'
                    '"relay":"tcp:%d"},{"target":{"id":"s","name":"s",'
                    '"kind":"guest-ssh","protocol":"ssh"},'
                    '"relay":"tcp:%d"}]}' % (port, source_port))
        http, _ = start_broker(build, work, procs)
        https, setup = start_broker(build, work, procs, "--tls", "--cert-dir",
                                    os.path.join(work, "certs"))
        ca = re.search(r"^SSL_CERT_FILE=(\S+)", setup, re.M).group(1)
        runner = Runner(build, work)
        login = b'{"username":"b","password":"b"}'

        def stages():
            yield "start", [runner.run(["version"], dict(os.environ))]
            for stage, url in (("http", http), ("https", https)):
                home = os.path.join(work, "home-" + stage)
                os.makedirs(home)
                env = dict(os.environ, HOME=home, SSL_CERT_FILE=ca)
                yield stage, [
                    runner.run(["login", "--json", "--server", url], env,
                               login),
                    runner.run(["targets"], env),
                    runner.run(["targets", "--json"], env)]
                yield stage.replace("http", "ws"), [
                    runner.open_stdio(env),
                    runner.open_download(env),
                    runner.open_loopback(env)]

        client = os.path.realpath(runner.client)
        users = {}
        for stage, profiles in stages():
            for profile in profiles:
                for name in executed(profile, client):
                    users.setdefault(name, set()).add(stage)
        order = sorted(users, key=lambda name: (
            sum(PLACE[s] for s in users[name]) / len(users[name]), name))
        with open(OUT, "w") as f:
            f.write("# Functions laid out first in kst-connect, in this order.\n"
                    "# Generated by scripts/gen-symbol-order.py: do not edit.\n")
            f.write("\n".join(order) + "\n")
        print("wrote", os.path.relpath(OUT), "(%d functions)" % len(order))
    finally:
        for p in procs:
            p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
