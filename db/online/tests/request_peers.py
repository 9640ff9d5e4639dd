"""Peers for the request layer tests, all on 127.0.0.1 and an ephemeral port.

Each mode prints "PORT <n>" once it listens and serves until it is terminated:
  script LOG     a scripted HTTP peer; each request head is appended to LOG, framed by
                 "<<<" and ">>>" lines, and answered by the path (see answer())
  proxy          tinyproxy with a configuration of its own, listening on 127.0.0.1 only
"""
import os
import signal
import socket
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

LOCK = threading.Lock()


def announce(port):
    print("PORT %d" % port, flush=True)


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def answer(path, head, port):
    """The response for one request path."""
    ok = b"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"
    if path == "/redirect":
        return b"HTTP/1.0 302 Found\r\nLocation:  /final \r\n\r\n"
    if path == "/to-ftp":
        return b"HTTP/1.0 302 Found\r\nLocation: ftp://127.0.0.1/file\r\n\r\n"
    if path == "/absolute":
        return b"HTTP/1.0 301 Moved\r\nLocation: http://127.0.0.1:%d/final\r\n\r\n" % port
    if path.startswith("/chain/"):
        left = int(path[len("/chain/"):])
        if left == 0:
            return ok
        return b"HTTP/1.0 303 See Other\r\nLocation: /chain/%d\r\n\r\n" % (left - 1)
    if path.startswith("/not-modified/"):
        # /not-modified/<last-modified seconds>[/<content length>]
        parts = path.split("/")[2:]
        stamp = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(int(parts[0])))
        extra = b"Content-Length: %s\r\n" % parts[1].encode() if len(parts) > 1 else b""
        if b"If-Modified-Since" in head:
            return b"HTTP/1.0 304 Not Modified\r\nLast-Modified: %s\r\n%s\r\n" % (
                stamp.encode(), extra)
        return ok
    if path == "/silent":
        threading.Event().wait(30)
        return b""
    if path == "/broken":
        return b"not a status line\r\nX: y\r\n\r\n"
    return ok


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        head = read_head(self.request)
        with LOCK:
            with open(self.server.log, "ab") as log:
                log.write(b"<<<\n" + head + b">>>\n")
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        parts = line.split(" ")
        path = parts[1] if len(parts) > 1 else "/"
        self.request.sendall(answer(path, head, self.server.server_address[1]))


def serve_script(log):
    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    server.log = log
    announce(server.server_address[1])
    server.serve_forever()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def serve_proxy():
    folder = tempfile.mkdtemp(prefix="request-proxy-")
    port = free_port()
    config = os.path.join(folder, "tinyproxy.conf")
    with open(config, "w") as f:
        f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                "DisableViaHeader Yes\nLogLevel Critical\nLogFile \"%s/log\"\n" % (port, folder))
        if os.getuid() == 0:
            f.write("User nobody\nGroup nogroup\n")
    child = subprocess.Popen(["tinyproxy", "-d", "-c", config],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def cleanup():
        for name in os.listdir(folder):
            os.unlink(os.path.join(folder, name))
        os.rmdir(folder)

    # tinyproxy notices SIGTERM only at its next poll, seconds later: it is killed outright.
    signal.signal(signal.SIGTERM, lambda *_: child.kill())
    for _ in range(200):
        if child.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    if child.poll() is None:
        announce(port)
    else:
        print("tinyproxy ended with %d" % child.returncode, flush=True)
    while child.poll() is None:
        time.sleep(0.1)
    cleanup()


if __name__ == "__main__":
    if sys.argv[1] == "script":
        serve_script(sys.argv[2])
    elif sys.argv[1] == "proxy":
        serve_proxy()

