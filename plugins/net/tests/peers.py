"""Peers for the network plug-in tests, all on 127.0.0.1 and an ephemeral port.

Each mode prints "PORT <n>" once it listens and serves until it is terminated:
  http DIR            Python's http.server over DIR
  ftp DIR USER PASS   a real FTP server (pyftpdlib) over DIR, active mode allowed
  script NAME [ARG]   a scripted peer for what real servers will not do (see SCRIPTS)
"""
import functools
import http.server
import socket
import sys
import threading


def announce(port):
    print("PORT %d" % port, flush=True)


def serve_http(directory):
    handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory)
    handler.log_message = lambda *args: None
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    announce(server.server_address[1])
    server.serve_forever()


def serve_ftp(directory, user, password):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer
    import logging

    logging.basicConfig(level=logging.CRITICAL)
    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, directory, perm="elr")
    # A refused password is answered at once rather than after the usual pause.
    handler = type("Handler", (FTPHandler,), {"authorizer": authorizer,
                                              "auth_failed_timeout": 0.05})
    server = FTPServer(("127.0.0.1", 0), handler)
    announce(server.socket.getsockname()[1])
    server.serve_forever()


# ---- Scripted peers ------------------------------------------------------------------------

def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data


def read_line(conn):
    data = b""
    while not data.endswith(b"\r\n"):
        chunk = conn.recv(1)
        if not chunk:
            break
        data += chunk
    return data.decode("latin-1")


def http_partial(conn):
    """Promises 10000 bytes and closes after 6000."""
    read_head(conn)
    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Length: 10000\r\n\r\n" + b"p" * 6000)


def http_long_head(conn):
    """A response head of 9000 bytes and more, then a short body."""
    read_head(conn)
    lines = b"".join(b"X-Filler-%03d: %s\r\n" % (i, b"f" * 80) for i in range(100))
    conn.sendall(b"HTTP/1.0 200 OK\r\n" + lines + b"\r\nBODY")


def http_endless_head(conn):
    """A response head that never ends."""
    read_head(conn)
    conn.sendall(b"HTTP/1.0 200 OK\r\n")
    lines = (b"X-More: " + b"m" * 1000 + b"\r\n") * 64
    while True:
        conn.sendall(lines)


def http_echo(conn):
    """Answers with the request bytes as the body: the head up to its blank line, then
    whatever else arrives until the client stops sending for a moment."""
    data = read_head(conn)
    conn.settimeout(0.3)
    try:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    conn.sendall(b"HTTP/1.0 200 OK\r\n\r\n" + data)


def http_silent(conn):
    """Takes the connection and never answers."""
    threading.Event().wait()


def ftp_login(conn, greeting=b"220 ready\r\n"):
    conn.sendall(greeting)
    if not read_line(conn).startswith("USER"):
        return False
    conn.sendall(b"331 password please\r\n")
    if not read_line(conn).startswith("PASS"):
        return False
    conn.sendall(b"230 logged in\r\n")
    return True


def ftp_multiline_greeting(conn):
    ftp_login(conn, b"220-Welcome to the test\r\n220-a second line\r\n 220 not the end\r\n"
                    b"220 ready\r\n")
    threading.Event().wait()


def ftp_user_230(conn):
    conn.sendall(b"220 ready\r\n")
    read_line(conn)
    conn.sendall(b"230 no password needed\r\n")
    threading.Event().wait()


def ftp_retr_550(conn):
    ftp_login(conn)
    read_line(conn)  # TYPE I
    conn.sendall(b"200 binary\r\n")
    read_line(conn)  # PORT
    conn.sendall(b"200 port ok\r\n")
    read_line(conn)  # RETR
    conn.sendall(b"550 no such file\r\n")
    threading.Event().wait()


def ftp_early_close(conn):
    """Sends 3000 bytes over the data connection, closes it, then confirms with 226."""
    ftp_login(conn)
    read_line(conn)
    conn.sendall(b"200 binary\r\n")
    port_line = read_line(conn).strip()
    numbers = [int(n) for n in port_line.split(" ", 1)[1].split(",")]
    address = ".".join(str(n) for n in numbers[:4])
    if not address.startswith("127."):
        return
    conn.sendall(b"200 port ok\r\n")
    read_line(conn)
    conn.sendall(b"150 opening data connection\r\n")
    data = socket.create_connection((address, numbers[4] * 256 + numbers[5]))
    data.sendall(b"e" * 3000)
    data.close()
    conn.sendall(b"226 transfer complete\r\n")
    threading.Event().wait()


def tls_client(conn, cafile):
    """Turns the connection into TLS with this side as the client: checks the server's
    certificate for localhost, reads the request head and answers it."""
    import ssl
    context = ssl.create_default_context(cafile=cafile)
    with context.wrap_socket(conn, server_hostname="localhost") as tls:
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = tls.recv(1)
            if not chunk:
                return
            head += chunk
        tls.sendall(b"HTTP/1.0 200 OK\r\n\r\nserved " + head.split(b"\r\n")[0])


SCRIPTS = {
    "http-partial": http_partial,
    "http-long-head": http_long_head,
    "http-endless-head": http_endless_head,
    "http-echo": http_echo,
    "http-silent": http_silent,
    "ftp-multiline-greeting": ftp_multiline_greeting,
    "ftp-user-230": ftp_user_230,
    "ftp-retr-550": ftp_retr_550,
    "ftp-early-close": ftp_early_close,
    "tls-client": tls_client,
}


def serve_script(name, *args):
    script = lambda conn: SCRIPTS[name](conn, *args)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    announce(listener.getsockname()[1])
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=run_script, args=(script, conn), daemon=True).start()


def run_script(script, conn):
    try:
        script(conn)
    except OSError:
        pass
    finally:
        conn.close()


def exit_with_parent():
    """Ends this peer when the test that started it is gone, even if it could not stop us."""
    import os
    import time

    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    exit_with_parent()
    mode = sys.argv[1]
    if mode == "http":
        serve_http(sys.argv[2])
    elif mode == "ftp":
        serve_ftp(sys.argv[2], sys.argv[3], sys.argv[4])
    elif mode == "script":
        serve_script(sys.argv[2], *sys.argv[3:])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
